#ifndef POSITION_H_INCLUDED
#define POSITION_H_INCLUDED

#include <deque>
#include <memory>
#include <ostream>
#include <string>

#include "board/bitboards.h"
#include "board/types.h"
#include "board/nnue_accumulator.h"

namespace Kordavin {

// The evaluation's part of the search thread a position is bound to; the search
// thread extends it (thread_of gives the whole thread back).
struct EvalThreadState;

// The part of the state that cannot be restored from the board on undo_move.
struct StateInfo {

  // Copied when making a move
  Key pawnKey;
  Key materialKey;
  Value nonPawnMaterial[COLOR_COUNT];
  int castlingRights;
  int rule50;
  int pliesFromNull;
  Square epSquare;

  // Not copied when making a move (will be recomputed anyhow)
  Key key;
  Bitboard checkersBB;
  StateInfo* previous;
  Bitboard blockersForKing[COLOR_COUNT];
  Bitboard pinners[COLOR_COUNT];
  Bitboard checkSquares[PIECE_TYPE_COUNT];
  Piece capturedPiece;
  int repetition;

  // Used by the network evaluation
  Eval::NNUE::Accumulator accumulator;
  DirtyPiece dirtyPiece;
};

// The states of the moves played into a position; a deque keeps the pointers stable.
using StateListPtr = std::unique_ptr<std::deque<StateInfo>>;

class Position {
public:
  static void init();

  // A plain local object starts with its members uninitialised, st included, so set has to run
  // before anything is queried.
  Position() = default;
  Position(const Position&) = delete;
  // Assignment copies the st pointer, not the state behind it: both positions then share one
  // StateInfo, which must outlive their use of it.
  Position& operator=(const Position&) = default;

  // FEN string input/output
  Position& set(const std::string& fenStr, bool isChess960, StateInfo* si, EvalThreadState* th);
  Position& set(const std::string& code, Color c, StateInfo* si);
  std::string fen() const;

  // Why a FEN describes no playable position; empty when it does.
  static std::string fen_problem(const std::string& fenStr, bool isChess960);

  // Position representation
  Bitboard pieces(PieceType pt = ALL_PIECES) const;
  Bitboard pieces(PieceType pt1, PieceType pt2) const;
  Bitboard pieces(Color c) const;
  Bitboard pieces(Color c, PieceType pt) const;
  Bitboard pieces(Color c, PieceType pt1, PieceType pt2) const;
  Piece piece_on(Square s) const;
  Square ep_square() const;
  bool empty(Square s) const;
  template<PieceType Pt>
  int count(Color c) const;
  template<PieceType Pt>
  int count() const;
  int count(Piece pc) const { return pieceCount[pc]; }
  template<PieceType Pt>
  Square square(Color c) const;
  bool is_on_semiopen_file(Color c, Square s) const;

  // Castling
  CastlingRights castling_rights(Color c) const;
  bool can_castle(CastlingRights cr) const;
  bool castling_impeded(CastlingRights cr) const;
  Square castling_rook_square(CastlingRights cr) const;

  // Checking
  Bitboard checkers() const;
  Bitboard blockers_for_king(Color c) const;
  Bitboard pinners(Color c) const;
  Bitboard check_squares(PieceType pt) const;

  // Attacks to/from a given square
  Bitboard attackers_to(Square s) const;
  Bitboard attackers_to(Square s, Bitboard occupied) const;
  Bitboard line_blockers(Bitboard sliders, Square s, Bitboard& pinners) const;

  // Properties of moves
  bool legal(Move m) const;
  bool pseudo_legal(const Move m) const;
  bool capture(Move m) const;
  bool capture_or_promotion(Move m) const;
  bool gives_check(Move m) const;
  Piece moved_piece(Move m) const;
  Piece captured_piece() const;

  // Piece specific
  bool pawn_passed(Color c, Square s) const;
  bool opposite_bishops() const;
  int pawns_on_same_color_squares(Color c, Square s) const;

