#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "board/move_generation.h"
#include "stores/polybook.h"
#include "board/position.h"
#include "book_files.h"
#include "support.h"
#include "frontend/uci.h"

using namespace Kordavin;
using TestSupport::pg_move;
using TestSupport::write_book;
using RawEntry = TestSupport::RawBookEntry;

namespace {

// A position reached from a FEN by moves in coordinate notation.
struct Game {
  StateListPtr states{ new std::deque<StateInfo>(1) };
  Position pos;

  explicit Game(const std::string& fen = StartPositionFen, const std::string& moves = "") {
    TestSupport::init_engine_tables();
    pos.set(fen, false, &states->back(), nullptr);
    std::istringstream is(moves);
    std::string word;
    while (is >> word)
    {
      Move m = UCI::to_move(pos, word);
      EXPECT_NE(m, MOVE_NONE) << word;
      // Each move gets its own state, as the earlier ones are needed to find repetitions.
      states->emplace_back();
      pos.do_move(m, states->back());
    }
  }
};

std::string load(PolyBook& book, const std::string& path) {
  testing::internal::CaptureStdout();
  book.init(path);
  return testing::internal::GetCapturedStdout();
}

std::string move_text(Move m) {
  return UCI::move(m, false);
}

class PolyBookProbe : public testing::Test {
protected:
  void TearDown() override {
    for (const std::string& p : files)
      std::remove(p.c_str());
  }

  // Loads a book of entries for the given position.
  void load_for(const Position& pos, const std::vector<std::pair<std::string, int>>& moves) {
    // The position's own entries come in the order given, on which the tests of ties and
    // alternatives depend.
    std::vector<RawEntry> entries;
    for (const auto& [text, weight] : moves)
      entries.push_back({ book.polyglot_key(pos), pg_move(text), uint16_t(weight) });
    // Neighbouring keys, so that lookups must really search.
    for (uint64_t k = 1; k <= 40; ++k)
      entries.push_back({ book.polyglot_key(pos) ^ (k * 0x9E3779B97F4A7C15ULL), pg_move("a2a3"), 7 });
    // Named after the running test. Several loads in one test reuse the name, and removing it
    // again in TearDown then simply fails.
    files.push_back(write_book(testing::UnitTest::GetInstance()->current_test_info()->name(), entries));
    ASSERT_EQ(load(book, files.back()), "info string Book loaded: " + files.back() + "\n");
  }

  PolyBook book;
  std::vector<std::string> files;
};

} // namespace


TEST(PolyglotKey, MatchesPublishedValues) {

  const struct {
    const char* moves;
    uint64_t key;
  } cases[] = {
    { "", 0x463B96181691FC9CULL },
    { "e2e4", 0x823C9B50FD114196ULL },
    { "e2e4 d7d5", 0x0756B94461C50FB0ULL },
    { "e2e4 d7d5 e4e5", 0x662FAFB965DB29D4ULL },
    { "e2e4 d7d5 e4e5 f7f5", 0x22A48B5A8E47FF78ULL },
    { "e2e4 d7d5 e4e5 f7f5 e1e2", 0x652A607CA3F242C1ULL },
    { "e2e4 d7d5 e4e5 f7f5 e1e2 e8f7", 0x00FDD303C946BDD9ULL },
    { "a2a4 b7b5 h2h4 b5b4 c2c4", 0x3C8123EA7B067637ULL },
    { "a2a4 b7b5 h2h4 b5b4 c2c4 b4c3 a1a3", 0x5C3F9B829B279560ULL },
  };

  PolyBook book;
  for (const auto& c : cases)
  {
    Game g(StartPositionFen, c.moves);
    EXPECT_EQ(book.polyglot_key(g.pos), c.key) << c.moves;
  }

  // The same position from a FEN, with the en-passant square written, keys alike.
  Game fromFen("rnbqkbnr/p1pppppp/8/8/PpP4P/8/1P1PPPP1/RNBQKBNR b KQkq c3 0 3");
  EXPECT_EQ(book.polyglot_key(fromFen.pos), 0x3C8123EA7B067637ULL);
}


TEST(PolyBookLoad, FileProblemsKeepTheBookOffWithTheirMessage) {

  PolyBook book;
  std::string missing = TestSupport::temp_book_path("missing.bin");
  EXPECT_EQ(load(book, missing), "info string Could not open " + missing + "\n");
  EXPECT_FALSE(book.is_enabled());

  // A directory can be opened on some systems and only fails when read; it must give the same
  // message.
  EXPECT_EQ(load(book, testing::TempDir()), "info string Could not open " + testing::TempDir() + "\n");
  EXPECT_FALSE(book.is_enabled());

  // Off without a word.
  std::string opening = TestSupport::write_opening_book("opening.bin");
  for (const char* name : { "", "<empty>" })
  {
    // A working book is loaded first, so that the off state below comes from the next init.
    ASSERT_EQ(load(book, opening), "info string Book loaded: " + opening + "\n");
    EXPECT_EQ(load(book, name), "");
    EXPECT_FALSE(book.is_enabled());
    Game g;
    EXPECT_EQ(book.probe(g.pos, true), MOVE_NONE);
  }
  std::remove(opening.c_str());
}


