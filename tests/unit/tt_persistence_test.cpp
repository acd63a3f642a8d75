#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "engine_process.h"
#include "board/random.h"
#include "board/paths.h"
#include "board/position.h"
#include "support.h"
#include "search/tt.h"
#include "frontend/uci.h"

using namespace Kordavin;

namespace {

struct Board {
  StateListPtr states{ new std::deque<StateInfo>(1) };
  Position pos;

  explicit Board(const std::string& fen) {
    TestSupport::init_engine_tables();
    pos.set(fen, false, &states->back(), nullptr);
  }
};

// The process id keeps test programs that run at the same time from sharing a file.
std::string temp_file(const std::string& name) {
  return testing::TempDir() + "talox_hash_" + std::to_string(getpid()) + "_" + name;
}

// Returns a copy, so it can still be compared after the table has been resized or loaded again.
std::vector<char> table_bytes() {
  const char* p = reinterpret_cast<const char*>(TT.clusters());
  return std::vector<char>(p, p + TT.cluster_count() * sizeof(HashCluster));
}

// Every byte of the table set from a fixed generator.
void fill_table(uint64_t seed) {
  PRNG rng(seed);
  uint64_t* words = reinterpret_cast<uint64_t*>(TT.clusters());
  // 1 MB holds 32768 clusters of 32 bytes, so this writes four words per cluster, 131072 in all.
  for (uint64_t i = 0; i < TT.cluster_count() * sizeof(HashCluster) / 8; ++i)
    words[i] = rng.rand<uint64_t>();
}

class HashFileTest : public testing::Test {
protected:
  void SetUp() override {
    TestSupport::init_engine_tables();
    TT.set_generation(0);
    TT.resize(1);
  }

  // Some listed files may not exist, because a test failed early or used one name twice; remove()
  // then fails and its result is ignored.
  void TearDown() override {
    for (const std::string& p : files)
      std::remove(p.c_str());
    // TT outlives the fixture, so a later test must not inherit a path that has just been deleted.
    TT.fileName = "hash.hsh";
  }

  std::string use_file(const std::string& name, const std::string& content) {
    // Listed before it is written, so TearDown() removes it even if the test stops halfway.
    files.push_back(temp_file(name));
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // table code opens the file.
    std::ofstream(files.back(), std::ios::binary) << content;
    TT.fileName = files.back();
    return files.back();
  }

  // Seeds the table from the text; returns what the loader printed.
  std::string seed(const std::string& epd) {
    // Each call rewrites the same file but does not clear the table, so a second call can update
    // what the first one stored.
    use_file("seed.epd", epd);
    testing::internal::CaptureStdout();
    TT.load_epd_to_hash();
    return testing::internal::GetCapturedStdout();
  }

  const HashEntry* entry_for(const std::string& fen) {
    Board b(fen);
    bool found;
    const HashEntry* e = TT.probe(b.pos.key(), found);
    // probe() hands back a slot on a miss as well, so found decides. The pointer leads into the
    // table itself: look the entry up again after another seed(), clear or resize.
    return found ? e : nullptr;
  }

  std::vector<std::string> files;
};

// Four fields without move counters, as EPD has them. The same text starts the EPD lines and
// builds the position for the lookup, so both give the same key.
const std::string AfterE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3";

} // namespace