  // Doing and undoing moves
  void do_move(Move m, StateInfo& newSt);
  // For callers that already know whether m gives check; the two-argument form works it out first.
  void do_move(Move m, StateInfo& newSt, bool givesCheck);
  void undo_move(Move m);
  void do_null_move(StateInfo& newSt);
  void undo_null_move();

  // Static exchange evaluation
  bool see_ge(Move m, Value threshold = VALUE_ZERO) const;

  // Accessing hash keys
  Key key() const;
  Key key_after(Move m) const;
  Key material_key() const;
  Key pawn_key() const;

  // Other properties of the position
  Color side_to_move() const;
  int game_ply() const;
  bool is_chess960() const;
  EvalThreadState* this_thread() const;
  bool is_draw(int ply) const;
  bool has_upcoming_repetition(int ply) const;
  bool has_recent_repetition() const;
  bool king_danger() const;
  int rule50_count() const;
  Score psq_score() const;
  Value non_pawn_material(Color c) const;
  Value non_pawn_material() const;

  // Position consistency check, for debugging
  bool pos_is_ok() const;
  void flip();

  StateInfo* state() const;

  void put_piece(Piece pc, Square s);
  void remove_piece(Square s);

private:
  // Initialization helpers (used while setting up a position)
  void set_castling_right(Color c, Square rfrom);
  void set_state(StateInfo* si) const;
  void set_check_info(StateInfo* si) const;

  // Other helpers
  void move_piece(Square from, Square to);
  template<bool Do>
  void do_castling(Color us, Square from, Square& to, Square& rfrom, Square& rto);

