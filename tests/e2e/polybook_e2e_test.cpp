#include <cstdio>
#include <deque>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "book_files.h"
#include "engine_process.h"
#include "stores/polybook.h"
#include "board/position.h"
#include "support.h"
#include "frontend/uci.h"

using namespace Kordavin;
using TestSupport::EngineProcess;

namespace {

const std::string CastlingFen = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1";
const std::string EnPassantFen = "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2";
const std::string OutOfBookFen = "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1";

// Computes the key with the engine's own code, so a book written here is found by the engine under
// the same key. The tables must be set up before a position is.
uint64_t key_of(const std::string& fen) {
  TestSupport::init_engine_tables();
  StateInfo st;
  Position pos;
  pos.set(fen, false, &st, nullptr);
  return PolyBook().polyglot_key(pos);
}

struct Reply {
  std::string bestmove; // the move word after "bestmove "
  bool searched;        // whether any search depth was reported first
};

// An engine with the books set up by the given option lines.
class BookEngine {
public:
  // Output up to "uciok" is dropped. What the options print is collected up to "readyok", so
  // output begins with the message about the first book.
  explicit BookEngine(const std::vector<std::string>& options) {
    e.send("uci");
    e.read_until("uciok");
    e.send("setoption name Use NNUE value false");
    for (const std::string& o : options)
      e.send("setoption name " + o);
    e.send("isready");
    for (const std::string& line : e.read_until("readyok"))
      output.push_back(line);
  }

  Reply go(const std::string& position, const std::string& go = "go depth 3") {
    e.send("position " + position);
    e.send(go);
    return reply();
  }

  Reply reply() {
    Reply r{ "", false };
    for (const std::string& line : e.read_until("bestmove", 60000))
    {
      // The space after the 1 keeps depths such as 10 from matching.
      r.searched = r.searched || line.rfind("info depth 1 ", 0) == 0;
      // In "bestmove e2e4 ponder e7e5" the next space is at 13, so 13 - 9 = 4 characters are
      // taken. Without a ponder move find gives npos, and substr then runs to the end of the line.
      if (line.rfind("bestmove ", 0) == 0)
        r.bestmove = line.substr(9, line.find(' ', 9) - 9);
    }
    return r;
  }

  EngineProcess e;
  std::vector<std::string> output;
};

class BookPlayTest : public testing::Test {
protected:
  void TearDown() override {
    for (const std::string& p : files)
      std::remove(p.c_str());
  }

  std::string book(const std::string& name, const std::vector<TestSupport::RawBookEntry>& entries) {
    files.push_back(TestSupport::write_book(name, entries));
    return files.back();
  }

  // The test's own opening book, with 1. e4 as its best move
  std::string opening_book() {
    // Written on the first call only; later calls return the same path, so a test can use it both
    // in the options and in what it expects.
    if (opening.empty())
      files.push_back(opening = TestSupport::write_opening_book("opening.bin"));
    return opening;
  }

  std::string opening;

  std::vector<std::string> files;
};

} // namespace


TEST_F(BookPlayTest, BookMovesAreAnsweredWithoutSearching) {

  BookEngine engine({ "Book1 File value " + opening_book(), "Book1 value true" });
  ASSERT_FALSE(engine.output.empty());
  EXPECT_EQ(engine.output.front(), "info string Book loaded: " + opening_book());

  const struct {
    std::string position;
    const char* go;
    const char* move;
    bool searched;
  } cases[] = {
    { "startpos", "go depth 3", "e2e4", false },
    { "startpos", "go wtime 60000 btime 60000", "e2e4", false },
    { "startpos moves e2e4", "go movetime 60000", "e7e5", false },
    { "startpos", "go depth 3 searchmoves a2a3 h2h3", nullptr, true },
    { "fen " + OutOfBookFen, "go depth 3", nullptr, true },
  };

  for (const auto& c : cases)
  {
    Reply r = engine.go(c.position, c.go);
    EXPECT_EQ(r.searched, c.searched) << c.position << " " << c.go;
    if (c.move)
      EXPECT_EQ(r.bestmove, c.move) << c.position;
    else
      EXPECT_NE(r.bestmove, "e2e4") << c.position;
  }

  // An infinite search ignores the book and runs until stopped.
  engine.e.send("position startpos");
  engine.e.send("go infinite");
  std::vector<std::string> lines = engine.e.read_until("info depth", 60000);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("info depth", 0), 0u);
  for (const std::string& line : lines)
    EXPECT_EQ(line.rfind("bestmove", 0), std::string::npos);
  engine.e.send("stop");
  EXPECT_FALSE(engine.reply().bestmove.empty());
}


