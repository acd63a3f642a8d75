#include <algorithm>
#include <climits>
#include <iterator>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/random.h"
#include "evaluation/nnue/nnue_architecture.h"
#include "network_paths.h"

using namespace Kordavin;
namespace NNUE = Kordavin::Eval::NNUE;
namespace Layers = Kordavin::Eval::NNUE::Layers;
using Kordavin::Eval::NNUE::CacheLineSize;
using Kordavin::Eval::NNUE::IndexType;

namespace {

// The first layer of every stack: the 2048 clipped transformer bytes to 8 sums
using FirstLayer = Layers::AffineTransform<Layers::InputLayer, 8>;
constexpr IndexType Inputs = FirstLayer::InputDimensions;
constexpr IndexType Outputs = FirstLayer::OutputDimensions;

struct Parameters {
  std::vector<std::int32_t> biases = std::vector<std::int32_t>(Outputs);
  std::vector<std::int8_t> weights = std::vector<std::int8_t>(Outputs * Inputs); // file order

  std::string bytes() const {
    std::string out;
    for (std::int32_t b : biases)
      for (int k = 0; k < 4; ++k)
        out.push_back(char((std::uint32_t(b) >> (8 * k)) & 0xFF));
    for (std::int8_t w : weights)
      out.push_back(char(w));
    return out;
  }

