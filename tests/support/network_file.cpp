#include "network_file.h"

#include <fstream>
#include <iterator>

namespace TestSupport {

namespace {

struct Random {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  // Uniform in [lo, hi]
  int in(int lo, int hi) { return lo + int(next() % std::uint64_t(hi - lo + 1)); }
};

template<typename T>
void fill(std::vector<T>& v, Random& rng, int lo, int hi) {
  for (T& x : v)
    x = T(rng.in(lo, hi));
}

template<typename T>
void put(std::string& out, T v) {
  // Low byte first on any host; a negative number goes out as two's complement, so an int16 of -2
  // becomes 0xFE, 0xFF.
  for (std::size_t b = 0; b < sizeof(T); ++b)
    out.push_back(char((std::uint64_t(v) >> (8 * b)) & 0xFF));
}

// Chosen over the single-value template for vectors, as the more specialised one. No element count
// is written, so a reader must know the sizes.
template<typename T>
void put(std::string& out, const std::vector<T>& v) {
  for (T x : v)
    put(out, x);
}

} // namespace

NetworkFile NetworkFile::random(std::uint64_t seed) {
  NetworkFile net;
  Random rng{ seed * 0x9E3779B97F4A7C15ULL + 1 };

  // At most 32 active features: |sum| <= 96 + 32 x 48, far inside int16
  fill(net.biases, rng, -32, 96);
  fill(net.weights, rng, -48, 48);
  fill(net.psqtWeights, rng, -2000, 2000);

  for (LayerStack& s : net.stacks)
  {
    fill(s.biases1, rng, -2000, 2000);
    fill(s.weights1, rng, -3, 3);
    fill(s.biases2, rng, -3000, 3000);
    fill(s.weights2, rng, -40, 40);
    s.outputBias = rng.in(-5000, 5000);
    fill(s.outputWeights, rng, -127, 127);
  }
  return net;
}

std::string NetworkFile::bytes() const {
  std::string out;
  // The feature weights alone take 2 x 22528 x 1024 bytes, about 46 million, so the space is
  // reserved once to avoid repeated copying.
  out.reserve(file_bytes());
  put(out, Version);
  put(out, ArchitectureHash);
  put(out, std::uint32_t(description.size()));
  out += description;
  put(out, TransformerHash);
  put(out, biases);
  put(out, weights);
  put(out, psqtWeights);
  for (const LayerStack& s : stacks)
  {
    put(out, LayerStackHash);
    put(out, s.biases1);
    put(out, s.weights1);
    put(out, s.biases2);
    put(out, s.weights2);
    put(out, s.outputBias);
    put(out, s.outputWeights);
  }
  return out;
}

bool NetworkFile::write(const std::string& path) const {
  return write_file(path, bytes());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

} // namespace TestSupport
