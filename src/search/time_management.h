#ifndef TIME_MANAGEMENT_H_INCLUDED
#define TIME_MANAGEMENT_H_INCLUDED

#include <cstdint>

#include "board/misc.h"
#include "board/types.h"

namespace Kordavin {

namespace Search { struct LimitsType; }

using Milliseconds = TimePoint;

// The time budget of one move. In nodes-as-time mode every "time" is a node count.
class TimeManagement {
public:
  void init(Search::LimitsType& limits, Color us, int ply);
  Milliseconds optimum() const { return optimumTime; }
  Milliseconds maximum() const { return maximumTime; }
  Milliseconds elapsed() const;

  Milliseconds startTime = 0;
  Milliseconds optimumTime = 0;
  Milliseconds maximumTime = 0;
  int64_t availableNodes = 0;
};

extern TimeManagement Time;

} // namespace Kordavin

#endif // #ifndef TIME_MANAGEMENT_H_INCLUDED
