#ifndef TRAINER_NETWORK_H_INCLUDED
#define TRAINER_NETWORK_H_INCLUDED

#include <cstdint>
#include <string>
#include <vector>

#include "board/network_shape.h"

namespace Kordavin::Trainer {

namespace Shape = Eval::NNUE::Shape;
constexpr int Features = Shape::Features;
constexpr int PieceSquares = Shape::PieceSquares; // the shared block, added into every king bucket
constexpr int KingBuckets = Shape::KingBuckets;
constexpr int Half = Shape::TransformedDimensions;
constexpr int PsqtBuckets = Shape::PsqtBuckets;
constexpr int Stacks = Shape::LayerStacks;
constexpr int L1 = Shape::FirstLayerOutputs, L2 = Shape::SecondLayerOutputs;
constexpr int MaxPieces = Shape::MaxActiveFeatures;

constexpr float Activation = 127;  // engine integer of an activation of 1.0
constexpr float HiddenShift = 64;  // the engine shifts hidden sums right by 6
constexpr float OutputScale = 508; // engine units per model unit (127 x 64 / 16)
constexpr float BiasScale = Activation * HiddenShift;
constexpr float MaxHiddenWeight = Activation / HiddenShift; // int8 range after export

// The parameters in the order and under the names of the float model's state dict
enum TensorId {
  FT,
  FT_PSQT,
  FACTOR,
  FACTOR_PSQT,
  FT_BIAS,
  L1_WEIGHT,
  L1_BIAS,
  L2_WEIGHT,
  L2_BIAS,
  OUT_WEIGHT,
  OUT_BIAS,
  TENSOR_COUNT
};
constexpr int FirstDense = FT_BIAS; // the tensors after this one get dense Adam

struct Tensor {
  std::string name;
  std::vector<int> shape;
  std::vector<float> data;
};

struct Network {
  std::vector<Tensor> tensors;

  Network(); // the right shapes, all zero
  float* operator[](TensorId id) { return tensors[id].data.data(); }
  const float* operator[](TensorId id) const { return tensors[id].data.data(); }

  // The float model's starting point: small random transformer columns, rough piece values
  // in the shared PSQT block, PyTorch's default range for the hidden layers
  void randomise(std::uint64_t seed);
};

// The float network whose export gives back the integers of an engine network file: the
// shared block is the mean over the king buckets. Empty string on success, else the reason.
std::string read_engine_network(const std::string& path, Network& net);

} // namespace Kordavin::Trainer

#endif
