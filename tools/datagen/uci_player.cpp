/*
 * Drives a UCI engine process through its text protocol and turns the replies to a search into a
 * score and a best move. Commands are sent as lines, and one shared wait loop then reads until the
 * expected keyword arrives. start must succeed before new_game or search is used.
 */
#include <sstream>

#include "uci_player.h"

namespace Kordavin::Datagen {

namespace {

constexpr int AnswerTimeoutMs = 60000;
constexpr int QuitGraceMs = 1000;

// The word must be followed by a space or the end of the line, so "info" matches "info depth 5"
// but not "information".
bool first_word_is(const std::string& line, const std::string& word) {
  return line.compare(0, word.size(), word) == 0
      && (line.size() == word.size() || line[word.size()] == ' ');
}

// Reads "score cp N" or "score mate N" from an info line; false if it has none.
// A bound ("lowerbound", "upperbound") comes from a failed aspiration search, not a result.
bool read_score(const std::string& line, SearchResult& r, bool& bound) {
  std::istringstream is(line);
  std::string tok, kind;
  int value;
  bool found = false;
  bound = false;
  while (is >> tok)
  {
    // If no number follows, the stream fails and the loop ends with the line counted as having no
    // score.
    if (tok == "score" && is >> kind >> value)
    {
        r.mate = kind == "mate";
        r.score = value;
        found = true;
    }
    bound |= tok == "lowerbound" || tok == "upperbound";
  }
  return found;
}

} // namespace

// The time limit applies to each line afresh, so an engine that keeps printing may take longer in
// total. The matching line is stored too, as the last one.
bool UciPlayer::wait_for(const std::string& word, std::vector<std::string>* lines) {
  std::string line;
  while (process_.read_line(line, AnswerTimeoutMs) == Match::EngineProcess::LINE)
  {
    if (lines)
        lines->push_back(line);
    if (first_word_is(line, word))
        return true;
  }
  return false;
}

std::string UciPlayer::start(const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& options) {
  if (!process_.start(argv, ""))
    return "could not be started";
  process_.send("uci");
  if (!wait_for("uciok", nullptr))
    return "did not answer \"uci\"";
  for (const auto& [name, value] : options)
    process_.send("setoption name " + name + " value " + value);
  // The engine answers isready after handling what was sent before, so the options are in place
  // when start returns.
  process_.send("isready");
  return wait_for("readyok", nullptr) ? "" : "did not answer \"isready\"";
}

void UciPlayer::new_game() {
  process_.send("ucinewgame");
  process_.send("isready");
  wait_for("readyok", nullptr);
}

SearchResult UciPlayer::search(const std::string& positionCmd, const std::string& goCmd) {
  SearchResult r;
  std::vector<std::string> lines;
  process_.send(positionCmd);
  process_.send(goCmd);
  if (!wait_for("bestmove", &lines))
    return r;
  // The last exact score, else the last bound
  bool haveExact = false;
  for (const auto& line : lines)
  {
    SearchResult s;
    bool bound;
    // Bounds replace one another until an exact score appears; after that they are skipped. Exact
    // 20 followed by lowerbound 45 leaves 20.
    if (!first_word_is(line, "info") || !read_score(line, s, bound) || (bound && haveExact))
        continue;
    r.mate = s.mate;
    r.score = s.score;
    haveExact |= !bound;
  }
  // wait_for stored the bestmove line before returning, so lines is not empty and this is its last
  // entry.
  std::istringstream is(lines.back());
  std::string word;
  is >> word >> r.bestmove;
  r.ok = true;
  return r;
}

void UciPlayer::stop() {
  process_.stop(QuitGraceMs);
}

} // namespace Kordavin::Datagen
