#ifndef TRAINER_RECORDS_H_INCLUDED
#define TRAINER_RECORDS_H_INCLUDED

#include <cstdint>
#include <string>
#include <vector>

#include "network.h"
#include "training_record.h"

namespace Kordavin::Trainer {

// Several record files of talox_datagen, memory mapped and seen as one array.
class RecordSet {
public:
  RecordSet() = default;
  RecordSet(const RecordSet&) = delete;
  RecordSet& operator=(const RecordSet&) = delete;
  ~RecordSet();

  // Empty string on success, else the reason. A torn last record is ignored.
  std::string open(const std::vector<std::string>& paths);
  std::uint64_t size() const { return total; }
  const Datagen::TrainingRecord& operator[](std::uint64_t i) const;
  // Where record i comes from, for messages
  std::string describe(std::uint64_t i) const;

private:
  struct Part {
    std::string path;
    const Datagen::TrainingRecord* records;
    std::uint64_t count;
    size_t mappedBytes;
  };
  std::vector<Part> parts;
  std::vector<std::uint64_t> starts;
  std::uint64_t total = 0;
};

// The inputs and target of one position: the active features of the side to move's
// perspective (side 0) and of the other side's (side 1), in square order.
struct Sample {
  std::uint16_t features[2][MaxPieces];
  int count;
  int bucket;   // material bucket: (pieces - 1) / 4
  float target; // win probability to fit
};

constexpr float DefaultSigmoidScale = 832; // engine units: about four pawns of 208

// False if the record is no position (no king of each colour, bad piece codes or side).
// sigmoidScale turns the search score into the win probability of the target.
bool decode(const Datagen::TrainingRecord& r, float scoreWeight, float sigmoidScale, Sample& s);

// How many records at the end of n are held out for validation (as train.py).
std::uint64_t held_out_count(std::uint64_t n, double fraction);

} // namespace Kordavin::Trainer

#endif
