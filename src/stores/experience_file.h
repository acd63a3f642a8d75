#ifndef EXPERIENCE_FILE_H_INCLUDED
#define EXPERIENCE_FILE_H_INCLUDED

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "stores/experience.h"

namespace Kordavin::Experience {

constexpr size_t WriteBufferSize = 16 * 1024 * 1024;
constexpr int MaxLockAttempts = 100;

// A file descriptor that writes everything or reports failure.
class FileWriter {
public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  bool open(const std::string& path, int flags);
  bool lock(); // exclusive, released on close
  bool write(const char* data, size_t size);
  bool truncate(int64_t size);
  bool sync();
  bool close();

  int fd = -1;
};

// Records collected for writing, flushed whenever 16 MiB are pending.
class RecordBuffer {
public:
  explicit RecordBuffer(FileWriter& w);

  bool add(const V2::ExpEntry& e);
  bool flush();
  uint64_t bytes_written() const { return written; }
  size_t pending() const { return buffer.size(); }

private:
  FileWriter& writer;
  std::vector<char> buffer;
  uint64_t written = 0;
};

// Opens the file (created when missing) and locks it, again while a full save replaces it.
bool open_locked(const std::string& path, FileWriter& writer, struct stat& st);

enum class AppendStatus { Ok, OpenFailed, SignatureFailed };

// Opens a version 2 file for appending after its last whole record; an empty file
// gets the signature first. end is where the appended records start.
AppendStatus open_for_append(const std::string& path, FileWriter& writer, int64_t& end);

} // namespace Kordavin::Experience

#endif // #ifndef EXPERIENCE_FILE_H_INCLUDED