  // Written out independently of the layer: bias plus products, wrapping in 32 bits
  std::vector<std::int32_t> expected(const std::uint8_t* input) const {
    std::vector<std::int32_t> out(Outputs);
    for (IndexType j = 0; j < Outputs; ++j)
    {
      std::int64_t sum = 0;
      for (IndexType i = 0; i < Inputs; ++i)
        sum += std::int64_t(weights[j * Inputs + i]) * input[i];
      out[j] = std::int32_t(std::uint32_t(biases[j]) + std::uint32_t(sum));
    }
    return out;
  }
};

// Biases near the ends of the 32-bit range, so that only wrapping sums come out right.
void set_biases(Parameters& p) {
  for (IndexType j = 0; j < Outputs; ++j)
    p.biases[j] = j % 2 ? INT32_MAX - int(j) : INT32_MIN + int(j);
}

// Weights drawn from [-largest, largest], half of them at the ends
Parameters random_parameters(int largest, std::uint64_t seed) {
  Parameters p;
  PRNG rng(seed);
  for (auto& w : p.weights)
  {
    const unsigned r = rng.rand<unsigned>() % 4;
    w = std::int8_t(r == 0 ? -largest : r == 1 ? std::min(largest, 127)
                                               : int(rng.rand<unsigned>() % (2 * largest + 1)) - largest);
  }
  set_biases(p);
  return p;
}

// Every weight the same: with full inputs the 16-bit partial sums reach their bound
Parameters uniform_parameters(int weight) {
  Parameters p;
  for (auto& w : p.weights)
    w = std::int8_t(weight);
  set_biases(p);
  return p;
}

using Input = std::vector<std::uint8_t>;

// Inputs from empty to full, and single bytes at the edges of the vector steps.
std::vector<std::pair<std::string, Input>> input_cases() {
  std::vector<std::pair<std::string, Input>> cases;
  auto add = [&](const std::string& name, const std::function<int(IndexType)>& byte) {
    Input in(Inputs);
    for (IndexType i = 0; i < Inputs; ++i)
      in[i] = std::uint8_t(byte(i));
    cases.emplace_back(name, in);
  };
  add("all zero", [](IndexType) { return 0; });
  add("all 127", [](IndexType) { return 127; });
  for (IndexType at : { 0u, 3u, 4u, 31u, 32u, 1023u, 1024u, 2044u, 2047u })
    add("single byte at " + std::to_string(at), [at](IndexType i) { return i == at ? 127 : 0; });
  add("every other group", [](IndexType i) { return (i / 4) % 2 ? int(i % 128) : 0; });
  for (unsigned percent : { 3u, 25u, 60u, 97u })
  {
    PRNG rng(percent);
    add(std::to_string(percent) + "% non-zero bytes", [&rng, percent](IndexType) {
      return rng.rand<unsigned>() % 100 < percent ? int(1 + rng.rand<unsigned>() % 127) : 0;
    });
  }
  return cases;
}

// The bytes with the list of their non-zero groups, as the transformer hands them over:
// to the vector code in the order of its packs
template<bool Simd>
std::vector<std::int32_t> propagate(const FirstLayer& layer, const Input& input) {
  auto features = std::make_unique<NNUE::TransformedFeatures>();
  alignas(CacheLineSize) char buffer[FirstLayer::BufferSize];
  const NNUE::Kernels* kernels = Simd ? NNUE::active_kernels() : nullptr;
  const NNUE::ByteOrder order = kernels ? kernels->byteOrder : NNUE::ByteOrder::Plain;
  constexpr unsigned GroupBytes = NNUE::BytesPerGroup;
  for (unsigned g = 0; g < Inputs / GroupBytes; ++g)
    std::copy_n(&input[NNUE::natural_group(order, g) * GroupBytes], GroupBytes, &features->bytes[g * GroupBytes]);
  features->groupCount = 0;
  NNUE::list_nonzero_groups(features->bytes, Inputs, 0, *features);
  const std::int32_t* out = layer.propagate<Simd>(*features, buffer);
  return std::vector<std::int32_t>(out, out + Outputs);
}

// Small weights let the vector code sum many steps in 16 bits before widening them;
// the sums must stay exact up to the largest weights and the largest inputs.
TEST(NnueLayers, FirstLayerSumsMatchTheReferenceForAnyWeightsAndInputs) {
  std::vector<std::pair<std::string, Parameters>> sets = {
    { "random in [-128, 127]", random_parameters(128, 17) },
    { "random in [-7, 7]", random_parameters(7, 18) },
    { "random in [-1, 1]", random_parameters(1, 19) },
  };
  for (int w : { 1, -1, 7, -7, 8, 43, -44, 64, 127, -128 })
    sets.emplace_back("all weights " + std::to_string(w), uniform_parameters(w));

  const auto inputs = input_cases();
  const TestSupport::EveryNetworkPath paths;
  for (const auto& [what, params] : sets)
  {
    auto layer = std::make_unique<FirstLayer>();
    std::istringstream is(params.bytes());
    ASSERT_TRUE(layer->read_parameters(is)) << what;
    for (const auto& [name, input] : inputs)
    {
      const std::vector<std::int32_t> expected = params.expected(input.data());
      for (IsaLevel level : paths.levels())
      {
        ASSERT_TRUE(NNUE::use_kernels(level));
        EXPECT_EQ(propagate<true>(*layer, input), expected) << what << ", " << name << ", " << isa_name(level);
      }
      EXPECT_EQ(propagate<false>(*layer, input), expected) << what << ", " << name;
    }
  }
}

// The clipping the layers' kernels do where they produce their sums: shifted down by 6
// and clamped to [0, 127], zeros up to 32 bytes and nothing written past them, for the
// eight sums of the first layer and the sixteen or thirty-two of a layer by columns. With
// zero inputs the sums are the biases, so they take the edge values.
TEST(NnueLayers, ClippedSumsMatchTheReferenceOnEveryPath) {
  constexpr unsigned Padded = NNUE::ClippedBytes;
  constexpr unsigned Shift = 6;
  const std::int32_t edges[] = { INT32_MIN, INT32_MIN + 1, -(1 << 20), -65, -64, -63, -1, 0, 1, 63,
                                 64, 65, 127 * 64, 127 * 64 + 63, 128 * 64, 1 << 21, INT32_MAX - 1, INT32_MAX };
  // The edges, then again moved towards zero a little
  std::vector<std::int32_t> sums;
  for (unsigned i = 0; i < Padded + 16; ++i)
  {
    const std::int32_t edge = edges[i % std::size(edges)];
    const std::int32_t step = i >= std::size(edges) ? std::int32_t(i) : 0;
    sums.push_back(edge > 0 ? edge - step : edge + step);
  }
  const std::vector<std::int8_t> columns(Padded * NNUE::BytesPerGroup, 1);
  const std::vector<std::uint8_t> input(NNUE::BytesPerGroup, 0);

  struct Case {
    const char* layer;
    unsigned outputs;
    unsigned firstSum;
  };
  const Case cases[] = { { "first layer", 8, 0 }, { "first layer", 8, 8 }, { "first layer", 8, 13 }, { "by columns", 16, 0 }, { "by columns", 32, 0 }, { "by columns", 32, 7 } };
  const TestSupport::EveryNetworkPath paths;
  for (IsaLevel level : paths.levels())
  {
    const NNUE::Kernels* kernels = NNUE::kernels_for(level);
    ASSERT_NE(kernels, nullptr);
    for (const Case& c : cases)
    {
      const std::int32_t* biases = sums.data() + c.firstSum;
      std::vector<std::uint8_t> out(Padded + 16, 0xAA);
      const NNUE::ClippedSums clipped{ out.data(), Shift };
      if (c.outputs == 8)
        kernels->sparse_eight(columns.data(), biases, input.data(), nullptr, 0, 1, nullptr, clipped);
      else
        kernels->dense_columns(columns.data(), biases, input.data(), 1, c.outputs, nullptr, clipped);
      for (unsigned i = 0; i < out.size(); ++i)
      {
        int expected = 0xAA; // untouched past the padding
        if (i < c.outputs)
          expected = std::clamp(biases[i] >> Shift, 0, 127);
        else if (i < Padded)
          expected = 0;
        EXPECT_EQ(int(out[i]), expected) << isa_name(level) << ", " << c.layer << ", " << c.outputs
                                         << " sums from " << c.firstSum << ", byte " << i;
      }
    }
  }
}

} // namespace
