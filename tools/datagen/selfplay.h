#ifndef DATAGEN_SELFPLAY_H_INCLUDED
#define DATAGEN_SELFPLAY_H_INCLUDED

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "board.h"
#include "stores/polybook.h"
#include "search_thread.h"
#include "training_record.h"

namespace Kordavin::Datagen {

struct SelfPlayConfig {
  Search::LimitsType move = depth_limit(8);    // every move of the game
  Search::LimitsType opening = depth_limit(6); // the balance check of the opening
  int bookPlies = 8;                           // at most this many book moves first
  int randomPlies = 6;                         // then this many random legal moves
  int openingLimitCp = 300;                    // discard openings the short search scores beyond this
  int resignCp = 2000;                         // a side this far behind for resignPlies plies loses
  int resignPlies = 6;
  int drawCp = 10; // after drawStartPly, this close to zero for drawPlies plies is a draw
  int drawPlies = 10;
  int drawStartPly = 80;
  int maxPlies = 400;
  bool tablebaseAdjudication = false; // end the game by the tablebases once they know it
  bool recordRepeats = false;         // record a position again when the game comes back to it

  static Search::LimitsType depth_limit(int depth);
  static Search::LimitsType node_limit(long long nodes);
};

struct GameData {
  std::vector<TrainingRecord> records;
  bool discarded = false; // unbalanced or broken opening: nothing recorded
  Match::Outcome outcome = Match::Outcome::NONE;
  int searches = 0; // searches of the game's moves
  std::string end;  // how the game ended
};

// Book moves, random moves and the balance check; on success the board holds the opening,
// else g says why it was discarded. The book is shared between threads and guarded by bookLock.
bool prepare_opening(const SelfPlayConfig& cfg, SearchThread& engine, PolyBook& book,
                     std::mutex& bookLock, std::mt19937_64& rng, Match::Board& board, GameData& g);

// One self-play game from a fresh opening; call it on the engine's thread (SearchThread::start).
GameData play_game(const SelfPlayConfig& cfg, SearchThread& engine, PolyBook& book,
                   std::mutex& bookLock, std::mt19937_64& rng);

// The game from the board's position to its end, recorded into g; on the engine's thread too.
void play_on(const SelfPlayConfig& cfg, SearchThread& engine, Match::Board& board, GameData& g);

} // namespace Kordavin::Datagen

#endif
