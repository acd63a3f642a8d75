#ifndef EXPERIENCE_H_INCLUDED
#define EXPERIENCE_H_INCLUDED

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sparsehash/dense_hash_map>

#include "board/position.h"
#include "board/types.h"

namespace Kordavin::Experience {


// Buckets are chosen by the low 32 bits of the key; equality is on the whole key.
struct KeyHasher {
  size_t operator()(Key k) const { return size_t(uint32_t(k)); }
  bool operator()(Key a, Key b) const { return a == b; }
};

// Large blocks on transparent huge pages where the system allows: a big index is
// probed at random, and fewer TLB misses make loading and probing faster.
void* large_alloc(size_t bytes);
void large_free(void* p);

template<typename T>
struct LargePageAllocator {
  using value_type = T;
  using pointer = T*;
  using const_pointer = const T*;
  using reference = T&;
  using const_reference = const T&;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  template<typename U>
  struct rebind { using other = LargePageAllocator<U>; };

  LargePageAllocator() = default;
  template<typename U>
  LargePageAllocator(const LargePageAllocator<U>&) {}

  T* allocate(size_t n, const void* = nullptr) { return static_cast<T*>(large_alloc(n * sizeof(T))); }
  void deallocate(T* p, size_t) { large_free(p); }
  size_t max_size() const { return size_t(-1) / sizeof(T); }
  bool operator==(const LargePageAllocator&) const { return true; }
  bool operator!=(const LargePageAllocator&) const { return false; }
};

// Thin wrapper of the dense hash map; keys 0 and all ones are reserved by it.
template<typename K, typename V>
class TaloxMap : public google::dense_hash_map<K, V, KeyHasher, KeyHasher,
                                               LargePageAllocator<std::pair<const K, V>>> {
  using Base = google::dense_hash_map<K, V, KeyHasher, KeyHasher, LargePageAllocator<std::pair<const K, V>>>;

public:
  static constexpr K EmptyKey = K(0);
  static constexpr K DeletedKey = ~K(0);

  TaloxMap() : Base(32) {
    this->set_empty_key(EmptyKey);
    this->set_deleted_key(DeletedKey);
  }
};

namespace V2 {

constexpr char ExperienceSignature[] = "Talox Experience version 2";
constexpr size_t SignatureLength = sizeof(ExperienceSignature) - 1;

// One learned result; these 24 bytes are the file's record layout too.
struct ExpEntry {
  Key key = 0;
  int32_t move = 0;
  int32_t value = 0;
  int32_t depth = 0;
  uint16_t count = 0;
  uint8_t reserved[2] = { 0, 0 };

  ExpEntry() = default;
  ExpEntry(Key k, Move m, Value v, Depth d, uint16_t c = 1)
      : key(k), move(m), value(v), depth(d), count(c) {}

  Move record_move() const { return Move(uint16_t(move)); }
  void merge(const ExpEntry& other);
  int64_t compare(const ExpEntry& other) const;
};

static_assert(sizeof(ExpEntry) == 24, "ExpEntry must match the file record");

} // namespace V2

// A record in memory: the records of one position form a list in rank order.
struct ExpEntryEx : public V2::ExpEntry {
  ExpEntryEx* next = nullptr;

  using V2::ExpEntry::ExpEntry;
  ExpEntryEx() = default;

  // (quality, draw seen); quality is VALUE_NONE when the move is not legal in pos.
  std::pair<int, bool> quality(Position& pos, int evalImportance) const;
};

// Offers a file to be read as one experience version.
class ExperienceReader {
public:
  virtual ~ExperienceReader() = default;
  virtual int get_version() const = 0;
  virtual bool check_signature(std::ifstream& in, uint64_t fileSize) = 0;
  virtual bool read(std::ifstream& in, V2::ExpEntry* e) = 0;

  bool accepted() const { return isAccepted; }
  uint64_t record_count() const { return recordCount; }
  uint64_t trailing_bytes() const { return trailingBytes; }

protected:
  bool check_signature_set_count(std::ifstream& in, uint64_t fileSize,
                                 const char* signature, size_t sigLength,
                                 size_t recordSize, bool allowPartialTail);

  bool isAccepted = false;
  uint64_t recordCount = 0;
  uint64_t trailingBytes = 0;
};

struct FileLock;
class FileWriter;

class ExperienceData {
public:
  ExperienceData();
  ~ExperienceData();
  ExperienceData(const ExperienceData&) = delete;
  ExperienceData& operator=(const ExperienceData&) = delete;

  // Marks the file this store will read and then rewrite whole (defrag, merge): it is
  // read under its lock, held until this store is destroyed, so no record another
  // writer adds meanwhile can be missing from the new file.
  void will_rewrite(const std::string& filename);
  bool load(const std::string& filename, bool synchronous);
  // False when writing failed. Without waitForFile an incremental save that finds the file
  // locked by a rewrite keeps its records for the next save instead of waiting.
  bool save(const std::string& filename, bool fullSave, bool skipLoadingWait = false,
            bool waitForFile = true);
  bool link_entry(ExpEntryEx* exp);
  void add_pv_experience(Key k, Move m, Value v, Depth d);
  void add_multipv_experience(Key k, Move m, Value v, Depth d);
  void clear();
  void clear_new_exp();

