#include <gtest/gtest.h>

#include <set>

#include "stores/experience.h"
#include "experience_support.h"
#include "search/search.h"
#include "support.h"
#include "search/tt.h"
#include "frontend/ucioption.h"

using namespace ExpTest;
using namespace Kordavin;
using Experience::ExpEntryEx;
using Experience::ExperienceData;

namespace {

const std::vector<std::string> Start = {};

// A store made current for the test; the experience options are restored afterwards.
class ExperiencePlay : public ::testing::Test {
protected:
  // The load is synchronous, so the store is complete before it becomes current. The global holds
  // a raw pointer; data stays the owner.
  void SetUp() override {
    TestSupport::init_engine_tables();
    file = tmp.path("play.exp");
    write_file(file, V2Sig);
    data = std::make_unique<ExperienceData>();
    CoutCapture cap;
    data->load(file, true);
    Experience::currentExperience = data.get();
    Experience::experienceEnabled = true;
    Experience::learningPaused = false;
  }

  // The pointer is cleared first because data dies with the fixture and the global would dangle.
  // SetUp sets none of these options, so a value left behind would reach the next test.
  void TearDown() override {
    Experience::currentExperience = nullptr;
    Experience::learningPaused = false;
    for (const char* name : { "Experience Book", "Experience Readonly" })
      set_option(name, "false");
    set_option("Experience Book Best Move", "true");
    set_option("Experience Book Eval Importance", "5");
    set_option("Experience Book Min Depth", "27");
    set_option("Experience Book Max Moves", "16");
  }

  // Adds a record for the position after the moves.
  void add(const std::vector<std::string>& before, const std::string& move,
           int value, int depth, int count = 1) {
    add_raw(key_after(before), move_of(before, move), value, depth, count);
  }

  // The record is freed by owned; the store is handed only the raw pointer. Taking the move as a
  // number lets a test plant one that is illegal in the position.
  void add_raw(uint64_t key, int move, int value, int depth, int count = 1) {
    auto* e = new ExpEntryEx(key, Move(move), Value(value), depth, uint16_t(count));
    owned.emplace_back(e);
    data->link_entry(e);
  }

  const ExpEntryEx* record(const std::vector<std::string>& before, const std::string& move) {
    int m = move_of(before, move);
    for (const ExpEntryEx* e = data->probe(key_after(before)); e; e = e->next)
      if (e->move == m)
        return e;
    return nullptr;
  }

  std::vector<Rec> saved_records() {
    CoutCapture cap;
    data->save(file, false);
    std::vector<Rec> recs;
    EXPECT_TRUE(parse_v2(read_file(file), recs));
    return recs;
  }

  TempDir tmp;
  std::string file;
  std::unique_ptr<ExperienceData> data;
  std::vector<std::unique_ptr<ExpEntryEx>> owned;
};

// Origin square above six bits of destination. No pawn can go from e2 to e5, so playing this from
// the start position has to be refused.
const int IllegalE2E5 = (int(SQ_E2) << 6) | int(SQ_E5);

} // namespace


TEST_F(ExperiencePlay, QualityWithoutEvalImportanceIsTheCount) {
  add(Start, "e2e4", 50, 30, 7);
  TestPosition root;
  // Importance 0 gives the stored line no weight, so quality is the plain count 7. The second
  // field is the draw flag.
  EXPECT_EQ(record(Start, "e2e4")->quality(root.pos, 0), std::make_pair(7, false));
  EXPECT_EQ(root.pos.key(), key_after(Start)) << "position restored";
}


