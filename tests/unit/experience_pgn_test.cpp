#include <gtest/gtest.h>

#include <functional>

#include "stores/experience.h"
#include "experience_support.h"
#include "support.h"

using namespace ExpTest;

namespace {

const std::string StartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// A Ruy Lopez, twenty plies without a repetition.
const std::vector<std::string> Ruy = {
  "e2e4", "e7e5", "g1f3", "b8c6", "f1b5", "a7a6", "b5a4", "g8f6", "e1g1", "f8e7",
  "f1e1", "b7b5", "a4b3", "d7d6", "c2c3", "e8g8", "h2h3", "c6b8", "d2d4", "b8d7"
};

// "{fen,result,move:value:depth,...}" with the move fields made by field(ply).
std::string game(const std::string& result, int plies,
                 const std::function<std::string(int)>& field) {
  // Plies must not exceed the twenty moves of Ruy, since the field functions index it without a
  // check.
  std::string text = "{" + StartFen + "," + result;
  for (int ply = 0; ply < plies; ++ply)
    text += "," + field(ply);
  return text + "}";
}

// White clearly better: positive for White to move, negative for Black to move.
std::string white_better(int ply) {
  // Scores are from the side to move, so a steady White advantage alternates in sign: 700, -700,
  // 700.
  return Ruy[ply] + (ply % 2 ? ":-700:20" : ":700:20");
}

std::string level(int ply) { return Ruy[ply] + ":0:20"; }

struct Result {
  std::string out;
  std::vector<Rec> records;
};

class ConvertCompactPgn : public ::testing::Test {
protected:
  void SetUp() override { TestSupport::init_engine_tables(); }

  Result convert(const std::string& input, std::vector<std::string> extra = {}) {
    std::string in = tmp.path("games.txt"), out = tmp.path("out.exp");
    write_file(in, input);
    // Removes the output of an earlier call, so that its records cannot be counted with the new
    // ones.
    std::remove(out.c_str());
    std::vector<std::string> args = { in, out };
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers refer to the strings in args, so args must be complete before they are
    // collected and must not grow afterwards.
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());

    Result r;
    {
      CoutCapture cap;
      Experience::convert_compact_pgn(int(argv.size()), argv.data());
      r.out = cap.str();
    }
    // The result is not tested here because cases that yield no records also pass this way; they
    // are recognised by an empty list.
    parse_v2(read_file(out), r.records);
    return r;
  }

  TempDir tmp;
};

std::string final_progress(const std::string& out) {
  // Progress may be printed several times, so the last match is taken, up to the end of its line.
  // Without a match the result is empty and the caller's comparison fails.
  size_t at = out.rfind("100.00% ->");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

} // namespace


TEST_F(ConvertCompactPgn, AdjudicationAcceptsAndRejectsGames) {
  struct Case {
    const char* what;
    std::string line;
    std::string wbd;
    size_t records;
  };
  const std::vector<Case> cases = {
    { "white win backed by the scores", game("w", 20, white_better), "WBD: 1/0/0", 20 },
    { "result contradicts the scores", game("b", 20, white_better), "WBD: 0/0/0", 0 },
    { "level scores make a draw", game("d", 20, level), "WBD: 0/0/1", 20 },
    { "a level game called a win", game("w", 20, level), "WBD: 0/0/0", 0 },
    { "fifteen moves are never enough", game("d", 15, level), "WBD: 0/0/0", 0 },
    { "sixteen moves are", game("d", 16, level), "WBD: 0/0/1", 16 },
    { "a short decisive game", game("w", 14, [](int p) { return Ruy[p] + (p % 2 ? ":-12000:30" : ":12000:30"); }),
      "WBD: 0/0/0", 0 },
    { "mate score for the other side", game("w", 20, [](int p) { return p == 19 ? Ruy[p] + ":12000:30" : white_better(p); }), "WBD: 0/0/0", 0 },
    { "slight edges alone decide nothing", game("w", 20, [](int p) { return Ruy[p] + (p % 2 ? ":-200:20" : ":200:20"); }), "WBD: 0/0/0", 0 },
    { "unknown result", game("x", 20, level), "WBD: 0/0/0", 0 },
  };

  for (const Case& c : cases)
  {
    Result r = convert(c.line + "\n");
    std::string last = final_progress(r.out);
    EXPECT_NE(last.find(c.wbd), std::string::npos) << c.what << ": " << last;
    EXPECT_NE(last.find("Games: 1 (errors: 0)"), std::string::npos) << c.what << ": " << last;
    EXPECT_EQ(r.records.size(), c.records) << c.what;
  }
}