TEST_F(BookPlayTest, BookDepthLimitsTheMovesPlayedFromIt) {

  BookEngine engine({ "Book1 File value " + opening_book(), "Book1 value true",
                      "Book1 Depth value 1" });

  // With a depth of 1 the book still serves Black's first move, after one ply, but no longer
  // White's second, after two.
  EXPECT_FALSE(engine.go("startpos moves e2e4").searched);
  EXPECT_TRUE(engine.go("startpos moves e2e4 e7e5").searched);
}


TEST_F(BookPlayTest, RandomChoiceStaysAmongTheBookMoves) {

  BookEngine engine({ "Book1 File value " + opening_book(), "Book1 value true",
                      "Book1 BestBookMove value false" });

  std::set<std::string> seen;
  // Thirty draws give each of the three moves many chances to appear. The set must match exactly,
  // so a missing move fails as well as a foreign one.
  for (int i = 0; i < 30; ++i)
  {
    Reply r = engine.go("startpos");
    EXPECT_FALSE(r.searched);
    seen.insert(r.bestmove);
  }
  EXPECT_EQ(seen, (std::set<std::string>{ "c2c4", "d2d4", "e2e4" }));
}


TEST_F(BookPlayTest, SecondBookAnswersWhenTheFirstHasNoMove) {

  const std::string castle = book("castle.bin", {
                                                  { key_of(CastlingFen), TestSupport::pg_move("e1a1"), 3 },
                                                  { key_of(EnPassantFen), TestSupport::pg_move("e5d6"), 3 },
                                                });

  BookEngine engine({ "Book1 File value " + castle, "Book1 value true",
                      "Book2 File value " + opening_book(), "Book2 value true" });

  EXPECT_EQ(engine.go("fen " + CastlingFen).bestmove, "e1c1");
  EXPECT_EQ(engine.go("fen " + EnPassantFen).bestmove, "e5d6");

  Reply r = engine.go("startpos");
  EXPECT_FALSE(r.searched);
  EXPECT_EQ(r.bestmove, "e2e4");

  // A switched-off book is not asked.
  engine.e.send("setoption name Book2 value false");
  EXPECT_TRUE(engine.go("startpos").searched);
}


TEST_F(BookPlayTest, PonderingOnABookMoveWaitsForTheGui) {

  BookEngine engine({ "Book1 File value " + opening_book(), "Book1 value true",
                      "Ponder value true" });

  for (const char* release : { "ponderhit", "stop" })
  {
    engine.e.send("position startpos moves e2e4");
    engine.e.send("go ponder wtime 60000 btime 60000");
    // "readyok" comes after "go" has been handled, so a book move sent too early would show up
    // among these lines.
    engine.e.send("isready");
    for (const std::string& line : engine.e.read_until("readyok"))
      EXPECT_EQ(line.rfind("bestmove", 0), std::string::npos) << release;

    // Both words must release the waiting move. The engine is the same in both rounds, so the
    // second also shows that the first left nothing behind.
    engine.e.send(release);
    Reply r = engine.reply();
    EXPECT_EQ(r.bestmove, "e7e5") << release;
    EXPECT_FALSE(r.searched);
  }
}


TEST_F(BookPlayTest, BadBookFilesAreReportedAndPlayGoesOn) {

  const std::string missing = TestSupport::temp_book_path("absent.bin");
  // Covers two kinds of unusable book, a path that does not exist and the "<empty>" setting, both
  // switched on. The engine must name the first one and then search as usual.
  BookEngine engine({ "Book1 File value " + missing, "Book1 value true",
                      "Book2 File value <empty>", "Book2 value true" });

  EXPECT_EQ(engine.output.front(), "info string Could not open " + missing);
  EXPECT_TRUE(engine.go("startpos").searched);
}
