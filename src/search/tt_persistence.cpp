#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "board/bitboards.h"
#include "board/console.h"
#include "board/paths.h"
#include "board/notation.h"
#include "search/tt.h"

namespace Kordavin {

namespace {

constexpr uint64_t MaxChunkBytes = uint64_t(1) << 30;
constexpr uint64_t MegaByte = uint64_t(1) << 20;

// EPD scores: centipawns scale by 126/100; mate scores shift by 767 onto the engine's mate range.
constexpr int CentipawnNumerator = 126;
constexpr int CentipawnDenominator = 100;
constexpr int EpdMateShift = 767;
constexpr long long MaxSeededScore = VALUE_MATE_BOUND - 1; // stays below every mate score

constexpr uint8_t PvFlag = 4;

void write_chunks(std::ofstream& out, const char* data, uint64_t bytes) {
  for (uint64_t chunk; bytes && out; data += chunk, bytes -= chunk)
  {
    chunk = std::min(bytes, MaxChunkBytes);
    out.write(data, std::streamsize(chunk));
  }
}

bool read_chunks(std::ifstream& in, char* data, uint64_t bytes) {
  for (uint64_t chunk; bytes && in; data += chunk, bytes -= chunk)
  {
    chunk = std::min(bytes, MaxChunkBytes);
    in.read(data, std::streamsize(chunk));
  }
  return bool(in);
}

std::string trimmed(const std::string& s) {
  size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// An EPD score on the engine's scale. Scores that would pass for a mate, or not fit in a
// slot, are held just below the mate range; real mates keep their distance.
Value seeded_score(long long ce) {

  bool mate = ce >= VALUE_INFINITE || ce < -VALUE_MATE;
  long long v = ce >= VALUE_INFINITE ? ce - EpdMateShift
                : ce < -VALUE_MATE   ? ce + EpdMateShift
                                     : ce * CentipawnNumerator / CentipawnDenominator;

  if (mate && std::llabs(v) >= VALUE_MATE_BOUND && std::llabs(v) <= VALUE_MATE)
    return Value(v);

  return Value(std::clamp(v, -MaxSeededScore, MaxSeededScore));
}

// Progress goes out as "info string" of printable text, so no line of a hostile file
// can pass for a command or a bestmove.
void progress(const std::string& text) {
  sync_cout << "info string " << Utility::printable(text) << sync_endl;
}

void skip_line(int lineNo, const std::string& reason) {
  progress("Skipped EPD line " + std::to_string(lineNo) + ": " + reason);
}

// Seeds one analysed position as an exact entry; lines that do not say enough are skipped.
void seed_line(const TranspositionTable& tt, const std::string& line, int lineNo) {

  std::vector<std::string> fields;
  std::istringstream ss(line);
  for (std::string field; std::getline(ss, field, ';');)
    fields.push_back(field);

  if (fields.empty() || trimmed(fields[0]).empty())
    return;

  size_t acd = fields[0].find("acd");
  if (acd == std::string::npos)
    return skip_line(lineNo, "no acd depth");

  std::string fen = trimmed(fields[0].substr(0, acd));
  progress(fen);

  bool chess960 = tt.chess960;
  std::string problem = Position::fen_problem(fen, chess960);
  if (!problem.empty())
    return skip_line(lineNo, problem);

  StateListPtr states(new std::deque<StateInfo>(1));
  Position pos;
  pos.set(fen, chess960, &states->back(), nullptr);

  std::istringstream depthText(fields[0].substr(acd + 3));
  int depth;
  if (!(depthText >> depth))
    return skip_line(lineNo, "no number after acd");

  progress(std::to_string(depth));
  if (depth < 1 || depth >= MAX_PLY)
    return skip_line(lineNo, "depth out of range");

  Move move = MOVE_NONE;
  bool moveSeen = false, scoreSeen = false;
  Value score = VALUE_NONE;

  for (size_t i = 1; i < fields.size(); ++i)
  {
    std::string field = trimmed(fields[i]);

    if (!moveSeen && field.rfind("bm ", 0) == 0)
    {
      moveSeen = true;
      // Of several best moves the first is taken.
      std::string san;
      std::istringstream(field.substr(3)) >> san;
      progress(san);
      if ((move = san_to_move(pos, san)) != MOVE_NONE)
        progress("move ok");
      continue;
    }

    long long ce;
    if (!scoreSeen && field.rfind("ce ", 0) == 0 && (std::istringstream(field.substr(3)) >> ce))
    {
      scoreSeen = true;
      score = seeded_score(ce);
      progress("ce " + std::to_string(score));
    }
  }

  if (!scoreSeen)
    return skip_line(lineNo, "no ce score");

  const Key key = pos.key();
  bool found;
  HashEntry* e = tt.probe(key, found);

  if (move != MOVE_NONE || e->key != key)
    e->move16 = uint16_t(move);

  e->key = key;
  e->depth8 = uint8_t(depth - DEPTH_STORE_BIAS);
  e->genBound8 = uint8_t(tt.generation() | PvFlag | BOUND_EXACT);
  e->value16 = int16_t(score);
  e->eval16 = int16_t(VALUE_NONE);
}

} // namespace


// Writes beside the old file and renames, so a failed write never costs the previous copy.
void TranspositionTable::save() const {

  // A temporary file left by a save that died goes first: writing into it would follow
  // whatever it has become, a link to another file say.
  const std::string tmpName = fileName + ".tmp";
  ::unlink(tmpName.c_str());
  std::ofstream out(tmpName, std::ios::binary | std::ios::trunc);
  if (!out)
  {
    sync_cout << "info string Could not open " << fileName << " for writing" << sync_endl;
    return;
  }

  write_chunks(out, reinterpret_cast<const char*>(table), clusterCount * sizeof(HashCluster));
  out.close();

  if (!out || std::rename(tmpName.c_str(), fileName.c_str()) != 0)
  {
    std::remove(tmpName.c_str());
    sync_cout << "info string Could not write " << fileName << sync_endl;
  }
}


// The table takes the size of the file, rounded down to whole megabytes.
void TranspositionTable::load() {

  std::ifstream in(fileName, std::ios::binary);
  if (!Utility::file_exists(fileName) || !in)
  {
    sync_cout << "info string Could not open " << fileName << sync_endl;
    return;
  }

  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (length < std::streamoff(MegaByte))
  {
    sync_cout << "info string Hash file " << fileName
              << " is smaller than 1 MB, hash table unchanged" << sync_endl;
    return;
  }

  in.clear();
  resize(size_t(uint64_t(length) / MegaByte));
  in.seekg(0, std::ios::beg);

  if (!read_chunks(in, reinterpret_cast<char*>(table), clusterCount * sizeof(HashCluster)))
    sync_cout << "info string Could not read " << fileName << sync_endl;
}


// Seeded entries carry the current generation, so they age like the last search's results.
void TranspositionTable::load_epd_to_hash() {

  std::ifstream in(fileName);
  if (!Utility::file_exists(fileName) || !in)
  {
    sync_cout << "info string Could not open " << fileName << sync_endl;
    return;
  }

  if (!clusterCount)
    return;

  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo)
    seed_line(*this, line, lineNo);
}

} // namespace Kordavin