// Along the stored line each side's score trend counts; it stops where the store ends
// or where a stored move is not legal.
TEST_F(ExperiencePlay, QualityFollowsTheStoredLine) {
  add(Start, "e2e4", 0, 30, 5);
  add({ "e2e4" }, "e7e5", 10, 30);
  add({ "e2e4" }, "c7c5", -500, 30); // ranks lower: not on the line
  add({ "e2e4", "e7e5" }, "g1f3", 40, 30);
  add({ "e2e4", "e7e5", "g1f3" }, "b8c6", 16, 30);

  TestPosition root;
  const ExpEntryEx* e = record(Start, "e2e4");
  // us: 5 + (40 - 0); them: 16 - 10; S = 39 over 3 steps.
  EXPECT_EQ(e->quality(root.pos, 10), std::make_pair(13, false));
  EXPECT_EQ(e->quality(root.pos, 5), std::make_pair((25 + 39 * 5 / 3) / 10, false));
  EXPECT_EQ(root.pos.key(), key_after(Start));

  // An illegal best record two plies in ends the line there: only the count remains.
  add_raw(key_after({ "e2e4", "e7e5" }), IllegalE2E5, 1000, 60, 60);
  EXPECT_EQ(e->quality(root.pos, 10), std::make_pair(5, false));
  EXPECT_EQ(root.pos.key(), key_after(Start));
}


TEST_F(ExperiencePlay, QualityOfIllegalOrDrawingMoves) {
  add_raw(key_after(Start), IllegalE2E5, 50, 30, 4);
  add_raw(key_after(Start), 0, 50, 30, 4);
  TestPosition root;
  for (const ExpEntryEx* e = data->probe(key_after(Start)); e; e = e->next)
    EXPECT_EQ(e->quality(root.pos, 5).first, VALUE_NONE) << e->move;

  // The start position a third time.
  const std::vector<std::string> shuffle = { "g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1" };
  // The start position stands at the beginning and again after four plies, and f6g8 would bring it
  // back once more. The record is keyed by rep.pos, where Black is to move, not by the start
  // position.
  TestPosition rep("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", shuffle);
  auto* e = new ExpEntryEx(rep.pos.key(), rep.move("f6g8"), Value(0), 30, 3);
  owned.emplace_back(e);
  data->link_entry(e);
  EXPECT_EQ(e->quality(rep.pos, 0), std::make_pair(3, true));
  EXPECT_TRUE(e->quality(rep.pos, 10).second);
}


TEST_F(ExperiencePlay, BookPlaysTheBestCandidateAndPrintsItsLines) {
  set_option("Experience Book", "true");
  set_option("Experience Book Eval Importance", "0");
  add(Start, "e2e4", 50, 30, 3);
  add(Start, "d2d4", 40, 28, 1);
  add(Start, "g1f3", 90, 12, 50);                      // too shallow
  add_raw(key_after(Start), IllegalE2E5, 900, 60, 99); // never a candidate

  TestPosition root;
  CoutCapture cap;
  Move m = Experience::probe_book(root.pos);
  EXPECT_EQ(m, root.move("e2e4"));
  EXPECT_EQ(cap.str(),
            "info depth 28 seldepth 28 multipv 1 score cp 19 nodes 1 nps 0 tbhits 0 time 0 pv d2d4\n"
            "info depth 30 seldepth 30 multipv 1 score cp 24 nodes 2 nps 0 tbhits 0 time 0 pv e2e4\n");
}


TEST_F(ExperiencePlay, BookStaysSilentWhenItsConditionsFail) {
  add(Start, "e2e4", 50, 30, 3);
  TestPosition root;
  TestPosition late("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 40");
  TestPosition elsewhere("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");

  struct Case {
    const char* what;
    std::function<void()> setup;
    Position* pos;
  };
  const std::vector<Case> cases = {
    { "book off", [] { set_option("Experience Book", "false"); }, &root.pos },
    { "store disabled", [] { Experience::experienceEnabled = false; }, &root.pos },
    { "too late in the game", [] {}, &late.pos },
    { "position not stored", [] {}, &elsewhere.pos },
    { "records too shallow", [] { set_option("Experience Book Min Depth", "31"); }, &root.pos },
    { "quality below 1", [&] {
       // The root side's scores fall along the stored line.
       set_option("Experience Book Eval Importance", "10");
       add({ "e2e4" }, "e7e5", 0, 30);
       add({ "e2e4", "e7e5" }, "g1f3", -300, 30);
     },
      &root.pos },
  };
  for (const Case& c : cases)
  {
    set_option("Experience Book", "true");
    set_option("Experience Book Min Depth", "27");
    set_option("Experience Book Eval Importance", "0");
    Experience::experienceEnabled = true;
    c.setup();
    CoutCapture cap;
    EXPECT_EQ(Experience::probe_book(*c.pos), MOVE_NONE) << c.what;
    EXPECT_EQ(cap.str(), "") << c.what;
  }
}


