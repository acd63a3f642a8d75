#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "stores/experience.h"
#include "experience_support.h"
#include "support.h"

using namespace ExpTest;
using Experience::ExpEntryEx;
using Experience::ExperienceData;

namespace {

class ExperienceStore : public ::testing::Test {
protected:
  void SetUp() override { TestSupport::init_engine_tables(); }

  // Loads the file synchronously into the store; returns the console output.
  std::string load(ExperienceData& data, const std::string& file, bool* ok = nullptr) {
    CoutCapture cap;
    bool r = data.load(file, true);
    if (ok)
      *ok = r;
    return cap.str();
  }

  std::string save(ExperienceData& data, const std::string& file, bool full) {
    CoutCapture cap;
    data.save(file, full);
    return cap.str();
  }

  std::vector<Rec> records_of(const std::string& file) {
    std::vector<Rec> recs;
    EXPECT_TRUE(parse_v2(read_file(file), recs)) << file;
    return recs;
  }

  TempDir tmp;
};

const uint64_t K1 = 0x1111222233334444ULL, K2 = 0x5555666677778888ULL, K3 = 0x0123456789ABCDEFULL;

} // namespace


TEST_F(ExperienceStore, LoadsVersion2MergesDuplicatesAndRanksLists) {
  std::string f = tmp.path("a.exp");
  write_file(f, v2_file({
                  { K1, 100, 50, 20, 1 },
                  { K1, 200, 80, 20, 1 },
                  { K1, 100, 70, 20, 2 }, // same depth: values averaged, counts added
                  { K2, 300, -10, 12, 65000 },
                  { K2, 300, 40, 30, 1000 },    // deeper: its value and depth win, count saturates
                  { K3, 400, 5, 8, 1, 0x1234 }, // reserved bytes carried over
                  { K1, 500, 10, 15, 3 },       // deeper duplicate of nothing: new move
                  { K1, 200, 10, 5, 1 },        // shallower: keeps the old value
                }));

  ExperienceData data;
  bool ok = false;
  std::string out = load(data, f, &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(out.find("info string " + f + " -> Total moves: 8. Total positions: 3. "
                                          "Duplicate moves: 3. Fragmentation: 37.50%"),
            std::string::npos)
    << out;

  std::vector<Rec> k1 = list_of(data, K1);
  ASSERT_EQ(k1.size(), 3u);
  EXPECT_EQ(k1[0], (Rec{ K1, 200, 80, 20, 2 }));
  EXPECT_EQ(k1[1], (Rec{ K1, 100, 60, 20, 3 }));
  EXPECT_EQ(k1[2], (Rec{ K1, 500, 10, 15, 3 }));

  EXPECT_EQ(list_of(data, K2), (std::vector<Rec>{ { K2, 300, 40, 30, 65535 } }));
  EXPECT_EQ(list_of(data, K3), (std::vector<Rec>{ { K3, 400, 5, 8, 1, 0x1234 } }));
}


TEST_F(ExperienceStore, SecondFileReportsGrowth) {
  std::string a = tmp.path("a.exp"), b = tmp.path("b.exp");
  write_file(a, v2_file({ { K1, 100, 50, 20 } }));
  write_file(b, v2_file({ { K1, 100, 50, 20 }, { K2, 7, 1, 9 } }));

  ExperienceData data;
  load(data, a);
  std::string out = load(data, b);
  EXPECT_NE(out.find("info string " + b + " -> Total new moves: 2. Total new positions: 1. "
                                          "Duplicate moves: 1"),
            std::string::npos)
    << out;
}


TEST_F(ExperienceStore, BadFilesGiveTheirMessagesAndFail) {
  struct Case {
    std::string name, bytes, message;
    bool create;
  };
  const std::vector<Case> cases = {
    { "missing.exp", "", "info string Could not open experience file: ", false },
    { "empty.exp", "", "info string The experience file [", true },
    { "odd_v1.exp", "Talox" + std::string(23, 'x'), "is not a valid experience file", true },
    { "short.exp", "Talox Exp", "is not a valid experience file", true },
    { "book.bin", std::string(48, '\x7f'), "is not a valid experience file", true },
  };

  for (const Case& c : cases)
  {
    std::string f = tmp.path(c.name);
    if (c.create)
      write_file(f, c.bytes);
    ExperienceData data;
    bool ok = true;
    std::string out = load(data, f, &ok);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(data.position_count(), 0u) << c.name;
    if (c.create)
    {
      EXPECT_EQ(read_file(f), c.bytes) << c.name; // nothing rewritten
    }
  }
}


TEST_F(ExperienceStore, SignatureOnlyLoadsEmpty) {
  std::string f = tmp.path("sig.exp");
  write_file(f, V2Sig);
  ExperienceData data;
  bool ok = false;
  std::string out = load(data, f, &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(out.find("-> Total moves: 0. Total positions: 0. Duplicate moves: 0. Fragmentation: 0.00%"),
            std::string::npos)
    << out;
}


// An append cut short leaves a partial record: it is ignored, whole records load,
// and the next append first cuts the file back so records stay aligned.
TEST_F(ExperienceStore, PartialTailIsDroppedAndCutBeforeTheNextAppend) {
  const std::vector<Rec> saved = { { K1, 100, 50, 20 }, { K2, 200, 60, 22 } };
  // Tail 3 makes the size look like a whole version 1 file; 23 is one byte short of a record.
  for (size_t tail : { size_t(1), size_t(3), size_t(12), size_t(23) })
  {
    std::string f = tmp.path("tail" + std::to_string(tail) + ".exp");
    std::string bytes = v2_file(saved) + v2_record({ K3, 300, 70, 24 }).substr(0, tail);
    write_file(f, bytes);

    ExperienceData data;
    bool ok = false;
    std::string out = load(data, f, &ok);
    EXPECT_TRUE(ok) << tail << ": " << out;
    EXPECT_NE(out.find(std::to_string(tail) + " trailing bytes ignored"), std::string::npos) << out;
    EXPECT_EQ(out.find("Importing"), std::string::npos) << out;
    EXPECT_EQ(read_file(f), bytes) << "loading never writes";
    EXPECT_EQ(data.position_count(), 2u);

    // Same key as the cut record but move 301 instead of 300, so the comparison shows that the new
    // record took the fragment's place and was not glued to it.
    data.add_pv_experience(K3, Kordavin::Move(301), Kordavin::Value(5), 10);
    save(data, f, false);

    std::vector<Rec> recs = records_of(f);
    std::vector<Rec> expected = saved;
    expected.push_back({ K3, 301, 5, 10 });
    EXPECT_EQ(recs, expected) << tail;

    ExperienceData again;
    out = load(again, f, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.find("trailing bytes"), std::string::npos) << out;
    EXPECT_EQ(again.position_count(), 3u);
  }
}


TEST_F(ExperienceStore, Version1IsImportedAndUpgradedWithBackup) {
  std::string f = tmp.path("old.exp");
  std::string original = v1_file({ { K1, 100, 50, 20 }, { K1, 100, 30, 20 }, { K2, 5, 9, 3 }, { K3, 6, -40, 7 } });
  write_file(f, original);

  ExperienceData data;
  bool ok = false;
  std::string out = load(data, f, &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(out.find("info string Importing experience version (1) from file [" + f + "]"), std::string::npos) << out;
  EXPECT_NE(out.find("info string Upgrading experience file (" + f + ") from version (1) to version (2)"),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("info string Saved 3 position(s) and 2 moves to experience file: " + f), std::string::npos) << out;
  EXPECT_NE(out.find("Total moves: 4. Total positions: 3. Duplicate moves: 1. Fragmentation: 25.00%"),
            std::string::npos)
    << out;

  EXPECT_EQ(read_file(f + ".bak"), original);
  EXPECT_FALSE(exists(f + ".tmp"));
  std::vector<Rec> recs = records_of(f);
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; });
  EXPECT_EQ(recs, (std::vector<Rec>{ { K3, 6, -40, 7, 1 }, { K1, 100, 40, 20, 2 } }));

  // The next start reads version 2 without importing again.
  ExperienceData again;
  out = load(again, f, &ok);
  EXPECT_EQ(out.find("Importing"), std::string::npos) << out;
}


TEST_F(ExperienceStore, FullSaveNormalisesCountsAndDropsShallowRecords) {
  std::string f = tmp.path("n.exp");
  write_file(f, v2_file({ { K1, 1, 10, 20, 300 }, { K1, 2, 10, 20, 2 }, { K1, 3, 10, 20, 1 }, { K1, 4, 10, 3, 50 }, { K2, 5, 10, 20, 127 }, { K2, 6, 10, 20, 0 } }));
  ExperienceData data;
  load(data, f);
  std::string out = save(data, f, true);
  EXPECT_NE(out.find("info string Saved 2 position(s) and 5 moves to experience file: " + f), std::string::npos) << out;

  std::vector<Rec> recs = records_of(f);
  std::map<int, int> countOf;
  for (const Rec& r : recs)
    countOf[r.move] = r.count;
  EXPECT_EQ(countOf, (std::map<int, int>{ { 1, 100 }, { 2, 1 }, { 3, 1 }, { 5, 127 }, { 6, 1 } }));
  EXPECT_EQ(list_of(data, K1)[0].count, 100) << "normalised counts stay in memory";
}


TEST_F(ExperienceStore, IncrementalSaveAppendsDeepRecordsAndCountsAll) {
  std::string f = tmp.path("inc.exp");
  write_file(f, v2_file({ { K1, 1, 10, 20 } }));
  ExperienceData data;
  load(data, f);

  data.add_pv_experience(K2, Kordavin::Move(7), Kordavin::Value(33), 12);
  data.add_pv_experience(K2, Kordavin::Move(8), Kordavin::Value(34), 3);
  data.add_multipv_experience(K1, Kordavin::Move(1), Kordavin::Value(20), 20); // merged in memory
  std::string out = save(data, f, false);
  EXPECT_NE(out.find("info string Saved 2 PV and 1 MultiPV entries to experience file: " + f), std::string::npos) << out;
  // The file receives K1's value 20 as it was added, not the merged (10 + 20) / 2 = 15 held in
  // memory. Both K1 records stay in the file until a full save merges them.
  EXPECT_EQ(records_of(f), (std::vector<Rec>{ { K1, 1, 10, 20 }, { K2, 7, 33, 12 }, { K1, 1, 20, 20 } }));
  EXPECT_EQ(data.new_record_count(), 0u);

  // Nothing new: nothing written, nothing printed.
  EXPECT_EQ(save(data, f, false), "");

  // Only shallow records: nothing written, their number still reported.
  data.add_pv_experience(K3, Kordavin::Move(9), Kordavin::Value(1), 2);
  out = save(data, f, false);
  EXPECT_NE(out.find("Saved 1 PV and 0 MultiPV entries"), std::string::npos) << out;
  EXPECT_EQ(records_of(f).size(), 3u);

  // A missing file is created with the signature.
  std::string fresh = tmp.path("fresh.exp");
  // The new file gets this record alone. K1, K2 and the shallow move 9 are in the store too, but
  // earlier saves have already dealt with them.
  data.add_pv_experience(K3, Kordavin::Move(10), Kordavin::Value(1), 9);
  save(data, fresh, false);
  EXPECT_EQ(records_of(fresh), (std::vector<Rec>{ { K3, 10, 1, 9 } }));
}


// A file that is not a version 2 experience file is never appended to.
TEST_F(ExperienceStore, IncrementalSaveRefusesForeignFiles) {
  const std::vector<std::string> foreign = {
    std::string(40, '\x42'),        // a book, say
    v1_file({ { K1, 1, 10, 20 } }), // version 1 is only read
    "Talox Experience version 3" + std::string(24, '\0'),
  };
  for (const std::string& bytes : foreign)
  {
    std::string f = tmp.path("foreign.bin");
    write_file(f, bytes);
    ExperienceData data;
    data.add_pv_experience(K2, Kordavin::Move(7), Kordavin::Value(33), 12);
    std::string out = save(data, f, false);
    EXPECT_NE(out.find("info string Failed to open experience file [" + f + "] for writing"), std::string::npos) << out;
    EXPECT_EQ(out.find("Saved"), std::string::npos) << out;
    EXPECT_EQ(read_file(f), bytes);
    EXPECT_EQ(data.new_record_count(), 1u) << "kept for the next save";
  }
}


TEST_F(ExperienceStore, SignatureCutShortIsRewritten) {
  std::string f = tmp.path("cut.exp");
  // Eleven bytes that match the beginning of the signature do not count as a foreign file: the
  // signature is written anew and the record follows it. Nothing is loaded first, so save has to
  // judge the file by itself.
  write_file(f, V2Sig.substr(0, 11));
  ExperienceData data;
  data.add_pv_experience(K2, Kordavin::Move(7), Kordavin::Value(33), 12);
  save(data, f, false);
  EXPECT_EQ(records_of(f), (std::vector<Rec>{ { K2, 7, 33, 12 } }));
}


// The new image is written aside; a failure leaves the target as it was.
TEST_F(ExperienceStore, FailedFullSaveKeepsTheOriginal) {
  std::string f = tmp.path("keep.exp");
  // The duplicate matters: a successful save would merge the two records into one, so identical
  // bytes show that the target was not rewritten.
  std::string original = v2_file({ { K1, 1, 10, 20 }, { K1, 1, 30, 20 } });
  write_file(f, original);
  ExperienceData data;
  load(data, f);

  mkdir((f + ".tmp").c_str(), 0755); // the new file cannot be created
  std::string out = save(data, f, true);
  EXPECT_NE(out.find("info string Failed to open experience file [" + f + "] for writing"), std::string::npos) << out;
  EXPECT_EQ(out.find("Saved"), std::string::npos) << out;
  EXPECT_EQ(read_file(f), original);
  EXPECT_FALSE(exists(f + ".bak"));
}


// Without a backup the full save still replaces the target instead of appending to it.
TEST_F(ExperienceStore, FullSaveWithoutBackupReplacesTheTarget) {
  std::string f = tmp.path("nobak.exp");
  write_file(f, v2_file({ { K1, 1, 10, 20 }, { K2, 2, 10, 20 } }));
  ExperienceData data;
  load(data, f);

  mkdir((f + ".bak").c_str(), 0755);
  write_file(f + ".bak/keep", "x"); // a backup that cannot be removed
  std::string out = save(data, f, true);
  EXPECT_NE(out.find("info string Could not deleted existing backup file: " + f + ".bak"), std::string::npos) << out;
  EXPECT_NE(out.find("Saved 2 position(s) and 2 moves"), std::string::npos) << out;
  // Appending the store to the old contents would have given 2 + 2 = 4 records.
  EXPECT_EQ(records_of(f).size(), 2u);
}


TEST_F(ExperienceStore, FullSaveReplacesAnOldBackup) {
  std::string f = tmp.path("b.exp");
  // The two equal records merge into one with count 2, so the new file differs from the backup and
  // neither can pass for the other.
  std::string original = v2_file({ { K1, 1, 10, 20 }, { K1, 1, 10, 20 } });
  write_file(f, original);
  write_file(f + ".bak", "stale");
  ExperienceData data;
  load(data, f);
  save(data, f, true);
  EXPECT_EQ(read_file(f + ".bak"), original);
  EXPECT_EQ(records_of(f), (std::vector<Rec>{ { K1, 1, 10, 20, 2 } }));
}


TEST(ExperienceRecord, CompareRanksByScoreThenCountThenDepth) {
  using E = Experience::V2::ExpEntry;
  struct Case {
    E a, b;
    int sign;
  };
  const std::vector<Case> cases = {
    { E(1, Kordavin::Move(1), Kordavin::Value(100), 20), E(1, Kordavin::Move(2), Kordavin::Value(60), 30), 1 },     // 200 > 180
    { E(1, Kordavin::Move(1), Kordavin::Value(50), 9, 5), E(1, Kordavin::Move(2), Kordavin::Value(50), 9, 4), 1 },  // count factors 1 and 1: tie, then count
    { E(1, Kordavin::Move(1), Kordavin::Value(50), 12, 2), E(1, Kordavin::Move(2), Kordavin::Value(50), 9, 2), 1 }, // tie, same count, then depth
    { E(1, Kordavin::Move(1), Kordavin::Value(-100), 40), E(1, Kordavin::Move(2), Kordavin::Value(-100), 10), -1 },
    { E(1, Kordavin::Move(1), Kordavin::Value(5), 20), E(1, Kordavin::Move(2), Kordavin::Value(5), 20), 0 },
    // Products beyond 32 bits: 30000 * 24 * 21845 against 3000 * 24 * 21845.
    { E(1, Kordavin::Move(1), Kordavin::Value(30000), 245, 65535), E(1, Kordavin::Move(2), Kordavin::Value(3000), 245, 65535), 1 },
    { E(1, Kordavin::Move(1), Kordavin::Value(-30000), 245, 65535), E(1, Kordavin::Move(2), Kordavin::Value(1), 4, 1), -1 },
  };
  for (size_t i = 0; i < cases.size(); ++i)
  {
    int64_t c = cases[i].a.compare(cases[i].b);
    EXPECT_EQ((c > 0) - (c < 0), cases[i].sign) << "case " << i;
    int64_t r = cases[i].b.compare(cases[i].a);
    EXPECT_EQ((r > 0) - (r < 0), -cases[i].sign) << "case " << i << " reversed";
  }
}


TEST(ExperienceRecord, LinkingKeepsRankOrderThroughMerges) {
  TestSupport::init_engine_tables();
  ExperienceData data;
  auto add = [&](int move, int value, int depth) {
    data.add_pv_experience(K1, Kordavin::Move(move), Kordavin::Value(value), depth);
  };
  auto moves = [&] {
    std::vector<int> m;
    for (const Rec& r : list_of(data, K1))
      m.push_back(r.move);
    return m;
  };

  add(1, 100, 20);
  add(2, 20, 20);
  add(3, 60, 20); // between the two
  EXPECT_EQ(moves(), (std::vector<int>{ 1, 3, 2 }));
  add(4, 60, 20); // equal rank: after the earlier one
  EXPECT_EQ(moves(), (std::vector<int>{ 1, 3, 4, 2 }));
  add(2, 500, 30); // deeper result lifts move 2 to the head
  EXPECT_EQ(moves(), (std::vector<int>{ 2, 1, 3, 4 }));
  add(1, -100, 40); // and a bad deep result sinks move 1 to the end
  EXPECT_EQ(moves(), (std::vector<int>{ 2, 3, 4, 1 }));
  EXPECT_EQ(data.new_record_count(), 6u);
}


TEST_F(ExperienceStore, ReservedKeysAreSkipped) {
  std::string f = tmp.path("r.exp");
  write_file(f, v2_file({ { 0, 1, 10, 20 }, { ~0ULL, 2, 10, 20 }, { K1, 3, 10, 20 } }));
  ExperienceData data;
  std::string out = load(data, f);
  // Keys 0 and all ones are read and counted among the moves, but they do not become positions.
  EXPECT_NE(out.find("Total moves: 3. Total positions: 1. Duplicate moves: 0."), std::string::npos) << out;
}


// Destroying a store while its loader runs must wait for the loader itself.
TEST_F(ExperienceStore, DestructionWaitsForTheLoader) {
  std::string f = tmp.path("big.exp");
  std::vector<Rec> recs;
  // The multiplier is odd, so distinct i give distinct keys modulo 2^64, and the position count
  // has to equal the number of records.
  for (uint64_t i = 1; i <= 200000; ++i)
    recs.push_back({ i * 0x9E3779B97F4A7C15ULL, int32_t(i & 0xFFF), 10, 20 });
  write_file(f, v2_file(recs));

  // Declared before the stores and so destroyed after them: a loader may still print while its
  // store is being torn down.
  CoutCapture cap;
  // The reset follows the load at once, when 200000 records are probably still being read. Five
  // rounds make a missed wait more likely to show.
  for (int i = 0; i < 5; ++i)
  {
    auto data = std::make_unique<ExperienceData>();
    data->load(f, false);
    data.reset();
  }

  ExperienceData data;
  data.load(f, false);
  data.wait_for_loading_finished();
  EXPECT_EQ(data.position_count(), recs.size());
}


// A process killed while it saves leaves a file that still loads every record saved before.
TEST_F(ExperienceStore, KilledSaveLeavesALoadableFile) {
  std::string f = tmp.path("killed.exp");
  std::vector<Rec> recs;
  for (uint64_t i = 1; i <= 100000; ++i)
    recs.push_back({ i * 0x9E3779B97F4A7C15ULL, 1, 10, 20 });
  write_file(f, v2_file(recs));

  for (bool full : { true, false })
  {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
      // Saves over and over until killed.
      std::cout.rdbuf(nullptr);
      ExperienceData data;
      data.load(f, true);
      for (uint64_t i = 1;; ++i)
      {
        if (!full)
          for (int j = 0; j < 1000; ++j)
            data.add_pv_experience(i * 1000 + j, Kordavin::Move(2), Kordavin::Value(1), 9);
        data.save(f, full);
      }
    }
    usleep(300000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    ExperienceData data;
    bool ok = false;
    std::string out = load(data, f, &ok);
    EXPECT_TRUE(ok) << out;
    for (const Rec& r : { recs.front(), recs[recs.size() / 2], recs.back() })
      EXPECT_NE(data.probe(r.key), nullptr) << (full ? "full" : "incremental");
    EXPECT_GE(data.position_count(), recs.size());
  }
}


// Every stored position is found, whether it came from a file or was learned later.
TEST_F(ExperienceStore, EveryPositionIsFoundAsTheStoreGrows) {
  std::string f = tmp.path("grow.exp");
  std::vector<Rec> recs;
  for (uint64_t i = 1; i <= 3000; ++i)
    recs.push_back({ i * 0x9E3779B97F4A7C15ULL, 1, 10, 20 });
  write_file(f, v2_file(recs));
  ExperienceData data;
  load(data, f);
  // These arrive after the load, 20000 on top of 3000, so the store has to grow while in use and
  // still find the earlier keys.
  for (uint64_t i = 1; i <= 20000; ++i)
    data.add_pv_experience(i * 0xD6E8FEB86659FD93ULL, Kordavin::Move(3), Kordavin::Value(1), 9);

  size_t missing = 0;
  for (const Rec& r : recs)
    missing += !data.probe(r.key);
  for (uint64_t i = 1; i <= 20000; ++i)
    missing += !data.probe(i * 0xD6E8FEB86659FD93ULL);
  EXPECT_EQ(missing, 0u);

  // A third family of keys that was not stored: a miss must come back as nullptr and not as some
  // other position's list.
  size_t found = 0;
  for (uint64_t i = 1; i <= 20000; ++i)
    found += data.probe(i * 0x2545F4914F6CDD1DULL + 12345) != nullptr;
  EXPECT_EQ(found, 0u);
}


// Records a foreign file refused move with the store to the next file and are saved there.
TEST_F(ExperienceStore, UnsavedRecordsMoveToTheNextFile) {
  std::string foreign = tmp.path("book.bin"), good = tmp.path("good.exp");
  write_file(foreign, std::string(48, '\x42'));
  write_file(good, v2_file({ { K1, 1, 10, 20 } }));

  auto first = std::make_unique<ExperienceData>();
  load(*first, foreign);
  first->add_pv_experience(K2, Kordavin::Move(7), Kordavin::Value(33), 12);
  save(*first, foreign, false);
  ASSERT_EQ(first->new_record_count(), 1u);

  ExperienceData second;
  // Taken over before first is destroyed, so the records must not depend on the old store
  // afterwards. The load that follows has to keep them beside the file's own.
  second.take_unsaved(*first);
  first.reset();
  load(second, good);
  EXPECT_NE(second.probe(K2), nullptr);
  save(second, good, false);
  EXPECT_EQ(records_of(good), (std::vector<Rec>{ { K1, 1, 10, 20 }, { K2, 7, 33, 12 } }));
  EXPECT_EQ(read_file(foreign), std::string(48, '\x42'));
}


// Engines that save to one file at the same moment append, never overwrite one another.
TEST_F(ExperienceStore, ConcurrentSavesKeepEveryRecord) {
  constexpr int Engines = 4, Rounds = 40, PerRound = 50;
  std::string f = tmp.path("shared.exp");
  write_file(f, v2_file({ { K1, 1, 10, 20 } }));

  auto key_of = [](uint64_t engine, uint64_t round, uint64_t j) {
    return ((engine << 40) | (round << 20) | j) * 0x9E3779B97F4A7C15ULL + 0x1234567;
  };

  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < Engines; ++c)
  {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
      std::cout.rdbuf(nullptr);
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 0)
      {} // all start together once the pipe closes
      ExperienceData data;
      int failed = 0;
      for (int r = 0; r < Rounds; ++r)
      {
        for (int j = 0; j < PerRound; ++j)
          data.add_pv_experience(key_of(c, r, j), Kordavin::Move(2), Kordavin::Value(1), 9);
        data.save(f, false);
        failed += data.new_record_count() != 0;
      }
      _exit(failed);
    }
    children.push_back(child);
  }
  close(go[0]);
  close(go[1]);

  for (pid_t child : children)
  {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an engine failed to save";
  }

  std::vector<Rec> recs = records_of(f);
  std::set<uint64_t> keys;
  for (const Rec& r : recs)
    keys.insert(r.key);
  EXPECT_EQ(recs.size(), 1u + Engines * Rounds * PerRound);
  size_t missing = 0;
  for (int c = 0; c < Engines; ++c)
    for (int r = 0; r < Rounds; ++r)
      for (int j = 0; j < PerRound; ++j)
        missing += !keys.count(key_of(c, r, j));
  EXPECT_EQ(missing, 0u);
}


