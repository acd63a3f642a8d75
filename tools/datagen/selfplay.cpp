#include <cstdlib>

#include "board.h"
#include "board/move_generation.h"
#include "selfplay.h"
#include "frontend/uci.h"

namespace Kordavin::Datagen {

namespace {

constexpr int MateScoreCp = 100000;
constexpr int CentipawnsPerPawn = 100;
constexpr int EnginePawn = 208;

std::string position_command(const Match::Board& board) {
  std::string cmd = "position fen " + board.start_fen();
  if (!board.uci_moves().empty())
    cmd += " moves";
  for (const auto& m : board.uci_moves())
    cmd += " " + m;
  return cmd;
}

// The score for the side to move in centipawns, mates as a very large value
int centipawns(const SearchResult& r) {
  if (!r.mate)
    return r.score;
  return r.score > 0 ? MateScoreCp : -MateScoreCp;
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
    int sign = whiteCp >= cfg.resignCp ? 1 : whiteCp <= -cfg.resignCp ? -1 : 0;
    resignRun = sign && sign == resignSign ? resignRun + 1 : sign ? 1 : 0;
    resignSign = sign;
    drawRun = ply >= cfg.drawStartPly && std::abs(whiteCp) <= cfg.drawCp ? drawRun + 1 : 0;
    if (resignRun >= cfg.resignPlies)
        return sign > 0 ? Match::Outcome::WHITE_WINS : Match::Outcome::BLACK_WINS;
    if (drawRun >= cfg.drawPlies)
        return Match::Outcome::DRAW;
    return Match::Outcome::NONE;
  }
};

void set_results(GameData& g, Match::Outcome outcome) {
  int white = outcome == Match::Outcome::WHITE_WINS ? 1 : outcome == Match::Outcome::BLACK_WINS ? -1 : 0;
  for (auto& r : g.records)
    r.result = std::int8_t(r.stm == WHITE ? white : -white);
}

} // namespace

bool prepare_opening(const SelfPlayConfig& cfg, UciPlayer& engine, PolyBook& book,
                     std::mutex& bookLock, std::mt19937_64& rng, Match::Board& board, GameData& g) {
  engine.new_game();
  if (!play_opening(cfg, board, book, bookLock, rng))
  {
    g.discarded = true;
    g.end = "opening ended the game";
    return false;
  }
  SearchResult check = engine.search(position_command(board), cfg.openingGoCommand);
  if (!check.ok || check.mate || std::abs(check.score) > cfg.openingLimitCp)
  {
    g.discarded = true;
    g.engineFailed = !check.ok;
    g.end = check.ok ? "unbalanced opening" : "engine failed";
    return false;
  }
  return true;
}

GameData play_game(const SelfPlayConfig& cfg, UciPlayer& engine, PolyBook& book,
                   std::mutex& bookLock, std::mt19937_64& rng) {
  GameData g;
  Match::Board board;
  if (!prepare_opening(cfg, engine, book, bookLock, rng, board, g))
    return g;

  ScoreJudge judge{cfg};
  while (true)
  {
    const Position& pos = board.position();
    Match::Verdict v = board.verdict();
    if (v.outcome != Match::Outcome::NONE)
    {
        set_results(g, v.outcome);
        g.end = v.reason;
        return g;
    }
    if (pos.game_ply() >= cfg.maxPlies)
    {
        set_results(g, Match::Outcome::DRAW);
        g.end = "ply limit";
        return g;
    }

    SearchResult r = engine.search(position_command(board), cfg.goCommand);
    Move m = r.ok ? board.parse(r.bestmove) : MOVE_NONE;
    if (m == MOVE_NONE)
    {
        // Nothing of a game with a broken engine is kept
        g.records.clear();
        g.discarded = true;
        g.engineFailed = true;
        g.end = r.ok ? "illegal move " + r.bestmove : "engine failed";
        return g;
    }

    int cp = centipawns(r);
    if (!pos.checkers() && !pos.capture_or_promotion(m) && !r.mate)
        g.records.push_back(pack(pos, cp * EnginePawn / CentipawnsPerPawn, pos.game_ply()));

    int whiteCp = pos.side_to_move() == WHITE ? cp : -cp;
    Match::Outcome adjudicated = judge.judge(whiteCp, pos.game_ply());
    board.play(m);
    if (adjudicated != Match::Outcome::NONE)
    {
        set_results(g, adjudicated);
        g.end = adjudicated == Match::Outcome::DRAW ? "draw by score" : "resignation";
        return g;
    }
  }
}

} // namespace Kordavin::Datagen