TEST_F(ExperiencePlay, BookWithoutBestMoveDrawsAmongTheFirstTwo) {
  set_option("Experience Book", "true");
  set_option("Experience Book Best Move", "false");
  set_option("Experience Book Eval Importance", "0");
  add(Start, "e2e4", 50, 30, 9);
  add(Start, "d2d4", 40, 30, 8);
  add(Start, "c2c4", 40, 30, 7);

  TestPosition root;
  std::set<Move> seen;
  CoutCapture cap;
  // If the two moves were drawn evenly, 64 draws would miss one of them with a chance of 2 in
  // 2^64. The third move, with count 7, must not turn up at all.
  for (int i = 0; i < 64; ++i)
    seen.insert(Experience::probe_book(root.pos));
  EXPECT_EQ(seen, (std::set<Move>{ root.move("e2e4"), root.move("d2d4") }));
}


TEST_F(ExperiencePlay, LearnsTheBestLineAndTheOtherThreadsMoves) {
  TestPosition root;
  Move e4 = root.move("e2e4"), d4 = root.move("d2d4"), nf3 = root.move("g1f3"), c4 = root.move("c2c4");
  Experience::learn(root.pos, e4, Value(30), 10, {
                                                   { d4, 10, Value(-20) }, { d4, 10, Value(-41) }, // equal depth: averaged toward zero
                                                   { nf3, 8, Value(5) },
                                                   { nf3, 9, Value(7) },  // deeper replaces
                                                   { e4, 12, Value(99) }, // the best move itself
                                                   { c4, 11, Value(1) },
                                                   { c4, 9, Value(100) }, // shallower is ignored
                                                 });

  uint64_t k = key_after(Start);
  EXPECT_EQ(saved_records(), (std::vector<Rec>{ { k, int(e4), 30, 10 },
                                                { k, int(nf3), 7, 9 },
                                                { k, int(c4), 1, 11 },
                                                { k, int(d4), -30, 10 } }));
  EXPECT_FALSE(Experience::learningPaused);
}


TEST_F(ExperiencePlay, LearnsNothingWhenItsConditionsFail) {
  TestPosition root;
  StateInfo st960;
  Position chess960;
  chess960.set("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", true, &st960, nullptr);
  Move e4 = root.move("e2e4");

  struct Case {
    const char* what;
    std::function<void()> setup;
    const Position* pos;
    int depth;
  };
  const std::vector<Case> cases = {
    { "depth 3", [] {}, &root.pos, 3 },
    { "read only", [] { set_option("Experience Readonly", "true"); }, &root.pos, 20 },
    { "paused", [] { Experience::learningPaused = true; }, &root.pos, 20 },
    { "Chess960", [] {}, &chess960, 20 },
  };
  for (const Case& c : cases)
  {
    c.setup();
    Experience::learn(*c.pos, e4, Value(30), c.depth, { { root.move("d2d4"), 20, Value(1) } });
    EXPECT_EQ(data->new_record_count(), 0u) << c.what;
    set_option("Experience Readonly", "false");
    Experience::learningPaused = false;
  }
}


TEST_F(ExperiencePlay, DecidedGameSavesAndPausesLearning) {
  TestPosition root;
  Move e4 = root.move("e2e4");
  CoutCapture cap;
  // A score of 600 makes learn write the pending record at once, to the file the store was loaded
  // from, and pause. The test does not call save itself.
  Experience::learn(root.pos, e4, Value(600), 12, {});
  EXPECT_TRUE(Experience::learningPaused);
  EXPECT_NE(cap.str().find("Saved 1 PV and 0 MultiPV entries"), std::string::npos) << cap.str();
  std::vector<Rec> recs;
  ASSERT_TRUE(parse_v2(read_file(file), recs));
  EXPECT_EQ(recs.size(), 1u);

  Experience::learn(root.pos, e4, Value(20), 14, {});
  EXPECT_EQ(data->new_record_count(), 0u);
}


