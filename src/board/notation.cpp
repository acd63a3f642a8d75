#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <sstream>

#include "board/bitboards.h"
#include "board/move_generation.h"
#include "board/notation.h"

namespace Kordavin {

namespace {

bool is_file(char c) { return c >= 'a' && c <= 'h'; }
bool is_rank(char c) { return c >= '1' && c <= '8'; }

PieceType promotion_piece(char c) {
  switch (c)
  {
    case 'N':
      return KNIGHT;
    case 'B':
      return BISHOP;
    case 'R':
      return ROOK;
    case 'Q':
      return QUEEN;
    default:
      return NO_PIECE_TYPE;
  }
}

PieceType moving_piece(char c) {
  return c == 'K' ? KING : promotion_piece(c) ? promotion_piece(c)
                                              : PAWN;
}

// Castling as the king taking its own rook on the standard squares.
Move castling_move(const Position& pos, const std::string& text) {

  bool kingSide = text == "O-O" || text == "0-0";
  if (!kingSide && text != "O-O-O" && text != "0-0-0")
    return MOVE_NONE;

  Color us = pos.side_to_move();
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
    // The x is already removed, so "exd5" arrives as "ed5": three characters, with the source file
    // first.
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
    // "Nf1d2" gives file 5 and rank 0. The numbers are filled in regardless, so the caller must
    // test valid before using them.
    o.valid = n == 5 && is_file(text[1]) && is_rank(text[2]);
    o.file = text[1] - 'a';
    o.rank = text[2] - '1';
  }
  return o;
}

// The move from-to (with an optional promotion) if it is legal; a pawn capture onto the
// en-passant square becomes the en-passant move.
template<bool PawnCapture>
Move test_move(const Position& pos, Square from, Square to, PieceType promotion) {

  Move m = promotion ? make<PROMOTION>(from, to, promotion) : make_move(from, to);
  if (PawnCapture && to == pos.ep_square())
    m = make<EN_PASSANT>(from, to);

  return pos.pseudo_legal(m) && pos.legal(m) ? m : MOVE_NONE;
}

} // namespace


std::string UCI::value(Value v, Value prev) {

  assert(-VALUE_INFINITE < v && v < VALUE_INFINITE);

  std::stringstream ss;

  if (std::abs(v) >= VALUE_MATE_BOUND)
    ss << "mate " << (v > 0 ? VALUE_INFINITE - v : -VALUE_MATE - v) / 2;
  else
  {
    // Small scores close to the previous one are averaged with it: 100 after 60 becomes 80,
    // provided the gap of 40 is below PawnValueEg.
    constexpr int SmoothLimit = 19760;
    int x = (std::abs(v) < SmoothLimit && std::abs(v - prev) < PawnValueEg) ? (v + prev) / 2 : v;
    ss << "cp " << x * 100 / PawnValueEg;
  }

  return ss.str();
}


int UCI::win_rate_model(Value v, int ply) {

  // The fitted model only uses data for plies up to 240.
  double m = std::min(240, ply) / 64.0;

  constexpr double as[] = { -3.68389304, 30.07065921, -60.52878723, 149.53378557 };
  constexpr double bs[] = { -2.0181857, 15.85685038, -29.83452023, 47.59078827 };
  double a = (((as[0] * m + as[1]) * m + as[2]) * m) + as[3];
  double b = (((bs[0] * m + bs[1]) * m + bs[2]) * m) + bs[3];

  // Transform the eval to centipawns with limited range
  double x = std::clamp(double(100 * v) / PawnValueEg, -2000.0, 2000.0);

  return int(0.5 + 1000 / (1 + std::exp((a - x) / b)));
}


std::string UCI::wdl(Value v, int ply) {

  std::stringstream ss;

  int wdl_w = win_rate_model(v, ply);
  int wdl_l = win_rate_model(-v, ply);
  int wdl_d = 1000 - wdl_w - wdl_l;
  ss << " wdl " << wdl_w << " " << wdl_d << " " << wdl_l;

  return ss.str();
}


std::string UCI::square(Square s) {
  return std::string{ char('a' + file_of(s)), char('1' + rank_of(s)) };
}


std::string UCI::move(Move m, bool chess960) {

  Square from = from_sq(m);
  Square to = to_sq(m);

  if (m == MOVE_NONE)
    return "(none)";

  if (m == MOVE_NULL)
    return "0000";

  // Castling is stored as the king taking its rook, so e1h1 is written e1g1 outside Chess960.
  if (type_of(m) == CASTLING && !chess960)
    to = make_square(to > from ? FILE_G : FILE_C, rank_of(from));

  std::string move = UCI::square(from) + UCI::square(to);

  if (type_of(m) == PROMOTION)
    move += " pnbrqk"[promotion_type(m)];

  return move;
}


// Writing out the legal moves and comparing text keeps parsing in step with what move writes. The
// caller's string is changed: "e7e8Q" becomes "e7e8q".
Move UCI::to_move(const Position& pos, std::string& str) {

  if (str.length() == 5)
    str[4] = char(tolower(str[4]));

  for (const auto& m : GeneratedMoves<LEGAL>(pos))
    if (str == UCI::move(m, pos.is_chess960()))
      return m;

  return MOVE_NONE;
}


Move san_to_move(const Position& pos, const std::string& san) {

  std::string text = san.substr(0, san.find_first_of("+#"));

  PieceType promotion = NO_PIECE_TYPE;
  size_t equals = text.find('=');
  if (equals != std::string::npos)
  {
    promotion = equals + 1 < text.size() ? promotion_piece(text[equals + 1]) : NO_PIECE_TYPE;
    if (!promotion)
      return MOVE_NONE;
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
  bool single = !has_several(candidates);

  while (candidates)
  {
    Square from = pop_lsb(candidates);
    if ((!single || pt == PAWN)
        && ((origin.file >= 0 && file_of(from) != origin.file)
            || (origin.rank >= 0 && rank_of(from) != origin.rank)))
      continue;

    Move m = pt == PAWN && capture ? test_move<true>(pos, from, to, promotion)
                                   : test_move<false>(pos, from, to, promotion);
    if (m != MOVE_NONE)
      return m;
  }

  return MOVE_NONE;
}


namespace {

const char PieceLetters[] = " NBRQK";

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
  if (!sameFile)
    return sq.substr(0, 1);
  if (!sameRank)
    return sq.substr(1, 1);
  return sq;
}

} // namespace


std::string move_to_san(const Position& pos, Move m) {
  if (type_of(m) == CASTLING)
    return (to_sq(m) > from_sq(m) ? "O-O" : "O-O-O") + check_suffix(pos, m);

  PieceType pt = type_of(pos.moved_piece(m));
  std::string s;
  if (pt == PAWN)
  {
    if (pos.capture(m))
      s = UCI::square(from_sq(m)).substr(0, 1) + "x";
    s += UCI::square(to_sq(m));
    if (type_of(m) == PROMOTION)
      s += std::string("=") + PieceLetters[promotion_type(m) - PAWN];
  }
  else
  {
    s = PieceLetters[pt - PAWN];
    s += disambiguation(pos, m);
    if (pos.capture(m))
      s += "x";
    s += UCI::square(to_sq(m));
  }
  return s + check_suffix(pos, m);
}

} // namespace Kordavin