TEST_F(ConvertCompactPgn, BuildsRecordsFromScoredMovesInRange) {
  // Plies 0..3 are too shallow and ply 4 lacks a depth; the rest are scored.
  std::string line = game("d", 20, [](int p) {
    return p < 4 ? Ruy[p] + ":0:3" : p == 4 ? Ruy[p] + ":0"
                                   : p == 5 ? Ruy[p] + "+"
                                            : level(p);
  });
  Result r = convert("not a game\n" + line + "\r\n");

  EXPECT_NE(r.out.find("\nBuilding experience from PGN: \n\tCompact PGN file: " + tmp.path("games.txt")
                       + "\n\tExperience file : " + tmp.path("out.exp")
                       + "\n\tMax ply         : 1000\n\tMax value       : 32000\n\tDepth range     : 4 - 245\n\n"),
            std::string::npos)
    << r.out;
  EXPECT_EQ(final_progress(r.out),
            "100.00% -> Games: 1 (errors: 0), WBD: 0/0/1, Moves: 20 (14 with scores, 2 without scores, 4 ignored)."
            " Exp size: 336 B");
  EXPECT_NE(r.out.find("Conversion complete\n\nDefragmenting: " + tmp.path("out.exp")), std::string::npos) << r.out;
  ASSERT_EQ(r.records.size(), 14u);

  uint64_t k = key_after({ Ruy.begin(), Ruy.begin() + 6 });
  EXPECT_NE(std::find(r.records.begin(), r.records.end(), Rec{ k, move_of({ Ruy.begin(), Ruy.begin() + 6 }, Ruy[6]), 0, 20 }),
            r.records.end());
  EXPECT_EQ(std::count_if(r.records.begin(), r.records.end(), [](const Rec& e) { return e.key == key_after({}); }), 0);
}


TEST_F(ConvertCompactPgn, DepthAndValueLimitsFromArguments) {
  // Depth range 10..30 and values up to 600: the 700s are ignored.
  Result r = convert(game("w", 20, white_better) + "\n", { "500", "600", "10", "30" });
  EXPECT_NE(r.out.find("\tMax ply         : 500\n\tMax value       : 600\n\tDepth range     : 10 - 30\n"),
            std::string::npos)
    << r.out;
  EXPECT_NE(final_progress(r.out).find("(0 with scores, 0 without scores, 20 ignored)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Conversion complete"), std::string::npos);

  r = convert(game("w", 20, white_better) + "\n", { "1000", "32000", "3", "x" });
  EXPECT_NE(r.out.find("\tDepth range     : 4 - 4\n"), std::string::npos) << r.out;
}


TEST_F(ConvertCompactPgn, MalformedEntriesAreCounted) {
  const std::vector<std::string> bad = {
    "{" + StartFen + ",w}",                   // fewer than three fields
    "{" + StartFen + ",w,e2e5:10:20}",        // illegal move
    "{" + StartFen + ",w,e2e4:x:20}",         // value not a number
    "{" + StartFen + ",w,e2e4:10:y}",         // depth not a number
    "{" + StartFen + ",w,e2e4:1:2:3}",        // too many parts
    "{" + StartFen + ",w,:1:2}",              // empty move
    "{8/8/8/8/8/8/8/8 w - - 0 1,w,e2e4:1:2}", // no position
  };
  std::string input;
  for (const std::string& b : bad)
    input += b + "\n";
  Result r = convert(input + game("d", 20, level) + "\n");
  EXPECT_NE(final_progress(r.out).find("Games: 8 (errors: 7), WBD: 0/0/1"), std::string::npos) << r.out;
  EXPECT_EQ(r.records.size(), 20u);
}


TEST_F(ConvertCompactPgn, EmptyInputAndForeignOutput) {
  Result r = convert("");
  EXPECT_EQ(final_progress(r.out),
            "100.00% -> Games: 0 (errors: 0), WBD: 0/0/0, Moves: 0 (0 with scores, 0 without scores, 0 ignored)."
            " Exp size: 0 B");

  std::string in = tmp.path("g.txt"), out = tmp.path("book.bin");
  write_file(in, game("d", 20, level) + "\n");
  // A file that is not an experience file must be refused as output and keep its bytes.
  write_file(out, std::string(64, '\x11'));
  std::vector<std::string> args = { in, out };
  std::vector<char*> argv = { args[0].data(), args[1].data() };
  CoutCapture cap;
  Experience::convert_compact_pgn(2, argv.data());
  EXPECT_NE(cap.str().find("Could not open <" + out + "> for writing"), std::string::npos) << cap.str();
  EXPECT_EQ(read_file(out), std::string(64, '\x11'));

  std::string missing = tmp.path("nothing.txt");
  // Only the input name changes. The capture keeps the text of both calls, but the two messages
  // differ in file name and wording, so each search finds its own.
  argv[0] = missing.data();
  Experience::convert_compact_pgn(2, argv.data());
  EXPECT_NE(cap.str().find("Could not open <" + missing + "> for reading"), std::string::npos) << cap.str();
}

TEST(ExperienceFormatBytes, UnitsAndDecimals) {
  EXPECT_EQ(Experience::format_bytes(1023, 2), "1023 B");
  EXPECT_EQ(Experience::format_bytes(1536, 2), "1.50KB");
  EXPECT_EQ(Experience::format_bytes(5 * 1048576ULL, 2), "5.00MB");
  EXPECT_EQ(Experience::format_bytes(3ULL << 30, 2), "3.00GB");
}
