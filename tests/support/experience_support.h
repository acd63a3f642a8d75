#ifndef TESTS_EXPERIENCE_SUPPORT_H_INCLUDED
#define TESTS_EXPERIENCE_SUPPORT_H_INCLUDED

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "stores/experience.h"
#include "board/position.h"
#include "frontend/uci.h"
#include "frontend/ucioption.h"

namespace ExpTest {

namespace Experience = Kordavin::Experience;

inline void set_option(const std::string& name, const std::string& value) {
  Kordavin::Options[name] = value;
}

// One record as the tests spell it out byte by byte.
struct Rec {
  uint64_t key;
  int32_t move, value, depth;
  uint16_t count = 1;
  uint16_t reserved = 0;

  bool operator==(const Rec& o) const {
    return key == o.key && move == o.move && value == o.value && depth == o.depth
           && count == o.count && reserved == o.reserved;
  }
};

// GoogleTest prints records through this operator when a comparison fails. std::dec after the key
// keeps the remaining fields from appearing in hexadecimal.
inline std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{key " << std::hex << r.key << std::dec << " move " << r.move << " value " << r.value
            << " depth " << r.depth << " count " << r.count << " reserved " << r.reserved << "}";
}

// Lowest byte first: put_le(s, 0x1234, 2) appends 0x34, then 0x12. Bits above the requested width
// are dropped.
inline void put_le(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    s += char((v >> (8 * i)) & 0xFF);
}

// Each char passes through uint8_t first, because a negative char would otherwise widen to set all
// the higher bits. The caller must make sure that at + bytes stays within the string.
inline uint64_t get_le(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= uint64_t(uint8_t(s[at + i])) << (8 * i);
  return v;
}

const std::string V2Sig = "Talox Experience version 2";

// 24 bytes: 8 for the key, three fields of 4 and two of 2. A negative number is kept as two's
// complement, so a value of -1 becomes four 0xFF bytes. parse_v2 relies on this layout.
inline std::string v2_record(const Rec& r) {
  std::string s;
  put_le(s, r.key, 8);
  put_le(s, uint32_t(r.move), 4);
  put_le(s, uint32_t(r.value), 4);
  put_le(s, uint32_t(r.depth), 4);
  put_le(s, r.count, 2);
  put_le(s, r.reserved, 2);
  return s;
}

inline std::string v2_file(const std::vector<Rec>& recs) {
  std::string s = V2Sig;
  for (const Rec& r : recs)
    s += v2_record(r);
  return s;
}

// Version 1: key, move, value, depth and four ignored bytes.
inline std::string v1_file(const std::vector<Rec>& recs) {
  std::string s = "Talox";
  for (const Rec& r : recs)
  {
    put_le(s, r.key, 8);
    put_le(s, uint32_t(r.move), 4);
    put_le(s, uint32_t(r.value), 4);
    put_le(s, uint32_t(r.depth), 4);
    // The filler is not zero: a reader that took it for the version 2 fields would see count
    // 0xBEEF and reserved 0xDEAD.
    put_le(s, 0xDEADBEEF, 4);
  }
  return s;
}

// Records of a version 2 image; false when it is not one or has a partial tail.
inline bool parse_v2(const std::string& bytes, std::vector<Rec>& recs) {
  recs.clear();
  // Input shorter than the signature already fails the compare, so the size subtraction is not
  // reached and cannot wrap around. The signature has 26 bytes: an image of 74 bytes holds two
  // records, and one of 26 is valid with none.
  if (bytes.compare(0, V2Sig.size(), V2Sig) != 0 || (bytes.size() - V2Sig.size()) % 24)
    return false;
  for (size_t at = V2Sig.size(); at < bytes.size(); at += 24)
    recs.push_back({ get_le(bytes, at, 8), int32_t(get_le(bytes, at + 8, 4)),
                     int32_t(get_le(bytes, at + 12, 4)), int32_t(get_le(bytes, at + 16, 4)),
                     uint16_t(get_le(bytes, at + 20, 2)), uint16_t(get_le(bytes, at + 22, 2)) });
  return true;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// A fresh directory under /tmp, removed with its content at the end.
class TempDir {
public:
  TempDir() {
    char name[] = "/tmp/talox_exp_XXXXXX";
    dir = mkdtemp(name);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()))
    {}
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

// Collects standard output while alive.
class CoutCapture {
public:
  CoutCapture() : old(std::cout.rdbuf(ss.rdbuf())) {}
  // std::cout must get its own buffer back before ss is destroyed, or later output would go to a
  // dead buffer.
  ~CoutCapture() { std::cout.rdbuf(old); }
  std::string str() const { return ss.str(); }

private:
  // Must be declared before old, whose initialiser already uses the buffer of ss.
  std::stringstream ss;
  std::streambuf* old;
};

// A position with its state list.
struct TestPosition {
  explicit TestPosition(const std::string& fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
                        const std::vector<std::string>& moves = {}) : states(1) {
    pos.set(fen, false, &states.back(), nullptr);
    for (std::string m : moves)
      play(m);
  }

  Kordavin::Move move(std::string text) const { return Kordavin::UCI::to_move(pos, text); }

  // The text is turned into a move before the new state is added, while the position is still the
  // one the move belongs to.
  void play(const std::string& text) {
    Kordavin::Move m = move(text);
    states.emplace_back();
    pos.do_move(m, states.back());
  }

  // do_move is handed the address of the newest entry. A deque leaves existing entries in place
  // when it grows at the end; a vector could move them.
  std::deque<Kordavin::StateInfo> states;
  Kordavin::Position pos;
};

// The key of the position reached by the moves from the start.
inline uint64_t key_after(const std::vector<std::string>& moves) {
  TestPosition p("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", moves);
  return p.pos.key();
}

inline int move_of(const std::vector<std::string>& before, const std::string& text) {
  TestPosition p("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", before);
  return int(p.move(text));
}

// The records of a key in list order.
inline std::vector<Rec> list_of(const Experience::ExperienceData& data, uint64_t key) {
  std::vector<Rec> out;
  // A null probe result yields an empty list. The two reserved bytes are joined low byte first, as
  // v2_record writes them.
  for (const Experience::ExpEntryEx* e = data.probe(key); e; e = e->next)
    out.push_back({ e->key, e->move, e->value, e->depth, e->count,
                    uint16_t(e->reserved[0] | (e->reserved[1] << 8)) });
  return out;
}

} // namespace ExpTest

#endif
