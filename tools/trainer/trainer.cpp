#include "trainer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace Kordavin::Trainer {

namespace {

constexpr float Beta1 = 0.9f, Beta2 = 0.999f, Epsilon = 1e-8f;
constexpr int RowChunk = 4; // piece-square slots a thread takes at a time
constexpr int Lanes = 16;   // partial sums of a dot product, one vector register

float clamp01(float x) { return std::min(std::max(x, 0.0f), 1.0f); }
bool passes(float x) { return x >= 0.0f && x <= 1.0f; } // where a clamp lets the gradient through

float dot(const float* __restrict a, const float* __restrict b, int n) {
  float lanes[Lanes] = {};
  for (int i = 0; i < n; i += Lanes)
    for (int j = 0; j < Lanes; ++j)
      lanes[j] += a[i + j] * b[i + j];
  float s = 0;
  for (float l : lanes)
    s += l;
  return s;
}

// acc += scale * row + shared
// Kept out of line: inlined, the compiler fuses two columns into one scalar loop
__attribute__((noinline)) void add_column(float* __restrict acc, const float* __restrict row, const float* __restrict shared,
                                          float scale) {
  for (int j = 0; j < Half; ++j)
    acc[j] += scale * row[j] + shared[j];
}

// Every intermediate of one position's evaluation
struct Activations {
  alignas(64) float acc[2 * Half]; // transformer output before clamping, side to move first
  alignas(64) float x[2 * Half];
  float psqt[2];
  float h1[L1], c1[L1], h2[L2], c2[L2];
  float y;
};

// rowLog null: the network is settled
void forward(const Network& net, const Sample& s, const double* rowLog, double nowLog, Activations& a) {
  const float* ft = net[FT];
  const float* factor = net[FACTOR];
  const int b = s.bucket;
  for (int side = 0; side < 2; ++side)
  {
    float* acc = a.acc + side * Half;
    std::copy(net[FT_BIAS], net[FT_BIAS] + Half, acc);
    float psqt = 0;
    for (int i = 0; i < s.count; ++i)
    {
      int f = s.features[side][i], p = f % PieceSquares;
      float scale = 1;
      if (rowLog && rowLog[f] != nowLog)
        scale = float(std::exp(nowLog - rowLog[f]));
      add_column(acc, ft + size_t(f) * Half, factor + size_t(p) * Half, scale);
      psqt += scale * net[FT_PSQT][f * PsqtBuckets + b] + net[FACTOR_PSQT][p * PsqtBuckets + b];
    }
    a.psqt[side] = psqt;
  }
  for (int j = 0; j < 2 * Half; ++j)
    a.x[j] = clamp01(a.acc[j]);
  for (int k = 0; k < L1; ++k)
  {
    int row = b * L1 + k;
    a.h1[k] = dot(net[L1_WEIGHT] + size_t(row) * 2 * Half, a.x, 2 * Half) + net[L1_BIAS][row];
    a.c1[k] = clamp01(a.h1[k]);
  }
  for (int j = 0; j < L2; ++j)
  {
    int row = b * L2 + j;
    float sum = net[L2_BIAS][row];
    for (int k = 0; k < L1; ++k)
      sum += net[L2_WEIGHT][row * L1 + k] * a.c1[k];
    a.h2[j] = sum;
    a.c2[j] = clamp01(sum);
  }
  float out = net[OUT_BIAS][b];
  for (int j = 0; j < L2; ++j)
    out += net[OUT_WEIGHT][b * L2 + j] * a.c2[j];
  a.y = out + (a.psqt[0] - a.psqt[1]) / 2;
}

// The transformer outputs' gradients are kept as bfloat16 (the upper half of a float, rounded
// to nearest): every row of the table reads them again, and half the bytes is half the time
std::uint16_t to_bfloat16(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, 4);
  // A value exactly halfway goes to the even neighbour: 0x3F808000 becomes 0x3F80, while
  // 0x3F818000 becomes 0x3F82.
  return std::uint16_t((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
}

float from_bfloat16(std::uint16_t h) {
  std::uint32_t bits = std::uint32_t(h) << 16;
  float x;
  std::memcpy(&x, &bits, 4);
  return x;
}

// One Adam update of n parameters (PyTorch's formulation), the weights first scaled by
// before and afterwards by after (the decay owed from earlier steps and this step's)
void adam(float* __restrict w, float* __restrict m, float* __restrict v, const float* __restrict g,
          int n, float stepSize, float correction2, float before = 1, float after = 1) {
  for (int j = 0; j < n; ++j)
  {
    // On step 1, m is 0.1 g and v is 0.001 g squared, while stepSize is lr / 0.1 and correction2
    // the square root of 0.001, so the weight moves by about lr against the sign of g, whatever
    // the size of g.
    m[j] += (1 - Beta1) * (g[j] - m[j]);
    v[j] = Beta2 * v[j] + (1 - Beta2) * g[j] * g[j];
    w[j] = (w[j] * before - stepSize * m[j] / (std::sqrt(v[j]) / correction2 + Epsilon)) * after;
  }
}

std::pair<int, int> share(int n, int parts, int part) {
  return { int(std::int64_t(n) * part / parts), int(std::int64_t(n) * (part + 1) / parts) };
}

} // namespace

Trainer::Trainer(Network& network, int threads, int batchCapacity, LossShape lossShape)
    : net(network), pool(std::max(1, threads)), capacity(batchCapacity), shape(lossShape),
      rowLog(Features, 0.0), samples(batchCapacity),
      outputGrad(size_t(batchCapacity) * 2 * Half), psqtGrad(batchCapacity), bucketOf(batchCapacity),
      entries(size_t(batchCapacity) * 2 * MaxPieces), featureStart(Features + 1),
      counts(pool.size(), std::vector<std::uint32_t>(Features)), threadLoss(pool.size()),
      badRecord(pool.size()), rangeStart(pool.size() + 1) {
  size_t offset = 0;
  for (int t = FirstDense; t < TENSOR_COUNT; ++t)
  {
    denseOffset.push_back(offset);
    offset += net.tensors[t].data.size();
  }
  denseOffset.push_back(offset);
  denseGrad.assign(pool.size(), std::vector<float>(offset));
}

float Trainer::pending_scale(int feature) const {
  return rowLog[feature] == nowLog ? 1.0f : float(std::exp(nowLog - rowLog[feature]));
}

void Trainer::forward_backward(int thread, int begin, int end) {
  std::vector<float>& grad = denseGrad[thread];
  std::fill(grad.begin(), grad.end(), 0.0f);
  float* gBias = grad.data() + denseOffset[FT_BIAS - FirstDense];
  float* gL1w = grad.data() + denseOffset[L1_WEIGHT - FirstDense];
  float* gL1b = grad.data() + denseOffset[L1_BIAS - FirstDense];
  float* gL2w = grad.data() + denseOffset[L2_WEIGHT - FirstDense];
  float* gL2b = grad.data() + denseOffset[L2_BIAS - FirstDense];
  float* gOutw = grad.data() + denseOffset[OUT_WEIGHT - FirstDense];
  float* gOutb = grad.data() + denseOffset[OUT_BIAS - FirstDense];
  std::vector<std::uint32_t>& count = counts[thread];
  const float invBatch = 1.0f / float(rangeStart.back());
  double loss = 0;
  Activations a;
  for (int i = begin; i < end; ++i)
  {
    const Sample& s = samples[i];
    forward(net, s, rowLog.data(), nowLog, a);
    const float pred = prediction(a.y);
    const float error = pred - s.target;
    loss += double(error) * error;
    const float dy = loss_slope(error) * pred * (1 - pred) * (OutputScale / shape.sigmoidScale) * invBatch;
    const int b = s.bucket;

    gOutb[b] += dy;
    float dh2[L2];
    for (int j = 0; j < L2; ++j)
    {
      gOutw[b * L2 + j] += dy * a.c2[j];
      dh2[j] = passes(a.h2[j]) ? dy * net[OUT_WEIGHT][b * L2 + j] : 0.0f;
    }
    float dh1[L1] = {};
    for (int j = 0; j < L2; ++j)
    {
      int row = b * L2 + j;
      gL2b[row] += dh2[j];
      for (int k = 0; k < L1; ++k)
      {
        gL2w[row * L1 + k] += dh2[j] * a.c1[k];
        dh1[k] += dh2[j] * net[L2_WEIGHT][row * L1 + k];
      }
    }
    alignas(64) float dx[2 * Half] = {};
    for (int k = 0; k < L1; ++k)
    {
      if (!passes(a.h1[k]) || dh1[k] == 0.0f)
        continue;
      int row = b * L1 + k;
      gL1b[row] += dh1[k];
      float* __restrict gw = gL1w + size_t(row) * 2 * Half;
      const float* __restrict w = net[L1_WEIGHT] + size_t(row) * 2 * Half;
      const float d = dh1[k];
      for (int j = 0; j < 2 * Half; ++j)
      {
        gw[j] += d * a.x[j];
        dx[j] += d * w[j];
      }
    }
    std::uint16_t* __restrict stored = outputGrad.data() + size_t(i) * 2 * Half;
    for (int j = 0; j < 2 * Half; ++j)
    {
      dx[j] = passes(a.acc[j]) ? dx[j] : 0.0f;
      stored[j] = to_bfloat16(dx[j]);
    }
    for (int j = 0; j < Half; ++j)
      gBias[j] += dx[j] + dx[Half + j];
    psqtGrad[i] = dy / 2;
    bucketOf[i] = std::uint8_t(b);
    for (int side = 0; side < 2; ++side)
      for (int k = 0; k < s.count; ++k)
        ++count[s.features[side][k]];
  }
  threadLoss[thread] = loss;
}

float Trainer::prediction(float y) const { return 1.0f / (1.0f + std::exp(-y * OutputScale / shape.sigmoidScale)); }

// Derivative of |error|^power
float Trainer::loss_slope(float error) const {
  if (shape.power == 2.0f)
    return 2 * error;
  return std::copysign(shape.power * std::pow(std::abs(error), shape.power - 1), error);
}

void Trainer::fill_entries(int thread, int begin, int end) {
  std::vector<std::uint32_t>& cursor = counts[thread]; // holds the thread's first slots now
  for (int i = begin; i < end; ++i)
    for (int side = 0; side < 2; ++side)
      for (int k = 0; k < samples[i].count; ++k)
        entries[cursor[samples[i].features[side][k]]++] = std::uint32_t(i * 2 + side);
  std::fill(cursor.begin(), cursor.end(), 0u);
}

void Trainer::update_rows(int p, float lr, float keep, double nextLog) {
  const float correction1 = 1 - std::pow(Beta1, float(adamSteps));
  const float correction2 = std::sqrt(1 - std::pow(Beta2, float(adamSteps)));
  const float stepSize = lr / correction1;
  alignas(64) float shared[Half] = {};
  float sharedPsqt[PsqtBuckets] = {};
  alignas(64) float g[Half];
  bool used = false;
  for (int k = 0; k < KingBuckets; ++k)
  {
    const int f = k * PieceSquares + p;
    const std::uint32_t first = featureStart[f], last = featureStart[f + 1];
    if (first == last)
      continue;
    used = true;
    std::fill(g, g + Half, 0.0f);
    float gPsqt[PsqtBuckets] = {};
    for (std::uint32_t e = first; e < last; ++e)
    {
      const std::uint32_t entry = entries[e];
      const std::uint16_t* __restrict d = outputGrad.data() + size_t(entry) * Half;
      if (e + 1 < last)
        __builtin_prefetch(outputGrad.data() + size_t(entries[e + 1]) * Half);
      for (int j = 0; j < Half; ++j)
        g[j] += from_bfloat16(d[j]);
      const int i = int(entry / 2);
      gPsqt[bucketOf[i]] += entry % 2 ? -psqtGrad[i] : psqtGrad[i];
    }
    float* w = net[FT] + size_t(f) * Half;
    float* wPsqt = net[FT_PSQT] + size_t(f) * PsqtBuckets;
    const float owed = pending_scale(f);
    adam(w, m[FT] + size_t(f) * Half, v[FT] + size_t(f) * Half, g, Half, stepSize, correction2,
         owed, keep);
    adam(wPsqt, m[FT_PSQT] + size_t(f) * PsqtBuckets, v[FT_PSQT] + size_t(f) * PsqtBuckets, gPsqt,
         PsqtBuckets, stepSize, correction2, owed, keep);
    rowLog[f] = nextLog;
    for (int j = 0; j < Half; ++j)
      shared[j] += g[j];
    for (int j = 0; j < PsqtBuckets; ++j)
      sharedPsqt[j] += gPsqt[j];
  }
  if (!used)
    return;
  adam(net[FACTOR] + size_t(p) * Half, m[FACTOR] + size_t(p) * Half, v[FACTOR] + size_t(p) * Half,
       shared, Half, stepSize, correction2);
  adam(net[FACTOR_PSQT] + size_t(p) * PsqtBuckets, m[FACTOR_PSQT] + size_t(p) * PsqtBuckets,
       v[FACTOR_PSQT] + size_t(p) * PsqtBuckets, sharedPsqt, PsqtBuckets, stepSize, correction2);
}

void Trainer::update_dense(int thread, float lr) {
  const float correction1 = 1 - std::pow(Beta1, float(adamSteps));
  const float correction2 = std::sqrt(1 - std::pow(Beta2, float(adamSteps)));
  const size_t total = denseOffset.back();
  const size_t lo = total * thread / pool.size(), hi = total * (thread + 1) / pool.size();
  for (int t = 0; t < DenseTensors; ++t)
  {
    const size_t begin = std::max(lo, denseOffset[t]), end = std::min(hi, denseOffset[t + 1]);
    if (begin >= end)
      continue;
    const TensorId id = TensorId(FirstDense + t);
    const size_t n = end - begin, at = begin - denseOffset[t];
    std::vector<float> g(n, 0.0f);
    for (const std::vector<float>& part : denseGrad)
      for (size_t j = 0; j < n; ++j)
        g[j] += part[begin + j];
    float* w = net[id] + at;
    adam(w, m[id] + at, v[id] + at, g.data(), int(n), lr / correction1, correction2);
    if (id == L1_WEIGHT || id == L2_WEIGHT || id == OUT_WEIGHT)
      for (size_t j = 0; j < n; ++j)
        w[j] = std::min(std::max(w[j], -MaxHiddenWeight), MaxHiddenWeight);
  }
}

Trainer::Result Trainer::step(const RecordSet& records, const std::uint32_t* indices, int n,
                              float lr, float bucketDecay, float scoreWeight) {
  Result result;
  n = std::min(n, capacity);
  if (n <= 0)
    return result;
  const int threads = pool.size();
  for (int t = 0; t <= threads; ++t)
    rangeStart[t] = share(n, threads, std::min(t, threads - 1)).first;
  rangeStart[threads] = n;

  pool.run([&](int t) {
    badRecord[t] = -1;
    for (int i = rangeStart[t]; i < rangeStart[t + 1]; ++i)
      if (!decode(records[indices[i]], scoreWeight, shape.sigmoidScale, samples[i]))
      {
        badRecord[t] = indices[i];
        return;
      }
    forward_backward(t, rangeStart[t], rangeStart[t + 1]);
  });
  for (int t = 0; t < threads; ++t)
    if (badRecord[t] >= 0)
    {
      for (auto& c : counts)
        std::fill(c.begin(), c.end(), 0u);
      result.error = records.describe(std::uint64_t(badRecord[t])) + " is not a position";
      return result;
    }

  // Counting sort of the (position, side) pairs by feature; each thread's first slot per feature
  std::uint32_t offset = 0;
  for (int f = 0; f < Features; ++f)
  {
    featureStart[f] = offset;
    for (int t = 0; t < threads; ++t)
    {
      std::uint32_t c = counts[t][f];
      counts[t][f] = offset;
      offset += c;
    }
  }
  featureStart[Features] = offset;
  pool.run([&](int t) { fill_entries(t, rangeStart[t], rangeStart[t + 1]); });

  ++adamSteps;
  const float keep = 1 - bucketDecay;
  const double nextLog = nowLog + std::log(double(keep));
  std::atomic<int> nextSlot{ 0 };
  pool.run([&](int t) {
    update_dense(t, lr);
    for (int p; (p = nextSlot.fetch_add(RowChunk)) < PieceSquares;)
      for (int q = p; q < std::min(p + RowChunk, PieceSquares); ++q)
        update_rows(q, lr, keep, nextLog);
  });
  nowLog = nextLog;
  for (double l : threadLoss)
    result.lossSum += l;
  std::fill(threadLoss.begin(), threadLoss.end(), 0.0);
  return result;
}

void Trainer::settle() {
  pool.run([&](int t) {
    auto [lo, hi] = share(Features, pool.size(), t);
    for (int f = lo; f < hi; ++f)
    {
      const float scale = pending_scale(f);
      if (scale != 1.0f)
      {
        for (int j = 0; j < Half; ++j)
          net[FT][size_t(f) * Half + j] *= scale;
        for (int j = 0; j < PsqtBuckets; ++j)
          net[FT_PSQT][size_t(f) * PsqtBuckets + j] *= scale;
      }
    }
  });
  nowLog = 0;
  std::fill(rowLog.begin(), rowLog.end(), 0.0);
}

Trainer::Result Trainer::evaluate(const Network& network, const RecordSet& records,
                                  std::uint64_t begin, std::uint64_t end, float scoreWeight) {
  Result result;
  std::vector<double> loss(pool.size(), 0.0);
  std::vector<std::int64_t> bad(pool.size(), -1);
  pool.run([&](int t) {
    const std::uint64_t n = end - begin;
    Activations a;
    Sample s;
    for (std::uint64_t i = begin + n * t / pool.size(); i < begin + n * (t + 1) / pool.size(); ++i)
    {
      if (!decode(records[i], scoreWeight, shape.sigmoidScale, s))
      {
        bad[t] = std::int64_t(i);
        return;
      }
      forward(network, s, nullptr, 0, a);
      const float pred = prediction(a.y);
      loss[t] += double(pred - s.target) * (pred - s.target);
    }
  });
  for (int t = 0; t < pool.size(); ++t)
  {
    if (bad[t] >= 0)
      result.error = records.describe(std::uint64_t(bad[t])) + " is not a position";
    result.lossSum += loss[t];
  }
  return result;
}

// Settling changes the weights in place, but only the moments and the step count are added to the
// file here.
void Trainer::save_state(WeightsFile& file) {
  settle();
  for (int t = 0; t < TENSOR_COUNT; ++t)
  {
    file.add("adam_m/" + net.tensors[t].name, net.tensors[t].shape, m.tensors[t].data.data());
    file.add("adam_v/" + net.tensors[t].name, net.tensors[t].shape, v.tensors[t].data.data());
  }
  file.add_scalar("adam_steps", double(adamSteps));
}

std::string Trainer::load_state(const WeightsFile& file) {
  for (int t = 0; t < TENSOR_COUNT; ++t)
    for (Network* moments : { &m, &v })
    {
      std::string name = (moments == &m ? "adam_m/" : "adam_v/") + net.tensors[t].name;
      const WeightsFile::Array* a = file.array(name);
      if (!a || a->values.size() != moments->tensors[t].data.size())
        return "the checkpoint has no " + name + " of the right size";
      moments->tensors[t].data = a->values;
    }
  double steps;
  if (!file.scalar("adam_steps", steps))
    return "the checkpoint has no adam_steps";
  adamSteps = std::uint64_t(steps);
  settle();
  return "";
}

} // namespace Kordavin::Trainer
