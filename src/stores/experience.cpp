#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <type_traits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stores/experience.h"
#include "stores/experience_file.h"
#include "board/console.h"
#include "board/memory.h"
#include "board/paths.h"
#include "board/notation.h"

namespace Kordavin::Experience {

namespace {

constexpr char V1Signature[] = "Talox";
// Leaves out the terminating zero of the literal, so five characters are compared with the file,
// not six.
constexpr size_t V1SignatureLength = sizeof(V1Signature) - 1;
constexpr size_t RecordSize = sizeof(V2::ExpEntry);
constexpr size_t InMemoryRecordSize = 32;
constexpr size_t ReadBufferSize = 1024 * 1024;
constexpr size_t HugePageSize = 2 * 1024 * 1024;
constexpr int MinSavedDepth = 4;
constexpr int CountNormalisation = 128;
constexpr uint16_t MaxCount = 65535;
constexpr size_t FilterBitsPerPosition = 8;
constexpr size_t MinFilterWords = 64;

static_assert(sizeof(ExpEntryEx) == InMemoryRecordSize, "records are 32 bytes in memory");
static_assert(std::is_trivially_destructible<ExpEntryEx>::value, "blocks are freed without destructors");

void print(const std::string& line) {
  sync_cout << line << sync_endl;
}

// Two bits of one filter word; the index uses other bits of the key.
uint64_t filter_bits(Key k) {
  // The two positions come from key bits 20-25 and 26-31. Values 5 and 9 set bits 5 and 9 of the
  // word; equal values set just one bit, which is still a valid mask.
  return (1ULL << ((k >> 20) & 63)) | (1ULL << ((k >> 26) & 63));
}

// The map sets these two key values aside for its own slots, so a record carrying one of them can
// never be indexed.
bool reserved_key(Key k) {
  return k == TaloxMap<Key, ExpEntryEx*>::EmptyKey || k == TaloxMap<Key, ExpEntryEx*>::DeletedKey;
}

// Score used for ranking; wide enough for any record read from a file.
__extension__ typedef __int128 int128;

// Both factors use integer division and never drop below 1. Value 50 at depth 27 with count 10
// gives 50 * 2 * 3 = 300. A negative value is pushed further down by depth and count, so a
// well-tested bad move ranks below a barely tested one.
int128 rank_score(const V2::ExpEntry& e) {
  int128 depthFactor = e.depth / 10 >= 2 ? e.depth / 10 : 1;
  int128 countFactor = e.count >= 3 ? e.count / 3 : 1;
  return int128(e.value) * depthFactor * countFactor;
}


class V2Reader : public ExperienceReader {
public:
  int get_version() const override { return 2; }

  bool check_signature(std::ifstream& in, uint64_t fileSize) override {
    // The final true accepts a file whose last record is incomplete; the whole records before it
    // are still loaded.
    return check_signature_set_count(in, fileSize, V2::ExperienceSignature,
                                     V2::SignatureLength, RecordSize, true);
  }

  bool read(std::ifstream& in, V2::ExpEntry* e) override {
    return bool(in.read(reinterpret_cast<char*>(e), RecordSize));
  }
};


class V1Reader : public ExperienceReader {
public:
  int get_version() const override { return 1; }

  bool check_signature(std::ifstream& in, uint64_t fileSize) override {
    return check_signature_set_count(in, fileSize, V1Signature,
                                     V1SignatureLength, RecordSize, false);
  }

