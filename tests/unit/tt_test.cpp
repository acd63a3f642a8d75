#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"
#include "search/tt.h"
#include "frontend/ucioption.h"

using namespace Kordavin;

namespace {

constexpr Move SomeMove = make_move(SQ_E2, SQ_E4);
constexpr Move OtherMove = make_move(SQ_G1, SQ_F3);

// A fresh 1 MB table with the generation at 0.
class TTTest : public ::testing::Test {
protected:
  void SetUp() override {
    TestSupport::init_engine_tables();
    // Clearing leaves the generation alone, so a value left by an earlier test would otherwise
    // shift the bytes and ages expected below.
    TT.set_generation(0);
    TT.resize(1);
  }

  // n distinct keys that share one cluster.
  static std::vector<Key> keys_in_one_cluster(int n) {
    std::vector<Key> keys;
    const Key base = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; int(keys.size()) < n; ++i)
      if (TT.cluster_of(base + i) == TT.cluster_of(base))
        keys.push_back(base + i);
    return keys;
  }

  // Probes k (which must be absent) and stores it with the given depth.
  static HashEntry* store(Key k, Depth d, Move m = SomeMove, Bound b = BOUND_LOWER) {
    bool found;
    HashEntry* e = TT.probe(k, found);
    // SaveKeepsDeeperResultsUnlessExact relies on these constants: value 100, eval 50 and no PV
    // flag are what it expects to find after a refused save.
    e->save(k, Value(100), false, b, d, m, Value(50), TT.generation());
    return e;
  }
};

TEST_F(TTTest, EntryLayoutIsTheFileFormat) {
  EXPECT_EQ(offsetof(HashEntry, key), 0u);
  EXPECT_EQ(offsetof(HashEntry, depth8), 8u);
  EXPECT_EQ(offsetof(HashEntry, genBound8), 9u);
  EXPECT_EQ(offsetof(HashEntry, move16), 10u);
  EXPECT_EQ(offsetof(HashEntry, value16), 12u);
  EXPECT_EQ(offsetof(HashEntry, eval16), 14u);

  TT.new_search();
  HashEntry* e = store(0x0102030405060708ULL, 5, SomeMove, BOUND_EXACT);
  e->save(0x0102030405060708ULL, Value(-2), true, BOUND_EXACT, 5, SomeMove, VALUE_NONE, TT.generation());

  const unsigned char expected[16] = {
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // key
    12,                                             // depth + 7
    8 | 4 | 3,                                      // generation 8, PV, exact
    uint8_t(SomeMove & 0xFF), uint8_t(SomeMove >> 8),
    0xFE, 0xFF, // -2
    0x02, 0x7D
  }; // 32002
  EXPECT_EQ(std::memcmp(e, expected, 16), 0);
  EXPECT_EQ(e->depth(), 5);
  EXPECT_TRUE(e->is_pv());
  EXPECT_EQ(e->bound(), BOUND_EXACT);
  EXPECT_EQ(e->move(), SomeMove);
  EXPECT_EQ(e->value(), Value(-2));
  EXPECT_EQ(e->eval(), VALUE_NONE);
}

TEST_F(TTTest, SizeAlignmentAndEmptyHashfull) {
  // 32768 clusters of two 16-byte entries are 32 bytes each, exactly 1 MB.
  EXPECT_EQ(TT.cluster_count(), 32768u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(TT.clusters()) % 4096, 0u);
  EXPECT_EQ(TT.hashfull(), 0);

  // Three is not a power of two: the count must be 98304, not rounded down to 65536.
  TT.resize(3);
  EXPECT_EQ(TT.cluster_count(), 3u * 32768);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(TT.clusters()) % 4096, 0u);
}