namespace {

// An engine's learning save of one record; true when it reported the record saved.
bool engine_saves(const std::string& file, uint64_t key) {
  ExperienceData engine;
  engine.add_pv_experience(key, Kordavin::Move(7), Kordavin::Value(33), 12);
  engine.save(file, false);
  return engine.new_record_count() == 0;
}

} // namespace


// A full save of a file that others appended to after the store read it keeps their records:
// what was appended since the load, or the whole file when the store never read it.
TEST_F(ExperienceStore, FullSaveTakesInWhatOthersAppendedSinceTheLoad) {
  const std::vector<Rec> original = { { K1, 1, 10, 20 }, { K1, 1, 30, 20 } };
  const Rec appended = { K2, 7, 33, 12 };

  // Read, then appended to, then rewritten
  std::string f = tmp.path("grown.exp");
  write_file(f, v2_file(original));
  {
    ExperienceData tool;
    load(tool, f);
    ASSERT_TRUE(engine_saves(f, K2));
    save(tool, f, true);
  }
  std::vector<Rec> recs = records_of(f);
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; });
  EXPECT_EQ(recs, (std::vector<Rec>{ { K1, 1, 20, 20, 2 }, appended }));

  // A merge target that was missing when the merge read it, and created since
  std::string target = tmp.path("target.exp"), source = tmp.path("source.exp");
  write_file(source, v2_file({ { K3, 3, 5, 9 } }));
  {
    ExperienceData tool;
    tool.will_rewrite(target);
    bool ok = true;
    load(tool, target, &ok);
    EXPECT_FALSE(ok);
    load(tool, source);
    ASSERT_TRUE(engine_saves(target, K2));
    save(tool, target, true);
  }
  recs = records_of(target);
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; });
  EXPECT_EQ(recs, (std::vector<Rec>{ { K3, 3, 5, 9 }, appended }));
}


