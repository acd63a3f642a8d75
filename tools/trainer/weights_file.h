#ifndef TRAINER_WEIGHTS_FILE_H_INCLUDED
#define TRAINER_WEIGHTS_FILE_H_INCLUDED

#include <map>
#include <string>
#include <vector>

namespace Kordavin::Trainer {

// Named float arrays and double scalars in one file, read by tools/train/nnue_weights.py:
//   "TALOXW01", u32 entry count, then per entry: u32 name length, name, u32 type (0 float32,
//   1 float64), u32 dimension count, u32 dimensions, the values; all little-endian.
class WeightsFile {
public:
  struct Array {
    std::vector<int> shape;
    std::vector<float> values;
  };

  // Writing: the arrays are copied when saved, so they must live until then
  void add(const std::string& name, const std::vector<int>& shape, const float* values);
  void add_scalar(const std::string& name, double value);
  // Through a temporary file, so that an interrupted save leaves the old file whole.
  // Empty string on success, else the reason
  std::string save(const std::string& path) const;

  std::string load(const std::string& path);
  const Array* array(const std::string& name) const;
  bool scalar(const std::string& name, double& value) const;

private:
  struct Pending {
    std::string name;
    std::vector<int> shape;
    const float* values;
  };
  std::vector<Pending> pending;
  std::map<std::string, double> scalars;
  std::map<std::string, Array> arrays;
};

} // namespace Kordavin::Trainer

#endif