TEST_F(TTTest, ProbeFindsStoredKeyAndReportsEmptySlots) {
  const Key k = 0x123456789ABCDEFULL;
  TT.new_search();

  bool found = true;
  HashEntry* e = TT.probe(k, found);
  EXPECT_FALSE(found);
  EXPECT_EQ(e, &TT.cluster_of(k)->entry[0]);
  EXPECT_EQ(e->genBound8, TT.generation()); // an empty slot is refreshed too

  e->save(k, Value(7), false, BOUND_UPPER, 3, SomeMove, Value(9), TT.generation());
  TT.new_search();
  EXPECT_EQ(TT.probe(k, found), e);
  EXPECT_TRUE(found);
  EXPECT_EQ(e->genBound8, TT.generation() | BOUND_UPPER); // refreshed, bound kept

  // An absent key with a free second slot gets that slot
  const std::vector<Key> keys = keys_in_one_cluster(3);
  TT.clear();
  store(keys[0], 10);
  EXPECT_EQ(TT.probe(keys[1], found), &TT.cluster_of(keys[0])->entry[1]);
  EXPECT_FALSE(found);
}

// Both slots occupied by other keys: the one with the smaller depth8 - age goes,
// the first one on a tie.
TEST_F(TTTest, ReplacementChargesAgeAgainstDepth) {
  struct Case {
    Depth depth0;
    int searchesAgo0;
    Depth depth1;
    int searchesAgo1;
    int replaced;
  };
  const Case cases[] = {
    { 10, 0, 5, 0, 1 },
    { 5, 0, 10, 0, 0 },
    { 7, 0, 7, 0, 0 },  // tie: first slot
    { 8, 0, 10, 1, 1 }, // 15 > 17 - 8 = 9: the older, deeper one goes
    { 10, 1, 3, 0, 0 }, // 17 - 8 = 9 < 10
    { 10, 2, 5, 1, 0 }, // 17 - 16 = 1 < 12 - 8 = 4
    { 9, 1, 10, 2, 1 }, // 16 - 8 = 8 > 17 - 16 = 1
    { 12, 1, 4, 0, 0 }, // 19 - 8 = 11 = 11: tie, first slot
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.depth0 << "/" << c.searchesAgo0 << " vs "
                                    << c.depth1 << "/" << c.searchesAgo1);
    TT.clear();
    const std::vector<Key> keys = keys_in_one_cluster(3);
    HashCluster* cl = TT.cluster_of(keys[0]);

    // Write slot 0 and slot 1 in their own generations, then catch up to "now"
    const int oldest = std::max(c.searchesAgo0, c.searchesAgo1);
    for (int ago = oldest; ago >= 0; --ago)
    {
      if (ago == c.searchesAgo0)
        cl->entry[0].save(keys[0], VALUE_ZERO, false, BOUND_LOWER, c.depth0, SomeMove, VALUE_NONE, TT.generation());
      if (ago == c.searchesAgo1)
        cl->entry[1].save(keys[1], VALUE_ZERO, false, BOUND_LOWER, c.depth1, SomeMove, VALUE_NONE, TT.generation());
      if (ago)
        TT.new_search();
    }

    bool found = true;
    EXPECT_EQ(TT.probe(keys[2], found), &cl->entry[c.replaced]);
    EXPECT_FALSE(found);
  }
}

TEST_F(TTTest, SaveKeepsTheMoveOfTheSamePosition) {
  const std::vector<Key> keys = keys_in_one_cluster(2);
  HashEntry* e = store(keys[0], 8, SomeMove);

  // The same key saved without a move: depth goes from 8 to 9, but the known move must survive.
  e->save(keys[0], Value(1), false, BOUND_EXACT, 9, MOVE_NONE, Value(2), TT.generation());
  EXPECT_EQ(e->move(), SomeMove);
  EXPECT_EQ(e->depth(), 9);

  e->save(keys[0], Value(1), false, BOUND_EXACT, 9, OtherMove, Value(2), TT.generation());
  EXPECT_EQ(e->move(), OtherMove);

  // Another position takes the slot and leaves no move behind
  e->save(keys[1], Value(1), false, BOUND_LOWER, 1, MOVE_NONE, Value(2), TT.generation());
  // Depth 1 is far below the stored 9, yet a different key overwrites all the same. The old move
  // has to go with it, since it belongs to another position.
  EXPECT_EQ(e->move(), MOVE_NONE);
  EXPECT_EQ(e->key, keys[1]);
}