// From the read to the new file's rename the rewriting store holds the file's lock:
// an engine saving meanwhile waits and then appends to the new file.
TEST_F(ExperienceStore, RewriteHoldsOffAppendsUntilTheNewFileIsInPlace) {
  std::string f = tmp.path("held.exp");
  const std::string original = v2_file({ { K1, 1, 10, 20 }, { K1, 1, 30, 20 } });
  write_file(f, original);

  ExperienceData tool;
  tool.will_rewrite(f);
  load(tool, f);

  std::atomic<bool> done{ false }, saved{ false };
  std::thread engine([&] {
    saved = engine_saves(f, K2);
    done = true;
  });
  usleep(200000);
  EXPECT_FALSE(done) << "the engine appended while the file was being rewritten";

  save(tool, f, true);
  tool.clear(); // releases the lock
  engine.join();

  EXPECT_TRUE(saved);
  EXPECT_EQ(records_of(f), (std::vector<Rec>{ { K1, 1, 20, 20, 2 }, { K2, 7, 33, 12 } }));
  EXPECT_EQ(read_file(f + ".bak"), original);
}


namespace {

struct ToolRaceFigures {
  uint64_t reported = 0, present = 0, countSum = 0, doubled = 0, defrags = 0, merges = 0;
};

uint64_t raced_key(uint64_t engine, uint64_t round, uint64_t j) {
  return ((engine << 40) | (round << 20) | j) * 0x9E3779B97F4A7C15ULL + 0x1234567;
}

uint64_t number_in(const std::string& file) {
  uint64_t n = 0;
  std::istringstream(read_file(file)) >> n;
  return n;
}

// Engines append rounds of records to one file for the given time while another process
// defragments it and merges a second file into it, one after the other, over and over.
ToolRaceFigures engines_beside_tools(const TempDir& tmp, int engines, int seconds) {
  constexpr int PerRound = 20;
  const std::string f = tmp.path("shared.exp"), other = tmp.path("other.exp"), stop = tmp.path("stop");
  write_file(f, v2_file({ { K1, 1, 10, 20 } }));
  write_file(other, v2_file({ { K2, 2, 10, 20 }, { K3, 3, 10, 20 } }));

  std::vector<pid_t> children;
  for (int c = 0; c <= engines; ++c)
  {
    pid_t child = fork();
    if (child < 0)
      return {};
    if (child == 0)
    {
      std::cout.rdbuf(nullptr);
      if (c == engines) // the tools
      {
        uint64_t defrags = 0, merges = 0;
        std::string df = f, mf = f, mo = other;
        char* defragArgs[] = { df.data() };
        char* mergeArgs[] = { mf.data(), mo.data() };
        while (!exists(stop))
        {
          defrags += Experience::defrag(1, defragArgs);
          merges += Experience::merge(2, mergeArgs);
          // Rewrites back to back would starve the appenders: each replaced file sends a
          // waiting save back to the lock of the next one
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        write_file(tmp.path("tools"), std::to_string(defrags) + " " + std::to_string(merges));
        _exit(0);
      }
      ExperienceData data;
      uint64_t rounds = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      for (; std::chrono::steady_clock::now() < end; ++rounds)
      {
        for (int j = 0; j < PerRound; ++j)
          data.add_pv_experience(raced_key(c, rounds, j), Kordavin::Move(2), Kordavin::Value(1), 9);
        data.save(f, false);
      }
      while (data.new_record_count()) // a failed save keeps its records for the next
        data.save(f, false);
      write_file(tmp.path("engine" + std::to_string(c)), std::to_string(rounds));
      _exit(0);
    }
    children.push_back(child);
  }

  for (int c = 0; c < engines; ++c)
    waitpid(children[c], nullptr, 0);
  write_file(stop, "");
  waitpid(children.back(), nullptr, 0);

  ToolRaceFigures fig;
  std::istringstream(read_file(tmp.path("tools"))) >> fig.defrags >> fig.merges;

  // One last defrag merges whatever was appended after the tools' last rewrite
  {
    CoutCapture quiet;
    ExperienceData last;
    last.will_rewrite(f);
    last.load(f, true);
    last.save(f, true);
  }
  std::map<uint64_t, uint64_t> countOf;
  std::vector<Rec> recs;
  parse_v2(read_file(f), recs);
  for (const Rec& r : recs)
    countOf[r.key] += r.count;

  for (int c = 0; c < engines; ++c)
  {
    uint64_t rounds = number_in(tmp.path("engine" + std::to_string(c)));
    for (uint64_t r = 0; r < rounds; ++r)
      for (int j = 0; j < PerRound; ++j)
      {
        auto it = countOf.find(raced_key(c, r, j));
        fig.reported++;
        fig.present += it != countOf.end();
        fig.countSum += it != countOf.end() ? it->second : 0;
        fig.doubled += it != countOf.end() && it->second != 1;
      }
  }
  return fig;
}

void expect_nothing_lost(const ToolRaceFigures& fig) {
  std::cout << "records reported saved " << fig.reported << ", present " << fig.present
            << ", count sum " << fig.countSum << "; defrags " << fig.defrags
            << ", merges " << fig.merges << std::endl;
  EXPECT_GT(fig.defrags, 0u);
  EXPECT_GT(fig.merges, 0u);
  EXPECT_EQ(fig.present, fig.reported);
  EXPECT_EQ(fig.countSum, fig.reported);
  EXPECT_EQ(fig.doubled, 0u);
}

} // namespace


// No record an engine reported saved is lost to a defrag or merge running beside it,
// and none is taken in twice.
TEST_F(ExperienceStore, AppendsBesideDefragAndMergeAreKept) {
  expect_nothing_lost(engines_beside_tools(tmp, 4, 3));
}

TEST_F(ExperienceStore, SlowAppendsBesideDefragAndMergeForAMinute) {
  expect_nothing_lost(engines_beside_tools(tmp, 4, 60));
}


// A save that must not wait (the one before "bestmove") finds the file being rewritten,
// keeps its records and saves them the next time.
TEST_F(ExperienceStore, SaveThatMustNotWaitKeepsItsRecordsDuringARewrite) {
  std::string f = tmp.path("busy.exp");
  write_file(f, v2_file({ { K1, 1, 10, 20 } }));

  auto tool = std::make_unique<ExperienceData>();
  tool->will_rewrite(f);
  load(*tool, f);

  ExperienceData engine;
  engine.add_pv_experience(K2, Kordavin::Move(7), Kordavin::Value(33), 12);
  std::string out;
  {
    CoutCapture cap;
    EXPECT_FALSE(engine.save(f, false, false, false));
    out = cap.str();
  }
  EXPECT_NE(out.find("info string Experience file [" + f + "] is being rewritten: 1 entries wait for the next save"),
            std::string::npos)
    << out;
  EXPECT_EQ(engine.new_record_count(), 1u);

  save(*tool, f, true);
  tool.reset();
  out = save(engine, f, false);
  EXPECT_NE(out.find("Saved 1 PV and 0 MultiPV entries"), std::string::npos) << out;
  EXPECT_EQ(records_of(f), (std::vector<Rec>{ { K1, 1, 10, 20 }, { K2, 7, 33, 12 } }));
}


// A defrag or merge killed while it wrote left its temporary file; the next full save
// replaces it instead of writing through it.
TEST_F(ExperienceStore, StaleTemporaryFileOfADeadSaveIsReplaced) {
  const std::string victim = tmp.path("victim.txt");
  write_file(victim, "not an experience file");
  for (bool asLink : { true, false })
  {
    SCOPED_TRACE(asLink ? "a link" : "read-only");
    std::string f = tmp.path(asLink ? "link.exp" : "ro.exp");
    write_file(f, v2_file({ { K1, 1, 10, 20 }, { K1, 1, 30, 20 } }));
    if (asLink)
      ASSERT_EQ(symlink(victim.c_str(), (f + ".tmp").c_str()), 0);
    else
    {
      write_file(f + ".tmp", std::string(1000, 'x'));
      chmod((f + ".tmp").c_str(), 0444);
    }

    ExperienceData data;
    load(data, f);
    std::string out = save(data, f, true);
    EXPECT_NE(out.find("Saved 1 position(s) and 1 moves"), std::string::npos) << out;
    EXPECT_EQ(records_of(f), (std::vector<Rec>{ { K1, 1, 20, 20, 2 } }));
    struct stat st;
    EXPECT_NE(lstat((f + ".tmp").c_str(), &st), 0);
    EXPECT_EQ(read_file(victim), "not an experience file");
  }
}


// The upgrade of an old-format file rewrites it under its lock and reads it again there:
// a file another engine upgraded and appended to meanwhile is loaded, not overwritten.
TEST_F(ExperienceStore, UpgradeWaitsForTheLockAndReadsTheFileAgain) {
  std::string f = tmp.path("old.exp");
  write_file(f, v1_file({ { K1, 100, 50, 20 } }));

  int held = open(f.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0); // another engine, in the middle of its upgrade

  ExperienceData data;
  std::atomic<bool> done{ false };
  std::thread loader([&] {
    CoutCapture quiet;
    data.load(f, true);
    done = true;
  });
  usleep(200000);
  EXPECT_FALSE(done) << "upgraded without the file's lock";

  // The other engine's upgrade, with a record appended after it
  const std::string upgraded = v2_file({ { K1, 100, 50, 20 }, { K2, 7, 33, 12 } });
  write_file(f + ".new", upgraded);
  ASSERT_EQ(std::rename((f + ".new").c_str(), f.c_str()), 0);
  close(held);
  loader.join();

  EXPECT_EQ(read_file(f), upgraded);
  EXPECT_NE(data.probe(K2), nullptr);
}
