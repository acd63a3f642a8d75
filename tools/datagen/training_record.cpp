#include <algorithm>

#include "training_record.h"

namespace Kordavin::Datagen {

namespace {

constexpr int MaxScore = 32000;
constexpr int MaxRule50 = 255;
// Indexed by piece code: 1 to 6 are White's pieces, 9 to 14 Black's, and the blanks fill unused
// codes.
const char PieceChars[] = " PNBRQK  pnbrqk";

} // namespace

TrainingRecord pack(const Position& pos, int score, int ply) {
  TrainingRecord r{};
  r.occupancy = pos.pieces();
  int i = 0;
  for (Bitboard b = pos.pieces(); b; ++i)
  {
    Square s = pop_lsb(b);
    // Piece 3, for example, goes into the high half of byte 1. The 16 bytes have room for 32
    // pieces.
    r.pieces[i / 2] |= std::uint8_t(pos.piece_on(s) << (4 * (i % 2)));
  }
  r.score = std::int16_t(std::clamp(score, -MaxScore, MaxScore));
  r.ply = std::uint16_t(std::clamp(ply, 0, 65535));
  r.stm = std::uint8_t(pos.side_to_move());
  r.rule50 = std::uint8_t(std::min(pos.rule50_count(), MaxRule50));
  return r;
}

std::string fen_of(const TrainingRecord& r) {
  Piece board[SQUARE_COUNT] = {};
  int i = 0;
  for (Bitboard b = r.occupancy; b; ++i)
  {
    Square s = pop_lsb(b);
    board[s] = Piece((r.pieces[i / 2] >> (4 * (i % 2))) & 15);
  }
  std::string fen;
  for (int rank = 7; rank >= 0; --rank)
  {
    int empty = 0;
    for (int file = 0; file < 8; ++file)
    {
      Piece pc = board[rank * 8 + file];
      if (pc == NO_PIECE)
        ++empty;
      else
      {
        if (empty)
          fen += char('0' + empty);
        empty = 0;
        fen += PieceChars[pc];
      }
    }
    if (empty)
      fen += char('0' + empty);
    if (rank)
      fen += '/';
  }
  return fen + (r.stm ? " b" : " w") + " - - " + std::to_string(r.rule50) + " 1";
}

} // namespace Kordavin::Datagen
