#ifndef NNUE_COMMON_H_INCLUDED
#define NNUE_COMMON_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <type_traits>

#include "board/network_shape.h"
#include "board/types.h"

namespace Kordavin::Eval::NNUE {

using IndexType = std::uint32_t;
using TransformedFeatureType = std::uint8_t;

// Identification words of the network file and of its blocks
constexpr std::uint32_t Version = Shape::FileVersion;
constexpr std::uint32_t ArchitectureHash = Shape::ArchitectureHash;
constexpr std::uint32_t TransformerHash = Shape::TransformerHash;
constexpr std::uint32_t LayerStackHash = Shape::LayerStackHash;

constexpr std::size_t CacheLineSize = 64;
constexpr std::size_t TransformerAlignment = 4096;

constexpr IndexType ceil_to_multiple(IndexType n, IndexType base) {
  // With base 32, 8 gives 39 / 32 * 32 = 32, and 32 stays 32 because 63 / 32 is 1.
  return (n + base - 1) / base * base;
}

constexpr bool HostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Reads count little-endian integers; whole arrays move unchanged on little-endian hosts.
template<typename IntType>
void read_little_endian(std::istream& stream, IntType* out, std::size_t count) {
  if constexpr (HostIsLittleEndian)
    stream.read(reinterpret_cast<char*>(out), std::streamsize(sizeof(IntType) * count));
  else
    for (std::size_t i = 0; i < count; ++i)
    {
      unsigned char bytes[sizeof(IntType)];
      stream.read(reinterpret_cast<char*>(bytes), sizeof(IntType));
      std::make_unsigned_t<IntType> v = 0;
      for (std::size_t b = sizeof(IntType); b-- > 0;)
        v = (v << 8) | bytes[b];
      out[i] = IntType(v);
    }
}

template<typename IntType>
IntType read_little_endian(std::istream& stream) {
  // On a little-endian host a read that delivers nothing leaves this 0, which looks like a stored
  // zero.
  IntType v = 0;
  read_little_endian(stream, &v, 1);
  return v;
}

template<typename IntType>
void write_little_endian(std::ostream& stream, const IntType* in, std::size_t count) {
  if constexpr (HostIsLittleEndian)
    stream.write(reinterpret_cast<const char*>(in), std::streamsize(sizeof(IntType) * count));
  else
    for (std::size_t i = 0; i < count; ++i)
    {
      unsigned char bytes[sizeof(IntType)];
      // Unsigned, so the right shifts bring in zeros; a 16-bit -2 becomes 0xFFFE and goes out as
      // 0xFE, 0xFF.
      std::make_unsigned_t<IntType> v = std::make_unsigned_t<IntType>(in[i]);
      for (std::size_t b = 0; b < sizeof(IntType); ++b, v >>= 8)
        bytes[b] = static_cast<unsigned char>(v & 0xFF);
      stream.write(reinterpret_cast<const char*>(bytes), sizeof(IntType));
    }
}

template<typename IntType>
void write_little_endian(std::ostream& stream, IntType v) {
  write_little_endian(stream, &v, 1);
}

} // namespace Kordavin::Eval::NNUE

#endif // #ifndef NNUE_COMMON_H_INCLUDED