  // Data members
  Piece board[SQUARE_COUNT];
  // Slot 0 is ALL_PIECES and holds the occupancy of the whole board.
  Bitboard byTypeBB[PIECE_TYPE_COUNT];
  Bitboard byColorBB[COLOR_COUNT];
  // Besides the twelve pieces, slots 0 and 8 hold the totals of White and Black, because
  // ALL_PIECES is 0 in make_piece.
  int pieceCount[PIECE_COUNT];
  int castlingRightsMask[SQUARE_COUNT];
  Square castlingRookSquare[CASTLING_RIGHT_COUNT];
  // Squares that must be empty for each castling move, indexed by a single right.
  Bitboard castlingPath[CASTLING_RIGHT_COUNT];
  EvalThreadState* thisThread;
  StateInfo* st;
  int gamePly;
  Color sideToMove;
  // Adjusted piece by piece, so PSQT::psq must be filled before pieces are placed; a later change
  // to the table would make removals subtract a different bonus than was added.
  Score psq;
  bool chess960;
};

// Material plus square bonus of every piece on every square. The position keeps the sum
// over its pieces; the evaluation fills the table at start-up (PSQT::init).
namespace PSQT {
extern Score psq[PIECE_COUNT][SQUARE_COUNT];
}

namespace Zobrist {
extern Key psq[PIECE_COUNT][SQUARE_COUNT];
extern Key enpassant[FILE_COUNT];
extern Key castling[CASTLING_RIGHT_COUNT];
extern Key side, noPawns;
} // namespace Zobrist

extern const char* const StartPositionFen;
extern const std::string PieceToChar;

// The board display of the "d" command; the tablebase lines come from this hook when set.
extern void (*TablebaseDisplayHook)(std::ostream& os, const Position& pos);

std::ostream& operator<<(std::ostream& os, const Position& pos);

inline Color Position::side_to_move() const {
  return sideToMove;
}

// SQ_NONE is 64, one past the end of board, so callers must rule it out first; the assert catches
// it in debug builds.
inline Piece Position::piece_on(Square s) const {
  assert(is_ok(s));
  return board[s];
}

inline bool Position::empty(Square s) const {
  return piece_on(s) == NO_PIECE;
}

inline Piece Position::moved_piece(Move m) const {
  return piece_on(from_sq(m));
}

inline Bitboard Position::pieces(PieceType pt) const {
  return byTypeBB[pt];
}

inline Bitboard Position::pieces(PieceType pt1, PieceType pt2) const {
  return pieces(pt1) | pieces(pt2);
}

inline Bitboard Position::pieces(Color c) const {
  return byColorBB[c];
}

inline Bitboard Position::pieces(Color c, PieceType pt) const {
  return pieces(c) & pieces(pt);
}

inline Bitboard Position::pieces(Color c, PieceType pt1, PieceType pt2) const {
  return pieces(c) & (pieces(pt1) | pieces(pt2));
}

template<PieceType Pt>
inline int Position::count(Color c) const {
  return pieceCount[make_piece(c, Pt)];
}

template<PieceType Pt>
inline int Position::count() const {
  return count<Pt>(WHITE) + count<Pt>(BLACK);
}

template<PieceType Pt>
inline Square Position::square(Color c) const {
  Bitboard b = pieces(c, Pt);
  return b ? lsb(b) : SQ_NONE;
}

inline Square Position::ep_square() const {
  return st->epSquare;
}

inline bool Position::is_on_semiopen_file(Color c, Square s) const {
  return !(pieces(c, PAWN) & file_bb(s));
}

// cr may combine rights, and one match is enough: with rights 5 (both short sides), WHITE_CASTLING
// (3) gives 5 & 3 = 1, so true.
inline bool Position::can_castle(CastlingRights cr) const {
  return st->castlingRights & cr;
}

// Uses the Color & CastlingRights operator to keep one side's bits: rights 5 for BLACK give 12 & 5
// = 4, BLACK_SHORT.
inline CastlingRights Position::castling_rights(Color c) const {
  return c & CastlingRights(st->castlingRights);
}

// Takes exactly one right, since cr is an array index here; a combined mask would read another
// slot and trips the assert. The king's safety from attack is not looked at.
inline bool Position::castling_impeded(CastlingRights cr) const {
  assert(cr == WHITE_SHORT || cr == WHITE_LONG || cr == BLACK_SHORT || cr == BLACK_LONG);
  return pieces() & castlingPath[cr];
}

inline Square Position::castling_rook_square(CastlingRights cr) const {
  assert(cr == WHITE_SHORT || cr == WHITE_LONG || cr == BLACK_SHORT || cr == BLACK_LONG);
  return castlingRookSquare[cr];
}

inline Bitboard Position::attackers_to(Square s) const {
  return attackers_to(s, pieces());
}

inline Bitboard Position::checkers() const {
  return st->checkersBB;
}

inline Bitboard Position::blockers_for_king(Color c) const {
  return st->blockersForKing[c];
}

inline Bitboard Position::pinners(Color c) const {
  return st->pinners[c];
}

inline Bitboard Position::check_squares(PieceType pt) const {
  return st->checkSquares[pt];
}

// True when no enemy pawn stands in the span ahead of s as seen by c. Whether c really has a pawn
// on s is not checked.
inline bool Position::pawn_passed(Color c, Square s) const {
  return !(pieces(~c, PAWN) & passed_pawn_span(c, s));
}

// Picks the colour complex that s belongs to, dark or its complement, and counts c's pawns on it.
inline int Position::pawns_on_same_color_squares(Color c, Square s) const {
  return popcount(pieces(c, PAWN) & ((DarkSquares & s) ? DarkSquares : ~DarkSquares));
}

// Mixes the 50-move counter into the hash so that equal boards at different distances from the
// draw get different keys. Below 14 the stored key is used as is; after that the counter works in
// steps of 8, so 14 to 21 use seed 0 and 22 to 29 use seed 1. Seed 0 still changes the key because
// make_key adds a constant.
inline Key Position::key() const {
  return st->rule50 < 14 ? st->key
                         : st->key ^ make_key((st->rule50 - 14) / 8);
}

inline Key Position::pawn_key() const {
  return st->pawnKey;
}

inline Key Position::material_key() const {
  return st->materialKey;
}

inline Score Position::psq_score() const {
  return psq;
}

inline Value Position::non_pawn_material(Color c) const {
  return st->nonPawnMaterial[c];
}

inline Value Position::non_pawn_material() const {
  return non_pawn_material(WHITE) + non_pawn_material(BLACK);
}

inline int Position::game_ply() const {
  return gamePly;
}

inline int Position::rule50_count() const {
  return st->rule50;
}

inline bool Position::opposite_bishops() const {
  return count<BISHOP>(WHITE) == 1
         && count<BISHOP>(BLACK) == 1
         && opposite_colors(square<BISHOP>(WHITE), square<BISHOP>(BLACK));
}

inline bool Position::is_chess960() const {
  return chess960;
}

// Promotions and en passant count whatever stands on the target, castling does not, and a normal
// move counts if its target is occupied.
inline bool Position::capture_or_promotion(Move m) const {
  assert(is_ok(m));
  return type_of(m) != NORMAL ? type_of(m) != CASTLING : !empty(to_sq(m));
}

// En passant needs its own test because its target square is empty. Unlike capture_or_promotion, a
// promotion onto an empty square gives false.
inline bool Position::capture(Move m) const {
  assert(is_ok(m));
  // Castling is encoded as "king captures the rook"
  return (!empty(to_sq(m)) && type_of(m) != CASTLING) || type_of(m) == EN_PASSANT;
}

inline Piece Position::captured_piece() const {
  return st->capturedPiece;
}

inline EvalThreadState* Position::this_thread() const {
  return thisThread;
}

// The square must be empty: the old piece's bits, count and bonus are not taken out, so a
// replacement needs remove_piece first.
inline void Position::put_piece(Piece pc, Square s) {
  board[s] = pc;
  // Runs from right to left: s joins the type's bitboard, then that whole bitboard is merged into
  // the occupancy, which already contains the rest of it.
  byTypeBB[ALL_PIECES] |= byTypeBB[type_of(pc)] |= s;
  byColorBB[color_of(pc)] |= s;
  pieceCount[pc]++;
  pieceCount[make_piece(color_of(pc), ALL_PIECES)]++;
  psq += PSQT::psq[pc][s];
}

// Needs a piece on s. The XORs toggle bits, so on an empty square they would set them instead of
// clearing them.
inline void Position::remove_piece(Square s) {
  Piece pc = board[s];
  byTypeBB[ALL_PIECES] ^= s;
  byTypeBB[type_of(pc)] ^= s;
  byColorBB[color_of(pc)] ^= s;
  board[s] = NO_PIECE;
  pieceCount[pc]--;
  pieceCount[make_piece(color_of(pc), ALL_PIECES)]--;
  psq -= PSQT::psq[pc][s];
}

// The target must be empty and differ from the origin, so a captured piece has to be removed
// first. One XOR with both squares clears the origin and sets the target; on an occupied target it
// would clear the occupancy there. Counts stay the same.
inline void Position::move_piece(Square from, Square to) {
  Piece pc = board[from];
  Bitboard fromTo = from | to;
  byTypeBB[ALL_PIECES] ^= fromTo;
  byTypeBB[type_of(pc)] ^= fromTo;
  byColorBB[color_of(pc)] ^= fromTo;
  board[from] = NO_PIECE;
  board[to] = pc;
  psq += PSQT::psq[pc][to] - PSQT::psq[pc][from];
}

// The check test needs the board as it stands before the move, so it is evaluated here as an
// argument, ahead of any change.
inline void Position::do_move(Move m, StateInfo& newSt) {
  do_move(m, newSt, gives_check(m));
}

inline StateInfo* Position::state() const {
  return st;
}

} // namespace Kordavin

#endif // #ifndef POSITION_H_INCLUDED