TEST_F(ExperiencePlay, NewGameFromTheStartPositionResumesLearning) {
  struct Case {
    std::string command;
    bool paused;
  };
  const std::vector<Case> cases = {
    { "startpos", false },
    { "startpos moves e2e4", true },
    { "fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false },
    { "fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 9", true },
    { "fen rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1", true },
  };
  for (const Case& c : cases)
  {
    Experience::learningPaused = true;
    TestPosition p;
    StateListPtr states(new std::deque<StateInfo>(1));
    std::istringstream is(c.command);
    UCI::position(p.pos, is, states);
    EXPECT_EQ(Experience::learningPaused, c.paused) << c.command;
  }
}


// The search sees a record relative to its node; the slot keeps it relative to the position.
TEST(ExperienceAdoption, StoresInTheTablesOwnFrame) {
  TestSupport::init_engine_tables();
  const Key key = 0x7777111122223333ULL;
  const Move m = Move(0x0123);
  struct Case {
    Value record;
    int ply;
    Value beta;
    Bound bound;
  };
  const Case cases[] = {
    { mate_in(7), 5, VALUE_INFINITE, BOUND_EXACT },
    { mated_in(9), 3, VALUE_INFINITE, BOUND_EXACT },
    { Value(120), 4, Value(100), BOUND_LOWER },
    { mate_in(3), 2, Value(50), BOUND_LOWER },
  };
  for (const Case& c : cases)
  {
    HashEntry slot{};
    ExpEntryEx e(key, m, c.record, 30);
    Value seen = Search::value_from_tt(c.record, c.ply, 0);
    Search::store_adopted(&slot, TT.generation(), key, e, seen, c.ply, c.beta);
    EXPECT_EQ(slot.key, key);
    EXPECT_EQ(slot.value(), c.record) << c.record << " at ply " << c.ply;
    EXPECT_EQ(Search::value_from_tt(slot.value(), c.ply, 0), seen);
    EXPECT_EQ(slot.bound(), c.bound);
    EXPECT_EQ(slot.depth(), 30);
    EXPECT_EQ(slot.move(), m);
    EXPECT_TRUE(slot.is_pv());
    EXPECT_EQ(slot.eval(), VALUE_NONE);
  }

  // A much deeper entry of the same position keeps its result; the move is replaced.
  HashEntry slot{};
  slot.save(key, Value(-5), false, BOUND_UPPER, 40, MOVE_NONE, Value(7), TT.generation());
  Search::store_adopted(&slot, TT.generation(), key, ExpEntryEx(key, m, Value(300), 30), Value(300), 0, Value(100));
  EXPECT_EQ(slot.value(), Value(-5));
  EXPECT_EQ(slot.depth(), 40);
  EXPECT_EQ(slot.move(), m);
}

TEST(ExperienceGameDecided, LongDecisiveOrThinnedOutGames) {
  TestSupport::init_engine_tables();
  struct Case {
    const char* fen;
    int value;
    bool decided;
  };
  const Case cases[] = {
    { "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 76", 0, true },    // ply 150
    { "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 51", 300, false }, // ply 100
    { "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 51", 521, true },
    { "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 102", VALUE_NONE, true },
    { "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 51", VALUE_NONE, false },
    { "8/8/3k4/8/8/3K4/4PP2/8 w - - 0 30", 0, true }, // 4 pieces
  };
  for (const auto& c : cases)
  {
    StateInfo si;
    Position pos;
    pos.set(c.fen, false, &si, nullptr);
    EXPECT_EQ(Experience::is_game_decided(pos, Value(c.value)), c.decided) << c.fen << " " << c.value;
  }
}
