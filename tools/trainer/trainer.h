#ifndef TRAINER_TRAINER_H_INCLUDED
#define TRAINER_TRAINER_H_INCLUDED

#include <cstdint>
#include <string>
#include <vector>

#include "network.h"
#include "records.h"
#include "thread_pool.h"
#include "weights_file.h"

namespace Kordavin::Trainer {

// Adam steps on a network, the threads splitting each batch. The transformer's gradient is never
// formed as a dense table: each thread keeps the gradient of its positions' transformer outputs,
// then every row of the table gathers its own and is updated at once (lazy Adam: rows no
// position of the batch uses keep their moments). The decay of the king-bucket rows is owed by
// the rows left out of a batch and paid when they next take part (settle pays all of it).
class Trainer {
public:
  // What a step descends: the mean of |error|^power, the errors those of win probabilities
  // with the given sigmoid scale. Every loss reported is the mean squared error, so that runs
  // with different powers compare.
  struct LossShape {
    float power = 2;
    float sigmoidScale = DefaultSigmoidScale;
  };

  Trainer(Network& net, int threads, int batchCapacity, LossShape lossShape);

  struct Result {
    double lossSum = 0; // summed over the positions
    std::string error;  // set if a record is no position; nothing was changed then
  };

  // One step on records[indices[0..n)]: the error is that of win probabilities.
  // bucketDecay is the share the king-bucket rows lose in this step.
  Result step(const RecordSet& records, const std::uint32_t* indices, int n, float lr,
              float bucketDecay, float scoreWeight);

  // Loss of net (settled) over records[begin, end)
  Result evaluate(const Network& net, const RecordSet& records, std::uint64_t begin,
                  std::uint64_t end, float scoreWeight);

  void settle();
  void save_state(WeightsFile& file); // settles first
  std::string load_state(const WeightsFile& file);
  std::uint64_t steps() const { return adamSteps; }

private:
  static constexpr int DenseTensors = TENSOR_COUNT - FirstDense;

  void forward_backward(int thread, int begin, int end);
  void fill_entries(int thread, int begin, int end);
  void update_rows(int pieceSquare, float lr, float keep, double nextLog);
  void update_dense(int thread, float lr);
  float pending_scale(int feature) const;
  float loss_slope(float error) const;
  float prediction(float y) const;

  Network& net;
  ThreadPool pool;
  int capacity;
  LossShape shape;
  Network m, v; // Adam's moments
  std::uint64_t adamSteps = 0;
  std::vector<double> rowLog; // log of the decay already applied, per row
  double nowLog = 0;          // log of the decay applied by all steps so far

  // Per step
  std::vector<Sample> samples;
  std::vector<std::uint16_t> outputGrad; // per position: both halves of the transformer output
  std::vector<float> psqtGrad;           // per position: gradient of the side to move's PSQT value
  std::vector<std::uint8_t> bucketOf;    // per position, compact for the row updates
  std::vector<std::uint32_t> entries;    // per feature: position * 2 + side
  std::vector<std::uint32_t> featureStart;
  std::vector<std::vector<std::uint32_t>> counts; // per thread and feature
  std::vector<std::vector<float>> denseGrad;      // per thread, the dense tensors one after another
  std::vector<size_t> denseOffset;
  std::vector<double> threadLoss;
  std::vector<std::int64_t> badRecord; // per thread: first index that is no position, or -1
  std::vector<int> rangeStart;
};

} // namespace Kordavin::Trainer

#endif
