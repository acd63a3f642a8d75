#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stores/experience_file.h"

namespace Kordavin::Experience {

bool FileWriter::open(const std::string& path, int flags) {
  fd = ::open(path.c_str(), flags, 0644);
  return fd >= 0;
}

bool FileWriter::write(const char* data, size_t size) {
  while (size > 0)
  {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

bool FileWriter::sync() {
  return ::fsync(fd) == 0;
}

bool FileWriter::truncate(int64_t size) {
  return ::ftruncate(fd, off_t(size)) == 0;
}

bool FileWriter::close() {
  int r = ::close(fd);
  fd = -1;
  return r == 0;
}

void FileWriter::take(FileWriter& other) {
  if (fd >= 0)
    ::close(fd);
  fd = other.fd;
  other.fd = -1;
}

FileWriter::~FileWriter() {
  if (fd >= 0)
    ::close(fd);
}


RecordBuffer::RecordBuffer(FileWriter& w) : writer(w) {
  buffer.reserve(WriteBufferSize);
}

bool RecordBuffer::add(const V2::ExpEntry& e) {
  const char* p = reinterpret_cast<const char*>(&e);
  buffer.insert(buffer.end(), p, p + sizeof(e));
  return buffer.size() < WriteBufferSize || flush();
}

bool RecordBuffer::flush() {
  bool ok = writer.write(buffer.data(), buffer.size());
  written += buffer.size();
  buffer.clear();
  return ok;
}


bool FileWriter::lock(bool wait) {
  int r;
  while ((r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR)
  {}
  return r == 0;
}


// Takes the file's lock; a full save may have moved another file into place
// while we waited, so the lock counts only if it is still on the file the path names.
bool open_locked(const std::string& path, FileWriter& writer, struct stat& st, int flags, bool wait) {

  for (int attempt = 0; attempt < MaxLockAttempts; ++attempt)
  {
    struct stat named;
    if (!writer.open(path, flags)
        || !writer.lock(wait)
        || fstat(writer.fd, &st) != 0)
    {
      int error = errno;
      writer.close();
      errno = error;
      return false;
    }

    if (stat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino)
      return true;
    writer.close();
  }
  return false;
}


bool FileLock::is_of(const std::string& path) const {
  struct stat named;
  return held() && stat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

void FileLock::release() {
  if (held())
    file.close();
}


void remove_stale(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
  {} // what cannot go is refused when opened
}


// Anything else that is not empty is left alone, so a mistaken file name loses nothing.
// The lock held until the writer closes keeps other engines' appends whole and apart.
AppendStatus open_for_append(const std::string& path, FileWriter& writer, int64_t& end, bool wait) {

  constexpr off_t RecordSize = off_t(sizeof(V2::ExpEntry));
  constexpr off_t SigLength = off_t(V2::SignatureLength);

  struct stat st;
  if (!open_locked(path, writer, st, O_RDWR | O_CREAT | O_APPEND, wait))
    return errno == EWOULDBLOCK ? AppendStatus::Busy : AppendStatus::OpenFailed;

  off_t size = st.st_size;
  if (size > 0)
  {
    char head[V2::SignatureLength];
    size_t headLength = std::min(size_t(size), V2::SignatureLength);
    bool isV2 = pread(writer.fd, head, headLength, 0) == ssize_t(headLength)
                && std::memcmp(head, V2::ExperienceSignature, headLength) == 0;

    // A partial record left by an interrupted write is cut off so appends stay aligned;
    // a signature cut short holds no records and is written again.
    off_t whole = size < SigLength ? 0 : size - (size - SigLength) % RecordSize;

    if (!isV2 || (whole != size && !writer.truncate(whole)))
      return AppendStatus::OpenFailed;
    size = whole;
  }

  if (lseek(writer.fd, 0, SEEK_END) != size)
    return AppendStatus::OpenFailed;

  if (size == 0)
  {
    if (!writer.write(V2::ExperienceSignature, V2::SignatureLength))
      return AppendStatus::SignatureFailed;
    size = SigLength;
  }

  end = int64_t(size);
  return AppendStatus::Ok;
}

} // namespace Kordavin::Experience
