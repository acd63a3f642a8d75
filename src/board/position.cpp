#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "board/bitboards.h"
#include "board/move_generation.h"
#include "board/notation.h"
#include "board/position.h"
#include "board/random.h"

namespace Kordavin {

Score PSQT::psq[PIECE_COUNT][SQUARE_COUNT];

namespace Zobrist {

Key psq[PIECE_COUNT][SQUARE_COUNT];
Key enpassant[FILE_COUNT];
Key castling[CASTLING_RIGHT_COUNT];
Key side, noPawns;
} // namespace Zobrist

const char* const StartPositionFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
const std::string PieceToChar(" PNBRQK  pnbrqk");

void (*TablebaseDisplayHook)(std::ostream& os, const Position& pos) = nullptr;

namespace {

constexpr uint64_t ZobristSeed = 1070372;
constexpr int MaxFullMoveNumber = 100000;
constexpr int MaxRule50 = 1000;

constexpr Piece Pieces[] = { W_PAWN, W_KNIGHT, W_BISHOP, W_ROOK, W_QUEEN, W_KING,
                             B_PAWN, B_KNIGHT, B_BISHOP, B_ROOK, B_QUEEN, B_KING };

// Cuckoo tables of the reversible moves, keyed by the key difference they make.
inline int H1(Key h) { return h & 0x1fff; }
inline int H2(Key h) { return (h >> 16) & 0x1fff; }

Key cuckoo[8192];
Move cuckooMove[8192];

} // namespace


std::ostream& operator<<(std::ostream& os, const Position& pos) {

  os << "\n +---+---+---+---+---+---+---+---+\n";

  for (Rank r = RANK_8; r >= RANK_1; --r)
  {
    for (File f = FILE_A; f <= FILE_H; ++f)
      os << " | " << PieceToChar[pos.piece_on(make_square(f, r))];

    os << " | " << (1 + r) << "\n +---+---+---+---+---+---+---+---+\n";
  }

  os << "   a   b   c   d   e   f   g   h\n"
     << "\nFen: " << pos.fen() << "\nKey: " << std::hex << std::uppercase
     << std::setfill('0') << std::setw(16) << pos.key()
     << std::setfill(' ') << std::dec << "\nCheckers: ";

  for (Bitboard b = pos.checkers(); b;)
    os << UCI::square(pop_lsb(b)) << " ";

  if (TablebaseDisplayHook)
    TablebaseDisplayHook(os, pos);

  return os;
}


void Position::init() {

  PRNG rng(ZobristSeed);

  for (Piece pc : Pieces)
    for (Square s = SQ_A1; s <= SQ_H8; ++s)
      Zobrist::psq[pc][s] = rng.rand<Key>();

  for (File f = FILE_A; f <= FILE_H; ++f)
    Zobrist::enpassant[f] = rng.rand<Key>();

  for (int cr = NO_CASTLING; cr <= ANY_CASTLING; ++cr)
  {
    Zobrist::castling[cr] = 0;
    Bitboard b = cr;
    while (b)
    {
      Key k = Zobrist::castling[1ULL << pop_lsb(b)];
      Zobrist::castling[cr] ^= k ? k : rng.rand<Key>();
    }
  }

  Zobrist::side = rng.rand<Key>();
  Zobrist::noPawns = rng.rand<Key>();

  std::memset(cuckoo, 0, sizeof(cuckoo));
  std::memset(cuckooMove, 0, sizeof(cuckooMove));
  int count = 0;
  for (Piece pc : Pieces)
    for (Square s1 = SQ_A1; s1 <= SQ_H8; ++s1)
      for (Square s2 = Square(s1 + 1); s2 <= SQ_H8; ++s2)
        if ((type_of(pc) != PAWN) && (attacks_bb(type_of(pc), s1, 0) & s2))
        {
          Move move = make_move(s1, s2);
          Key key = Zobrist::psq[pc][s1] ^ Zobrist::psq[pc][s2] ^ Zobrist::side;
          int i = H1(key);
          while (true)
          {
            std::swap(cuckoo[i], key);
            std::swap(cuckooMove[i], move);
            if (move == MOVE_NONE) // Arrived at empty slot?
              break;
            i = (i == H1(key)) ? H2(key) : H1(key); // Push victim to alternative slot
          }
          count++;
        }
  assert(count == 3668);
}


Position& Position::set(const std::string& fenStr, bool isChess960, StateInfo* si, EvalThreadState* th) {

  unsigned char col, row, token;
  size_t idx;
  Square sq = SQ_A8;
  std::istringstream ss(fenStr);

  std::memset(static_cast<void*>(this), 0, sizeof(Position));
  std::memset(static_cast<void*>(si), 0, sizeof(StateInfo));
  st = si;

  ss >> std::noskipws;

  // 1. Piece placement; anything that would fall off the board or onto a taken square is ignored
  while ((ss >> token) && !isspace(token))
  {
    if (isdigit(token))
      sq += (token - '0') * EAST;

    else if (token == '/')
      sq += 2 * SOUTH;

    else if ((idx = PieceToChar.find(token)) != std::string::npos && token != ' ')
    {
      if (is_ok(sq) && empty(sq))
        put_piece(Piece(idx), sq);
      ++sq;
    }
  }

  // 2. Active color
  ss >> token;
  sideToMove = (token == 'w' ? WHITE : BLACK);
  ss >> token;

  // 3. Castling availability
  while ((ss >> token) && !isspace(token))
  {
    Square rsq;
    Color c = islower(token) ? BLACK : WHITE;
    Piece rook = make_piece(c, ROOK);
    Square ksq = square<KING>(c);

    token = char(toupper(token));

    if (ksq == SQ_NONE || relative_rank(c, ksq) != RANK_1)
      continue;

    // Standard chess castles only from the e-file with a rook in the corner
    if (!isChess960 && ksq != relative_square(c, SQ_E1))
      continue;

    if (token == 'K')
    {
      for (rsq = relative_square(c, SQ_H1); rsq > ksq && piece_on(rsq) != rook; --rsq)
      {}
      if (rsq <= ksq)
        continue;
    }
    else if (token == 'Q')
    {
      for (rsq = relative_square(c, SQ_A1); rsq < ksq && piece_on(rsq) != rook; ++rsq)
      {}
      if (rsq >= ksq)
        continue;
    }
    else if (token >= 'A' && token <= 'H')
    {
      rsq = make_square(File(token - 'A'), relative_rank(c, RANK_1));
      if (piece_on(rsq) != rook)
        continue;
    }
    else
      continue;

    if (!isChess960 && rsq != relative_square(c, SQ_A1) && rsq != relative_square(c, SQ_H1))
      continue;

    set_castling_right(c, rsq);
  }

  // 4. En passant square. Ignore if no pawn capture is possible
  st->epSquare = SQ_NONE;
  if (((ss >> col) && (col >= 'a' && col <= 'h'))
      && ((ss >> row) && (row == (sideToMove == WHITE ? '6' : '3'))))
  {
    Square ep = make_square(File(col - 'a'), Rank(row - '1'));
    Color us = sideToMove;

    // The pawn that just moved came from the square in front of ep (our view)
    if ((pawn_attacks_bb(~us, ep) & pieces(us, PAWN))
        && (pieces(~us, PAWN) & (ep - pawn_push(us)))
        && !(pieces() & (ep | (ep + pawn_push(us)))))
      st->epSquare = ep;
  }

  // 5-6. Halfmove clock and fullmove number
  long rule50 = 0, moveNumber = 0;
  ss >> std::skipws >> rule50 >> moveNumber;
  st->rule50 = int(std::clamp(rule50, 0L, long(MaxRule50)));
  int n = int(std::clamp(moveNumber, 0L, long(MaxFullMoveNumber)));

  gamePly = std::max(2 * (n - 1), 0) + (sideToMove == BLACK);

  chess960 = isChess960;
  thisThread = th;
  set_state(st);

  assert(pos_is_ok());

  return *this;
}


std::string Position::fen_problem(const std::string& fenStr, bool isChess960) {

  StateInfo si;
  auto p = std::make_unique<Position>();
  Position& pos = *p;
  pos.set(fenStr, isChess960, &si, nullptr);

  for (Color c : { WHITE, BLACK })
  {
    // Comes before the other tests because they look up the king squares.
    if (pos.count<KING>(c) != 1)
      return "each side needs exactly one king";
    if (pos.count<ALL_PIECES>(c) > 16)
      return "a side has more than 16 pieces";
  }

  if (pos.pieces(PAWN) & (Rank1BB | Rank8BB))
    return "pawn on the first or last rank";

  if (pos.attackers_to(pos.square<KING>(~pos.side_to_move())) & pos.pieces(pos.side_to_move()))
    return "the side not to move is in check";

  // Castling letters must each have found their king and rook
  std::istringstream ss(fenStr);
  std::string placement, side, castling;
  ss >> placement >> side >> castling;
  if (castling != "-")
    for (char token : castling)
    {
      Color c = islower(token) ? BLACK : WHITE;
      char t = char(toupper(token));
      if (t != 'K' && t != 'Q' && (t < 'A' || t > 'H'))
        continue;
      if (relative_rank(c, pos.square<KING>(c)) != RANK_1)
        return "castling right without its king on the first rank";
    }

  return "";
}


void Position::set_castling_right(Color c, Square rfrom) {

  Square kfrom = square<KING>(c);
  CastlingRights cr = c & (kfrom < rfrom ? SHORT_SIDE : LONG_SIDE);

  st->castlingRights |= cr;
  castlingRightsMask[kfrom] |= cr;
  castlingRightsMask[rfrom] |= cr;
  castlingRookSquare[cr] = rfrom;

  Square kto = relative_square(c, cr & SHORT_SIDE ? SQ_G1 : SQ_C1);
  Square rto = relative_square(c, cr & SHORT_SIDE ? SQ_F1 : SQ_D1);

  castlingPath[cr] = (between_bb(rfrom, rto) | between_bb(kfrom, kto))
                     & ~(kfrom | rfrom);
}


void Position::set_check_info(StateInfo* si) const {

  Square wksq = square<KING>(WHITE), bksq = square<KING>(BLACK);

  si->blockersForKing[WHITE] = wksq == SQ_NONE ? 0 : line_blockers(pieces(BLACK), wksq, si->pinners[BLACK]);
  si->blockersForKing[BLACK] = bksq == SQ_NONE ? 0 : line_blockers(pieces(WHITE), bksq, si->pinners[WHITE]);

  Square ksq = square<KING>(~sideToMove);
  if (ksq == SQ_NONE)
  {
    std::memset(si->checkSquares, 0, sizeof(si->checkSquares));
    return;
  }

  si->checkSquares[PAWN] = pawn_attacks_bb(~sideToMove, ksq);
  si->checkSquares[KNIGHT] = attacks_bb<KNIGHT>(ksq);
  si->checkSquares[BISHOP] = attacks_bb<BISHOP>(ksq, pieces());
  si->checkSquares[ROOK] = attacks_bb<ROOK>(ksq, pieces());
  si->checkSquares[QUEEN] = si->checkSquares[BISHOP] | si->checkSquares[ROOK];
  si->checkSquares[KING] = 0;
}


void Position::set_state(StateInfo* si) const {

  si->key = si->materialKey = 0;
  si->pawnKey = Zobrist::noPawns;
  si->nonPawnMaterial[WHITE] = si->nonPawnMaterial[BLACK] = VALUE_ZERO;

  Square ksq = square<KING>(sideToMove);
  si->checkersBB = ksq == SQ_NONE ? 0 : attackers_to(ksq) & pieces(~sideToMove);

  set_check_info(si);

  for (Bitboard b = pieces(); b;)
  {
    Square s = pop_lsb(b);
    Piece pc = piece_on(s);
    si->key ^= Zobrist::psq[pc][s];

    if (type_of(pc) == PAWN)
      si->pawnKey ^= Zobrist::psq[pc][s];

    else if (type_of(pc) != KING)
      si->nonPawnMaterial[color_of(pc)] += PieceValue[MG][pc];
  }

  if (si->epSquare != SQ_NONE)
    si->key ^= Zobrist::enpassant[file_of(si->epSquare)];

  if (sideToMove == BLACK)
    si->key ^= Zobrist::side;

  si->key ^= Zobrist::castling[si->castlingRights];

  for (Piece pc : Pieces)
    for (int cnt = 0; cnt < std::min(pieceCount[pc], int(SQUARE_COUNT)); ++cnt)
      si->materialKey ^= Zobrist::psq[pc][cnt];
}


// Sets up a position from an endgame code like "KBPKN"; the strong side gets colour c.
Position& Position::set(const std::string& code, Color c, StateInfo* si) {

  assert(code[0] == 'K');

  std::string sides[] = { code.substr(code.find('K', 1)),                                // Weak
                          code.substr(0, std::min(code.find('v'), code.find('K', 1))) }; // Strong

  assert(sides[0].length() > 0 && sides[0].length() < 8);
  assert(sides[1].length() > 0 && sides[1].length() < 8);

  std::transform(sides[c].begin(), sides[c].end(), sides[c].begin(), tolower);

  std::string fenStr = "8/" + sides[0] + char(8 - sides[0].length() + '0') + "/8/8/8/8/"
                       + sides[1] + char(8 - sides[1].length() + '0') + "/8 w - - 0 10";

  return set(fenStr, false, si, nullptr);
}


std::string Position::fen() const {

  int emptyCnt;
  std::ostringstream ss;

  for (Rank r = RANK_8; r >= RANK_1; --r)
  {
    for (File f = FILE_A; f <= FILE_H; ++f)
    {
      for (emptyCnt = 0; f <= FILE_H && empty(make_square(f, r)); ++f)
        ++emptyCnt;

      if (emptyCnt)
        ss << emptyCnt;

      if (f <= FILE_H)
        ss << PieceToChar[piece_on(make_square(f, r))];
    }

    if (r > RANK_1)
      ss << '/';
  }

  ss << (sideToMove == WHITE ? " w " : " b ");

  if (can_castle(WHITE_SHORT))
    ss << (chess960 ? char('A' + file_of(castling_rook_square(WHITE_SHORT))) : 'K');

  if (can_castle(WHITE_LONG))
    ss << (chess960 ? char('A' + file_of(castling_rook_square(WHITE_LONG))) : 'Q');

  if (can_castle(BLACK_SHORT))
    ss << (chess960 ? char('a' + file_of(castling_rook_square(BLACK_SHORT))) : 'k');

  if (can_castle(BLACK_LONG))
    ss << (chess960 ? char('a' + file_of(castling_rook_square(BLACK_LONG))) : 'q');

  if (!can_castle(ANY_CASTLING))
    ss << '-';

  ss << (ep_square() == SQ_NONE ? " - " : " " + UCI::square(ep_square()) + " ")
     << st->rule50 << " " << 1 + (gamePly - (sideToMove == BLACK)) / 2;

  return ss.str();
}


Bitboard Position::line_blockers(Bitboard sliders, Square s, Bitboard& pinners) const {

  Bitboard blockers = 0;
  pinners = 0;

  // Snipers are sliders that attack 's' when a piece and other snipers are removed
  Bitboard snipers = ((attacks_bb<ROOK>(s) & pieces(QUEEN, ROOK))
                      | (attacks_bb<BISHOP>(s) & pieces(QUEEN, BISHOP)))
                     & sliders;
  Bitboard occupancy = pieces() ^ snipers;

  while (snipers)
  {
    Square sniperSq = pop_lsb(snipers);
    Bitboard b = between_bb(s, sniperSq) & occupancy;

    if (b && !has_several(b))
    {
      blockers |= b;
      if (b & pieces(color_of(piece_on(s))))
        pinners |= sniperSq;
    }
  }
  return blockers;
}


Bitboard Position::attackers_to(Square s, Bitboard occupied) const {

  return (pawn_attacks_bb(BLACK, s) & pieces(WHITE, PAWN))
         | (pawn_attacks_bb(WHITE, s) & pieces(BLACK, PAWN))
         | (attacks_bb<KNIGHT>(s) & pieces(KNIGHT))
         | (attacks_bb<ROOK>(s, occupied) & pieces(ROOK, QUEEN))
         | (attacks_bb<BISHOP>(s, occupied) & pieces(BISHOP, QUEEN))
         | (attacks_bb<KING>(s) & pieces(KING));
}


bool Position::legal(Move m) const {

  assert(is_ok(m));

  Color us = sideToMove;
  Square from = from_sq(m);
  Square to = to_sq(m);

  assert(color_of(moved_piece(m)) == us);
  assert(piece_on(square<KING>(us)) == make_piece(us, KING));

  // Walk the king's path back from its destination; every square must be safe
  if (type_of(m) == CASTLING)
  {
    to = relative_square(us, to > from ? SQ_G1 : SQ_C1);
    Direction step = to > from ? WEST : EAST;

    for (Square s = to; s != from; s += step)
      if (attackers_to(s) & pieces(~us))
        return false;

    return !chess960 || !(blockers_for_king(us) & to_sq(m));
  }

  if (type_of(m) == EN_PASSANT)
  {
    Square ksq = square<KING>(us);
    Square capsq = to - pawn_push(us);
    Bitboard occupied = (pieces() ^ from ^ capsq) | to;

    return !(attacks_bb<ROOK>(ksq, occupied) & pieces(~us, QUEEN, ROOK))
           && !(attacks_bb<BISHOP>(ksq, occupied) & pieces(~us, QUEEN, BISHOP));
  }

  if (type_of(piece_on(from)) == KING)
    return !(attackers_to(to, pieces() ^ from) & pieces(~us));

  return !(blockers_for_king(us) & from)
         || aligned(from, to, square<KING>(us));
}


bool Position::pseudo_legal(const Move m) const {

  Color us = sideToMove;
  Square from = from_sq(m);
  Square to = to_sq(m);
  Piece pc = moved_piece(m);

  // Special moves are rare enough to check against a generated list
  if (type_of(m) != NORMAL)
    return checkers() ? GeneratedMoves<EVASIONS>(*this).contains(m)
                      : GeneratedMoves<NON_EVASIONS>(*this).contains(m);

  if (promotion_type(m) - KNIGHT != NO_PIECE_TYPE)
    return false;

  if (pc == NO_PIECE || color_of(pc) != us)
    return false;

  if (pieces(us) & to)
    return false;

  if (type_of(pc) == PAWN)
  {
    if ((Rank8BB | Rank1BB) & to)
      return false;

    if (!(pawn_attacks_bb(us, from) & pieces(~us) & to)
        && !((from + pawn_push(us) == to) && empty(to))
        && !((from + 2 * pawn_push(us) == to)
             && (relative_rank(us, from) == RANK_2)
             && empty(to)
             && empty(to - pawn_push(us))))
      return false;
  }
  else if (!(attacks_bb(type_of(pc), from, pieces()) & to))
    return false;

  if (checkers())
  {
    if (type_of(pc) != KING)
    {
      if (has_several(checkers()))
        return false;

      if (!(between_bb(square<KING>(us), lsb(checkers())) & to))
        return false;
    }
    else if (attackers_to(to, pieces() ^ from) & pieces(~us))
      return false;
  }

  return true;
}


bool Position::gives_check(Move m) const {

  assert(is_ok(m));
  assert(color_of(moved_piece(m)) == sideToMove);

  Square from = from_sq(m);
  Square to = to_sq(m);

  if (check_squares(type_of(piece_on(from))) & to)
    return true;

  if ((blockers_for_king(~sideToMove) & from)
      && !aligned(from, to, square<KING>(~sideToMove)))
    return true;

  switch (type_of(m))
  {
    case NORMAL:
      return false;

    case PROMOTION:
      return attacks_bb(promotion_type(m), to, pieces() ^ from) & square<KING>(~sideToMove);

    case EN_PASSANT: {
      Square capsq = make_square(file_of(to), rank_of(from));
      Bitboard b = (pieces() ^ from ^ capsq) | to;

      return (attacks_bb<ROOK>(square<KING>(~sideToMove), b) & pieces(sideToMove, QUEEN, ROOK))
             | (attacks_bb<BISHOP>(square<KING>(~sideToMove), b) & pieces(sideToMove, QUEEN, BISHOP));
    }
    default: // CASTLING
    {
      Square ksq = square<KING>(~sideToMove);
      Square rto = relative_square(sideToMove, to > from ? SQ_F1 : SQ_D1);
      Square kto = relative_square(sideToMove, to > from ? SQ_G1 : SQ_C1);

      return (attacks_bb<ROOK>(rto) & ksq)
             && (attacks_bb<ROOK>(rto, (pieces() ^ from ^ to) | rto | kto) & ksq);
    }
  }
}


void Position::do_move(Move m, StateInfo& newSt, bool givesCheck) {

  assert(is_ok(m));
  assert(&newSt != st);

  Key k = st->key ^ Zobrist::side;

  // Copy the fields that are updated incrementally, then link the new state
  std::memcpy(static_cast<void*>(&newSt), st, offsetof(StateInfo, key));
  newSt.previous = st;
  st = &newSt;

  ++gamePly;
  ++st->rule50;
  ++st->pliesFromNull;

  st->accumulator.computed[WHITE] = false;
  st->accumulator.computed[BLACK] = false;
  auto& dp = st->dirtyPiece;
  dp.dirty_num = 1;

  Color us = sideToMove;
  Color them = ~us;
  Square from = from_sq(m);
  Square to = to_sq(m);
  Piece pc = piece_on(from);
  Piece captured = type_of(m) == EN_PASSANT ? make_piece(them, PAWN) : piece_on(to);

  assert(color_of(pc) == us);
  assert(captured == NO_PIECE || color_of(captured) == (type_of(m) != CASTLING ? them : us));
  assert(type_of(captured) != KING);

  if (type_of(m) == CASTLING)
  {
    assert(pc == make_piece(us, KING));
    assert(captured == make_piece(us, ROOK));

    Square rfrom, rto;
    do_castling<true>(us, from, to, rfrom, rto);

    k ^= Zobrist::psq[captured][rfrom] ^ Zobrist::psq[captured][rto];
    captured = NO_PIECE;
  }

  if (captured)
  {
    Square capsq = to;

    if (type_of(captured) == PAWN)
    {
      if (type_of(m) == EN_PASSANT)
      {
        capsq -= pawn_push(us);

        assert(pc == make_piece(us, PAWN));
        assert(to == st->epSquare);
        assert(relative_rank(us, to) == RANK_6);
        assert(piece_on(to) == NO_PIECE);
        assert(piece_on(capsq) == make_piece(them, PAWN));
      }

      st->pawnKey ^= Zobrist::psq[captured][capsq];
    }
    else
      st->nonPawnMaterial[them] -= PieceValue[MG][captured];

    dp.dirty_num = 2; // 1 piece moved, 1 piece captured
    dp.piece[1] = captured;
    dp.from[1] = capsq;
    dp.to[1] = SQ_NONE;

    remove_piece(capsq);

    if (type_of(m) == EN_PASSANT)
      board[capsq] = NO_PIECE;

    k ^= Zobrist::psq[captured][capsq];
    st->materialKey ^= Zobrist::psq[captured][pieceCount[captured]];

    st->rule50 = 0;
  }

  k ^= Zobrist::psq[pc][from] ^ Zobrist::psq[pc][to];

  if (st->epSquare != SQ_NONE)
  {
    k ^= Zobrist::enpassant[file_of(st->epSquare)];
    st->epSquare = SQ_NONE;
  }

  if (st->castlingRights && (castlingRightsMask[from] | castlingRightsMask[to]))
  {
    k ^= Zobrist::castling[st->castlingRights];
    st->castlingRights &= ~(castlingRightsMask[from] | castlingRightsMask[to]);
    k ^= Zobrist::castling[st->castlingRights];
  }

  if (type_of(m) != CASTLING)
  {
    dp.piece[0] = pc;
    dp.from[0] = from;
    dp.to[0] = to;

    move_piece(from, to);
  }

  if (type_of(pc) == PAWN)
  {
    // Set en passant square only if the moved pawn can be captured
    if ((int(to) ^ int(from)) == 16
        && (pawn_attacks_bb(us, to - pawn_push(us)) & pieces(them, PAWN)))
    {
      st->epSquare = to - pawn_push(us);
      k ^= Zobrist::enpassant[file_of(st->epSquare)];
    }

    else if (type_of(m) == PROMOTION)
    {
      Piece promotion = make_piece(us, promotion_type(m));

      assert(relative_rank(us, to) == RANK_8);
      assert(type_of(promotion) >= KNIGHT && type_of(promotion) <= QUEEN);

      remove_piece(to);
      put_piece(promotion, to);

      dp.to[0] = SQ_NONE;
      dp.piece[dp.dirty_num] = promotion;
      dp.from[dp.dirty_num] = SQ_NONE;
      dp.to[dp.dirty_num] = to;
      dp.dirty_num++;

      k ^= Zobrist::psq[pc][to] ^ Zobrist::psq[promotion][to];
      st->pawnKey ^= Zobrist::psq[pc][to];
      st->materialKey ^= Zobrist::psq[promotion][pieceCount[promotion] - 1]
                         ^ Zobrist::psq[pc][pieceCount[pc]];

      st->nonPawnMaterial[us] += PieceValue[MG][promotion];
    }

    st->pawnKey ^= Zobrist::psq[pc][from] ^ Zobrist::psq[pc][to];
    st->rule50 = 0;
  }

  st->capturedPiece = captured;
  st->key = k;

  st->checkersBB = givesCheck ? attackers_to(square<KING>(them)) & pieces(us) : 0;

  sideToMove = ~sideToMove;

  set_check_info(st);

  // Distance to the previous occurrence of this position, negative when it repeated already
  st->repetition = 0;
  int end = std::min(st->rule50, st->pliesFromNull);
  if (end >= 4)
  {
    StateInfo* stp = st->previous->previous;
    for (int i = 4; i <= end; i += 2)
    {
      stp = stp->previous->previous;
      if (stp->key == st->key)
      {
        st->repetition = stp->repetition ? -i : i;
        break;
      }
    }
  }

  assert(pos_is_ok());
}


// Board, side to move and ply are undone by hand; the hashes, rights and counters return with the
// previous state. m must be the last move made.
void Position::undo_move(Move m) {

  assert(is_ok(m));

  sideToMove = ~sideToMove;

  Color us = sideToMove;
  Square from = from_sq(m);
  Square to = to_sq(m);
  Piece pc = piece_on(to);

  assert(empty(from) || type_of(m) == CASTLING);
  assert(type_of(st->capturedPiece) != KING);

  if (type_of(m) == PROMOTION)
  {
    assert(relative_rank(us, to) == RANK_8);
    assert(type_of(pc) == promotion_type(m));

    remove_piece(to);
    pc = make_piece(us, PAWN);
    put_piece(pc, to);
  }

  if (type_of(m) == CASTLING)
  {
    Square rfrom, rto;
    do_castling<false>(us, from, to, rfrom, rto);
  }
  else
  {
    // The piece must leave before the captured one returns, because both may use the same square.
    move_piece(to, from);

    if (st->capturedPiece)
    {
      Square capsq = to;

      if (type_of(m) == EN_PASSANT)
        capsq -= pawn_push(us);

      put_piece(st->capturedPiece, capsq);
    }
  }

  st = st->previous;
  --gamePly;

  assert(pos_is_ok());
}


// Moves king and rook; both leave their squares first so Chess960 overlaps work.
template<bool Do>
void Position::do_castling(Color us, Square from, Square& to, Square& rfrom, Square& rto) {

  // to arrives as the rook's square and leaves as the king's: with e1 and h1, rfrom is h1, rto f1
  // and to g1. Undoing works out the same squares and swaps their roles.
  bool kingSide = to > from;
  rfrom = to;
  rto = relative_square(us, kingSide ? SQ_F1 : SQ_D1);
  to = relative_square(us, kingSide ? SQ_G1 : SQ_C1);

  if (Do)
  {
    auto& dp = st->dirtyPiece;
    dp.piece[0] = make_piece(us, KING);
    dp.from[0] = from;
    dp.to[0] = to;
    dp.piece[1] = make_piece(us, ROOK);
    dp.from[1] = rfrom;
    dp.to[1] = rto;
    dp.dirty_num = 2;
  }

  remove_piece(Do ? from : to);
  remove_piece(Do ? rfrom : rto);
  board[Do ? from : to] = board[Do ? rfrom : rto] = NO_PIECE;
  put_piece(make_piece(us, KING), Do ? to : from);
  put_piece(make_piece(us, ROOK), Do ? rto : rfrom);
}


// Passes the turn. The copy reaches further than in do_move and includes the key, which is
// therefore updated in place. Not allowed while in check.
void Position::do_null_move(StateInfo& newSt) {

  assert(!checkers());
  assert(&newSt != st);

  std::memcpy(static_cast<void*>(&newSt), st, offsetof(StateInfo, accumulator));

  newSt.previous = st;
  st = &newSt;

  st->dirtyPiece.dirty_num = 0;
  st->dirtyPiece.piece[0] = NO_PIECE;
  st->accumulator.computed[WHITE] = false;
  st->accumulator.computed[BLACK] = false;

  if (st->epSquare != SQ_NONE)
  {
    st->key ^= Zobrist::enpassant[file_of(st->epSquare)];
    st->epSquare = SQ_NONE;
  }

  st->key ^= Zobrist::side;
  ++st->rule50;
  // Keeps the repetition searches from looking back past the null move.
  st->pliesFromNull = 0;

  sideToMove = ~sideToMove;

  set_check_info(st);

  st->repetition = 0;

  assert(pos_is_ok());
}


void Position::undo_null_move() {

  assert(!checkers());

  st = st->previous;
  sideToMove = ~sideToMove;
}


// The key after a move, ignoring en passant and castling rights (used for prefetching).
Key Position::key_after(Move m) const {

  Square from = from_sq(m);
  Square to = to_sq(m);
  Piece pc = piece_on(from);
  Piece captured = piece_on(to);
  Key k = st->key ^ Zobrist::side;

  if (captured)
    k ^= Zobrist::psq[captured][to];

  k ^= Zobrist::psq[pc][to] ^ Zobrist::psq[pc][from];

  return (captured || type_of(pc) == PAWN)
           ? k
           : k ^ make_key((st->rule50 + 1 - 14) / 8 * (st->rule50 + 1 >= 14));
}


bool Position::see_ge(Move m, Value threshold) const {

  assert(is_ok(m));

  if (type_of(m) != NORMAL)
    return VALUE_ZERO >= threshold;

  Square from = from_sq(m), to = to_sq(m);

  int swap = PieceValue[MG][piece_on(to)] - threshold;
  if (swap < 0)
    return false;

  swap = PieceValue[MG][piece_on(from)] - swap;
  if (swap <= 0)
    return true;

  Bitboard occupied = pieces() ^ from ^ to;
  Color stm = color_of(piece_on(from));
  Bitboard attackers = attackers_to(to, occupied);
  Bitboard stmAttackers, bb;
  int res = 1;

  while (true)
  {
    stm = ~stm;
    attackers &= occupied;

    if (!(stmAttackers = attackers & pieces(stm)))
      break;

    // Pinned pieces take no part while their pinner is still on the board
    if (pinners(~stm) & occupied)
    {
      stmAttackers &= ~blockers_for_king(stm);
      if (!stmAttackers)
        break;
    }

    res ^= 1;

    if ((bb = stmAttackers & pieces(PAWN)))
    {
      if ((swap = PawnValueMg - swap) < res)
        break;
      occupied ^= lsb(bb);
      attackers |= attacks_bb<BISHOP>(to, occupied) & pieces(BISHOP, QUEEN);
    }
    else if ((bb = stmAttackers & pieces(KNIGHT)))
    {
      if ((swap = KnightValueMg - swap) < res)
        break;
      occupied ^= lsb(bb);
    }
    else if ((bb = stmAttackers & pieces(BISHOP)))
    {
      if ((swap = BishopValueMg - swap) < res)
        break;
      occupied ^= lsb(bb);
      attackers |= attacks_bb<BISHOP>(to, occupied) & pieces(BISHOP, QUEEN);
    }
    else if ((bb = stmAttackers & pieces(ROOK)))
    {
      if ((swap = RookValueMg - swap) < res)
        break;
      occupied ^= lsb(bb);
      attackers |= attacks_bb<ROOK>(to, occupied) & pieces(ROOK, QUEEN);
    }
    else if ((bb = stmAttackers & pieces(QUEEN)))
    {
      if ((swap = QueenValueMg - swap) < res)
        break;
      occupied ^= lsb(bb);
      attackers |= (attacks_bb<BISHOP>(to, occupied) & pieces(BISHOP, QUEEN))
                   | (attacks_bb<ROOK>(to, occupied) & pieces(ROOK, QUEEN));
    }
    else // KING
      // If we "capture" with the king but the opponent still has attackers, reverse the result.
      return (attackers & ~pieces(stm)) ? res ^ 1 : res;
  }

  return bool(res);
}


bool Position::is_draw(int ply) const {

  // A count of 100 plies is a draw unless the side to move is in check. It might be mated, and
  // mate would take precedence.
  if (st->rule50 > (checkers() ? 100 : 99))
    return true;

  // With ply 6 a repeat 4 plies back lies inside the search and counts, while one 8 back does not.
  // A negative value, marking a further repeat, passes at once.
  return st->repetition && st->repetition < ply;
}


bool Position::has_recent_repetition() const {

  StateInfo* stc = st;
  int end = std::min(st->rule50, st->pliesFromNull);
  while (end-- >= 4)
  {
    if (stc->repetition)
      return true;

    stc = stc->previous;
  }
  return false;
}


bool Position::has_upcoming_repetition(int ply) const {

  int j;

  int end = std::min(st->rule50, st->pliesFromNull);

  if (end < 3)
    return false;

  Key originalKey = st->key;
  StateInfo* stp = st->previous;

  for (int i = 3; i <= end; i += 2)
  {
    stp = stp->previous->previous;

    Key moveKey = originalKey ^ stp->key;
    if ((j = H1(moveKey), cuckoo[j] == moveKey)
        || (j = H2(moveKey), cuckoo[j] == moveKey))
    {
      Move move = cuckooMove[j];
      Square s1 = from_sq(move);
      Square s2 = to_sq(move);

      if (!((between_bb(s1, s2) ^ s2) & pieces()))
      {
        if (ply > i)
          return true;

        // The table holds each move one way only, so look at the occupied square
        if (color_of(piece_on(empty(s1) ? s2 : s1)) != side_to_move())
          continue;

        if (stp->repetition)
          return true;
      }
    }
  }
  return false;
}


bool Position::king_danger() const {

  Color us = sideToMove, them = ~us;
  Square ksq = square<KING>(us);
  Bitboard ring = attacks_bb<KING>(ksq);
  Bitboard attackersSeen = 0, safeSquares = 0;
  Bitboard occupied = pieces();

  while (ring)
  {
    Square s = pop_lsb(ring);

    Bitboard a = ((pawn_attacks_bb(us, s) & pieces(them, PAWN))
                  | (attacks_bb<KNIGHT>(s) & pieces(them, KNIGHT))
                  | (attacks_bb<ROOK>(s, occupied) & pieces(them, ROOK, QUEEN))
                  | (attacks_bb<BISHOP>(s, occupied) & pieces(them, BISHOP, QUEEN))
                  | (attacks_bb<KING>(s) & pieces(them, KING)));

    if (a)
    {
      bool several = has_several(a);
      for (Bitboard b = a; b;)
      {
        Square q = pop_lsb(b);
        if (!(ring & q) || several)
          attackersSeen |= q;
      }
    }
    else if (!(pieces(us) & s))
      safeSquares |= s;
  }

  int n = popcount(attackersSeen);
  int f = popcount(safeSquares);

  return (n > 1 && f < 2) || (f == 0 && n > 0);
}


void Position::flip() {

  std::string f, token;
  std::stringstream ss(fen());

  for (Rank r = RANK_8; r >= RANK_1; --r) // Piece placement
  {
    std::getline(ss, token, r > RANK_1 ? '/' : ' ');
    f.insert(0, token + (f.empty() ? " " : "/"));
  }

  ss >> token;                       // Active color
  f += (token == "w" ? "B " : "W "); // Will be lowercased later

  ss >> token; // Castling availability
  f += token + " ";

  std::transform(f.begin(), f.end(), f.begin(),
                 [](char c) { return char(islower(c) ? toupper(c) : tolower(c)); });

  ss >> token; // En passant square
  f += (token == "-" ? token : token.replace(1, 1, token[1] == '3' ? "6" : "3"));

  std::getline(ss, token); // Half and full moves
  f += token;

  set(f, is_chess960(), st, this_thread());

  assert(pos_is_ok());
}


bool Position::pos_is_ok() const {

  constexpr bool Fast = true; // Quick (default) or full check?

  if ((sideToMove != WHITE && sideToMove != BLACK)
      || (ep_square() != SQ_NONE && relative_rank(sideToMove, ep_square()) != RANK_6))
    return false;

  if (Fast)
    return true;

  if (pieceCount[W_KING] != 1
      || pieceCount[B_KING] != 1
      || attackers_to(square<KING>(~sideToMove)) & pieces(sideToMove))
    return false;

  if ((pieces(PAWN) & (Rank1BB | Rank8BB))
      || pieceCount[W_PAWN] > 8
      || pieceCount[B_PAWN] > 8)
    return false;

  if ((pieces(WHITE) & pieces(BLACK))
      || (pieces(WHITE) | pieces(BLACK)) != pieces()
      || popcount(pieces(WHITE)) > 16
      || popcount(pieces(BLACK)) > 16)
    return false;

  for (PieceType p1 = PAWN; p1 <= KING; ++p1)
    for (PieceType p2 = PAWN; p2 <= KING; ++p2)
      if (p1 != p2 && (pieces(p1) & pieces(p2)))
        return false;

  return true;
}

} // namespace Kordavin
