#ifndef DATAGEN_SELFPLAY_H_INCLUDED
#define DATAGEN_SELFPLAY_H_INCLUDED

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "board.h"
#include "stores/polybook.h"
#include "training_record.h"
#include "uci_player.h"

namespace Kordavin::Datagen {

struct SelfPlayConfig {
  std::string goCommand = "go depth 8";       // every move of the game
  std::string openingGoCommand = "go depth 6"; // the balance check of the opening
  int bookPlies = 8;          // at most this many book moves first
  int randomPlies = 6;        // then this many random legal moves
  int openingLimitCp = 300;   // discard openings the short search scores beyond this
  int resignCp = 2000;        // a side this far behind for resignPlies plies loses
  int resignPlies = 6;
  int drawCp = 10;            // after drawStartPly, this close to zero for drawPlies plies is a draw
  int drawPlies = 10;
  int drawStartPly = 80;
  int maxPlies = 400;
};

struct GameData {
  std::vector<TrainingRecord> records;
  bool discarded = false;     // unbalanced or broken opening: nothing recorded
  bool engineFailed = false;  // the engine died or stopped answering
  std::string end;            // how the game ended
};

// Book moves, random moves and the balance check; on success the board holds the opening,
// else g says why it was discarded. The book is shared between threads and guarded by bookLock.
bool prepare_opening(const SelfPlayConfig& cfg, UciPlayer& engine, PolyBook& book,
                     std::mutex& bookLock, std::mt19937_64& rng, Match::Board& board, GameData& g);

// One self-play game from a fresh opening.
GameData play_game(const SelfPlayConfig& cfg, UciPlayer& engine, PolyBook& book,
                   std::mutex& bookLock, std::mt19937_64& rng);

} // namespace Kordavin::Datagen

#endif