TEST(PolyBookLoad, EntryCountIgnoresTrailingBytes) {

  Game g;
  PolyBook book;
  RawEntry e4 = { book.polyglot_key(g.pos), pg_move("e2e4"), 1 };

  const struct {
    const char* name;
    std::vector<RawEntry> entries;
    std::string trailing;
    int count;
  } cases[] = {
    { "empty.bin", {}, "", 0 },
    { "15bytes.bin", {}, std::string(15, '\x7'), 0 },
    { "odd.bin", { e4 }, std::string(9, '\0'), 1 },
  };

  for (const auto& c : cases)
  {
    std::string path = write_book(c.name, c.entries, c.trailing);
    EXPECT_EQ(load(book, path), "info string Book loaded: " + path + "\n") << c.name;
    EXPECT_TRUE(book.is_enabled());
    EXPECT_EQ(book.entry_count(), c.count);
    EXPECT_EQ(move_text(book.probe(g.pos, true)), c.count ? "e2e4" : "(none)");
    std::remove(path.c_str());
  }
}


TEST(PolyBookLoad, PerformanceBookLookupsAgreeWithALinearScan) {

  SKIP_WITHOUT_LARGE_DATA();
  std::ifstream in(TestSupport::large_data_path("polyglot/performance.bin"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 92954u * 16);

  // First index and run length of every key, read independently of the book.
  std::map<uint64_t, std::pair<int, int>> runs;
  for (size_t i = 0; i < bytes.size() / 16; ++i)
  {
    uint64_t key = 0;
    // Keys are stored with the highest byte first. The cast stops a negative char from filling the
    // upper bits with ones.
    for (int b = 0; b < 8; ++b)
      key = (key << 8) | uint8_t(bytes[16 * i + b]);
    auto it = runs.find(key);
    if (it == runs.end())
      runs[key] = { int(i), 1 };
    else
      it->second.second++;
  }

  PolyBook book;
  load(book, TestSupport::large_data_path("polyglot/performance.bin"));
  ASSERT_EQ(book.entry_count(), 92954);

  // What comes back is the number of entries with the key, not an index, or -1 if there is none.
  for (const auto& [key, run] : runs)
    ASSERT_EQ(book.find_first_key(key), run.second) << std::hex << key;

  // Both ends of the key range, and a neighbour of the start position's key.
  for (uint64_t absent : { 0ULL, ~0ULL, 0x463B96181691FC9DULL })
    EXPECT_EQ(book.find_first_key(absent), -1);
}


TEST(PolyBookLoad, PerformanceBookAnswersTheOpeningWithLegalMoves) {

  SKIP_WITHOUT_LARGE_DATA();
  PolyBook book;
  load(book, TestSupport::large_data_path("polyglot/performance.bin"));

  // Follow the book's best line; every answer must be legal where it is given.
  Game g;
  int bookMoves = 0;
  // The limit of 40 ends the walk if the book's line runs in a circle.
  for (Move m; (m = book.probe(g.pos, true)) != MOVE_NONE && bookMoves < 40; ++bookMoves)
  {
    ASSERT_TRUE(GeneratedMoves<LEGAL>(g.pos).contains(m));
    g.states->emplace_back();
    g.pos.do_move(m, g.states->back());
  }
  EXPECT_GE(bookMoves, 6);
}


TEST_F(PolyBookProbe, SingleEntryIsPlayedWithoutTheDrawTest) {

  // Any quiet move reaches the 50-move limit here.
  Game g("8/8/4k3/8/8/3K4/8/R7 w - - 99 80");
  // The clock stands at 99, so a1a2 brings it to 100 and check_draw reports a draw; with no
  // alternative the entry is played anyway. The FEN afterwards shows that the trial move was taken
  // back.
  load_for(g.pos, { { "a1a2", 5 } });

  Move a2 = book.probe(g.pos, false);
  EXPECT_EQ(move_text(a2), "a1a2");
  EXPECT_TRUE(book.check_draw(g.pos, a2));
  EXPECT_EQ(g.pos.fen(), "8/8/4k3/8/8/3K4/8/R7 w - - 99 80");
}


TEST_F(PolyBookProbe, BestMoveTakesTheFirstOfTiedWeights) {

  Game g;
  load_for(g.pos, { { "d2d4", 3 }, { "e2e4", 9 }, { "c2c4", 9 }, { "g1f3", 1 } });
  // Repeated, since a random choice among the tied moves would show c2c4 sooner or later.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(move_text(book.probe(g.pos, true)), "e2e4");
}


TEST_F(PolyBookProbe, RandomChoiceFollowsTheWeights) {

  Game g;
  load_for(g.pos, { { "d2d4", 0 }, { "e2e4", 1 }, { "c2c4", 3 }, { "b2b3", 0 } });
  // The seed is set for the class, not for one book; a fixed one makes the counts repeatable.
  PolyBook::seed_random(0x1234567ULL);

  std::map<std::string, int> seen;
  const int draws = 4000;
  for (int i = 0; i < draws; ++i)
    seen[move_text(book.probe(g.pos, false))]++;

  // Checked before the lookups below, because operator[] adds missing keys. Weights 1 and 3 out of
  // 4 give e2e4 about 1000 of 4000 draws, with 200 allowed either way.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["e2e4"] + seen["c2c4"], draws);
  EXPECT_NEAR(seen["e2e4"], draws / 4, draws / 20);
}


TEST_F(PolyBookProbe, AllZeroWeightsChooseTheFirstEntry) {

  Game g;
  load_for(g.pos, { { "d2d4", 0 }, { "e2e4", 0 }, { "c2c4", 0 } });
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(move_text(book.probe(g.pos, false)), "d2d4");
}


TEST_F(PolyBookProbe, LongRunIsFoundFromItsFirstEntry) {

  Game g;
  std::vector<std::pair<std::string, int>> moves(60, { "b1c3", 2 });
  moves.front() = { "g1f3", 2 };
  load_for(g.pos, moves);

  // All 60 weights are equal, so g1f3 wins only if the search, wherever it lands in the run, goes
  // back to its first entry.
  EXPECT_EQ(book.find_first_key(book.polyglot_key(g.pos)), 60);
  EXPECT_EQ(move_text(book.probe(g.pos, true)), "g1f3");
}


TEST_F(PolyBookProbe, SpecialMovesBecomeTheEnginesMoves) {

  const struct {
    const char* fen;
    const char* pg;
    MoveType type;
    const char* uci;
  } cases[] = {
    { "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1h1", CASTLING, "e1g1" },
    { "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1a1", CASTLING, "e1c1" },
    { "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8h8", CASTLING, "e8g8" },
    { "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8a8", CASTLING, "e8c8" },
    { "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", "e5d6", EN_PASSANT, "e5d6" },
    { "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b7b8q", PROMOTION, "b7b8q" },
    { "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b7b8n", PROMOTION, "b7b8n" },
    { "4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1f1", NORMAL, "e1f1" },
  };

  for (const auto& c : cases)
  {
    Game g(c.fen);
    Move m = book.pg_move_to_engine_move(g.pos, pg_move(c.pg));
    ASSERT_NE(m, MOVE_NONE) << c.fen << " " << c.pg;
    EXPECT_EQ(type_of(m), c.type) << c.pg;
    EXPECT_EQ(move_text(m), c.uci) << c.pg;
  }

  // Illegal here: the rook is missing, the king is in the way, or the piece code is unknown.
  Game g("4k3/1P6/8/8/8/8/8/4K3 w - - 0 1");
  for (uint16_t bad : { pg_move("e1h1"), pg_move("e8e7"), uint16_t(pg_move("b7b8") | 0x5000),
                        uint16_t(pg_move("e1e2") | 0x8000) })
    EXPECT_EQ(book.pg_move_to_engine_move(g.pos, bad), MOVE_NONE) << bad;
}


TEST_F(PolyBookProbe, DrawingChoiceGivesWayToTheAlternative) {

  // Quiet moves reach the 50-move limit; the pawn push does not.
  const std::string fen = "8/8/4k3/8/8/3K3P/8/R7 w - - 99 80";

  const struct {
    std::vector<std::pair<std::string, int>> moves;
    const char* expected;
  } cases[] = {
    { { { "a1a2", 9 }, { "h3h4", 1 } }, "h3h4" },                  // best is first: the second is tried
    { { { "h3h4", 1 }, { "a1a2", 9 } }, "h3h4" },                  // best is later: the first is tried
    { { { "a1a2", 9 }, { "a1b1", 5 }, { "h3h4", 1 } }, "(none)" }, // only one alternative is tried
    { { { "a1a2", 9 }, { "a1h8", 1 } }, "(none)" },                // illegal alternative
  };

  for (const auto& c : cases)
  {
    Game g(fen);
    load_for(g.pos, c.moves);
    EXPECT_EQ(move_text(book.probe(g.pos, true)), c.expected);
    EXPECT_EQ(g.pos.fen(), fen);
  }
}


TEST_F(PolyBookProbe, RepetitionCountsAsADraw) {

  // After the knights went out and back, 1.Nf3 repeats the position after it.
  Game g(StartPositionFen, "g1f3 g8f6 f3g1 f6g8");
  load_for(g.pos, { { "g1f3", 9 }, { "e2e4", 1 } });

  Move nf3 = book.pg_move_to_engine_move(g.pos, pg_move("g1f3"));
  // One earlier occurrence is enough: the position after 1.Nf3 arose once in this game and not at
  // all in the fresh one.
  EXPECT_TRUE(book.check_draw(g.pos, nf3));
  EXPECT_EQ(move_text(book.probe(g.pos, true)), "e2e4");

  Game fresh;
  EXPECT_FALSE(book.check_draw(fresh.pos, nf3));
}
