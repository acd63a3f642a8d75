#include <sstream>

#include "board/bitboards.h"
#include "board.h"
#include "board/move_generation.h"
#include "frontend/uci.h"

namespace Kordavin::Match {

namespace {

constexpr int FiftyMovePlies = 100;
constexpr int RepetitionsForDraw = 3;

} // namespace

bool insufficient_material(const Position& pos) {
  if (pos.pieces(PAWN, ROOK) || pos.pieces(QUEEN))
    return false;
  Bitboard minors = pos.pieces(KNIGHT, BISHOP);
  if (popcount(minors) <= 1)
    return true;
  // Only bishops, all on squares of one colour: no mate is possible
  Bitboard bishops = pos.pieces(BISHOP);
  return minors == bishops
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

bool Board::threefold() const {
  int seen = 1;
  int back = std::min(pos_.rule50_count(), int(keys_.size()) - 1);
  for (int i = 2; i <= back; i += 2)
    if (keys_[keys_.size() - 1 - i] == keys_.back() && ++seen >= RepetitionsForDraw)
      return true;
  return false;
}

Verdict Board::verdict() const {
  if (!GeneratedMoves<LEGAL>(pos_).size())
  {
    if (!pos_.checkers())
      return { Outcome::DRAW, "stalemate" };
    return { pos_.side_to_move() == WHITE ? Outcome::BLACK_WINS : Outcome::WHITE_WINS,
             "checkmate" };
  }
  if (threefold())
    return { Outcome::DRAW, "threefold repetition" };
  if (pos_.rule50_count() >= FiftyMovePlies)
    return { Outcome::DRAW, "fifty-move rule" };
  if (insufficient_material(pos_))
    return { Outcome::DRAW, "insufficient material" };
  return {};
}

} // namespace Kordavin::Match