  // Takes over the records another store could not save; they are linked when this
  // store's file has loaded.
  void take_unsaved(ExperienceData& other);
  void wait_for_loading_finished();

  // Head of the position's list (its best record), or null.
  const ExpEntryEx* probe(Key k) const;
  void prefetch(Key k) const;

  const std::string& filename() const { return fileName; }
  bool loaded_ok();
  size_t position_count() const { return mainExp.size(); }
  size_t new_record_count() const { return newPvExp.size() + newMultiPvExp.size(); }

private:
  bool _load(const std::string& filename);
  bool read_file(const std::string& filename, const std::string& path, FileLock* lock);
  bool _save(const std::string& filename, bool fullSave, bool clearNew = true, FileLock* lock = nullptr,
             bool waitForFile = true);
  bool take_in(FileLock& lock, const std::string& filename);
  bool write_full(const std::string& path, const std::string& filename, FileWriter& writer,
                  size_t& positions, size_t& records);
  bool write_new(const std::string& path, const std::string& filename, bool waitForFile);
  bool install(const std::string& tmpPath, const std::string& path, FileLock& lock, FileWriter& written);
  void insert_ranked(ExpEntryEx*& head, ExpEntryEx* exp);
  void link_unsaved();
  void release();
  void filter_add(Key k);
  void set_filter_bits(Key k);
  bool filter_may_hold(Key k) const;
  void filter_rebuild();

  // How much of each file (by device and inode) this store has read or written.
  struct ReadMark {
    uint64_t device, inode;
    int64_t bytes;
  };
  void mark_read(uint64_t device, uint64_t inode, int64_t bytes);
  int64_t bytes_read(uint64_t device, uint64_t inode) const;

  std::string fileName;
  std::string rewritePath;
  std::unique_ptr<FileLock> rewriteLock;
  std::vector<ReadMark> filesRead;
  std::vector<ExpEntryEx*> expData;
  std::vector<ExpEntryEx*> newPvExp;
  std::vector<ExpEntryEx*> newMultiPvExp;
  std::vector<ExpEntryEx*> oldExp;
  std::vector<ExpEntryEx*> toLink;
  TaloxMap<Key, ExpEntryEx*> mainExp;

  // Two bits per position in one word: most probes of positions that are not stored
  // end here, in a table small enough for the processor's caches.
  std::vector<uint64_t> filter;
  bool filterLive = true; // off while a file loads; rebuilt once at its end

  bool loading = false;
  std::atomic<bool> abortLoading{ false };
  bool loadingResult = false;
  std::thread loaderThread;
  std::condition_variable loadingCond;
  std::mutex loaderMutex;
};

// One search thread's result, as learned from threads other than the best one.
struct ThreadResult {
  Move move;
  Depth depth;
  Value score;
};

extern ExperienceData* currentExperience;
// The experience options, pushed in by the front end. init reads enabled and file; the
// others are read where the store used them: at the book probe, at learning and at saving.
struct Settings {
  bool enabled = true;            // "Experience Enabled"
  std::string file = "Talox.exp"; // "Experience File"
  bool readonly = false;          // "Experience Readonly"
  bool book = false;              // "Experience Book"
  bool bookBestMove = true;       // "Experience Book Best Move"
  int bookEvalImportance = 5;     // "Experience Book Eval Importance"
  int bookMinDepth = 27;          // "Experience Book Min Depth"
  int bookMaxMoves = 16;          // "Experience Book Max Moves"
};

extern Settings Config;

extern bool experienceEnabled;
extern std::atomic<bool> learningPaused;
extern bool storeSuspended;

void init();
void unload();

// While suspended the store is neither read nor learned into: the benchmark searches the
// same nodes wherever it runs, whatever file lies there, and leaves that file as it was.
void suspend(bool on);
// A save between or in games does not wait for a defrag or merge of the file: the records
// wait for the next save instead, the one at exit waits.
void save(bool waitForFile = true);
void wait_for_loading_finished();

// Records of the position in the current store, or null; only while enabled and not suspended.
const ExpEntryEx* probe(Key k);

// Brings the filter word of a position about to be searched into the cache.
inline void prefetch(Key k) {
  if (experienceEnabled && !storeSuspended && currentExperience)
    currentExperience->prefetch(k);
}

// The experience book: a stored move to play at the root, or MOVE_NONE.
Move probe_book(Position& pos);

// Learns a finished search; the caller checks that no book move was played.
void learn(const Position& root, Move bestMove, Value bestScore, Depth bestDepth,
           const std::vector<ThreadResult>& others);

// True when a record's move can be played in pos.
bool is_playable(const Position& pos, Move m);

// True when the game is decided (long, a decisive or late drawish score, few pieces left):
// such a game stops teaching the store.
bool is_game_decided(const Position& pos, Value lastScore);

// A byte count in B, KB, MB or GB with the given decimals.
std::string format_bytes(uint64_t bytes, int decimals);

void show_exp(Position& pos, bool extended);
// Each returns false when it failed, after printing why.
bool defrag(int argc, char* argv[]);
bool merge(int argc, char* argv[]);
bool convert_compact_pgn(int argc, char* argv[]);

} // namespace Kordavin::Experience

#endif // #ifndef EXPERIENCE_H_INCLUDED
