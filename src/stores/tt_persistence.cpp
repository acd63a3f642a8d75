/*
 * Moves the transposition table between memory and disk, and fills it from analysed positions in
 * EPD text. Saving and loading copy the cluster array as raw bytes, in bounded chunks, with load
 * resizing the table to fit the file first. EPD seeding goes line by line: the position and depth
 * are checked, the best move is turned from SAN into an engine move, the score is rescaled, and
 * the result is written into the slot that the table's probe returns. The SAN reader tries each
 * fitting piece of the side to move and leaves legality to the position, so pos must already be
 * set up.
 */
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>

#include "board/bitboards.h"
#include "board/misc.h"
#include "search/tt.h"
#include "stores/tt_persistence.h"
#include "frontend/ucioption.h"

namespace Kordavin {

namespace {

constexpr uint64_t MaxChunkBytes = uint64_t(1) << 30;
constexpr uint64_t MegaByte = uint64_t(1) << 20;

// EPD scores: centipawns scale by 126/100; mate scores shift by 767 onto the engine's mate range.
constexpr int CentipawnNumerator = 126;
constexpr int CentipawnDenominator = 100;
constexpr int EpdMateShift = 767;
constexpr long long MaxSeededScore = VALUE_MATE_BOUND - 1; // stays below every mate score

// Combined by OR with the generation and the bound in genBound8, so it must not share a bit with
// either.
constexpr uint8_t PvFlag = 4;

bool is_file(char c) { return c >= 'a' && c <= 'h'; }
bool is_rank(char c) { return c >= '1' && c <= '8'; }

PieceType promotion_piece(char c) {
  switch (c) {
  case 'N': return KNIGHT;
  case 'B': return BISHOP;
  case 'R': return ROOK;
  case 'Q': return QUEEN;
  default:  return NO_PIECE_TYPE;
  }
}

// Expects the first character of SAN text. Pawn moves start with a lowercase file letter, so
// whatever is no piece letter counts as a pawn; this relies on NO_PIECE_TYPE being zero.
PieceType moving_piece(char c) {
  return c == 'K' ? KING : promotion_piece(c) ? promotion_piece(c) : PAWN;
}

// Castling as the king taking its own rook on the standard squares.
Move castling_move(const Position& pos, const std::string& text) {

  bool kingSide = text == "O-O" || text == "0-0";
  if (!kingSide && text != "O-O-O" && text != "0-0-0")
    return MOVE_NONE;

  Color us = pos.side_to_move();
  // The king's target here is the rook's square, so White's "O-O" is built as e1 to h1 and Black's
  // as e8 to h8.
  Move m = make<CASTLING>(relative_square(us, SQ_E1), relative_square(us, kingSide ? SQ_H1 : SQ_A1));
  return pos.pseudo_legal(m) && pos.legal(m) ? m : MOVE_NONE;
}

// Where the text says the piece comes from: a file and a rank, each -1 when not written.
struct Origin {
  int file = -1;
  int rank = -1;
  bool valid = true;
};

// Pawns name their file ("exd5"); a push stays on its file. Pieces may name a file,
// a rank or, with three like pieces, the whole square ("Nf1d2").
Origin origin_of(const std::string& text, PieceType pt, bool capture, Square to) {

  Origin o;
  size_t n = text.size();

  if (pt == PAWN)
  {
    if (n >= 3)
    {
      o.valid = is_file(text[0]);
      o.file = text[0] - 'a';
    }
    else if (!capture)
      o.file = file_of(to);
  }
  else if (pt != KING && n == 4)
  {
    char c = text[1];
    if (is_file(c))
      o.file = c - 'a';
    else if (is_rank(c))
      o.rank = c - '1';
    else
      o.valid = false;
  }
  else if (pt != KING && n >= 5)
  {
    o.valid = n == 5 && is_file(text[1]) && is_rank(text[2]);
    o.file = text[1] - 'a';
    o.rank = text[2] - '1';
  }
  return o;
}

} // namespace


template<bool PawnCapture>
Move test_move(const Position& pos, Square from, Square to, PieceType promotion) {

  Move m = promotion ? make<PROMOTION>(from, to, promotion) : make_move(from, to);
  // Only pawn captures may become en passant; a knight landing on the same square must stay a
  // normal move.
  if (PawnCapture && to == pos.ep_square())
    m = make<EN_PASSANT>(from, to);

  return pos.pseudo_legal(m) && pos.legal(m) ? m : MOVE_NONE;
}

// The template body lives in this source file, so other translation units can link only to the
// versions instantiated here.
template Move test_move<true>(const Position&, Square, Square, PieceType);
template Move test_move<false>(const Position&, Square, Square, PieceType);


Move san_to_move(const Position& pos, const std::string& san) {

  // Cuts at the first check or mate sign, so anything after it goes too: "Nf3+!" becomes "Nf3".
  // Without such a sign a trailing "!" stays, and the square test below rejects the text.
  std::string text = san.substr(0, san.find_first_of("+#"));

  PieceType promotion = NO_PIECE_TYPE;
  size_t equals = text.find('=');
  if (equals != std::string::npos)
  {
    promotion = equals + 1 < text.size() ? promotion_piece(text[equals + 1]) : NO_PIECE_TYPE;
    if (!promotion)
      return MOVE_NONE;
    // The promotion must be gone before the target square is read from the last two characters.
    // Both "e8=Q" and "e8Q" end up as "e8" with a queen, while "e8=" or "e8=K" has already been
    // refused.
    text.resize(equals);
  }
  else if (!text.empty() && promotion_piece(text.back()))
  {
    promotion = promotion_piece(text.back());
    text.pop_back();
  }

  size_t x = text.find('x');
  bool capture = x != std::string::npos;
  if (capture)
    text.erase(x, 1);

  if (!text.empty() && (text[0] == 'O' || text[0] == '0'))
    return castling_move(pos, text);

  size_t n = text.size();
  if (n < 2 || !is_file(text[n - 2]) || !is_rank(text[n - 1]))
    return MOVE_NONE;

  PieceType pt = moving_piece(text[0]);
  Square to = make_square(File(text[n - 2] - 'a'), Rank(text[n - 1] - '1'));
  Origin origin = origin_of(text, pt, capture, to);
  if (!origin.valid)
    return MOVE_NONE;

  Bitboard candidates = pos.pieces(pos.side_to_move(), pt);
  // With one piece of its kind, a needless or wrong origin is ignored. Pawns are still checked: a
  // lone pawn on e4 must not answer to "cxd5".
  bool single = !has_several(candidates);

  while (candidates)
  {
    Square from = pop_lsb(candidates);
    if (   (!single || pt == PAWN)
        && (   (origin.file >= 0 && file_of(from) != origin.file)
            || (origin.rank >= 0 && rank_of(from) != origin.rank)))
      continue;

    Move m = pt == PAWN && capture ? test_move<true>(pos, from, to, promotion)
                                   : test_move<false>(pos, from, to, promotion);
    // The first legal candidate wins. If two knights reach the square but one is pinned, the
    // legality test picks the other without any origin in the text.
    if (m != MOVE_NONE)
      return m;
  }

  return MOVE_NONE;
}



namespace {

// Stops early once the stream fails; the caller learns of it from the stream's state. 2.5 GB goes
// out as 1, 1 and 0.5 GB.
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
  // A file that ends too soon sets the stream's fail bit, so a short read returns false.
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
  // The scaling truncates toward zero: 50 becomes 63, 33 becomes 41. Mate scores shift toward
  // zero, so even the extremes of long long cannot overflow here; a ce of 32766, if at or above
  // VALUE_INFINITE, becomes 31999.
  long long v = ce >= VALUE_INFINITE ? ce - EpdMateShift
              : ce < -VALUE_MATE     ? ce + EpdMateShift
                                     : ce * CentipawnNumerator / CentipawnDenominator;

