#ifndef NNUE_KERNELS_H_INCLUDED
#define NNUE_KERNELS_H_INCLUDED

#include <cstdint>

#include "board/cpu_features.h"

// The vector code of the network, compiled once per instruction-set level in files of its
// own and reached through a table of functions. This header holds declarations and plain
// structures only: no inline code, so nothing compiled for a wide level can stand in for
// code the rest of the engine calls.
namespace Kordavin::Eval::NNUE {

// Four transformed bytes make a group; the first layer reads only the non-zero groups.
constexpr unsigned BytesPerGroup = 4;
// The vector code writes whole registers of indices past the last one
constexpr unsigned GroupListSpare = 16;

// The order in which a path leaves the transformer's bytes: as its pack instructions
// produce them, which interleave the 128-bit lanes of two registers, so that no permute
// follows them. The first layer's weights are laid out to match.
// (each value the base-2 logarithm of the lanes of a register)
enum class ByteOrder : unsigned {
  Plain = 0,     // 16-byte registers: the natural order
  TwoLanes = 1,  // 32-byte registers
  FourLanes = 2, // 64-byte registers
};
constexpr unsigned ByteOrders = 3;

// The group of the natural order that a path of the given order stores at position stored
// (both counted in groups of four bytes).
unsigned natural_group(ByteOrder order, unsigned stored);

struct FeatureList {
  const std::uint32_t* index;
  unsigned count;
};

// mid = src - removed1 + added1, then, when dst is given, dst = mid - removed2 + added2,
// over the 1024 sums of one perspective, and the same over the 8 material sums when their
// weights are given; the last sums written are clipped into bytes when clipped is given,
// and the byte offsets of their non-zero groups appended to groups, numbered from
// firstGroup on.
struct ColumnUpdate {
  const std::int8_t* byteWeights;  // the weights as bytes, or null
  const std::int16_t* wordWeights; // else as 16-bit words
  const std::int16_t* src;
  std::int16_t* mid;
  FeatureList removed1, added1;
  std::int16_t* dst;
  FeatureList removed2, added2;
  const std::int32_t* psqtWeights; // 8 per feature, or null
  const std::int32_t* psqtSrc;
  std::int32_t* psqtMid;
  std::int32_t* psqtDst;
  std::uint8_t* clipped;
  std::uint16_t* groups;
  unsigned* groupCount;
  unsigned firstGroup;
};

// Where a layer's sums go clipped, when they do: shifted down by shift and clamped to
// [0, 127] bytes, followed by zeros up to 32 bytes (so at most 32 sums), the clipping
// between the layers done where the sums are produced.
struct ClippedSums {
  std::uint8_t* bytes; // null: the sums are written as they are
  unsigned shift;
};
constexpr unsigned ClippedBytes = 32;

struct Kernels {
  IsaLevel level;
  ByteOrder byteOrder; // of the clipped bytes that update_columns and clip write
  void (*update_columns)(const ColumnUpdate& u);
  // Clamps the 1024 sums of one perspective to bytes and lists their non-zero groups
  void (*clip)(const std::int16_t* sums, std::uint8_t* out, std::uint16_t* groups,
               unsigned* groupCount, unsigned firstGroup);
  // Eight outputs from the groups of the input listed by byte offset: columns hold, group
  // by group, the four weights of each output side by side. Sums of up to
  // stepsPerWidening groups are kept in 16 bits. The sums go to out, or, when clipped is
  // given, there instead: see ClippedSums.
  void (*sparse_eight)(const std::int8_t* columns, const std::int32_t* biases,
                       const std::uint8_t* input, const std::uint16_t* groups, unsigned count,
                       unsigned stepsPerWidening, std::int32_t* out, const ClippedSums& clipped);
  // All outputs (a multiple of 16, at most 32) over every input group, laid out as above
  void (*dense_columns)(const std::int8_t* columns, const std::int32_t* biases,
                        const std::uint8_t* input, unsigned inputGroups, unsigned outputs,
                        std::int32_t* out, const ClippedSums& clipped);
  // One row of a multiple of 32 bytes, widened after every step
  std::int32_t (*row_dot)(const std::uint8_t* input, const std::int8_t* row, unsigned length);
};

// The kernels of a level when this build has them and the processor runs them, else null.
const Kernels* kernels_for(IsaLevel level);

// The kernels the evaluation uses; null when it runs the scalar code.
const Kernels* active_kernels();

// Switches the evaluation to a level's kernels (Generic: the scalar code); false, with
// nothing changed, when the level is not at hand. For checking every path against the
// scalar reference.
bool use_kernels(IsaLevel level);

} // namespace Kordavin::Eval::NNUE

#endif // #ifndef NNUE_KERNELS_H_INCLUDED
