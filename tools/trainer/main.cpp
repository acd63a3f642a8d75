// Trains the engine's network on talox_datagen records, as tools/train/train.py does, many
// times faster: same model, target, loss, validation, checkpoints and weight averaging.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "network.h"
#include "records.h"
#include "trainer.h"
#include "weights_file.h"
#include "common/numbers.h"
#include "common/timing.h"
#include "common/tool.h"

using namespace Kordavin::Trainer;
namespace Tools = Kordavin::Tools;

namespace {

constexpr double ProgressSeconds = 2.0;
constexpr double DefaultValFraction = 0.02;
constexpr int MaxEpochs = 100000;
constexpr int MaxBatch = 1 << 22;
constexpr int MaxThreads = 512;
constexpr double MaxLearningRate = 10;
constexpr double MinLossPower = 1, MaxLossPower = 4; // below 1 the slope is unbounded at zero error
constexpr double MinSigmoidScale = 50, MaxSigmoidScale = 5000;

struct Options {
  std::vector<std::string> data;
  std::string run, init;
  int epochs = 10, batch = 16384, threads = int(std::max(1u, std::thread::hardware_concurrency()));
  double lr = 1e-3, lrDecay = 0.7, scoreWeight = 1.0, valFraction = DefaultValFraction;
  double bucketDecay = 0;
  double lossPower = 2, sigmoidScale = DefaultSigmoidScale;
  double lrFinal = 0;              // > 0: a half cosine from lr to this over the epochs instead of lrDecay
  int lateBatch = 0, lateFrom = 0; // > 0: epochs lateFrom.. (from 1) take batches of lateBatch
  std::uint64_t seed = 1;
  bool resume = false;
};

const Tools::Tool ThisTool("talox_trainer",
                           "Usage: talox_trainer DATA... --run DIR [options]\n"
                           "  --epochs N (10)  --batch N (16384)  --lr X (0.001)  --lr-decay X per epoch (0.7)\n"
                           "  --lr-final X  instead of --lr-decay: a half cosine from --lr in the first epoch to X in the last\n"
                           "  --late-batch N --late-from E  batches of N from epoch E (counted from 1) on\n"
                           "  --score-weight X  share of the search score in the target, the rest the game result (1)\n"
                           "  --val-fraction X  end of the data held out (0.02)\n"
                           "  --threads N  --seed N  --resume (continue from DIR/checkpoint.weights)\n"
                           "  --init FILE  start from a network file (.nnue) or a weights file of this trainer\n"
                           "  --bucket-decay X  weight decay of the king-bucket tables towards the shared block (0)\n"
                           "  --loss-power X  descend the mean of |error|^X (2); the losses logged stay squared errors\n"
                           "  --sigmoid-scale X  engine units of the win probabilities' sigmoid (832, about four pawns)\n"
                           "Writes DIR/train.log, DIR/checkpoint.weights and DIR/best.weights (read by nnue_export.py);\n"
                           "the log also goes to standard error.\n");

[[noreturn]] void fail(const std::string& message) {
  ThisTool.fail(message);
}

template<typename T>
void read_integer(const std::string& flag, const char* text, long long low, long long high, T& value) {
  ThisTool.check(Tools::read_integer(flag, text, low, high, value));
}

void read_real(const std::string& flag, const char* text, double low, double high, double& value) {
  ThisTool.check(Tools::read_real(flag, text, low, high, value));
}

Options parse(int argc, char* argv[]) {
  ThisTool.answer_help(argc, argv);
  Options o;
  for (int i = 1; i < argc; ++i)
  {
    std::string a = argv[i];
    if (a == "--resume")
    {
      o.resume = true;
      continue;
    }
    if (a.rfind("--", 0) != 0)
    {
      o.data.push_back(a);
      continue;
    }
    if (i + 1 >= argc)
      fail("missing value for " + a);
    const char* v = argv[++i];
    if (a == "--run")
      o.run = v;
    else if (a == "--init")
      o.init = v;
    else if (a == "--epochs")
      read_integer(a, v, 0, MaxEpochs, o.epochs);
    else if (a == "--batch")
      read_integer(a, v, 1, MaxBatch, o.batch);
    else if (a == "--threads")
      read_integer(a, v, 1, MaxThreads, o.threads);
    else if (a == "--seed")
      read_integer(a, v, 0, Tools::NoUpperBound, o.seed);
    else if (a == "--lr")
      read_real(a, v, 0, MaxLearningRate, o.lr);
    else if (a == "--lr-decay")
      read_real(a, v, 0, 1, o.lrDecay);
    else if (a == "--lr-final")
      read_real(a, v, 0, MaxLearningRate, o.lrFinal);
    else if (a == "--late-batch")
      read_integer(a, v, 1, MaxBatch, o.lateBatch);
    else if (a == "--late-from")
      read_integer(a, v, 1, MaxEpochs, o.lateFrom);
    else if (a == "--score-weight")
      read_real(a, v, 0, 1, o.scoreWeight);
    else if (a == "--val-fraction")
      read_real(a, v, 0, 1, o.valFraction);
    else if (a == "--bucket-decay")
      read_real(a, v, 0, INFINITY, o.bucketDecay);
    else if (a == "--loss-power")
      read_real(a, v, MinLossPower, MaxLossPower, o.lossPower);
    else if (a == "--sigmoid-scale")
      read_real(a, v, MinSigmoidScale, MaxSigmoidScale, o.sigmoidScale);
    else
      ThisTool.fail_usage("unknown option " + a);
  }
  if (o.data.empty() || o.run.empty())
    ThisTool.fail_usage("need record files and --run");
  if (o.valFraction >= 1)
    fail("--val-fraction must lie in [0, 1)");
  if ((o.lateBatch > 0) != (o.lateFrom >= 1))
    fail("--late-batch and --late-from go together, both positive");
  return o;
}

// The batch size of an epoch (counted from 0)
int epoch_batch(const Options& o, int epoch) {
  return o.lateBatch > 0 && epoch + 1 >= o.lateFrom ? o.lateBatch : o.batch;
}

// The learning rate of an epoch (train.py's epoch_lr gives the same)
double epoch_lr(const Options& o, int epoch) {
  if (o.lrFinal <= 0)
    return o.lr * std::pow(o.lrDecay, epoch);
  if (o.epochs <= 1)
    return o.lr;
  const double pi = std::acos(-1.0);
  return o.lrFinal + (o.lr - o.lrFinal) * 0.5 * (1 + std::cos(pi * epoch / (o.epochs - 1)));
}

class Log {
public:
  explicit Log(const std::string& path) : file(path, std::ios::app) {}
  void operator()(const std::string& line) {
    Tools::progress(line);
    file << line << std::endl;
  }

private:
  std::ofstream file;
};

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer results are cut to 511 characters by vsnprintf.
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

std::string with_commas(double value) {
  std::string digits = std::to_string(std::llround(value));
  // Works from the right so that the positions still to come stay valid: 1234567 becomes 1234,567
  // and then 1,234,567.
  for (int i = int(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(size_t(i), ",");
  return digits;
}

// The prefix lets a checkpoint hold two networks with the same tensor names, the current weights
// and their mean.
void add_network(WeightsFile& file, const Network& net, const std::string& prefix = "") {
  for (const Tensor& t : net.tensors)
    file.add(prefix + t.name, t.shape, t.data.data());
}

std::string take_network(const WeightsFile& file, Network& net, const std::string& prefix = "") {
  for (Tensor& t : net.tensors)
  {
    const WeightsFile::Array* a = file.array(prefix + t.name);
    if (!a || a->shape != t.shape)
      return "no " + prefix + t.name + " of shape as the model's";
    t.data = a->values;
  }
  return "";
}

void save_network(const Network& net, const std::string& path) {
  WeightsFile file;
  add_network(file, net);
  std::string error = file.save(path);
  if (!error.empty())
    fail(error);
}

void load_initial(const std::string& path, Network& net) {
  std::string error;
  if (path.size() > 5 && path.compare(path.size() - 5, 5, ".nnue") == 0)
    error = read_engine_network(path, net);
  else
  {
    WeightsFile file;
    error = file.load(path);
    if (error.empty())
      error = take_network(file, net);
  }
  if (!error.empty())
    fail("--init: " + error);
}

// The mean of the weights after each epoch: it generalises better than any single epoch's
void add_to_average(Network& average, int count, const Network& net) {
  for (size_t t = 0; t < net.tensors.size(); ++t)
  {
    std::vector<float>& a = average.tensors[t].data;
    const std::vector<float>& w = net.tensors[t].data;
    for (size_t j = 0; j < a.size(); ++j)
      a[j] = count == 0 ? w[j] : (a[j] * float(count) + w[j]) / float(count + 1);
  }
}

} // namespace

int main(int argc, char* argv[]) {
  Options o = parse(argc, argv);
  mkdir(o.run.c_str(), 0755);
  Log log(o.run + "/train.log");

  RecordSet records;
  std::string error = records.open(o.data);
  if (!error.empty())
    fail(error);
  const std::uint64_t n = records.size();
  if (n < 2)
    fail("need at least two records");
  if (n > std::uint64_t(UINT32_MAX))
    fail("more than 2^32 records");
  const std::uint64_t nVal = held_out_count(n, o.valFraction), nTrain = n - nVal;
  log(format("%llu positions: %llu for training, %llu held out", (unsigned long long)n,
             (unsigned long long)nTrain, (unsigned long long)nVal));

  Network net, average;
  net.randomise(o.seed);
  auto batch_of = [&](int epoch) {
    return int(std::min<std::uint64_t>(std::uint64_t(epoch_batch(o, epoch)), std::max<std::uint64_t>(nTrain, 1)));
  };
  Trainer trainer(net, o.threads, std::max(batch_of(0), o.lateBatch > 0 ? batch_of(o.lateFrom - 1) : 0),
                  Trainer::LossShape{ float(o.lossPower), float(o.sigmoidScale) });
  const std::string checkpoint = o.run + "/checkpoint.weights", bestPath = o.run + "/best.weights";
  int firstEpoch = 0, averaged = 0;
  double best = INFINITY;
  struct stat st;
  const bool resuming = o.resume && stat(checkpoint.c_str(), &st) == 0;
  if (!o.init.empty() && !resuming)
  {
    load_initial(o.init, net);
    log("weights from " + o.init);
  }
  if (resuming)
  {
    WeightsFile file;
    error = file.load(checkpoint);
    if (error.empty())
      error = take_network(file, net);
    if (error.empty())
      error = trainer.load_state(file);
    double epoch = 0, count = 0;
    if (error.empty() && (!file.scalar("epoch", epoch) || !file.scalar("best", best) || !file.scalar("averaged", count)))
      error = "no epoch, best or averaged";
    averaged = int(count);
    if (error.empty() && averaged > 0)
      error = take_network(file, average, "average/");
    if (!error.empty())
      fail(checkpoint + ": " + error);
    firstEpoch = int(epoch);
    log(format("resumed after epoch %d", firstEpoch));
  }

  auto validation_loss = [&](const Network& network) {
    Trainer::Result r = trainer.evaluate(network, records, nTrain, n, float(o.scoreWeight));
    if (!r.error.empty())
      fail(r.error);
    return r.lossSum / double(std::max<std::uint64_t>(nVal, 1));
  };

  std::vector<std::uint32_t> order(nTrain);
  for (int epoch = firstEpoch; epoch < o.epochs; ++epoch)
  {
    std::iota(order.begin(), order.end(), 0u);
    std::mt19937_64 rng(o.seed * 1000003 + std::uint64_t(epoch));
    std::shuffle(order.begin(), order.end(), rng);
    const int batch = batch_of(epoch);
    const std::uint64_t steps = (nTrain + std::uint64_t(batch) - 1) / std::uint64_t(batch);
    const double lr = epoch_lr(o, epoch);
    const float decay = float(lr * o.bucketDecay);
    if (decay < 0 || decay >= 1)
      fail("--bucket-decay times the learning rate must lie in [0, 1)");
    log(format("epoch %d/%d learning rate %.6g, batch %d", epoch + 1, o.epochs, lr, batch));
    auto start = std::chrono::steady_clock::now(), last = start;
    double running = 0;
    std::uint64_t seen = 0;
    for (std::uint64_t s = 0; s < steps; ++s)
    {
      const std::uint64_t from = s * std::uint64_t(batch);
      const int count = int(std::min<std::uint64_t>(std::uint64_t(batch), nTrain - from));
      Trainer::Result r = trainer.step(records, order.data() + from, count, float(lr), decay,
                                       float(o.scoreWeight));
      if (!r.error.empty())
        fail(r.error);
      running += r.lossSum;
      seen += std::uint64_t(count);
      auto now = std::chrono::steady_clock::now();
      if (std::chrono::duration<double>(now - last).count() >= ProgressSeconds || s == steps - 1)
      {
        last = now;
        double elapsed = std::max(std::chrono::duration<double>(now - start).count(), 1e-9);
        double rate = double(seen) / elapsed;
        log(format("epoch %d/%d step %llu/%llu loss %.5f %s pos/s epoch left %s", epoch + 1,
                   o.epochs, (unsigned long long)(s + 1), (unsigned long long)steps,
                   running / double(seen), with_commas(rate).c_str(),
                   Tools::format_duration(double(nTrain - seen) / std::max(rate, 1e-9)).c_str()));
      }
    }
    trainer.settle();
    double val = validation_loss(net);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log(format("epoch %d done in %s: train loss %.5f, validation loss %.5f", epoch + 1,
               Tools::format_duration(elapsed).c_str(), running / double(std::max<std::uint64_t>(seen, 1)), val));
    if (val < best)
    {
      best = val;
      save_network(net, bestPath);
    }
    add_to_average(average, averaged, net);
    ++averaged;
    if (averaged > 1)
    {
      val = validation_loss(average);
      log(format("mean of the weights after the last %d epochs: validation loss %.5f", averaged, val));
      if (val < best)
      {
        best = val;
        save_network(average, bestPath);
      }
    }
    WeightsFile file;
    add_network(file, net);
    trainer.save_state(file);
    if (averaged > 0)
      add_network(file, average, "average/");
    file.add_scalar("epoch", epoch + 1);
    file.add_scalar("best", best);
    file.add_scalar("averaged", averaged);
    error = file.save(checkpoint);
    if (!error.empty())
      fail(error);
  }
  return 0;
}
