#include <gtest/gtest.h>

#include "engine_process.h"
#include "stores/experience.h"
#include "experience_support.h"
#include "support.h"
#include "frontend/ucioption.h"

using namespace ExpTest;
using namespace Kordavin;
using Experience::ExperienceData;

namespace {

// Runs a command taking program arguments and returns its console output.
std::string run(bool (*command)(int, char*[]), std::vector<std::string> args) {
  // The pointers refer to the strings in args, a copy that lives until the command returns. The
  // closing null follows the convention of main and is not counted in the number passed.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  CoutCapture cap;
  command(int(args.size()), argv.data());
  return cap.str();
}

// Orders records by key, then move, so that comparisons do not depend on the order in which a
// command writes them.
std::vector<Rec> sorted(std::vector<Rec> recs) {
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) {
    return a.key != b.key ? a.key < b.key : a.move < b.move;
  });
  return recs;
}

class ExperienceCommands : public ::testing::Test {
protected:
  void SetUp() override { TestSupport::init_engine_tables(); }
  void TearDown() override {
    // Tests point this global at a local store that is already destroyed when TearDown runs, so
    // the pointer must not survive into the next test. The option is global too and is put back
    // for the same reason.
    Experience::currentExperience = nullptr;
    set_option("Experience Book Eval Importance", "5");
  }

  std::vector<Rec> records_of(const std::string& file) {
    std::vector<Rec> recs;
    // EXPECT_TRUE lets the test go on after a failed parse, so a damaged file shows up as this
    // failure and probably as a mismatch in the caller too.
    EXPECT_TRUE(parse_v2(read_file(file), recs)) << file;
    return recs;
  }

  TempDir tmp;
};

const uint64_t K1 = 0x1111222233334444ULL, K2 = 0x5555666677778888ULL;
// A move is packed as the from square shifted left by six bits, plus the to square. The pawn
// cannot go from e2 to e5, so this record is well formed but not playable.
const int IllegalE2E5 = (int(SQ_E2) << 6) | int(SQ_E5);

} // namespace


TEST_F(ExperienceCommands, ExpListsRecordsByQuality) {
  std::string f = tmp.path("show.exp");
  uint64_t k = key_after({});
  write_file(f, v2_file({ { k, move_of({}, "e2e4"), 50, 30, 3 },
                          { k, IllegalE2E5, 0, 40, 1 },
                          { k, move_of({}, "d2d4"), -20, 20, 5 } }));
  ExperienceData data;
  {
    CoutCapture cap;
    data.load(f, true);
  }
  Experience::currentExperience = &data;
  set_option("Experience Book Eval Importance", "0");

  TestPosition root;
  std::ostringstream board;
  board << root.pos << "\n";

  CoutCapture cap;
  Experience::show_exp(root.pos, true);
  Experience::show_exp(root.pos, false);
  EXPECT_EQ(cap.str(),
            board.str() + "Experience: \n"
                          "1 : d2d4 , depth: 20, eval: cp -9 , count: 5     , quality: 5     \n"
                          "2 : e2e4 , depth: 30, eval: cp 24 , count: 3     , quality: 3     \n"
                          "3 : e2e5 , depth: 40, eval: cp 0  , count: 1     , quality: N/A   \n"
                          "\n"
              + board.str() + "Experience: \n"
                              "1 : d2d4 , depth: 20, eval: cp -9 \n"
                              "2 : e2e4 , depth: 30, eval: cp 24 \n"
                              "3 : e2e5 , depth: 40, eval: cp 0  \n"
                              "\n");
}


TEST_F(ExperienceCommands, ExpWithoutRecords) {
  TestPosition root;
  std::ostringstream board;
  board << root.pos << "\n";
  for (bool withStore : { false, true })
  {
    ExperienceData data;
    // A null store and an empty one must lead to the same message.
    Experience::currentExperience = withStore ? &data : nullptr;
    CoutCapture cap;
    Experience::show_exp(root.pos, false);
    EXPECT_EQ(cap.str(), board.str() + "Experience: No experience data found for this position\n");
  }
}


