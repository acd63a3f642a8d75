#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "board/notation.h"
#include "engine_process/engine_process.h"
#include "game.h"

namespace Kordavin::Match {

namespace {

constexpr int QuitGraceMs = 1000;
// Engines may load large files at start-up: the handshake gets at least this long
constexpr int64_t MinHandshakeMs = 5000;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

std::string lower(std::string s) {
  for (char& c : s)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0
         && (s.size() == prefix.size() || std::isspace(static_cast<unsigned char>(s[prefix.size()])));
}

enum class Wait {
  FOUND,
  CLOSED,
  TIMEOUT
};

// Reads until a line whose first word is `word`; every line read goes to seen (the match last).
Wait wait_for(Tools::EngineProcess& e, const std::string& word, long long timeoutMs,
              std::vector<std::string>& seen) {
  long long deadline = now_ms() + timeoutMs;
  std::string line;
  while (true)
  {
    long long left = std::max(0LL, deadline - now_ms());
    Tools::EngineProcess::ReadStatus st = e.read_line(line, int(std::min(left, 1LL << 30)));
    if (st == Tools::EngineProcess::CLOSED)
      return Wait::CLOSED;
    if (st == Tools::EngineProcess::TIMEOUT)
      return Wait::TIMEOUT;
    seen.push_back(line);
    if (starts_with(line, word))
      return Wait::FOUND;
  }
}

struct Player {
  const EngineConfig* cfg;
  Tools::EngineProcess process;
  std::vector<std::string> optionNames; // lower case
  std::string idName;

