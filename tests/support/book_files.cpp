#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "book_files.h"
#include "stores/polybook.h"
#include "board/position.h"
#include "support.h"
#include "frontend/uci.h"

namespace TestSupport {

namespace {

void put_big_endian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    out += char((v >> (8 * i)) & 0xFF);
}

} // namespace

// Squares count from a1 = 0, so e2e4 gives 12 and 28, packed as 12 * 64 + 28 = 796. The index in "
// nbrq" is the promotion code, n = 1 to q = 4.
uint16_t pg_move(const std::string& text) {
  auto sq = [&](size_t i) { return (text[i + 1] - '1') * 8 + (text[i] - 'a'); };
  uint16_t promo = text.size() > 4 ? uint16_t(std::string(" nbrq").find(text[4])) : 0;
  return uint16_t((promo << 12) | (sq(0) << 6) | sq(2));
}

std::string temp_book_path(const std::string& name) {
  return testing::TempDir() + "talox_book_" + std::to_string(getpid()) + "_" + name;
}

std::string write_book(const std::string& name, std::vector<RawBookEntry> entries,
                       const std::string& trailing) {
  // A stable sort keeps entries with the same key in the order the caller gave.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RawBookEntry& a, const RawBookEntry& b) { return a.key < b.key; });
  std::string bytes;
  for (const RawBookEntry& e : entries)
  {
    put_big_endian(bytes, e.key, 8);
    put_big_endian(bytes, e.move, 2);
    put_big_endian(bytes, e.weight, 2);
    put_big_endian(bytes, 0x01020304, 4);
  }
  bytes += trailing;
  std::string path = temp_book_path(name);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string write_opening_book(const std::string& name) {
  init_engine_tables();
  const struct {
    const char* moves;
    const char* reply;
    uint16_t weight;
  } lines[] = {
    { "", "e2e4", 3 },
    { "", "d2d4", 2 },
    { "", "c2c4", 2 },
    { "e2e4", "e7e5", 3 },
    { "e2e4", "c7c5", 1 },
    { "e2e4 e7e5", "g1f3", 1 },
  };

  std::vector<RawBookEntry> entries;
  for (const auto& l : lines)
  {
    Kordavin::StateListPtr states(new std::deque<Kordavin::StateInfo>(1));
    Kordavin::Position pos;
    pos.set(Kordavin::StartPositionFen, false, &states->back(), nullptr);
    std::istringstream moves(l.moves);
    for (std::string m; moves >> m;)
    {
      states->emplace_back();
      pos.do_move(Kordavin::UCI::to_move(pos, m), states->back());
    }
    entries.push_back({ Kordavin::PolyBook().polyglot_key(pos), pg_move(l.reply), l.weight });
  }
  return write_book(name, entries);
}

} // namespace TestSupport
