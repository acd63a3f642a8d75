#ifndef UCI_H_INCLUDED
#define UCI_H_INCLUDED

#include <atomic>
#include <iosfwd>
#include <string>

#include "board/notation.h"
#include "board/position.h"
#include "board/types.h"
#include "frontend/ucioption.h"

namespace Kordavin {

namespace UCI {

int loop(int argc, char* argv[]); // the exit status: a failed one-shot command gives 1

// Command handlers shared with the benchmark.
void position(Position& pos, std::istringstream& is, StateListPtr& states);
void go(Position& pos, std::istringstream& is, StateListPtr& states,
        const std::atomic<bool>* perftStop = nullptr);
void trace_eval(const Position& pos);

} // namespace UCI

} // namespace Kordavin

#endif // #ifndef UCI_H_INCLUDED
