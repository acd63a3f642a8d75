#ifndef EXPERIENCE_FILE_H_INCLUDED
#define EXPERIENCE_FILE_H_INCLUDED

#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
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
  bool lock(bool wait = true);  // exclusive, released on close; errno EWOULDBLOCK when busy
  void take(FileWriter& other); // closes this one and takes over the other's descriptor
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

// Opens the file with the flags and locks it, again while a full save replaces it.
bool open_locked(const std::string& path, FileWriter& writer, struct stat& st,
                 int flags = O_RDWR | O_CREAT | O_APPEND, bool wait = true);

// The lock a store holds on a file it rewrites, from before it reads the file until the
// new file is in place, so that no writer can add a record the new file would miss.
struct FileLock {
  FileWriter file;
  struct stat st {};

  bool held() const { return file.fd >= 0; }
  bool is_of(const std::string& path) const; // true when the path names the locked file
  void release();
};

// Removes a temporary file a killed save left behind; a directory stays.
void remove_stale(const std::string& path);

enum class AppendStatus {
  Ok,
  OpenFailed,
  SignatureFailed,
  Busy
};

// Opens a version 2 file for appending after its last whole record; an empty file
// gets the signature first. end is where the appended records start.
AppendStatus open_for_append(const std::string& path, FileWriter& writer, int64_t& end, bool wait = true);

} // namespace Kordavin::Experience

#endif // #ifndef EXPERIENCE_FILE_H_INCLUDED