// A bounded result 4 or more plies shallower than the stored one keeps it.
TEST_F(TTTest, SaveKeepsDeeperResultsUnlessExact) {
  struct Case {
    Bound bound;
    Depth newDepth;
    bool overwrites;
  };
  const Case cases[] = {
    { BOUND_LOWER, 6, false },
    { BOUND_UPPER, 6, false },
    { BOUND_LOWER, 1, false },
    { BOUND_LOWER, 7, true },
    { BOUND_UPPER, 7, true },
    { BOUND_UPPER, 12, true },
    { BOUND_EXACT, 6, true },
    { BOUND_EXACT, NO_DEPTH, true },
  };

  const Key k = 0xDEADBEEFCAFEULL;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "bound " << c.bound << " depth " << c.newDepth);
    TT.clear();
    HashEntry* e = store(k, 10, SomeMove, BOUND_LOWER);
    TT.new_search();

    e->save(k, Value(-300), true, c.bound, c.newDepth, OtherMove, Value(-5), TT.generation());

    EXPECT_EQ(e->move(), OtherMove); // a new move is always taken
    if (c.overwrites)
    {
      EXPECT_EQ(e->depth(), c.newDepth);
      EXPECT_EQ(e->bound(), c.bound);
      EXPECT_EQ(e->value(), Value(-300));
      EXPECT_EQ(e->eval(), Value(-5));
      EXPECT_TRUE(e->is_pv());
      EXPECT_EQ(TT.age(e), 0);
    }
    else
    {
      EXPECT_EQ(e->depth(), 10);
      EXPECT_EQ(e->bound(), BOUND_LOWER);
      EXPECT_EQ(e->value(), Value(100));
      EXPECT_EQ(e->eval(), Value(50));
      EXPECT_FALSE(e->is_pv());
      EXPECT_EQ(TT.age(e), 8);
    }
  }
}

TEST_F(TTTest, DepthsOutsideTheByteNeitherWrapNorEmptyTheSlot) {
  // 400 + 7 = 407 must be held at 255; cut to a byte it would become 151.
  HashEntry* e = store(0x77ULL, 400, SomeMove, BOUND_EXACT);
  EXPECT_EQ(e->depth8, 255);
  e->save(0x77ULL, Value(0), false, BOUND_EXACT, -20, SomeMove, VALUE_NONE, TT.generation());
  // -20 + 7 = -13 must be raised to 1, not wrapped to 243. The probe below shows that the slot
  // still counts as occupied.
  EXPECT_EQ(e->depth8, 1);
  bool found;
  EXPECT_EQ(TT.probe(0x77ULL, found), e);
  EXPECT_TRUE(found);
}

TEST_F(TTTest, GenerationWrapsAndAgesStayModulo256) {
  TT.set_generation(240);
  const std::vector<Key> keys = keys_in_one_cluster(3);
  HashEntry* old = store(keys[0], 20); // written at 240
  TT.new_search();
  EXPECT_EQ(TT.generation(), 248);
  HashEntry* recent = store(keys[1], 14); // written at 248
  TT.new_search();
  EXPECT_EQ(TT.generation(), 0);

  EXPECT_EQ(TT.age(old), 16);
  EXPECT_EQ(TT.age(recent), 8);

  // 27 - 16 = 11 < 21 - 8 = 13: the older, deeper entry goes
  bool found;
  EXPECT_EQ(TT.probe(keys[2], found), old);

  for (int i = 0; i < 32; ++i)
    TT.new_search();
  EXPECT_EQ(TT.generation(), 0);
  EXPECT_EQ(TT.age(recent), 8);
}

