#ifndef DATAGEN_UCI_PLAYER_H_INCLUDED
#define DATAGEN_UCI_PLAYER_H_INCLUDED

#include <string>
#include <utility>
#include <vector>

#include "engine_process.h"

namespace Kordavin::Datagen {

// The engine's answer to one search.
struct SearchResult {
  bool ok = false;        // false: the engine died or did not answer in time
  std::string bestmove;
  bool mate = false;      // the score is a mate distance
  int score = 0;          // centipawns or moves to mate, for the side to move
};

// An engine process driven over UCI for self-play.
class UciPlayer {
public:
  // Starts the engine and sends the options; returns why it failed, or "".
  std::string start(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& options);
  void new_game();
  SearchResult search(const std::string& positionCmd, const std::string& goCmd);
  void stop();

private:
  bool wait_for(const std::string& word, std::vector<std::string>* lines);

  Match::EngineProcess process_;
};

} // namespace Kordavin::Datagen

#endif
