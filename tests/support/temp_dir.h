#ifndef TESTS_TEMP_DIR_H_INCLUDED
#define TESTS_TEMP_DIR_H_INCLUDED

#include <string>

namespace TestSupport {

// A fresh directory below the test temporary directory, removed with the object.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

} // namespace TestSupport

#endif
