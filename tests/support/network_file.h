#ifndef TESTS_NETWORK_FILE_H_INCLUDED
#define TESTS_NETWORK_FILE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

// All parameters of a network file, in file order, for building test networks.
struct NetworkFile {
  static constexpr std::uint32_t Version = 0x7AF32F20u;
  static constexpr std::uint32_t ArchitectureHash = 0x1C102EECu;
  static constexpr std::uint32_t TransformerHash = 0x7F2344B8u;
  static constexpr std::uint32_t LayerStackHash = 0x63336A54u;

  static constexpr std::size_t Features = 22528; // 32 king buckets x 704
  static constexpr std::size_t HalfDimensions = 1024;
  static constexpr std::size_t Buckets = 8;
  static constexpr std::size_t L1 = 8, L2 = 32, L2Padded = 32;
  static constexpr std::size_t LayerStackBytes = 4 + 4 * L1 + L1 * 2 * HalfDimensions
                                                 + 4 * L2 + L2 * L2Padded + 4 + L2;
  static constexpr std::size_t TransformerBytes = 4 + 2 * HalfDimensions
                                                  + 2 * Features * HalfDimensions + 4 * Features * Buckets;

  struct LayerStack {
    std::vector<std::int32_t> biases1 = std::vector<std::int32_t>(L1);
    std::vector<std::int8_t> weights1 = std::vector<std::int8_t>(L1 * 2 * HalfDimensions);
    std::vector<std::int32_t> biases2 = std::vector<std::int32_t>(L2);
    std::vector<std::int8_t> weights2 = std::vector<std::int8_t>(L2 * L2Padded);
    std::int32_t outputBias = 0;
    std::vector<std::int8_t> outputWeights = std::vector<std::int8_t>(L2);
  };

  std::string description = "test network";
  std::vector<std::int16_t> biases = std::vector<std::int16_t>(HalfDimensions);
  std::vector<std::int16_t> weights = std::vector<std::int16_t>(Features * HalfDimensions);
  std::vector<std::int32_t> psqtWeights = std::vector<std::int32_t>(Features * Buckets);
  LayerStack stacks[Buckets];

  // Random parameters in ranges where no sum can overflow, yet clipping bites at every layer;
  // the unused padding weights are random too, so they must meet zero inputs.
  static NetworkFile random(std::uint64_t seed);

  // Byte offsets inside the file, for damaging it on purpose
  std::size_t header_bytes() const { return 12 + description.size(); }
  std::size_t layer_stack_offset(std::size_t bucket) const {
    return header_bytes() + TransformerBytes + bucket * LayerStackBytes;
  }
  std::size_t file_bytes() const { return layer_stack_offset(Buckets); }

  std::string bytes() const; // exactly file_bytes() long
  bool write(const std::string& path) const;
};

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& bytes);

} // namespace TestSupport

#endif
