#ifndef NETWORK_SHAPE_H_INCLUDED
#define NETWORK_SHAPE_H_INCLUDED

#include <cstdint>

// The shape of the evaluation network and the identification words of its file, stated
// once: the engine, the trainer and the tests take them from here, and a test holds the
// Python model and data reader to them.
namespace Kordavin::Eval::NNUE::Shape {

constexpr int KingBuckets = 32;   // own king squares, mirrored to files e-h
constexpr int PieceSquares = 704; // 11 piece planes x 64 squares
constexpr int Features = KingBuckets * PieceSquares;
constexpr int MaxActiveFeatures = 32;       // one per piece on the board
constexpr int TransformedDimensions = 1024; // per perspective
constexpr int PsqtBuckets = 8;
constexpr int LayerStacks = 8; // one per material bucket
constexpr int FirstLayerOutputs = 8;
constexpr int SecondLayerOutputs = 32;
// The second layer's rows are padded to whole 32-byte vectors
constexpr int SecondLayerRowBytes = (FirstLayerOutputs + 31) / 32 * 32;

constexpr std::uint32_t FileVersion = 0x7AF32F20u;
constexpr std::uint32_t ArchitectureHash = 0x1C102EECu;
constexpr std::uint32_t TransformerHash = 0x7F2344B8u;
constexpr std::uint32_t LayerStackHash = 0x63336A54u;

// Bytes of the blocks of a network file, little-endian and unpadded
constexpr long long HeaderBytes = 3 * 4; // version, architecture hash, description length
constexpr long long TransformerBytes = 4 + 2LL * TransformedDimensions + 2LL * Features * TransformedDimensions
                                       + 4LL * Features * PsqtBuckets;
constexpr long long LayerStackBytes = 4 + 4LL * FirstLayerOutputs + 1LL * FirstLayerOutputs * 2 * TransformedDimensions
                                      + 4LL * SecondLayerOutputs + 1LL * SecondLayerOutputs * SecondLayerRowBytes
                                      + 4 + SecondLayerOutputs;

// The size of a network file whose description has the given length.
constexpr long long file_size(long long descriptionLength) {
  return HeaderBytes + descriptionLength + TransformerBytes + LayerStacks * LayerStackBytes;
}

} // namespace Kordavin::Eval::NNUE::Shape

#endif // #ifndef NETWORK_SHAPE_H_INCLUDED
