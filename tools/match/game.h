#ifndef MATCH_GAME_H_INCLUDED
#define MATCH_GAME_H_INCLUDED

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "board.h"

namespace Kordavin::Match {

struct EngineConfig {
  std::string name;
  std::vector<std::string> argv;
  std::string workDir;
  std::vector<std::pair<std::string, std::string>> options; // sent in this order
  int hashMb = 0;                                           // sent only to an engine that lists "Hash"; 0 = its default
  int threads = 0;                                          // likewise for "Threads"
};

// Either a clock (base, increment, optional moves per control) or a fixed search per move.
struct TimeControl {
  int64_t baseMs = 0;
  int64_t incMs = 0;
  int movesToGo = 0;
  int64_t nodes = 0;
  int depth = 0;
  int64_t marginMs = 0;      // how far past its clock an engine may answer
  int64_t timeoutMs = 10000; // for the handshake and any move without a clock

  bool clocked() const { return !nodes && !depth; }
  std::string pgn_tag() const;
};

enum class Termination {
  NONE,
  RULES,
  ILLEGAL_MOVE,
  TIME_FORFEIT,
  CRASH,
  STALL
};

struct GameRecord {
  std::string whiteName, blackName;
  std::string startFen;
  std::vector<std::string> san;
  std::vector<std::string> comments; // one per move: score/depth and time
  Outcome outcome = Outcome::NONE;
  Termination termination = Termination::NONE;
  std::string reason;       // human-readable end of the game
  bool whiteIsFirst = true; // engine 1 had White

  std::string result() const;
  // +1 if the first engine won, -1 if it lost, 0 for a draw.
  int first_engine_score() const;
};

// Starts both engines, plays one game from fen and stops them. Each side plays with its own
// limits, so that one engine can be given more time than the other.
GameRecord play_game(const EngineConfig& white, const EngineConfig& black, const TimeControl& whiteTc,
                     const TimeControl& blackTc, const std::string& fen, bool whiteIsFirst);

// Starts an engine, reads its "id name" and quits it; returns why it failed, or "".
std::string probe_engine(const EngineConfig& engine, int timeoutMs, std::string& idName);

} // namespace Kordavin::Match

#endif