  // Names are compared in lower case on both sides, so an engine that lists "hash" still matches
  // "Hash".
  bool has_option(const std::string& name) const {
    return std::find(optionNames.begin(), optionNames.end(), lower(name)) != optionNames.end();
  }
};

void read_identity(Player& p, const std::vector<std::string>& lines) {
  for (const auto& line : lines)
  {
    if (starts_with(line, "id name"))
    {
      p.idName = line.substr(8);
      p.idName.erase(p.idName.find_last_not_of(" \t") + 1);
    }
    else if (starts_with(line, "option name"))
    {
      size_t end = line.find(" type ");
      p.optionNames.push_back(lower(line.substr(12, end == std::string::npos ? end : end - 12)));
    }
  }
}

std::string wait_problem(Wait w, const std::string& what) {
  return w == Wait::CLOSED ? "exited before " + what : "did not answer " + what;
}

// Starts the engine and brings it to "readyok" after "ucinewgame"; returns the failure, or "".
std::string prepare(Player& p, const TimeControl& tc, Wait& failure) {
  // When the process cannot start, failure stays FOUND, which play_game records as a crash and not
  // as a stall.
  failure = Wait::FOUND;
  if (!p.process.start(p.cfg->argv, p.cfg->workDir))
    return "could not be started";

  std::vector<std::string> lines;
  // A timeout of 2000 ms is raised to 5000 here, while 10000 stays as it is.
  int64_t handshakeMs = std::max(tc.timeoutMs, MinHandshakeMs);
  // The result of send is not checked; a process that has died shows up as CLOSED in the wait that
  // follows.
  p.process.send("uci");
  if ((failure = wait_for(p.process, "uciok", handshakeMs, lines)) != Wait::FOUND)
    return wait_problem(failure, "\"uci\"");
  read_identity(p, lines);

  // The match never sends "ponderhit", so thinking on the opponent's time is turned off where the
  // engine offers it.
  if (p.has_option("Ponder"))
    p.process.send("setoption name Ponder value false");
  if (p.cfg->hashMb && p.has_option("Hash"))
    p.process.send("setoption name Hash value " + std::to_string(p.cfg->hashMb));
  if (p.cfg->threads && p.has_option("Threads"))
    p.process.send("setoption name Threads value " + std::to_string(p.cfg->threads));
  // These are sent whether or not the engine listed them. Coming after Hash and Threads, they have
  // the last word on those too.
  for (const auto& [name, value] : p.cfg->options)
    p.process.send("setoption name " + name + " value " + value);

  // Waiting for "readyok" after "ucinewgame" keeps this preparation off the clock of the first
  // move.
  p.process.send("ucinewgame");
  p.process.send("isready");
  if ((failure = wait_for(p.process, "readyok", handshakeMs, lines)) != Wait::FOUND)
    return wait_problem(failure, "\"isready\"");
  return "";
}

std::string position_command(const Board& board) {
  std::string cmd = board.start_fen() == StartPositionFen ? "position startpos"
                                                          : "position fen " + board.start_fen();
  if (!board.uci_moves().empty())
  {
    cmd += " moves";
    for (const auto& m : board.uci_moves())
      cmd += " " + m;
  }
  return cmd;
}

std::string go_command(const TimeControl* tcs[], const int64_t clock[], const int movesLeft[], Color us) {
  if (!tcs[us]->clocked())
    return "go" + (tcs[us]->nodes ? " nodes " + std::to_string(tcs[us]->nodes) : std::string())
           + (tcs[us]->depth ? " depth " + std::to_string(tcs[us]->depth) : std::string());
  std::string cmd = "go wtime " + std::to_string(clock[WHITE]) + " btime " + std::to_string(clock[BLACK])
                    + " winc " + std::to_string(tcs[WHITE]->incMs) + " binc " + std::to_string(tcs[BLACK]->incMs);
  if (tcs[us]->movesToGo)
    cmd += " movestogo " + std::to_string(movesLeft[us]);
  return cmd;
}

// "+0.31/12 0.52s" from the last score and depth of the engine's info lines.
std::string move_comment(const std::vector<std::string>& lines, long long elapsedMs) {
  std::string score, depth;
  for (const auto& line : lines)
  {
    if (!starts_with(line, "info"))
      continue;
    std::istringstream is(line);
    std::string tok, kind, num;
    while (is >> tok)
    {
      if (tok == "depth" && is >> num)
        depth = num;
      else if (tok == "score" && is >> kind >> num)
      {
        char buf[32];
        if (kind == "cp")
          std::snprintf(buf, sizeof buf, "%+.2f", std::atoi(num.c_str()) / 100.0);
        else
          std::snprintf(buf, sizeof buf, "%sM%d", num[0] == '-' ? "-" : "+", std::abs(std::atoi(num.c_str())));
        score = buf;
      }
    }
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.3fs", elapsedMs / 1000.0);
  return (score.empty() ? "" : score + (depth.empty() ? "" : "/" + depth) + " ") + time;
}

// The outcome names the winner and the reason names the loser, so a caller passes the side at
// fault and a phrase that reads on from its colour.
void forfeit(GameRecord& g, Color loser, Termination why, const std::string& reason) {
  g.outcome = loser == WHITE ? Outcome::BLACK_WINS : Outcome::WHITE_WINS;
  g.termination = why;
  g.reason = (loser == WHITE ? "White " : "Black ") + reason;
}

// "bestmove e2e4 ponder e7e5" yields "e2e4"; a line with nothing after the first word yields an
// empty string.
std::string bestmove_word(const std::string& line) {
  std::istringstream is(line);
  std::string word, move;
  is >> word >> move;
  return move;
}

void play_moves(Player players[], const TimeControl* tcs[], Board& board, GameRecord& g) {
  int64_t clock[COLOR_COUNT] = { tcs[WHITE]->baseMs, tcs[BLACK]->baseMs };
  int movesLeft[COLOR_COUNT] = { tcs[WHITE]->movesToGo, tcs[BLACK]->movesToGo };

  while (true)
  {
    Verdict v = board.verdict();
    if (v.outcome != Outcome::NONE)
    {
      g.outcome = v.outcome;
      g.termination = Termination::RULES;
      g.reason = v.outcome == Outcome::WHITE_WINS   ? "White mates"
                 : v.outcome == Outcome::BLACK_WINS ? "Black mates"
                                                    : v.reason;
      return;
    }

    Color us = board.position().side_to_move();
    Player& p = players[us];
    const TimeControl& tc = *tcs[us];
    p.process.send(position_command(board));
    long long start = now_ms();
    p.process.send(go_command(tcs, clock, movesLeft, us));

    std::vector<std::string> lines;
    long long limit = tc.clocked() ? clock[us] + tc.marginMs : tc.timeoutMs;
    Wait w = wait_for(p.process, "bestmove", limit, lines);
    long long elapsed = now_ms() - start;

    if (w == Wait::CLOSED)
      return forfeit(g, us, Termination::CRASH, "engine exited (crash)");
    if (tc.clocked() && (w == Wait::TIMEOUT || elapsed > clock[us] + tc.marginMs))
      return forfeit(g, us, Termination::TIME_FORFEIT, "lost on time");
    if (w == Wait::TIMEOUT)
      return forfeit(g, us, Termination::STALL, "engine stopped answering");

    std::string word = bestmove_word(lines.back());
    Move m = board.parse(word);
    if (m == MOVE_NONE)
      return forfeit(g, us, Termination::ILLEGAL_MOVE,
                     "played an illegal move: " + (word.empty() ? "(none)" : word));

    g.san.push_back(move_to_san(board.position(), m));
    g.comments.push_back(move_comment(lines, elapsed));
    board.play(m);

    if (tc.clocked())
    {
      clock[us] = std::max<int64_t>(0, clock[us] - elapsed) + tc.incMs;
      if (tc.movesToGo && --movesLeft[us] == 0)
      {
        clock[us] += tc.baseMs;
        movesLeft[us] = tc.movesToGo;
      }
    }
  }
}

} // namespace

std::string TimeControl::pgn_tag() const {
  if (!clocked())
    return "-";
  auto seconds = [](int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", ms / 1000.0);
    return std::string(buf);
  };
  // 40 moves in 60000 ms give "40/60"; 10000 ms with a 100 ms increment give "10+0.1".
  std::string tag = (movesToGo ? std::to_string(movesToGo) + "/" : "") + seconds(baseMs);
  return incMs ? tag + "+" + seconds(incMs) : tag;
}

std::string GameRecord::result() const {
  switch (outcome)
  {
    case Outcome::WHITE_WINS:
      return "1-0";
    case Outcome::BLACK_WINS:
      return "0-1";
    case Outcome::DRAW:
      return "1/2-1/2";
    default:
      return "*";
  }
}

int GameRecord::first_engine_score() const {
  if (outcome == Outcome::DRAW || outcome == Outcome::NONE)
    return 0;
  bool whiteWon = outcome == Outcome::WHITE_WINS;
  // The first engine won when the winning colour is its own: if Black won and the first engine had
  // Black, both sides are false and the result is 1.
  return whiteWon == whiteIsFirst ? 1 : -1;
}

GameRecord play_game(const EngineConfig& white, const EngineConfig& black, const TimeControl& whiteTc,
                     const TimeControl& blackTc, const std::string& fen, bool whiteIsFirst) {
  GameRecord g;
  g.whiteName = white.name;
  g.blackName = black.name;
  g.whiteIsFirst = whiteIsFirst;

  Board board;
  board.set(fen);
  g.startFen = board.start_fen();

  Player players[COLOR_COUNT];
  players[WHITE].cfg = &white;
  players[BLACK].cfg = &black;
  const TimeControl* tcs[COLOR_COUNT] = { &whiteTc, &blackTc };

  for (Color c : { WHITE, BLACK })
  {
    Wait failure;
    std::string problem = prepare(players[c], *tcs[c], failure);
    if (!problem.empty())
    {
      forfeit(g, c, failure == Wait::TIMEOUT ? Termination::STALL : Termination::CRASH,
              "engine " + problem);
      break;
    }
  }
  if (g.outcome == Outcome::NONE)
    play_moves(players, tcs, board, g);

  for (Color c : { WHITE, BLACK })
    players[c].process.stop(QuitGraceMs);
  return g;
}

std::string probe_engine(const EngineConfig& engine, int timeoutMs, std::string& idName) {
  Player p;
  p.cfg = &engine;
  TimeControl tc;
  tc.timeoutMs = timeoutMs;
  Wait failure;
  std::string problem = prepare(p, tc, failure);
  // The name is passed on even when the probe fails; it stays empty if the engine never answered
  // "uci".
  idName = p.idName;
  p.process.stop(QuitGraceMs);
  return problem;
}

} // namespace Kordavin::Match
