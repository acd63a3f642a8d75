#include "network.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <tuple>
#include <algorithm>

namespace Kordavin::Trainer {

namespace {

constexpr std::uint32_t NetworkVersion = Shape::FileVersion;
constexpr std::uint32_t ArchitectureHash = Shape::ArchitectureHash;
constexpr std::uint32_t TransformerHash = Shape::TransformerHash;
constexpr std::uint32_t StackHash = Shape::LayerStackHash;
constexpr int L2Inputs = 32; // the file pads the second layer's rows to 32 inputs
constexpr float Rounding = HiddenShift / 2;
constexpr float InitialColumnSpread = 0.01f;
constexpr float InitialTransformerBias = 0.1f;
// Rough piece values (model units) for the shared PSQT block: P N B R Q
constexpr float InitialPieceValues[] = { 0.41f, 1.6f, 1.7f, 2.6f, 5.1f };

// Reads little-endian values from a byte buffer, remembering whether it ran out.
struct Reader {
  const std::vector<char>& bytes;
  size_t pos = 0;
  bool truncated = false;

  template<typename T>
  T take() {
    T v{};
    if (pos + sizeof(T) > bytes.size())
    {
      truncated = true;
      return v;
    }
    std::memcpy(&v, bytes.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
};

// Splits the per-bucket columns into the shared block (their mean) and what each bucket adds.
void split_buckets(const std::vector<double>& values, int width, float* table, float* shared) {
  for (int p = 0; p < PieceSquares; ++p)
    for (int j = 0; j < width; ++j)
    {
      double mean = 0;
      for (int k = 0; k < KingBuckets; ++k)
        mean += values[(size_t(k) * PieceSquares + p) * width + j];
      mean /= KingBuckets;
      shared[p * width + j] = float(mean);
      for (int k = 0; k < KingBuckets; ++k)
      {
        size_t i = (size_t(k) * PieceSquares + p) * width + j;
        table[i] = float(values[i] - mean);
      }
    }
}

} // namespace

Network::Network() {
  auto add = [&](const char* name, std::vector<int> shape) {
    size_t n = 1;
    for (int d : shape)
      n *= size_t(d);
    tensors.push_back({ name, shape, std::vector<float>(n, 0.0f) });
  };
  add("ft.weight", { Features, Half });
  add("ft_psqt.weight", { Features, PsqtBuckets });
  add("factor.weight", { PieceSquares, Half });
  add("factor_psqt.weight", { PieceSquares, PsqtBuckets });
  add("ft_bias", { Half });
  add("l1.weight", { L1 * Stacks, 2 * Half });
  add("l1.bias", { L1 * Stacks });
  add("l2.weight", { L2 * Stacks, L1 });
  add("l2.bias", { L2 * Stacks });
  add("out.weight", { Stacks, L2 });
  add("out.bias", { Stacks });
}

void Network::randomise(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> column(0.0f, InitialColumnSpread);
  for (TensorId id : { FT, FACTOR })
    for (float& w : tensors[id].data)
      w = column(rng);
  for (TensorId id : { FT_PSQT, FACTOR_PSQT })
    std::fill(tensors[id].data.begin(), tensors[id].data.end(), 0.0f);
  float* psqt = (*this)[FACTOR_PSQT];
  for (int piece = 0; piece < 5; ++piece)
    for (int sq = 0; sq < 64; ++sq)
      for (int b = 0; b < PsqtBuckets; ++b)
      {
        psqt[(128 * piece + sq) * PsqtBuckets + b] = InitialPieceValues[piece];
        psqt[(128 * piece + 64 + sq) * PsqtBuckets + b] = -InitialPieceValues[piece];
      }
  std::fill(tensors[FT_BIAS].data.begin(), tensors[FT_BIAS].data.end(), InitialTransformerBias);
  // Uniform within one over the square root of the inputs, as a fresh linear layer
  for (auto [weight, bias, inputs] : { std::tuple{ L1_WEIGHT, L1_BIAS, 2 * Half },
                                       std::tuple{ L2_WEIGHT, L2_BIAS, L1 },
                                       std::tuple{ OUT_WEIGHT, OUT_BIAS, L2 } })
  {
    std::uniform_real_distribution<float> spread(-1.0f / std::sqrt(float(inputs)),
                                                 1.0f / std::sqrt(float(inputs)));
    for (TensorId id : { weight, bias })
      for (float& w : tensors[id].data)
        w = spread(rng);
  }
}

std::string read_engine_network(const std::string& path, Network& net) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "cannot open " + path;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Reader r{ bytes };
  std::uint32_t version = r.take<std::uint32_t>(), arch = r.take<std::uint32_t>();
  std::uint32_t descLength = r.take<std::uint32_t>();
  if (r.truncated || version != NetworkVersion || arch != ArchitectureHash)
    return path + " is not a network of this architecture";
  r.pos += descLength;
  if (r.take<std::uint32_t>() != TransformerHash || r.truncated)
    return path + ": bad transformer header";

  for (int j = 0; j < Half; ++j)
    net[FT_BIAS][j] = r.take<std::int16_t>() / Activation;
  std::vector<double> columns(size_t(Features) * Half);
  for (double& v : columns)
    v = r.take<std::int16_t>() / double(Activation);
  split_buckets(columns, Half, net[FT], net[FACTOR]);
  std::vector<double> psqt(size_t(Features) * PsqtBuckets);
  for (double& v : psqt)
    v = r.take<std::int32_t>() / double(BiasScale);
  split_buckets(psqt, PsqtBuckets, net[FT_PSQT], net[FACTOR_PSQT]);

  for (int s = 0; s < Stacks; ++s)
  {
    if (r.take<std::uint32_t>() != StackHash)
      return path + ": bad layer-stack header";
    for (int i = 0; i < L1; ++i)
      net[L1_BIAS][s * L1 + i] = (r.take<std::int32_t>() - Rounding) / BiasScale;
    for (int i = 0; i < L1 * 2 * Half; ++i)
      net[L1_WEIGHT][s * L1 * 2 * Half + i] = r.take<std::int8_t>() / HiddenShift;
    for (int i = 0; i < L2; ++i)
      net[L2_BIAS][s * L2 + i] = (r.take<std::int32_t>() - Rounding) / BiasScale;
    for (int i = 0; i < L2; ++i)
      for (int j = 0; j < L2Inputs; ++j)
      {
        float w = r.take<std::int8_t>() / HiddenShift;
        if (j < L1)
          net[L2_WEIGHT][(s * L2 + i) * L1 + j] = w;
      }
    net[OUT_BIAS][s] = r.take<std::int32_t>() / BiasScale;
    for (int i = 0; i < L2; ++i)
      net[OUT_WEIGHT][s * L2 + i] = r.take<std::int8_t>() / HiddenShift;
  }
  if (r.truncated)
    return path + " is truncated";
  if (r.pos != bytes.size())
    return path + " has bytes after the last layer stack";
  return "";
}

} // namespace Kordavin::Trainer
