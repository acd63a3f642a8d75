#include <cstdlib>
#include <unordered_set>

#include "board.h"
#include "board/move_generation.h"
#include "selfplay.h"
#include "frontend/uci.h"
#include "stores/syzygy/tbprobe.h"

namespace Kordavin::Datagen {

namespace {

// Far beyond the default opening and resignation limits of 300 and 2000, so a mate score counts as
// past them.
constexpr int MateScoreCp = 100000;

// The score for the side to move in centipawns as the engine shows it, mates as a very large value
int centipawns(const SearchResult& r) {
  if (r.mate)
    return r.score > 0 ? MateScoreCp : -MateScoreCp;
  return r.score * 100 / PawnValueEg;
}

// Book moves, then random ones; false if the game ended on the way
bool play_opening(const SelfPlayConfig& cfg, Match::Board& board, PolyBook& book,
                  std::mutex& bookLock, std::mt19937_64& rng) {
  board.set(StartPositionFen);
  for (int i = 0; i < cfg.bookPlies; ++i)
  {
    Position probePos;
    probePos = board.position();
    Move m;
    {
      std::lock_guard<std::mutex> guard(bookLock);
      m = book.probe(probePos, false);
    }
    if (m == MOVE_NONE || !GeneratedMoves<LEGAL>(board.position()).contains(m))
      break;
    board.play(m);
  }
  for (int i = 0; i < cfg.randomPlies; ++i)
  {
    GeneratedMoves<LEGAL> moves(board.position());
    if (!moves.size())
      return false;
    board.play(moves.begin()[rng() % moves.size()]);
  }
  return board.verdict().outcome == Match::Outcome::NONE;
}

// Resignation and draw adjudication on the search scores, from White's point of view
struct ScoreJudge {
  const SelfPlayConfig& cfg;
  int resignRun = 0, resignSign = 0, drawRun = 0;