TEST_F(TTTest, HashfullCountsCurrentGenerationInTheFirstThousandClusters) {
  TT.new_search();
  HashCluster* table = TT.clusters();
  auto fill = [&](uint64_t cluster, int slot) {
    table[cluster].entry[slot].save(cluster * 2 + slot + 1, VALUE_ZERO, false,
                                    BOUND_LOWER, 1, MOVE_NONE, VALUE_NONE, TT.generation());
  };

  for (uint64_t c = 0; c < 300; ++c)
    fill(c, 0);
  fill(999, 1);
  fill(1000, 0); // outside the sample
  EXPECT_EQ(TT.hashfull(), 301 / 2);

  TT.new_search(); // everything above is now a search old
  for (uint64_t c = 0; c < 1000; c += 2)
    fill(c, 1);
  EXPECT_EQ(TT.hashfull(), 250);

  for (uint64_t c = 0; c < 1000; ++c)
    fill(c, 0), fill(c, 1);
  EXPECT_EQ(TT.hashfull(), 1000);
}

TEST_F(TTTest, ClearZeroesEveryClusterWhateverTheWorkerCount) {
  for (int threads : { 1, 3, 7 })
  {
    SCOPED_TRACE(threads);
    TT.set_generation(64);
    const size_t bytes = TT.cluster_count() * sizeof(HashCluster);
    auto* raw = reinterpret_cast<unsigned char*>(TT.clusters());
    std::memset(raw, 0xA5, bytes);

    TT.clear(threads);

    size_t nonZero = 0;
    for (size_t i = 0; i < bytes; ++i)
      nonZero += raw[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    EXPECT_EQ(TT.generation(), 64);
  }
}

TEST_F(TTTest, HashOptionResizesAndInvalidValuesChangeNothing) {
  Options["Hash"] = std::string("2");
  EXPECT_EQ(TT.cluster_count(), 2u * 32768);

  const Key k = 0xABCDEF0123ULL;
  store(k, 6);

  for (const char* bad : { "0", "-5", "abc", "", "33554433", "true" })
  {
    SCOPED_TRACE(bad);
    Options["Hash"] = std::string(bad);
    EXPECT_EQ(TT.cluster_count(), 2u * 32768);
    EXPECT_EQ(int(Options["Hash"]), 2);
    bool found = false;
    TT.probe(k, found);
    EXPECT_TRUE(found);
  }

  Options["Hash"] = std::string("1");
  EXPECT_EQ(TT.cluster_count(), 32768u);
  bool found = true;
  TT.probe(k, found);
  EXPECT_FALSE(found); // a resize starts empty
}

// Runs the engine with an address-space limit, feeds it input and returns its
// standard error and exit status.
struct ChildResult {
  std::string err;
  int status;
};

ChildResult run_engine_limited(const std::string& input, rlim_t addressSpace) {
  int in[2], err[2];
  if (pipe(in) != 0 || pipe(err) != 0)
    return { "", -1 };

  const pid_t pid = fork();
  if (pid == 0)
  {
    dup2(in[0], 0);
    dup2(err[1], 2);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(in[1]);
    close(err[0]);
    if (addressSpace)
    {
      const rlimit limit = { addressSpace, addressSpace };
      setrlimit(RLIMIT_AS, &limit);
    }
    execl(TALOX_BINARY, TALOX_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  if (write(in[1], input.data(), input.size()) != ssize_t(input.size()))
    ADD_FAILURE() << "could not write to the engine";
  close(in[1]);

  ChildResult r{ "", -1 };
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0)
    r.err.append(buf, size_t(n));
  close(err[0]);

  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(TTAllocation, FailureEndsTheEngineWithItsMessage) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves far more address space than any limit allows;
  // a size beyond its largest allocation fails instead.
  setenv("ASAN_OPTIONS", "detect_leaks=0:allocator_may_return_null=1", 1);
  const std::string mb = "33554432";
  const rlim_t limit = 0;
#else
  const std::string mb = "65536";
  const rlim_t limit = rlim_t(2) << 30;
#endif
  const ChildResult r = run_engine_limited("setoption name Hash value " + mb + "\nisready\nquit\n", limit);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to allocate " + mb + "MB for transposition table.\n"),
            std::string::npos)
    << r.err;
}

} // namespace