TEST_F(ExperienceCommands, DefragMergesDuplicatesAndKeepsABackup) {
  std::string f = tmp.path("frag.exp");
  // The first two records share key and move and become one: value (10 + 30) / 2 = 20, depth 20,
  // count 2. One duplicate among four records is the 25.00% reported. Of the two K2 moves, the one
  // of depth 3 is not kept while that of depth 9 is.
  std::string original = v2_file({ { K1, 1, 10, 20 }, { K1, 1, 30, 20 }, { K2, 2, 5, 3 }, { K2, 3, 5, 9 } });
  write_file(f, original);

  std::string out = run(Experience::defrag, { f });
  EXPECT_NE(out.find("\nDefragmenting experience file: " + f + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Duplicate moves: 1. Fragmentation: 25.00%"), std::string::npos) << out;
  EXPECT_NE(out.find("Saved 2 position(s) and 2 moves to experience file: " + f), std::string::npos) << out;
  EXPECT_EQ(sorted(records_of(f)), sorted({ { K1, 1, 20, 20, 2 }, { K2, 3, 5, 9 } }));
  EXPECT_EQ(read_file(f + ".bak"), original);
}


TEST_F(ExperienceCommands, ArgumentErrorsPrintTheSyntax) {
  std::string f = tmp.path("x.exp");
  // The file holds a duplicate on purpose: had a rejected command still processed it, the bytes
  // compared at the end would differ.
  std::string bytes = v2_file({ { K1, 1, 10, 20 }, { K1, 1, 30, 20 } });
  write_file(f, bytes);

  EXPECT_EQ(run(Experience::defrag, { f, f }),
            "info string Error : Incorrect defrag command\n"
            "info string Syntax: defrag [filename]\n");
  EXPECT_EQ(run(Experience::merge, { f }),
            "info string Error : Incorrect merge command\n"
            "info string Syntax: merge <filename> <filename1> [filename2] ... [filenameX]\n"
            "info string The first <filename> is also the target experience file which will contain all the merged data\n"
            "info string The files <filename1> ... <filenameX> are the other experience files to be merged\n");
  EXPECT_EQ(run(Experience::convert_compact_pgn, { f }), "Expecting at least 2 arguments, received: 1\n");
  EXPECT_EQ(read_file(f), bytes);
}


TEST_F(ExperienceCommands, MergeCombinesFilesIntoTheTarget) {
  std::string a = tmp.path("a.exp"), b = tmp.path("b.exp"), missing = tmp.path("none.exp");
  write_file(a, v2_file({ { K1, 1, 10, 20 } }));
  write_file(b, v2_file({ { K1, 1, 30, 20 }, { K2, 2, 5, 9 } }));

  std::string out = run(Experience::merge, { a, "\"" + b + "\"", missing });
  EXPECT_NE(out.find("\nMerging experience files: \n\t" + a + "\n\t" + b + "\n\t" + missing
                     + "\nTarget file: " + a + "\n\n"),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("info string Could not open experience file: " + missing), std::string::npos) << out;
  EXPECT_EQ(sorted(records_of(a)), sorted({ { K1, 1, 20, 20, 2 }, { K2, 2, 5, 9 } }));
  EXPECT_EQ(read_file(a + ".bak"), v2_file({ { K1, 1, 10, 20 } }));
}


TEST_F(ExperienceCommands, ProgramArgumentsOnly) {
  std::string f = tmp.path("e2e.exp");
  write_file(f, v2_file({ { K1, 1, 10, 20 }, { K1, 1, 30, 20 } }));

  auto r = TestSupport::run_engine({ "defrag", f }, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Defragmenting experience file: " + f), std::string::npos) << r.out;
  // One record is expected, so no sorting is needed.
  EXPECT_EQ(records_of(f), (std::vector<Rec>{ { K1, 1, 20, 20, 2 } }));

  // The same words sent as console input must be refused as unknown commands.
  r = TestSupport::run_engine({}, "defrag " + f + "\nmerge " + f + " " + f + "\nquit\n");
  EXPECT_NE(r.out.find("Unknown command: defrag " + f), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Unknown command: merge "), std::string::npos) << r.out;
}


// Scripts tell a failed maintenance command by its exit status; its message still comes.
TEST_F(ExperienceCommands, FailuresExitWithStatusOne) {
  std::string good = tmp.path("good.exp"), other = tmp.path("other.exp"), foreign = tmp.path("book.bin");
  std::string missing = tmp.path("none.exp"), games = tmp.path("games.txt"), fresh = tmp.path("fresh.exp");
  write_file(good, v2_file({ { K1, 1, 10, 20 }, { K1, 1, 30, 20 } }));
  write_file(other, v2_file({ { K2, 2, 5, 9 } }));
  write_file(foreign, std::string(64, '\x11'));
  write_file(games, "");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
    { { "defrag", good }, 0, "Saved 1 position(s)" },
    { { "defrag", missing }, 1, "Could not open experience file: " + missing },
    { { "defrag", foreign }, 1, "is not a valid experience file" },
    { { "defrag", good, other }, 1, "Incorrect defrag command" },
    { { "merge", good, other }, 0, "Saved 2 position(s)" },
    { { "merge", fresh, other }, 0, "Saved 1 position(s)" },
    { { "merge", good }, 1, "Incorrect merge command" },
    { { "merge", good, missing }, 1, "Could not open experience file: " + missing },
    { { "merge", good, foreign }, 1, "is not a valid experience file" },
    { { "convert_compact_pgn", games }, 1, "Expecting at least 2 arguments" },
    { { "convert_compact_pgn", missing, fresh }, 1, "Could not open <" + missing + "> for reading" },
    { { "convert_compact_pgn", games, foreign }, 1, "Could not open <" + foreign + "> for writing" },
    { { "convert_compact_pgn", games, tmp.path("o.exp") }, 0, "Games: 0" },
  };
  for (const Case& c : cases)
  {
    std::string what = c.args[0] + " " + c.args[1];
    auto r = TestSupport::run_engine(c.args, "");
    EXPECT_EQ(r.status, c.status) << what << "\n"
                                  << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << what << "\n"
                                                        << r.out;
  }
}


TEST_F(ExperienceCommands, OptionsLoadAndDropTheStore) {
  std::string f = tmp.path("opt.exp");
  uint64_t k = key_after({});
  std::string bytes = v2_file({ { k, move_of({}, "e2e4"), 50, 30, 3 } });
  write_file(f, bytes);

  auto r = TestSupport::run_engine({},
                                   "setoption name Experience File value " + f + "\n"
                                                                                 "exp\n"
                                                                                 "setoption name Experience Enabled value false\n"
                                                                                 "exp\n"
                                                                                 "quit\n");
  EXPECT_NE(r.out.find("info string " + f + " -> Total moves: 1. Total positions: 1."), std::string::npos) << r.out;
  size_t first = r.out.find("Experience: \n1 : e2e4 , depth: 30, eval: cp 24 \n");
  size_t second = r.out.find("Experience: No experience data found for this position");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_EQ(read_file(f), bytes) << "nothing new, nothing written";
}
