/*
 * Keeps a game on the engine's position type and adds what a match needs around it: SAN text, a
 * key history and the end of the game by rule. A caller sets a FEN, turns engine replies into
 * moves with parse, asks for san and then calls play. That order matters, because san describes a
 * move from the position before it. The key list grows with each played move and feeds the
 * repetition test inside verdict.
 */
#include <sstream>

#include "board/bitboards.h"
#include "board.h"
#include "board/move_generation.h"
#include "frontend/uci.h"

namespace Kordavin::Match {

namespace {

constexpr int FiftyMovePlies = 100;
constexpr int RepetitionsForDraw = 3;
// Indexed by piece type minus PAWN, so the blank at index 0 stands for the pawn.
const char PieceLetters[] = " NBRQK";

// Plays the move on a copy, leaving the caller's position alone. As the move is known to give
// check, having no legal reply means mate.
std::string check_suffix(const Position& pos, Move m) {
  if (!pos.gives_check(m))
    return "";
  Position next;
  next = pos;
  StateInfo st;
  next.do_move(m, st, true);
  return GeneratedMoves<LEGAL>(next).size() ? "+" : "#";
}

std::string disambiguation(const Position& pos, Move m) {
  Square from = from_sq(m), to = to_sq(m);
  PieceType pt = type_of(pos.moved_piece(m));
  bool clash = false, sameFile = false, sameRank = false;
  for (const auto& other : GeneratedMoves<LEGAL>(pos))
  {
    Square of = from_sq(other);
    if (to_sq(other) != to || of == from || type_of(pos.moved_piece(other)) != pt
        || type_of(other.move) == CASTLING)
        continue;
    clash = true;
    sameFile |= file_of(of) == file_of(from);
    sameRank |= rank_of(of) == rank_of(from);
  }
  if (!clash)
    return "";
  std::string sq = UCI::square(from);
  // The file is preferred, then the rank, then both. Knights on b1 and f3 that reach d2 give "b";
  // rooks on a1 and a5 that reach a3 share a file, so the one on a1 gives "1".
  if (!sameFile)
    return sq.substr(0, 1);
  if (!sameRank)
    return sq.substr(1, 1);
  return sq;
}

} // namespace

bool insufficient_material(const Position& pos) {
  if (pos.pieces(PAWN, ROOK) || pos.pieces(QUEEN))
    return false;
  Bitboard minors = pos.pieces(KNIGHT, BISHOP);
  if (popcount(minors) <= 1)
    return true;
  // Only bishops, all on squares of one colour: no mate is possible
  Bitboard bishops = pos.pieces(BISHOP);
  // Bishops on c1 and f8 both stand on dark squares, so they count as a draw; a bishop with a
  // knight does not.
  return   minors == bishops
        && (!(bishops & DarkSquares) || !(bishops & ~DarkSquares));
}

Board::Board() : states_(new std::deque<StateInfo>(1)) {}

std::string Board::set(const std::string& fen) {
  // The FEN is checked before anything changes, so a refused one leaves the current game intact.
  std::string problem = Position::fen_problem(fen, false);
  if (!problem.empty())
    return problem;
  states_.reset(new std::deque<StateInfo>(1));
  pos_.set(fen, false, &states_->back(), nullptr);
  keys_.assign(1, pos_.state()->key);
  uciMoves_.clear();
  startFen_ = pos_.fen();
  return "";
}

Move Board::parse(const std::string& uciMove) const {
  std::string word = uciMove;
  return UCI::to_move(pos_, word);
}

void Board::play(Move m) {
  uciMoves_.push_back(UCI::move(m, false));
  // The position keeps using earlier StateInfo objects, and a deque does not move its elements
  // when it grows at the end.
  states_->emplace_back();
  pos_.do_move(m, states_->back());
  keys_.push_back(pos_.state()->key);
}

std::string Board::san(Move m) const {
  if (type_of(m) == CASTLING)
    return (to_sq(m) > from_sq(m) ? "O-O" : "O-O-O") + check_suffix(pos_, m);

  PieceType pt = type_of(pos_.moved_piece(m));
  std::string s;
  if (pt == PAWN)
  {
    if (pos_.capture(m))
        s = UCI::square(from_sq(m)).substr(0, 1) + "x";
    s += UCI::square(to_sq(m));
    if (type_of(m) == PROMOTION)
        s += std::string("=") + PieceLetters[promotion_type(m) - PAWN];
  }
  else
  {
    s = PieceLetters[pt - PAWN];
    s += disambiguation(pos_, m);
    if (pos_.capture(m))
        s += "x";
    s += UCI::square(to_sq(m));
  }
  return s + check_suffix(pos_, m);
}

bool Board::threefold() const {
  int seen = 1;
  // Positions before the last irreversible move cannot recur. The second limit covers a FEN whose
  // counter already exceeds the moves played here.
  int back = std::min(pos_.rule50_count(), int(keys_.size()) - 1);
  // Steps of two keep the same side to move. Matches at 4 and 8 plies back bring seen to 3.
  for (int i = 2; i <= back; i += 2)
    if (keys_[keys_.size() - 1 - i] == keys_.back() && ++seen >= RepetitionsForDraw)
        return true;
  return false;
}

Verdict Board::verdict() const {
  // Mate is tested first, so a mating move wins even when it also completes the fifty-move count.
  if (!GeneratedMoves<LEGAL>(pos_).size())
  {
    if (!pos_.checkers())
        return {Outcome::DRAW, "stalemate"};
    return {pos_.side_to_move() == WHITE ? Outcome::BLACK_WINS : Outcome::WHITE_WINS,
            "checkmate"};
  }
  if (threefold())
    return {Outcome::DRAW, "threefold repetition"};
  if (pos_.rule50_count() >= FiftyMovePlies)
    return {Outcome::DRAW, "fifty-move rule"};
  if (insufficient_material(pos_))
    return {Outcome::DRAW, "insufficient material"};
  return {};
}

} // namespace Kordavin::Match
