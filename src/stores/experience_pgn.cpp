#include <cstdlib>
#include <deque>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "stores/experience.h"
#include "stores/experience_file.h"
#include "board/console.h"
#include "board/paths.h"
#include "board/notation.h"

namespace Kordavin::Experience {

namespace {

constexpr int DefaultMaxPly = 1000;
constexpr int DefaultMaxValue = 32000;
constexpr int DefaultMinDepth = 4;
constexpr int DefaultMaxDepth = 245;
constexpr int SmallestDepthArgument = 5;
constexpr int MinGameMoves = 16; // shorter games are never accepted
constexpr int WinStreak = 16;
constexpr int DrawStreak = 8;
constexpr int MateThreshold = 10000;
// The limits divide absolute scores into bands: up to 50 even, 51 to 311 slight, 312 to 623 clear,
// and decisive from 624.
constexpr int DeadEvenScore = 50;
constexpr int SmallEdge = 312;
constexpr int ClearEdge = 624;

enum class Outcome {
  Accepted,
  Rejected,
  Malformed
};
constexpr int NoColor = -1;

void print(const std::string& text) {
  sync_cout << text << sync_endl;
}

int parse_number(const char* text) {
  return int(std::strtol(text, nullptr, 10));
}

// The leading integer of text; false when it does not begin with one.
bool leading_integer(const std::string& text, long& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // Text after the number is ignored, so "35abc" gives 35; end stays at begin only when no number
  // was found.
  value = std::strtol(begin, &end, 10);
  return end != begin;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream ss(text);
  while (std::getline(ss, part, separator))
    parts.push_back(part);
  // getline yields no empty part after a final separator, so it is added here: "e2e4:" gives two
  // parts, and the empty score is then refused. Empty text gives no parts.
  if (!text.empty() && text.back() == separator)
    parts.push_back("");
  return parts;
}

std::string trim(const std::string& s, const char* chars = " \t\r\n") {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos)
    return "";
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// No mate is possible with the material left.
bool dead_drawn(const Position& pos) {
  int pieces = popcount(pos.pieces());
  if (pieces == 2)
    return true;
  if (pieces == 3)
    return popcount(pos.pieces(KNIGHT, BISHOP)) == 1;
  return pieces == 4
         && pos.count<BISHOP>(WHITE) == 1
         && pos.count<BISHOP>(BLACK) == 1
         && !opposite_colors(pos.square<BISHOP>(WHITE), pos.square<BISHOP>(BLACK));
}

struct Arguments {
  std::string input, output;
  int maxPly = DefaultMaxPly;
  int maxValue = DefaultMaxValue;
  int minDepth = DefaultMinDepth;
  int maxDepth = DefaultMaxDepth;
};

// Adjudication state of one game.
struct Game {
  int result = NoColor; // colour named by the result field, NoColor for a draw
  int winner = NoColor;
  bool drawn = false;
  // Evidence for a win of each colour; it grows and decays with the scores, and what remains at
  // the end of the game decides.
  int streak[COLOR_COUNT] = { 0, 0 };
  int drawStreak = 0;
  // Records wait here until the whole game is accepted, so a rejected game leaves none behind.
  std::vector<V2::ExpEntry> pending;

  bool adjudicate(const Position& pos, long v);
  bool accepted(int moves);
};

// Reads one scored move; false when the game must be rejected.
bool Game::adjudicate(const Position& pos, long v) {

  int s = pos.side_to_move(), o = ~pos.side_to_move();
  long a = std::labs(v);

  if (a < MateThreshold)
  {
    if (pos.rule50_count() > (pos.checkers() ? 100 : 99)
        || pos.state()->repetition < 0)
      drawn = true;

    if (a <= DeadEvenScore)
    {
      drawStreak += 2;
      streak[WHITE] = streak[BLACK] = 0;
    }
    else if (a < SmallEdge)
    {
      streak[WHITE] /= 2;
      streak[BLACK] /= 2;
      drawStreak += 1;
    }
    else if (a < ClearEdge)
    {
      drawStreak /= 2;
      if (v > 0)
        streak[s] += 1, streak[o] /= 2;
      else
        streak[o] += 2, streak[s] /= 2;
    }
  }
  else
  {
    int indicated = v > 0 ? s : o;
    if (winner != NoColor && winner != indicated)
      return false;
    if (winner == NoColor)
    {
      winner = indicated;
      if (winner != result)
        return false;
    }
  }

  if (a >= ClearEdge)
  {
    drawStreak = 0;
    if (v > 0)
      streak[s] += 2, streak[o] = 0;
    else
      streak[o] += 4, streak[s] = 0;
  }
  return true;
}

bool Game::accepted(int moves) {

  if (moves < MinGameMoves)
    return false;

  // Without a mate score the winner is the colour whose streak has reached WinStreak.
  if (winner == NoColor)
  {
    if (streak[WHITE] >= WinStreak)
      winner = WHITE;
    else if (streak[BLACK] >= WinStreak)
      winner = BLACK;
  }

  if (result == NoColor)
    return winner == NoColor && (drawn || drawStreak >= DrawStreak);

  // A mate score alone does not suffice: with a streak of 12 the game is still rejected. The first
  // test also keeps NoColor from being used as an index.
  return winner == result && streak[winner] >= WinStreak;
}


class Converter {
public:
  explicit Converter(const Arguments& a) : args(a) {}