  Match::Outcome judge(int whiteCp, int ply) {
    int sign = whiteCp >= cfg.resignCp ? 1 : whiteCp <= -cfg.resignCp ? -1
                                                                      : 0;
    resignRun = sign && sign == resignSign ? resignRun + 1 : sign ? 1
                                                                  : 0;
    resignSign = sign;
    drawRun = ply >= cfg.drawStartPly && std::abs(whiteCp) <= cfg.drawCp ? drawRun + 1 : 0;
    if (resignRun >= cfg.resignPlies)
      return sign > 0 ? Match::Outcome::WHITE_WINS : Match::Outcome::BLACK_WINS;
    if (drawRun >= cfg.drawPlies)
      return Match::Outcome::DRAW;
    return Match::Outcome::NONE;
  }
};

// The tablebases' verdict on a position they hold; NONE when they do not know it.
// A win spoilt by the fifty-move rule is a draw.
Match::Outcome tablebase_verdict(const Position& pos) {
  if (popcount(pos.pieces()) > Tablebases::MaxCardinality
      || pos.can_castle(ANY_CASTLING))
    return Match::Outcome::NONE;
  Position probePos;
  probePos = pos;
  Tablebases::ProbeState state;
  Tablebases::WDLScore wdl = Tablebases::probe_wdl(probePos, &state);
  if (state == Tablebases::FAIL)
    return Match::Outcome::NONE;
  int forUs = wdl == Tablebases::WDLWin ? 1 : wdl == Tablebases::WDLLoss ? -1
                                                                         : 0;
  int forWhite = pos.side_to_move() == WHITE ? forUs : -forUs;
  return forWhite > 0   ? Match::Outcome::WHITE_WINS
         : forWhite < 0 ? Match::Outcome::BLACK_WINS
                        : Match::Outcome::DRAW;
}

// The pieces and the side to move of a record, what the trainer sees of the position
std::string board_of(const TrainingRecord& r) {
  // Score, ply and rule50 are left out of the key, so the same placement reached later in the
  // game, with the same side to move, gives an equal string.
  std::string s(reinterpret_cast<const char*>(&r.occupancy), sizeof r.occupancy);
  s.append(reinterpret_cast<const char*>(r.pieces), sizeof r.pieces);
  return s + char(r.stm);
}

void set_results(GameData& g, Match::Outcome outcome) {
  g.outcome = outcome;
  int white = outcome == Match::Outcome::WHITE_WINS ? 1 : outcome == Match::Outcome::BLACK_WINS ? -1
                                                                                                : 0;
  for (auto& r : g.records)
    r.result = std::int8_t(r.stm == WHITE ? white : -white);
}

} // namespace

Search::LimitsType SelfPlayConfig::depth_limit(int depth) {
  Search::LimitsType l;
  l.depth = depth;
  return l;
}

Search::LimitsType SelfPlayConfig::node_limit(long long nodes) {
  Search::LimitsType l;
  l.nodes = nodes;
  return l;
}

// On success g is left untouched, so play_on starts with an empty game. The reset comes first so
// that nothing learnt in the previous game affects the balance check.
bool prepare_opening(const SelfPlayConfig& cfg, SearchThread& engine, PolyBook& book,
                     std::mutex& bookLock, std::mt19937_64& rng, Match::Board& board, GameData& g) {
  engine.new_game();
  if (!play_opening(cfg, board, book, bookLock, rng))
  {
    g.discarded = true;
    g.end = "opening ended the game";
    return false;
  }
  SearchResult check = engine.think(board, cfg.opening);
  // A score exactly at the limit is still accepted. Mates are rejected whatever the limit is set
  // to.
  if (check.mate || std::abs(centipawns(check)) > cfg.openingLimitCp)
  {
    g.discarded = true;
    g.end = "unbalanced opening";
    return false;
  }
  return true;
}

GameData play_game(const SelfPlayConfig& cfg, SearchThread& engine, PolyBook& book,
                   std::mutex& bookLock, std::mt19937_64& rng) {
  GameData g;
  Match::Board board;
  if (prepare_opening(cfg, engine, book, bookLock, rng, board, g))
    play_on(cfg, engine, board, g);
  return g;
}

void play_on(const SelfPlayConfig& cfg, SearchThread& engine, Match::Board& board, GameData& g) {
  ScoreJudge judge{ cfg };
  std::unordered_set<std::string> recorded; // as the trainer sees them
  while (true)
  {
    const Position& pos = board.position();
    Match::Verdict v = board.verdict();
    if (v.outcome != Match::Outcome::NONE)
    {
      set_results(g, v.outcome);
      g.end = v.reason;
      return;
    }
    if (pos.game_ply() >= cfg.maxPlies)
    {
      set_results(g, Match::Outcome::DRAW);
      g.end = "ply limit";
      return;
    }
    Match::Outcome known = cfg.tablebaseAdjudication ? tablebase_verdict(pos) : Match::Outcome::NONE;
    if (known != Match::Outcome::NONE)
    {
      set_results(g, known);
      g.end = "tablebases";
      return;
    }

    SearchResult r = engine.think(board, cfg.move);
    ++g.searches;
    Move m = r.bestmove;

    if (!pos.checkers() && !pos.capture_or_promotion(m) && !r.mate)
    {
      TrainingRecord rec = pack(pos, r.score, pos.game_ply());
      if (cfg.recordRepeats || recorded.insert(board_of(rec)).second)
        g.records.push_back(rec);
    }

    int cp = centipawns(r);
    int whiteCp = pos.side_to_move() == WHITE ? cp : -cp;
    Match::Outcome adjudicated = judge.judge(whiteCp, pos.game_ply());
    board.play(m);
    if (adjudicated != Match::Outcome::NONE)
    {
      set_results(g, adjudicated);
      g.end = adjudicated == Match::Outcome::DRAW ? "draw by score" : "resignation";
      return;
    }
  }
}

} // namespace Kordavin::Datagen