  if (mate && std::llabs(v) >= VALUE_MATE_BOUND && std::llabs(v) <= VALUE_MATE)
    return Value(v);

  return Value(std::clamp(v, -MaxSeededScore, MaxSeededScore));
}

void skip_line(int lineNo, const std::string& reason) {
  sync_cout << "info string Skipped EPD line " << lineNo << ": " << reason << sync_endl;
}

// Seeds one analysed position as an exact entry; lines that do not say enough are skipped.
void seed_line(const TranspositionTable& tt, const std::string& line, int lineNo) {

  std::vector<std::string> fields;
  std::istringstream ss(line);
  for (std::string field; std::getline(ss, field, ';'); )
    fields.push_back(field);

  if (fields.empty() || trimmed(fields[0]).empty())
    return;

  size_t acd = fields[0].find("acd");
  if (acd == std::string::npos)
    return skip_line(lineNo, "no acd depth");

  std::string fen = trimmed(fields[0].substr(0, acd));
  sync_cout << fen << sync_endl;

  bool chess960 = Options["UCI_Chess960"];
  // The FEN comes from a file, so it is checked before pos.set gets it.
  std::string problem = Position::fen_problem(fen, chess960);
  if (!problem.empty())
    return skip_line(lineNo, problem);

  // Declared before pos, so the state that pos is given outlives it.
  StateListPtr states(new std::deque<StateInfo>(1));
  Position pos;
  pos.set(fen, chess960, &states->back(), nullptr);

  std::istringstream depthText(fields[0].substr(acd + 3));
  int depth;
  if (!(depthText >> depth))
    return skip_line(lineNo, "no number after acd");

  sync_cout << depth << sync_endl;
  // Checked before the depth is narrowed to eight bits in the entry.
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
      // Set even if the move turns out unreadable, so a later bm is not tried; the line can still
      // be seeded without a move. A ce counts as seen only when its number parses, so a later one
      // may stand in.
      moveSeen = true;
      // Of several best moves the first is taken.
      std::string san;
      std::istringstream(field.substr(3)) >> san;
      sync_cout << san << sync_endl;
      if ((move = san_to_move(pos, san)) != MOVE_NONE)
        sync_cout << "move ok" << sync_endl;
      continue;
    }