  // Key, move, value, depth and four unused bytes.
  bool read(std::ifstream& in, V2::ExpEntry* e) override {
    char buf[RecordSize];
    if (!in.read(buf, RecordSize))
      return false;

    std::memcpy(&e->key, buf, 8);
    std::memcpy(&e->move, buf + 8, 4);
    std::memcpy(&e->value, buf + 12, 4);
    std::memcpy(&e->depth, buf + 16, 4);
    e->count = 1;
    e->reserved[0] = e->reserved[1] = 0;
    return true;
  }
};


// Counts of a busy position are scaled down so that new results can still move its ranking.
void normalise_counts(ExpEntryEx* head) {
  // The largest count ends up below 128. With a maximum of 300, g is 2 and counts are divided by
  // 3: 300 becomes 100, while a count of 2 becomes 1 rather than 0. With a maximum under 128, g is
  // 0 and nonzero counts stay as they are. The records in memory are changed, not just the saved
  // copy.
  int maxCount = 0;
  for (ExpEntryEx* p = head; p; p = p->next)
    maxCount = std::max(maxCount, int(p->count));

  int g = maxCount / CountNormalisation;
  for (ExpEntryEx* p = head; p; p = p->next)
    p->count = p->count > g ? uint16_t(p->count / (g + 1)) : 1;
}

} // namespace


// Large requests are aligned to 2 MB and rounded up to a multiple of it, so 3 MB takes 4 MB. Both
// paths return memory that free accepts, which is why large_free needs no size.
void* large_alloc(size_t bytes) {
  if (bytes < HugePageSize)
    return std::malloc(bytes);

  void* p = nullptr;
  size_t size = (bytes + HugePageSize - 1) / HugePageSize * HugePageSize;
  if (posix_memalign(&p, HugePageSize, size))
    return nullptr;
  // Only a hint to the kernel; the memory is usable whether or not it is followed, so the result
  // is ignored.
  madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void large_free(void* p) {
  std::free(p);
}


Settings Config;
ExperienceData* currentExperience = nullptr;
bool experienceEnabled = true;
std::atomic<bool> learningPaused{ false };
// While set, probe answers as if there were no store; the records themselves stay loaded.
bool storeSuspended = false;


// Counts add up and stop at 65535 instead of wrapping. At equal depth the values are averaged, so
// 40 and 61 give 50, with the sum taken in 64 bits to avoid overflow. Otherwise the deeper result
// wins, and a shallower one adds only its count.
void V2::ExpEntry::merge(const ExpEntry& other) {
  count = uint16_t(std::min(int(count) + int(other.count), int(MaxCount)));

  if (depth == other.depth)
    value = int32_t((int64_t(value) + other.value) / 2);
  else if (depth < other.depth)
  {
    value = other.value;
    depth = other.depth;
  }
}


// Positive means this record ranks above the other. The 128-bit difference is reduced to its sign
// because it might not fit the return type; ties go to the higher count, then to the greater
// depth.
int64_t V2::ExpEntry::compare(const ExpEntry& other) const {
  int128 diff = rank_score(*this) - rank_score(other);
  if (diff != 0)
    return diff > 0 ? 1 : -1;

  if (count != other.count)
    return int64_t(count) - other.count;

  return int64_t(depth) - other.depth;
}


// On success the stream stands just behind the signature, ready for the first record. On a
// mismatch it goes back to the start, so another reader can try. With 24-byte records, 50 bytes
// after the signature give 2 records and 2 trailing bytes. The signature must fit the 64-byte
// buffer.
bool ExperienceReader::check_signature_set_count(std::ifstream& in, uint64_t fileSize,
                                                 const char* signature, size_t sigLength,
                                                 size_t recordSize, bool allowPartialTail) {
  isAccepted = false;

  // Must come before the subtraction below, which would wrap around for a file shorter than the
  // signature.
  if (fileSize < sigLength)
    return false;

  uint64_t n = fileSize - sigLength;
  if (n % recordSize && !allowPartialTail)
    return false;

  char buf[64];
  in.clear();
  in.seekg(0);
  if (!in.read(buf, std::streamsize(sigLength)))
  {
    print("info string Failed to read " + std::to_string(sigLength)
          + " bytes for experience signature verification");
    in.clear();
    in.seekg(0);
    return false;
  }

  if (std::memcmp(buf, signature, sigLength) != 0)
  {
    in.seekg(0);
    return false;
  }

  isAccepted = true;
  recordCount = n / recordSize;
  trailingBytes = n % recordSize;
  return true;
}


ExperienceData::ExperienceData() : rewriteLock(std::make_unique<FileLock>()) {}

// The loader has to be stopped and joined first, since destroying a joinable std::thread ends the
// process. Pending records are freed here without being written.
ExperienceData::~ExperienceData() {
  clear();
}


void ExperienceData::wait_for_loading_finished() {
  std::unique_lock<std::mutex> lk(loaderMutex);
  loadingCond.wait(lk, [&] { return !loading; });
}


// False while a load is still running, as well as after a failed one.
bool ExperienceData::loaded_ok() {
  std::lock_guard<std::mutex> lk(loaderMutex);
  return !loading && loadingResult;
}


// An asynchronous call returns true once the thread is started, which says nothing about the file.
// The earlier thread is joined first because assigning to a joinable std::thread ends the process.
bool ExperienceData::load(const std::string& filename, bool synchronous) {

  wait_for_loading_finished();
  if (loaderThread.joinable())
    loaderThread.join();

  {
    // The flag is raised before the thread exists, so a wait that begins right after load returns
    // cannot slip past it.
    std::lock_guard<std::mutex> lk(loaderMutex);
    fileName = filename;
    loadingResult = false;
    loading = true;
  }
  abortLoading = false;

  loaderThread = std::thread([this, filename] {
    // With the filter switched off, inserts do not grow it step by step; it is built once from the
    // finished index. On a fresh store it stays empty while the file is read, so probe returns
    // null before reaching the map.
    filterLive = false;
    bool result = _load(filename);
    filterLive = true;
    filter_rebuild();
    // Runs after a failed load too, so records taken from another store still become visible. The
    // filter is live again by now and picks up their keys.
    link_unsaved();
    {
      std::lock_guard<std::mutex> lk(loaderMutex);
      loadingResult = result;
      loading = false;
    }
    loadingCond.notify_all();
  });

  if (!synchronous)
    return true;

  wait_for_loading_finished();
  return loaded_ok();
}


void ExperienceData::will_rewrite(const std::string& filename) {
  rewriteLock->release();
  rewritePath = Utility::map_path(filename);
}


bool ExperienceData::_load(const std::string& filename) {

  std::string path = Utility::map_path(filename);
  if (path != rewritePath)
    return read_file(filename, path, nullptr);

  FileLock& lock = *rewriteLock;
  if (!lock.held() && !open_locked(path, lock.file, lock.st, O_RDONLY))
  {
    print(errno == ENOENT ? "info string Could not open experience file: " + filename
                          : "info string Could not lock experience file [" + filename + "]");
    return false;
  }
  return read_file(filename, path, &lock);
}


// With a lock the file is read as it stands while no one else can write it.
bool ExperienceData::read_file(const std::string& filename, const std::string& path, FileLock* lock) {

  std::vector<char> streamBuffer(ReadBufferSize);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(streamBuffer.data(), std::streamsize(streamBuffer.size()));
  if (Utility::file_exists(path))
    in.open(path, std::ios::binary);
  if (!in.is_open())
  {
    print("info string Could not open experience file: " + filename);
    return false;
  }

  // Which file was read, so that a full save takes in only what was added after it
  struct stat identity {};
  if (lock)
    identity = lock->st;
  else if (stat(path.c_str(), &identity) != 0)
    identity.st_ino = 0;

  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0);
  if (size <= 0)
  {
    print("info string The experience file [" + filename + "] is empty");
    return false;
  }

  V2Reader v2;
  V1Reader v1;
  ExperienceReader* reader = nullptr;
  for (ExperienceReader* r : { static_cast<ExperienceReader*>(&v2), static_cast<ExperienceReader*>(&v1) })
    if (r->check_signature(in, uint64_t(size)))
    {
      reader = r;
      break;
    }

  if (!reader)
  {
    print("info string The file [" + filename + "] is not a valid experience file");
    return false;
  }

  int version = reader->get_version();
  uint64_t count = reader->record_count();

  // The upgrade rewrites the file: it is read again under the file's lock.
  FileLock upgradeLock;
  if (version != 2 && !lock)
  {
    in.close();
    if (!open_locked(path, upgradeLock.file, upgradeLock.st, O_RDONLY))
    {
      print(errno == ENOENT ? "info string Could not open experience file: " + filename
                            : "info string Could not lock experience file [" + filename + "]");
      return false;
    }
    return read_file(filename, path, &upgradeLock);
  }

  if (reader->trailing_bytes())
    print("info string The experience file [" + filename + "] ends with a partial record: "
          + std::to_string(reader->trailing_bytes()) + " trailing bytes ignored");

  if (version != 2)
    print("info string Importing experience version (" + std::to_string(version)
          + ") from file [" + filename + "]");

  ExpEntryEx* block = static_cast<ExpEntryEx*>(large_alloc(std::max(count, uint64_t(1)) * sizeof(ExpEntryEx)));
  if (!block)
  {
    print("info string Failed to allocate " + std::to_string(count * InMemoryRecordSize)
          + " bytes for experience data from file [" + filename + "]");
    return false;
  }
  expData.push_back(block); // owned from now on, whatever happens to the read

  size_t positionsBefore = mainExp.size();

  uint64_t duplicates = 0;
  for (uint64_t i = 0; i < count; ++i)
  {
    if (abortLoading)
      break;

    ExpEntryEx* e = new (&block[i]) ExpEntryEx();
    if (!reader->read(in, e))
    {
      print("info string Failed to read experience entry #" + std::to_string(i + 1)
            + " of " + std::to_string(count));
      return false;
    }

    if (!reserved_key(e->key) && !link_entry(e))
      ++duplicates;
  }

  in.close();
  if (abortLoading)
    return false;
  if (identity.st_ino)
    mark_read(identity.st_dev, identity.st_ino, int64_t(size) - int64_t(reader->trailing_bytes()));

  if (version != 2)
  {
    print("info string Upgrading experience file (" + filename + ") from version ("
          + std::to_string(version) + ") to version (2)");
    _save(filename, true, false, lock); // records learned elsewhere wait for their own save
    if (abortLoading)
      return false;
  }

  std::ostringstream ss;
  if (positionsBefore == 0)
    ss << "info string " << filename << " -> Total moves: " << count
       << ". Total positions: " << mainExp.size()
       << ". Duplicate moves: " << duplicates
       << ". Fragmentation: " << std::fixed << std::setprecision(2)
       << (count ? double(duplicates) * 100 / double(count) : 0.0) << "%";
  else
    ss << "info string " << filename << " -> Total new moves: " << count
       << ". Total new positions: " << (mainExp.size() - positionsBefore)
       << ". Duplicate moves: " << duplicates;
  print(ss.str());

  return true;
}


// Walks past every record the new one does not rank above; equals keep arrival order.
void ExperienceData::insert_ranked(ExpEntryEx*& head, ExpEntryEx* exp) {
  // Holding the address of the pointer to change lets the front, middle and end of the list be
  // handled alike, including an empty list.
  ExpEntryEx** link = &head;
  while (*link && exp->compare(**link) <= 0)
    link = &(*link)->next;

  exp->next = *link;
  *link = exp;
}


// True means the position gained a new move. When the move is already there, exp is only merged
// into the existing record and not linked, so it still belongs to whichever list or block holds
// it.
bool ExperienceData::link_entry(ExpEntryEx* exp) {

  if (reserved_key(exp->key))
    return false;

  // The lookup creates a null head for an unknown key, so the position already counts in the map's
  // size when filter_add runs.
  ExpEntryEx*& head = mainExp[exp->key];
  if (!head)
  {
    exp->next = nullptr;
    head = exp;
    filter_add(exp->key);
    return true;
  }

  for (ExpEntryEx** link = &head; *link; link = &(*link)->next)
    if ((*link)->move == exp->move)
    {
      // Merging can move the record up or down, so it is taken out of the list before its new
      // place is searched from the head.
      ExpEntryEx* same = *link;
      same->merge(*exp);
      *link = same->next; // the merged record takes its new place by rank
      insert_ranked(head, same);
      return false;
    }

  insert_ranked(head, exp);
  return true;
}


// Sized for the positions held now and twice as many to come.
void ExperienceData::filter_rebuild() {
  // The word count stays a power of two so that size - 1 works as an index mask. For 1000
  // positions 16000 bits are wanted, and doubling from 64 words stops at 256, or 16384 bits. That
  // serves 2048 positions before filter_add rebuilds.
  size_t words = MinFilterWords;
  while (words * 64 < 2 * mainExp.size() * FilterBitsPerPosition)
    words *= 2;

  filter.assign(words, 0);
  for (const auto& it : mainExp)
    set_filter_bits(it.first);
}


void ExperienceData::set_filter_bits(Key k) {
  filter[(k >> 32) & (filter.size() - 1)] |= filter_bits(k);
}


void ExperienceData::filter_add(Key k) {
  if (!filterLive)
    return;

  // An empty filter takes the rebuild branch, because the new key is already in the map;
  // set_filter_bits would have no word to write to.
  if (mainExp.size() * FilterBitsPerPosition > filter.size() * 64)
    filter_rebuild();
  else
    set_filter_bits(k);
}


// A false answer from a built filter is certain. A true answer may come from bits set by other
// keys, so probe still looks in the map.
bool ExperienceData::filter_may_hold(Key k) const {
  if (filter.empty())
    return false;
  uint64_t bits = filter_bits(k);
  return (filter[(k >> 32) & (filter.size() - 1)] & bits) == bits;
}


// Records taken over from another store join this index once the file is in.
void ExperienceData::link_unsaved() {
  for (ExpEntryEx* e : toLink)
  {
    // The old link points into the other store's lists, so it is dropped before the record joins
    // this index.
    e->next = nullptr;
    link_entry(e);
  }
  toLink.clear();
}


void ExperienceData::prefetch(Key k) const {
  if (!filter.empty())
    __builtin_prefetch(&filter[(k >> 32) & (filter.size() - 1)]);
}


// Returns the best ranked record; the others follow through next. The pointer is valid until the
// store releases its records.
const ExpEntryEx* ExperienceData::probe(Key k) const {
  if (!filter_may_hold(k))
    return nullptr;

  auto it = mainExp.find(k);
  return it == mainExp.end() ? nullptr : it->second;
}


// The record goes to the pending list even if its move is merged into an existing one, since that
// list owns it and feeds the next save. When memory runs out the result is dropped. The index has
// no lock here, so the loader must not be running.
void ExperienceData::add_pv_experience(Key k, Move m, Value v, Depth d) {
  ExpEntryEx* e = new (std::nothrow) ExpEntryEx(k, m, v, d, 1);
  if (!e)
    return;
  newPvExp.push_back(e);
  link_entry(e);
}


void ExperienceData::add_multipv_experience(Key k, Move m, Value v, Depth d) {
  ExpEntryEx* e = new (std::nothrow) ExpEntryEx(k, m, v, d, 1);
  if (!e)
    return;
  newMultiPvExp.push_back(e);
  link_entry(e);
}


// Ownership moves here, and emptying the source lists keeps the other store from freeing the
// records. Its index still points to them, so it should be discarded before this store loads and
// relinks them.
void ExperienceData::take_unsaved(ExperienceData& other) {
  other.wait_for_loading_finished();
  for (auto [from, to] : { std::make_pair(&other.newPvExp, &newPvExp),
                           std::make_pair(&other.newMultiPvExp, &newMultiPvExp) })
  {
    to->insert(to->end(), from->begin(), from->end());
    toLink.insert(toLink.end(), from->begin(), from->end());
    from->clear();
  }
}


// The records are still linked in the index, so they are kept in oldExp for a later delete rather
// than freed now.
void ExperienceData::clear_new_exp() {
  oldExp.insert(oldExp.end(), newPvExp.begin(), newPvExp.end());
  oldExp.insert(oldExp.end(), newMultiPvExp.begin(), newMultiPvExp.end());
  newPvExp.clear();
  newMultiPvExp.clear();
}


// File records are freed by the block, added ones one by one. Pending records are not covered, so
// clear_new_exp has to run first.
void ExperienceData::release() {
  for (ExpEntryEx* block : expData)
    large_free(block); // records are trivially destructible
  for (ExpEntryEx* e : oldExp)
    delete e;

  expData.clear();
  oldExp.clear();
  mainExp.clear();
  filter.clear();
}


void ExperienceData::clear() {
  abortLoading = true;
  wait_for_loading_finished();
  if (loaderThread.joinable())
    loaderThread.join();
  abortLoading = false;

  clear_new_exp();
  release();
  rewriteLock->release();
  filesRead.clear();
}


bool ExperienceData::save(const std::string& filename, bool fullSave, bool skipLoadingWait,
                          bool waitForFile) {

  if (!skipLoadingWait)
    wait_for_loading_finished();

  if (newPvExp.empty() && newMultiPvExp.empty() && (!fullSave || mainExp.empty()))
    return true;

  return _save(filename, fullSave, true, nullptr, waitForFile);
}


// A full save holds the target's lock from the moment the records it writes were read
// until the new file is in place; what others appended before it took the lock is taken in.
bool ExperienceData::_save(const std::string& filename, bool fullSave, bool clearNew, FileLock* lock,
                           bool waitForFile) {

  std::string path = Utility::map_path(filename);

  if (!fullSave)
    return write_new(path, filename, waitForFile);

  FileLock ownLock;
  if (!lock)
    lock = path == rewritePath ? rewriteLock.get() : &ownLock;
  if ((!lock->held() && !open_locked(path, lock->file, lock->st, O_RDONLY | O_CREAT))
      || !take_in(*lock, filename))
  {
    print("info string Failed to open experience file [" + filename + "] for writing");
    return false;
  }

  // The full image goes to a new file that replaces the target only once it is complete.
  std::string tmpPath = path + ".tmp";
  FileWriter written;
  size_t positions = 0, records = 0;
  if (!write_full(tmpPath, filename, written, positions, records))
  {
    written.close();
    remove_stale(tmpPath);
    return false;
  }

  if (!install(tmpPath, path, *lock, written))
  {
    print("info string Failed to save experience entry to experience file [" + filename + "]");
    return false;
  }

  print("info string Saved " + std::to_string(positions) + " position(s) and "
        + std::to_string(records) + " moves to experience file: " + filename);
  if (clearNew)
    clear_new_exp();
  return true;
}


// Records of the locked file this store has not read: appended since it read the file,
// or all of them when it never read it.
bool ExperienceData::take_in(FileLock& lock, const std::string& filename) {

  struct stat now;
  if (fstat(lock.file.fd, &now) != 0)
    return false;

  int64_t from = bytes_read(now.st_dev, now.st_ino);
  if (from < 0)
  {
    char head[V2::SignatureLength];
    if (now.st_size < off_t(V2::SignatureLength)
        || pread(lock.file.fd, head, V2::SignatureLength, 0) != ssize_t(V2::SignatureLength)
        || std::memcmp(head, V2::ExperienceSignature, V2::SignatureLength) != 0)
      return true; // nothing an engine could have appended
    from = int64_t(V2::SignatureLength);
  }

  uint64_t count = now.st_size > from ? uint64_t(now.st_size - from) / RecordSize : 0;
  if (count == 0)
    return true;

  ExpEntryEx* block = static_cast<ExpEntryEx*>(large_alloc(count * sizeof(ExpEntryEx)));
  if (!block)
  {
    print("info string Failed to allocate " + std::to_string(count * InMemoryRecordSize)
          + " bytes for experience data from file [" + filename + "]");
    return false;
  }
  expData.push_back(block);

  std::vector<V2::ExpEntry> chunk(ReadBufferSize / RecordSize);
  for (uint64_t done = 0; done < count;)
  {
    size_t n = size_t(std::min(uint64_t(chunk.size()), count - done));
    off_t at = off_t(from + int64_t(done * RecordSize));
    if (pread(lock.file.fd, chunk.data(), n * RecordSize, at) != ssize_t(n * RecordSize))
      return false;

    for (size_t i = 0; i < n; ++i)
    {
      ExpEntryEx* e = new (&block[done + i]) ExpEntryEx();
      static_cast<V2::ExpEntry&>(*e) = chunk[i];
      if (!reserved_key(e->key))
        link_entry(e);
    }
    done += n;
  }

  mark_read(now.st_dev, now.st_ino, from + int64_t(count * RecordSize));
  return true;
}


void ExperienceData::mark_read(uint64_t device, uint64_t inode, int64_t bytes) {
  for (ReadMark& m : filesRead)
    if (m.device == device && m.inode == inode)
    {
      m.bytes = bytes;
      return;
    }
  filesRead.push_back({ device, inode, bytes });
}


int64_t ExperienceData::bytes_read(uint64_t device, uint64_t inode) const {
  for (const ReadMark& m : filesRead)
    if (m.device == device && m.inode == inode)
      return m.bytes;
  return -1;
}


bool ExperienceData::write_full(const std::string& path, const std::string& filename,
                                FileWriter& writer, size_t& positions, size_t& records) {

  remove_stale(path);
  if (!writer.open(path, O_WRONLY | O_CREAT | O_EXCL))
  {
    print("info string Failed to open experience file [" + filename + "] for writing");
    return false;
  }

  if (!writer.write(V2::ExperienceSignature, V2::SignatureLength))
  {
    print("info string Failed to write signature to experience file [" + filename + "]");
    return false;
  }

  RecordBuffer buffer(writer);
  bool ok = true;
  for (auto& it : mainExp)
  {
    ++positions;
    normalise_counts(it.second);

    for (ExpEntryEx* p = it.second; p && ok; p = p->next)
      if (p->depth >= MinSavedDepth)
      {
        ok = buffer.add(*p);
        ++records;
      }
  }

  if (!ok || !buffer.flush() || !writer.sync())
  {
    print("info string Failed to save experience entry to experience file [" + filename + "]");
    return false;
  }
  return true;
}


bool ExperienceData::write_new(const std::string& path, const std::string& filename, bool waitForFile) {

  FileWriter writer;
  int64_t start = 0;
  AppendStatus status = open_for_append(path, writer, start, waitForFile);
  if (status == AppendStatus::Busy)
  {
    print("info string Experience file [" + filename + "] is being rewritten: "
          + std::to_string(new_record_count()) + " entries wait for the next save");
    return false;
  }
  if (status != AppendStatus::Ok)
  {
    print(status == AppendStatus::OpenFailed
            ? "info string Failed to open experience file [" + filename + "] for writing"
            : "info string Failed to write signature to experience file [" + filename + "]");
    return false;
  }

  RecordBuffer buffer(writer);
  bool ok = true;
  for (const auto* list : { &newPvExp, &newMultiPvExp })
    for (const ExpEntryEx* e : *list)
      if (ok && e->depth >= MinSavedDepth)
        ok = buffer.add(*e);

  ok = ok && buffer.flush();
  if (!ok && !writer.truncate(start)) // no half save stays behind
    print("info string Could not cut experience file [" + filename + "] back to its last whole save");

  if (!ok || !writer.close())
  {
    print("info string Failed to save experience entry to experience file [" + filename + "]");
    return false;
  }

  print("info string Saved " + std::to_string(newPvExp.size()) + " PV and "
        + std::to_string(newMultiPvExp.size()) + " MultiPV entries to experience file: " + filename);
  clear_new_exp();
  return true;
}


// Keeps the old file as ".bak" and moves the complete new file into place. Engines
// appending to the old file wait on its lock and then follow the path to the new one,
// which is locked before it gets the name: the lock passes to it without a gap.
bool ExperienceData::install(const std::string& tmpPath, const std::string& path,
                             FileLock& lock, FileWriter& written) {

  std::string backup = path + ".bak";
  bool movedAway = false;

  struct stat old;
  if (fstat(lock.file.fd, &old) == 0 && old.st_size > 0)
  {
    if (access(backup.c_str(), F_OK) == 0 && std::remove(backup.c_str()) != 0)
      print("info string Could not deleted existing backup file: " + backup);
    else if (link(path.c_str(), backup.c_str()) == 0) // the target never goes missing
    {}
    else if (std::rename(path.c_str(), backup.c_str()) == 0)
      movedAway = true;
    else
      print("info string Could not create backup of current experience file");
  }

  struct stat st;
  if (written.lock()
      && fstat(written.fd, &st) == 0
      && std::rename(tmpPath.c_str(), path.c_str()) == 0)
  {
    lock.file.take(written);
    lock.st = st;
    mark_read(st.st_dev, st.st_ino, int64_t(st.st_size));
    return true;
  }

  written.close();
  remove_stale(tmpPath);
  if (movedAway && std::rename(backup.c_str(), path.c_str()) != 0)
    print("info string Could not restore backup experience file: " + backup);
  return false;
}


void init() {

  experienceEnabled = Config.enabled;
  if (!experienceEnabled)
  {
    unload();
    return;
  }

  std::string filename = Config.file;
  if (currentExperience
      && currentExperience->filename() == filename
      && currentExperience->loaded_ok())
    return;

  // Records the old file refused go to the new one instead of being lost.
  ExperienceData* fresh = new ExperienceData();
  if (currentExperience)
  {
    save();
    fresh->take_unsaved(*currentExperience);
    unload();
  }
  currentExperience = fresh;
  currentExperience->load(filename, false);
}


void unload() {
  if (!currentExperience)
    return;

  // Last chance for the pending records: those this save does not write are freed with the store.
  save();
  delete currentExperience;
  currentExperience = nullptr;
}


// With nothing new there is nothing to wait for: the loader never adds new records.
void save(bool waitForFile) {
  if (!currentExperience
      || Config.readonly
      || !currentExperience->new_record_count())
    return;

  currentExperience->save(currentExperience->filename(), false, false, waitForFile);
}


void suspend(bool on) {
  storeSuspended = on;
}


void wait_for_loading_finished() {
  if (currentExperience)
    currentExperience->wait_for_loading_finished();
}


const ExpEntryEx* probe(Key k) {
  // A disabled, suspended or absent store gives the same null as an unknown position, so callers
  // need a single test.
  return experienceEnabled && !storeSuspended && currentExperience ? currentExperience->probe(k) : nullptr;
}

} // namespace Kordavin::Experience
