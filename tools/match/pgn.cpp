#include <sstream>

#include "pgn.h"
#include "board/position.h"

namespace Kordavin::Match {

namespace {

constexpr size_t LineWidth = 79;

std::string tag(const std::string& name, const std::string& value) {
  std::string escaped;
  for (char c : value)
  {
    if (c == '"' || c == '\\')
      escaped += '\\';
    escaped += c;
  }
  return "[" + name + " \"" + escaped + "\"]\n";
}

// Side to move and move number of a FEN
void fen_counters(const std::string& fen, bool& blackToMove, int& moveNumber) {
  std::istringstream is(fen);
  std::string board, side, castling, ep;
  int half = 0;
  // Stays 1 if the FEN ends before its counters; the clamp below covers a zero or unreadable
  // number.
  moveNumber = 1;
  is >> board >> side >> castling >> ep >> half >> moveNumber;
  blackToMove = side == "b";
  moveNumber = std::max(moveNumber, 1);
}

// Appends words, breaking lines before they pass LineWidth
class Wrapper {
public:
  void add(const std::string& word) {
    if (!line_.empty() && line_.size() + 1 + word.size() > LineWidth)
    {
      text_ += line_ + "\n";
      line_.clear();
    }
    line_ += (line_.empty() ? "" : " ") + word;
  }
  std::string finish() { return text_ + line_ + "\n"; }

private:
  std::string text_, line_;
};

} // namespace

std::string pgn_termination(Termination t) {
  switch (t)
  {
    case Termination::TIME_FORFEIT:
      return "time forfeit";
    case Termination::ILLEGAL_MOVE:
      return "illegal move";
    case Termination::CRASH:
      return "abandoned";
    case Termination::STALL:
      return "stalled connection";
    default:
      return "normal";
  }
}

std::string format_pgn(const GameRecord& g, const PgnHeader& h) {
  std::string out = tag("Event", h.event) + tag("Site", "?") + tag("Date", h.date)
                    + tag("Round", std::to_string(h.round)) + tag("White", g.whiteName)
                    + tag("Black", g.blackName) + tag("Result", g.result());
  if (g.startFen != StartPositionFen)
    out += tag("SetUp", "1") + tag("FEN", g.startFen);
  const std::string& whiteTc = h.timeControl[g.whiteIsFirst ? 0 : 1];
  const std::string& blackTc = h.timeControl[g.whiteIsFirst ? 1 : 0];
  out += whiteTc == blackTc ? tag("TimeControl", whiteTc)
                            : tag("WhiteTimeControl", whiteTc) + tag("BlackTimeControl", blackTc);
  out += tag("PlyCount", std::to_string(g.san.size()))
         + tag("Termination", pgn_termination(g.termination)) + "\n";

  bool black;
  int number;
  fen_counters(g.startFen, black, number);
  Wrapper w;
  for (size_t i = 0; i < g.san.size(); ++i)
  {
    if (!black)
      w.add(std::to_string(number) + ".");
    else if (i == 0)
      w.add(std::to_string(number) + "...");
    w.add(g.san[i]);
    if (i < g.comments.size() && !g.comments[i].empty())
      w.add("{" + g.comments[i] + "}");
    if (black)
      ++number;
    black = !black;
  }
  if (!g.reason.empty())
    w.add("{" + g.reason + "}");
  w.add(g.result());
  return out + w.finish() + "\n";
}

} // namespace Kordavin::Match