    long long ce;
    if (!scoreSeen && field.rfind("ce ", 0) == 0 && (std::istringstream(field.substr(3)) >> ce))
    {
      scoreSeen = true;
      score = seeded_score(ce);
      sync_cout << "ce " << score << sync_endl;
    }
  }

  if (!scoreSeen)
    return skip_line(lineNo, "no ce score");

  const Key key = pos.key();
  bool found;
  HashEntry* e = tt.probe(key, found);

  // Must run before the key is overwritten. Without a move, an entry for this same position keeps
  // the move it had, while one left by another position has its move cleared.
  if (move != MOVE_NONE || e->key != key)
    e->move16 = uint16_t(move);

  e->key       = key;
  e->depth8    = uint8_t(depth - DEPTH_STORE_BIAS);
  e->genBound8 = uint8_t(tt.generation() | PvFlag | BOUND_EXACT);
  e->value16   = int16_t(score);
  // The line supplies a search score but no static evaluation, so that field is marked as having
  // none.
  e->eval16    = int16_t(VALUE_NONE);
}

} // namespace


// Writes beside the old file and renames, so a failed write never costs the previous copy.
void TranspositionTable::save() const {

  const std::string tmpName = fileName + ".tmp";
  std::ofstream out(tmpName, std::ios::binary | std::ios::trunc);
  if (!out)
  {
    sync_cout << "info string Could not open " << fileName << " for writing" << sync_endl;
    return;
  }

  write_chunks(out, reinterpret_cast<const char*>(table), clusterCount * sizeof(HashCluster));
  // Closing flushes the last buffered bytes, so a failure there still shows in the test below, and
  // the rename happens only after a complete write.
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
  // A failed tellg gives -1 and is caught here as well. Returning before resize keeps the present
  // table.
  if (length < std::streamoff(MegaByte))
  {
    sync_cout << "info string Hash file " << fileName
              << " is smaller than 1 MB, hash table unchanged" << sync_endl;
    return;
  }

  in.clear();
  // Has to come before the read, which uses the table pointer and clusterCount that resize leaves
  // behind. A file of 2.5 MB asks for 2.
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
  // Blank lines are counted though seed_line passes over them silently, so reported numbers match
  // the file.
  for (int lineNo = 1; std::getline(in, line); ++lineNo)
    seed_line(*this, line, lineNo);
}

} // namespace Kordavin