TEST(SanToMove, ReadsEveryKindOfMove) {

  const struct {
    const char* fen;
    const char* san;
    const char* uci;
  } cases[] = {
    // Plain moves, checks and mates
    { StartPositionFen, "e4", "e2e4" },
    { StartPositionFen, "Nf3", "g1f3" },
    { StartPositionFen, "Nf3+", "g1f3" },
    { "r1bqkbnr/pppp1ppp/2n5/4p3/2B1P3/5Q2/PPPP1PPP/RNB1K1NR w KQkq - 4 4", "Qxf7#", "f3f7" },
    { "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1", "c5", "c7c5" },
    // Disambiguation by file, rank and whole square; without it the lowest square wins
    { "4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1", "Nbd2", "b1d2" },
    { "4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1", "Nfd2", "f3d2" },
    { "4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1", "Nd2", "b1d2" },
    { "4k3/8/8/8/8/1N6/8/1N2K3 w - - 0 1", "N1d2", "b1d2" },
    { "4k3/8/8/8/8/1N6/8/1N2K3 w - - 0 1", "N3d2", "b3d2" },
    { "4k3/8/8/8/8/1N6/8/1N3N1K w - - 0 1", "Nf1d2", "f1d2" },
    { "4k3/8/8/8/8/1N6/8/1N3N1K w - - 0 1", "Nb3xd2", "b3d2" },
    // Promotions with and without "=", with capture
    { "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b8=Q", "b7b8q" },
    { "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b8Q", "b7b8q" },
    { "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b8=N+", "b7b8n" },
    { "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b8=K", "(none)" },
    { "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b8=", "(none)" },
    { "2r1k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "bxc8=R", "b7c8r" },
    // Castling with letters and digits, both sides
    { "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "O-O", "e1g1" },
    { "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "0-0-0", "e1c1" },
    { "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "0-0", "e8g8" },
    { "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "O-O-O+", "e8c8" },
    { "r3k2r/8/8/8/8/8/8/R3K2R w Qkq - 0 1", "O-O", "(none)" },
    { "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "O-O-O-O", "(none)" },
    // Pawn captures take the written file; a push never captures
    { "4k3/8/8/3p4/2P1P3/8/8/4K3 w - - 0 1", "exd5", "e4d5" },
    { "4k3/8/8/3p4/2P1P3/8/8/4K3 w - - 0 1", "cxd5", "c4d5" },
    { "4k3/8/8/3p4/2P1P3/8/8/4K3 w - - 0 1", "d5", "(none)" },
    { "4k3/8/8/3p4/2P1P3/8/8/4K3 w - - 0 1", "fxd5", "(none)" },
    { "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", "exd6", "e5d6" },
    // Too short or malformed
    { StartPositionFen, "", "(none)" },
    { StartPositionFen, "N", "(none)" },
    { StartPositionFen, "x4", "(none)" },
    { StartPositionFen, "+", "(none)" },
    { StartPositionFen, "Nf9", "(none)" },
    { StartPositionFen, "Ni3", "(none)" },
    { StartPositionFen, "N$f3", "(none)" },
    { StartPositionFen, "e5", "(none)" },
  };

  for (const auto& c : cases)
  {
    Board b(c.fen);
    EXPECT_EQ(UCI::move(san_to_move(b.pos, c.san), false), c.uci) << c.san << " in " << c.fen;
  }

  Board ep("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2");
  EXPECT_EQ(type_of(san_to_move(ep.pos, "exd6")), EN_PASSANT);
  Board castle("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  EXPECT_EQ(san_to_move(castle.pos, "O-O"), make<CASTLING>(SQ_E1, SQ_H1));
}


TEST_F(HashFileTest, SaveThenLoadRestoresTheTableByteForByte) {

  // A size other than the fixture's 1 MB, so that load() has to take the size from the file.
  TT.resize(16);
  fill_table(0x5EED);
  const std::vector<char> saved = table_bytes();

  // The file already exists with other content, which save() must replace rather than add to.
  std::string path = use_file("roundtrip.hsh", "old contents");
  testing::internal::CaptureStdout();
  TT.save();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 16 * 1024 * 1024 bytes: the file is the bare table with no header.
  EXPECT_EQ(st.st_size, 16777216);

  // Shrinking the table discards the old contents, so a match below can come only from the file.
  TT.resize(2);
  testing::internal::CaptureStdout();
  TT.load();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(TT.cluster_count(), 16u * 32768);
  EXPECT_TRUE(table_bytes() == saved);
}


TEST_F(HashFileTest, UnusableHashFilesLeaveTheTableAlone) {

  fill_table(0xABCDEF);
  const std::vector<char> before = table_bytes();

  const std::string shortFile = use_file("short.hsh", std::string(1024 * 1024 - 1, 'x'));
  const std::string missing = temp_file("missing.hsh");
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
    { shortFile, "info string Hash file " + shortFile + " is smaller than 1 MB, hash table unchanged\n" },
    { missing, "info string Could not open " + missing + "\n" },
    { testing::TempDir(), "info string Could not open " + testing::TempDir() + "\n" },
  };

  for (const auto& c : cases)
  {
    TT.fileName = c.name;
    testing::internal::CaptureStdout();
    TT.load();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(TT.cluster_count(), 32768u);
    EXPECT_TRUE(table_bytes() == before) << c.name;
  }

  // Saving where no file can be made says so and leaves nothing behind.
  TT.fileName = temp_file("no_such_dir") + "/hash.hsh";
  testing::internal::CaptureStdout();
  TT.save();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "info string Could not open " + TT.fileName + " for writing\n");
  EXPECT_FALSE(Utility::file_exists(TT.fileName));
}


TEST_F(HashFileTest, EpdLineIsStoredAsAnExactPvEntry) {

  TT.set_generation(40);
  std::string out = seed(AfterE4 + " acd 20; bm c5; ce 30;\n");
  EXPECT_EQ(out, "info string " + AfterE4 + "\ninfo string 20\ninfo string c5\n"
                                            "info string move ok\ninfo string ce 37\n");

  const HashEntry* e = entry_for(AfterE4);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(UCI::move(e->move(), false), "c7c5");
  EXPECT_EQ(e->depth(), 20);
  EXPECT_EQ(e->value(), 37);
  EXPECT_EQ(e->bound(), BOUND_EXACT);
  EXPECT_TRUE(e->is_pv());
  EXPECT_EQ(e->eval(), VALUE_NONE);
  EXPECT_EQ(TT.age(e), 0);
}


TEST_F(HashFileTest, EpdScoresConvertAndStayInRange) {

  const struct {
    const char* ce;
    int value;
  } cases[] = {
    { "35", 44 }, { "-35", -44 }, { "0", 0 }, { "32767", 32000 }, { "-32767", -32000 }, // mate now
    { "32700", 31933 },
    { "-32700", -31933 }, // mates keep their distance
    { "32000", 31754 },
    { "-32000", -31754 }, // large evaluations do not become mates
    { "32400", 31633 },
    { "40000", 31754 },
    { "-99999999999", -31754 }, // beyond the mate range
  };

  for (const auto& c : cases)
  {
    seed(AfterE4 + " acd 12; bm c5; ce " + c.ce + ";\n");
    const HashEntry* e = entry_for(AfterE4);
    ASSERT_NE(e, nullptr) << c.ce;
    EXPECT_EQ(e->value(), c.value) << c.ce;
  }
}


TEST_F(HashFileTest, EpdLinesThatSayTooLittleAreSkipped) {

  const std::string good = "4k3/8/8/8/8/8/8/4K2R w K - acd 7; bm Kd2; ce 250;";
  const struct {
    std::string line;
    const char* reason;
  } cases[] = {
    { AfterE4 + " acd 0; bm c5; ce 30;", "depth out of range" },
    { AfterE4 + " acd 245; bm c5; ce 30;", "depth out of range" },
    { AfterE4 + " acd 249; bm c5; ce 30;", "depth out of range" },
    { AfterE4 + " acd -3; bm c5; ce 30;", "depth out of range" },
    { AfterE4 + " acd x; bm c5; ce 30;", "no number after acd" },
    { AfterE4 + " bm c5; ce 30;", "no acd depth" },
    { AfterE4 + " acd 9; bm c5;", "no ce score" },
    { AfterE4 + " acd 9; bm c5; ce abc;", "no ce score" },
    { "8/8/8/8/8/8/8/8 w - - acd 9; bm c5; ce 30;", nullptr },
  };

  for (const auto& c : cases)
  {
    std::string out = seed("\n" + c.line + "\r\n\n" + good + "\n");
    EXPECT_NE(out.find("info string Skipped EPD line 2: " + std::string(c.reason ? c.reason : "")),
              std::string::npos)
      << c.line << "\n"
      << out;
    EXPECT_EQ(entry_for(AfterE4), nullptr) << c.line;

    // The lines after a bad one still load.
    const HashEntry* e = entry_for("4k3/8/8/8/8/8/8/4K2R w K -");
    ASSERT_NE(e, nullptr) << c.line;
    EXPECT_EQ(UCI::move(e->move(), false), "e1d2");
    EXPECT_EQ(e->value(), 315);
    TT.clear();
  }

  seed(AfterE4 + " acd 244; bm c5; ce 30;\n");
  ASSERT_NE(entry_for(AfterE4), nullptr);
  EXPECT_EQ(entry_for(AfterE4)->depth(), 244);
}


TEST_F(HashFileTest, EpdMoveThatDoesNotParseKeepsTheStoredOne) {

  seed(AfterE4 + " acd 20; bm c5; ce 30;\n");
  // No "move ok" is printed this time, yet the line is not skipped: depth and score are updated,
  // and the move from the first seed stays.
  std::string out = seed(AfterE4 + " acd 22; bm Zz9; ce 10;\n");
  EXPECT_EQ(out, "info string " + AfterE4 + "\ninfo string 22\ninfo string Zz9\ninfo string ce 12\n");

  const HashEntry* e = entry_for(AfterE4);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(UCI::move(e->move(), false), "c7c5");
  EXPECT_EQ(e->depth(), 22);
  EXPECT_EQ(e->value(), 12);

  // With several best moves the first one is stored, and a move that can be read does replace the
  // old one.
  seed(AfterE4 + " acd 23; bm e5 c5; ce 10;\n");
  EXPECT_EQ(UCI::move(entry_for(AfterE4)->move(), false), "e7e5");

  // A new position without a parsable move stores none.
  seed("4k3/8/8/8/8/8/8/4K2R w K - acd 7; bm Rh9; ce 5;\n");
  const HashEntry* other = entry_for("4k3/8/8/8/8/8/8/4K2R w K -");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->move(), MOVE_NONE);
}


// Whatever the file holds, a GUI reads only info strings of printable text.
TEST_F(HashFileTest, EpdProgressNeverPassesForACommand) {

  // The rows try words that a GUI would take for engine output, such as bestmove, readyok and
  // uciok, as well as control bytes and bytes above 127.
  const std::string lines[] = {
    "bestmove a2a3 acd 5; bm bestmove; ce 1;",
    AfterE4 + " acd 20; bm readyok; ce 30;",
    std::string("\x1b[2J\x01\xff\xfe uciok acd 3\x07; bm \x80\x9b; ce 5;"),
    std::string(AfterE4 + " acd 9; bm c5\x00\x7f; ce 7;"),
  };

  for (const std::string& line : lines)
  {
    std::string out = seed(line + "\n");
    std::istringstream ss(out);
    int count = 0;
    for (std::string printed; std::getline(ss, printed); ++count)
    {
      // rfind() with position 0 tests the start of the line alone and does not search the rest.
      EXPECT_EQ(printed.rfind("info string ", 0), 0u) << printed;
      // The detour through uint8_t prints bytes above 127 as positive numbers even where char is
      // signed.
      for (char c : printed)
        EXPECT_TRUE(c >= ' ' && c <= '~') << "byte " << int(uint8_t(c)) << " in " << printed;
    }
    // Empty output would pass the loop without a single check.
    EXPECT_GT(count, 0) << line;
  }
}


// A dump with flipped bits in its moves: the search checks every hash move before it uses it.
TEST_F(HashFileTest, CorruptMovesOfALoadedHashFileAreNeverUsed) {

  const std::string hashFile = temp_file("flipped.hsh");
  files.push_back(hashFile);
  const std::string positions[] = {
    "startpos moves e2e4 e7e5 g1f3 b8c6 f1b5",
    "fen r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
  };

  {
    // The first engine fills a 1 MB table with real entries and writes it out. It has to exit
    // before the file is read, so that the dump is complete.
    TestSupport::EngineProcess e;
    e.send("setoption name Use NNUE value false");
    e.send("setoption name Hash value 1");
    e.send("setoption name HashFile value " + hashFile);
    for (const std::string& p : positions)
    {
      e.send("position " + p);
      e.send("go depth 9");
      ASSERT_EQ(e.read_until("bestmove", 60000).back().rfind("bestmove ", 0), 0u);
    }
    e.send("setoption name SaveHashtoFile");
    e.send("quit");
    ASSERT_EQ(e.wait_exit(60000), 0);
  }

  // Flip a few bits of the move of every used slot
  std::string bytes;
  {
    std::ifstream in(hashFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
  // The size matches the Hash option of 1 MB; anything else would mean that the dump is not the
  // expected table.
  ASSERT_EQ(bytes.size(), size_t(1024 * 1024));
  PRNG rng(24);
  int flipped = 0;
  for (size_t at = 0; at + sizeof(HashEntry) <= bytes.size(); at += sizeof(HashEntry))
  {
    HashEntry entry;
    // Copied out and back because a place in a string need not be aligned for a HashEntry.
    std::memcpy(&entry, &bytes[at], sizeof(entry));
    if (!entry.key || !entry.move16)
      continue;
    // The two bits are joined with OR, so the mask is never zero and the move always changes.
    // Draws of 3 and 5 give 8 + 32 = 40 and flip two bits; 3 and 3 give 8 and flip one. XOR
    // between them would cancel equal draws.
    entry.move16 ^= uint16_t(1u << (rng.rand<unsigned>() % 16)) | uint16_t(1u << (rng.rand<unsigned>() % 16));
    std::memcpy(&bytes[at], &entry, sizeof(entry));
    ++flipped;
  }
  // Guards against a nearly empty dump, with which the second half would prove little.
  ASSERT_GT(flipped, 1000);
  std::ofstream(hashFile, std::ios::binary | std::ios::trunc) << bytes;

  // A new process has no entries of its own, so what it finds at first comes from the altered
  // file.
  TestSupport::EngineProcess e;
  e.send("setoption name Use NNUE value false");
  e.send("setoption name HashFile value " + hashFile);
  e.send("setoption name LoadHashfromFile");
  for (const std::string& p : positions)
  {
    e.send("position " + p);
    // One ply deeper than the first run, so the stored results do not settle the search at once
    // and their moves come into play.
    e.send("go depth 10");
    std::vector<std::string> lines = e.read_until("bestmove", 60000);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("bestmove ", 0), 0u) << lines.back();
  }
  e.send("quit");
  // The moves themselves are not inspected. The test relies on the search finishing within the
  // time limit and the process ending with status 0.
  EXPECT_EQ(e.wait_exit(60000), 0);
}


TEST_F(HashFileTest, MissingEpdFileIsReported) {

  TT.fileName = temp_file("absent.epd");
  testing::internal::CaptureStdout();
  TT.load_epd_to_hash();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "info string Could not open " + TT.fileName + "\n");
}


TEST_F(HashFileTest, ButtonsWorkThroughTheOptions) {

  const std::string hashFile = temp_file("e2e.hsh");
  const std::string epdFile = temp_file("e2e.epd");
  files.push_back(hashFile);
  files.push_back(epdFile);
  std::ofstream(epdFile) << AfterE4 << " acd 20; bm c5; ce 30;\n";

  TestSupport::EngineProcess e;
  e.send("setoption name Hash value 2");
  e.send("setoption name HashFile value " + hashFile);
  e.send("setoption name SaveHashtoFile");
  e.send("setoption name HashFile value " + epdFile);
  e.send("setoption name LoadEpdToHash");
  e.send("setoption name LoadHashfromFile");
  e.send("isready");

  std::vector<std::string> lines = e.read_until("readyok");
  const std::vector<std::string> expected = {
    "info string " + AfterE4, "info string 20", "info string c5", "info string move ok",
    "info string ce 37",
    "info string Hash file " + epdFile + " is smaller than 1 MB, hash table unchanged",
    "readyok"
  };
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - expected.size(), lines.end()), expected);

  struct stat st;
  ASSERT_EQ(stat(hashFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 * 1024 * 1024);
}


// A temporary file that a killed save left behind is replaced, never written through:
// not when it is a link to another file, nor when it cannot be written.
TEST_F(HashFileTest, StaleTemporaryFileOfADeadSaveIsReplaced) {
  const std::string victim = use_file("victim.txt", "not a hash file");
  for (bool asLink : { true, false })
  {
    SCOPED_TRACE(asLink ? "a link" : "read-only");
    const std::string path = use_file("stale.hsh", "old contents");
    const std::string tmp = path + ".tmp";
    files.push_back(tmp);
    std::remove(tmp.c_str());
    if (asLink)
      ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    else
    {
      std::ofstream(tmp) << "half a hash image";
      chmod(tmp.c_str(), 0444);
    }

    testing::internal::CaptureStdout();
    TT.save();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1048576);
    EXPECT_NE(lstat(tmp.c_str(), &st), 0);
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a hash file");
  }
}
