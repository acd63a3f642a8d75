#include <algorithm>
#include <map>
#include <sstream>

#include "stores/experience.h"
#include "board/console.h"
#include "board/clock.h"
#include "board/notation.h"
#include "board/random.h"

namespace Kordavin::Experience {

namespace {

constexpr int MaxLineMoves = 10;
constexpr int MinLearningDepth = 4;

struct UniqueMoveInfo {
  Depth depth;
  int64_t scoreSum;
  int count;
};

// Draw by the 50-move rule or by repetition, judged as the book and quality see it.
bool is_drawn(const Position& pos) {
  int repetition = pos.state()->repetition;
  return pos.rule50_count() > (pos.checkers() ? 100 : 99)
         || (repetition && repetition < pos.game_ply());
}

// The best record of a list by rank; the first among equals.
const ExpEntryEx* best_record(const ExpEntryEx* head) {
  // The list must not be empty, since head is dereferenced at once.
  const ExpEntryEx* best = head;
  for (const ExpEntryEx* p = head->next; p; p = p->next)
    if (p->compare(*best) > 0)
      best = p;
  return best;
}

// Seeded once from the clock.
uint32_t book_random() {
  static PRNG rng(uint64_t(now()) | 1);
  return rng.rand<uint32_t>();
}

std::string book_line(const ExpEntryEx& e, int number, bool chess960) {
  Value v = Value(std::clamp(e.value, -int(VALUE_MATE), int(VALUE_MATE)));
  std::ostringstream ss;
  ss << "info"
     << " depth " << e.depth
     << " seldepth " << e.depth
     << " multipv 1"
     << " score " << UCI::value(v, v)
     << " nodes " << number
     << " nps 0"
     << " tbhits 0"
     << " time 0"
     << " pv " << UCI::move(e.record_move(), chess960);
  return ss.str();
}

} // namespace


// A record's move comes from a file matched only by key: never trust it unchecked.
bool is_playable(const Position& pos, Move m) {
  // The order matters: legal is asked only about moves that are well formed and pseudo-legal.
  return is_ok(m) && pos.pseudo_legal(m) && pos.legal(m);
}


std::pair<int, bool> ExpEntryEx::quality(Position& pos, int evalImportance) const {

  const int E = evalImportance;
  Move m = record_move();
  if (!is_playable(pos, m))
    return { VALUE_NONE, false };

  int64_t q = int64_t(10 - E) * count;
  StateInfo states[MaxLineMoves];
  Move played[MaxLineMoves];
  int plies = 0;
  bool draw = false;

  // Along the line of best records, each side's score trend counts for or against the move.
  int64_t sum[2] = { count, 0 };
  int n[2] = { 1, 0 };
  const ExpEntryEx* last[2] = { this, nullptr };
  const ExpEntryEx* current = this;
  int side = 0;

  while (true)
  {
    Move mv = current->record_move();
    pos.do_move(mv, states[plies], pos.gives_check(mv));
    played[plies++] = mv;
    draw = draw || is_drawn(pos);

    if (E == 0 || plies == MaxLineMoves || !currentExperience)
      break;

    const ExpEntryEx* head = currentExperience->probe(pos.key());
    if (!head)
      break;

    const ExpEntryEx* best = best_record(head);
    if (!is_playable(pos, best->record_move()))
      break;

    side ^= 1;
    if (last[side])
    {
      sum[side] += int64_t(best->value) - last[side]->value;
      n[side]++;
    }
    last[side] = current = best;
  }

  while (plies > 0)
    pos.undo_move(played[--plies]);

  if (E > 0)
  {
    int64_t s = n[1] > 0 ? sum[0] - sum[1] : sum[0];
    int64_t steps = n[1] > 0 ? n[0] + n[1] : n[0];
    q += s * E / steps;
  }

  return { int(q / 10), draw };
}


Move probe_book(Position& pos) {

  if (!Config.book
      || !experienceEnabled
      || pos.game_ply() / 2 >= Config.bookMaxMoves)
    return MOVE_NONE;

  const ExpEntryEx* head = probe(pos.key());
  if (!head)
    return MOVE_NONE;

  int minDepth = Config.bookMinDepth;
  int evalImportance = Config.bookEvalImportance;

  std::vector<std::pair<const ExpEntryEx*, int>> candidates;
  for (const ExpEntryEx* p = head; p; p = p->next)
    if (p->depth >= minDepth)
    {
      auto [quality, draw] = p->quality(pos, evalImportance);
      if (quality != VALUE_NONE && quality >= 1 && !draw)
        candidates.emplace_back(p, quality);
    }

  if (candidates.empty())
    return MOVE_NONE;

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  int number = 0;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
    sync_cout << book_line(*it->first, ++number, pos.is_chess960()) << sync_endl;

  size_t index = 0;
  if (!Config.bookBestMove && candidates.size() > 1)
    index = book_random() % std::max(size_t(2), candidates.size() / 2);

  return candidates[index].first->record_move();
}


void learn(const Position& root, Move bestMove, Value bestScore, Depth bestDepth,
           const std::vector<ThreadResult>& others) {

  if (learningPaused
      || storeSuspended
      || root.is_chess960()
      || Config.readonly
      || bestDepth < MinLearningDepth)
    return;

  if (currentExperience)
  {
    Key k = root.key();
    currentExperience->add_pv_experience(k, bestMove, bestScore, bestDepth);

    // Threads that disagree with the best move: the deepest report per move, averaged at that depth.
    std::map<int, UniqueMoveInfo> unique;
    for (const ThreadResult& t : others)
    {
      if (t.move == bestMove)
        continue;

      auto it = unique.find(int(t.move));
      if (it == unique.end() || it->second.depth < t.depth)
        unique[int(t.move)] = { t.depth, t.score, 1 };
      else if (it->second.depth == t.depth)
      {
        it->second.scoreSum += t.score;
        it->second.count++;
      }
    }

    for (const auto& [move, info] : unique)
      currentExperience->add_multipv_experience(k, Move(move),
                                                Value(info.scoreSum / info.count), info.depth);
  }

  if (is_game_decided(root, bestScore))
  {
    save(false); // before "bestmove": no waiting for a rewrite of the file
    learningPaused = true;
  }
}


bool is_game_decided(const Position& pos, Value lastScore) {

  constexpr int MaxUndecidedPly = 200;
  constexpr int LateGamePly = 120;
  constexpr Value DecisiveScore = Value(520);
  constexpr Value LateDrawishScore = Value(51);
  constexpr int FewPieces = 9;

  if (pos.game_ply() > MaxUndecidedPly)
    return true;

  if (lastScore != VALUE_NONE)
  {
    if (std::abs(lastScore) > DecisiveScore)
      return true;
    if (lastScore <= LateDrawishScore && pos.game_ply() > LateGamePly)
      return true;
  }

  return popcount(pos.pieces()) < FewPieces;
}

} // namespace Kordavin::Experience