  Outcome process(const std::string& text);
  std::string progress(double percent, uint64_t expBytes) const;

  std::vector<V2::ExpEntry> accepted;
  uint64_t games = 0, errors = 0, whiteWins = 0, blackWins = 0, draws = 0;
  uint64_t scored = 0, unscored = 0, ignored = 0;

private:
  Outcome play_moves(Game& game, const std::vector<std::string>& fields, Position& pos,
                     std::deque<StateInfo>& states, int& moves);

  // Held by reference, so the arguments must outlive the converter.
  const Arguments& args;
};


Outcome Converter::process(const std::string& text) {

  ++games;
  std::vector<std::string> fields = split(text, ',');
  if (fields.size() < 3)
    return Outcome::Malformed;

  Game game;
  std::string result = trim(fields[1]);
  if (result == "w")
    game.result = WHITE;
  else if (result == "b")
    game.result = BLACK;
  else if (result != "d")
    return Outcome::Rejected;

  std::string fen = trim(fields[0]);
  if (!Position::fen_problem(fen, false).empty())
    return Outcome::Malformed;

  std::deque<StateInfo> states(1);
  Position pos;
  pos.set(fen, false, &states.back(), nullptr);

  int moves = 0;
  Outcome outcome = play_moves(game, fields, pos, states, moves);
  if (outcome != Outcome::Accepted)
    return outcome;

  if (!game.accepted(moves))
    return Outcome::Rejected;

  (game.result == WHITE ? whiteWins : game.result == BLACK ? blackWins
                                                           : draws)++;
  accepted.insert(accepted.end(), game.pending.begin(), game.pending.end());
  return Outcome::Accepted;
}


Outcome Converter::play_moves(Game& game, const std::vector<std::string>& fields, Position& pos,
                              std::deque<StateInfo>& states, int& moves) {

  for (size_t i = 2; i < fields.size(); ++i)
  {
    std::vector<std::string> parts = split(trim(fields[i]), ':');
    if (parts.size() > 3)
      return Outcome::Malformed;

    std::string moveText = parts.empty() ? "" : trim(parts[0], "+#\r\n");
    Move m = moveText.empty() ? MOVE_NONE : UCI::to_move(pos, moveText);
    long v = 0, d = 0;
    if (m == MOVE_NONE
        || (parts.size() >= 2 && !leading_integer(parts[1], v))
        || (parts.size() == 3 && !leading_integer(parts[2], d)))
      return Outcome::Malformed;

    if (parts.size() == 3 && v != VALUE_NONE)
    {
      if (d < args.minDepth || d > args.maxDepth || std::labs(v) > args.maxValue)
        ++ignored;
      else
      {
        ++scored;
        game.pending.emplace_back(pos.key(), m, Value(v), Depth(d), 1);
      }

      if (!game.adjudicate(pos, v))
        return Outcome::Rejected;
    }
    else
      ++unscored;

    states.emplace_back();
    pos.do_move(m, states.back());
    ++moves;

    game.drawn = game.drawn || dead_drawn(pos);
    if (game.drawn && game.winner != NoColor)
      return Outcome::Rejected;
  }

  return Outcome::Accepted;
}


std::string Converter::progress(double percent, uint64_t expBytes) const {
  std::ostringstream ss;
  ss << std::fixed << std::setprecision(2) << std::right << std::setw(6) << percent
     << "% ->"
     << " Games: " << games << " (errors: " << errors << "),"
     << " WBD: " << whiteWins << "/" << blackWins << "/" << draws << ","
     << " Moves: " << (scored + unscored + ignored)
     << " (" << scored << " with scores, " << unscored << " without scores, "
     << ignored << " ignored)."
     << " Exp size: " << format_bytes(expBytes, 2);
  return ss.str();
}


Arguments parse_arguments(int argc, char* argv[]) {
  Arguments a;
  a.input = Utility::unquote(argv[0]);
  a.output = Utility::unquote(argv[1]);
  if (argc > 2)
    a.maxPly = parse_number(argv[2]);
  if (argc > 3)
    a.maxValue = parse_number(argv[3]);
  if (argc > 4)
    a.minDepth = parse_number(argv[4]);
  if (argc > 5)
    a.maxDepth = parse_number(argv[5]);

  // Text that is no number parses as 0, so it ends up at the default of 4 like any minimum below
  // 5.
  if (a.minDepth < SmallestDepthArgument)
    a.minDepth = DefaultMinDepth;
  if (a.maxDepth < SmallestDepthArgument)
    a.maxDepth = DefaultMinDepth;
  return a;
}

} // namespace


bool convert_compact_pgn(int argc, char* argv[]) {

  wait_for_loading_finished();

  if (argc < 2)
  {
    print("Expecting at least 2 arguments, received: " + std::to_string(argc));
    return false;
  }

  Arguments args = parse_arguments(argc, argv);
  print("");
  print("Building experience from PGN: ");
  print("\tCompact PGN file: " + args.input);
  print("\tExperience file : " + args.output);
  print("\tMax ply         : " + std::to_string(args.maxPly));
  print("\tMax value       : " + std::to_string(args.maxValue));
  print("\tDepth range     : " + std::to_string(args.minDepth) + " - " + std::to_string(args.maxDepth));
  print("");

  std::ifstream in(args.input);
  if (!in.is_open())
  {
    print("Could not open <" + args.input + "> for reading");
    return false;
  }
  in.seekg(0, std::ios::end);
  double inputSize = double(in.tellg());
  in.seekg(0);

  FileWriter writer;
  int64_t start = 0;
  if (open_for_append(args.output, writer, start) != AppendStatus::Ok)
  {
    print("Could not open <" + args.output + "> for writing");
    return false;
  }

  Converter converter(args);
  RecordBuffer buffer(writer);
  bool writeOk = true;
  std::string line;

  auto write_accepted = [&] {
    for (const V2::ExpEntry& e : converter.accepted)
      writeOk = writeOk && buffer.add(e);
    converter.accepted.clear();
  };

  while (writeOk && std::getline(in, line))
  {
    line = trim(line, "\r\n");
    if (line.size() < 2 || line.front() != '{' || line.back() != '}')
      continue;

    Outcome outcome = converter.process(line.substr(1, line.size() - 2));
    converter.errors += outcome == Outcome::Malformed;
    if (outcome != Outcome::Accepted)
      continue;

    uint64_t before = buffer.bytes_written();
    write_accepted();
    if (buffer.bytes_written() != before)
    {
      std::streamoff at = in.tellg();
      double percent = inputSize > 0 && at >= 0 ? double(at) * 100 / inputSize : 100.0;
      print(converter.progress(percent, buffer.bytes_written()));
    }
  }

  writeOk = writeOk && buffer.flush();
  if (!writeOk)
  {
    writer.truncate(start);
    print("Could not open <" + args.output + "> for writing");
    return false;
  }
  print(converter.progress(100.0, buffer.bytes_written()));

  if (!writer.close())
  {
    print("Could not open <" + args.output + "> for writing");
    return false;
  }

  if (converter.scored == 0) // nothing to add is no failure
    return true;

  print("Conversion complete");
  print("");
  print("Defragmenting: " + args.output);

  ExperienceData data;
  data.will_rewrite(args.output);
  return data.load(args.output, true) && data.save(args.output, true);
}


std::string format_bytes(uint64_t bytes, int decimals) {

  static const uint64_t KB = 1024;
  static const uint64_t MB = KB * 1024;
  static const uint64_t GB = MB * 1024;

  std::ostringstream oss;

  if (bytes < KB)
    oss << bytes << " B";
  else if (bytes < MB)
    oss << std::fixed << std::setprecision(decimals) << (double(bytes) / KB) << "KB";
  else if (bytes < GB)
    oss << std::fixed << std::setprecision(decimals) << (double(bytes) / MB) << "MB";
  else
    oss << std::fixed << std::setprecision(decimals) << (double(bytes) / GB) << "GB";

  return oss.str();
}

} // namespace Kordavin::Experience
