#ifndef DATAGEN_TRAINING_RECORD_H_INCLUDED
#define DATAGEN_TRAINING_RECORD_H_INCLUDED

#include <cstdint>
#include <string>

#include "board/position.h"

namespace Kordavin::Datagen {

// One training position, 32 bytes little-endian (the trainer reads the same layout):
//   occupancy u64   squares with a piece, bit 0 = a1
//   pieces    u8[16] a 4-bit piece code per occupied square in square order, low nibble first
//   score     i16   search score for the side to move, engine units
//   ply       u16   game ply
//   result    i8    game result for the side to move: 1, 0, -1
//   stm       u8    side to move, 0 = White
//   rule50    u8    plies since the last capture or pawn move (capped at 255)
//   reserved  u8    zero
#pragma pack(push, 1)
struct TrainingRecord {
  std::uint64_t occupancy;
  std::uint8_t pieces[16];
  std::int16_t score;
  std::uint16_t ply;
  std::int8_t result;
  std::uint8_t stm;
  std::uint8_t rule50;
  std::uint8_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(TrainingRecord) == 32, "the record layout is fixed");

TrainingRecord pack(const Position& pos, int score, int ply);

// The board and side to move as a FEN without castling or en passant rights.
std::string fen_of(const TrainingRecord& r);

} // namespace Kordavin::Datagen

#endif
