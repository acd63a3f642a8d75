#ifndef BENCHMARK_H_INCLUDED
#define BENCHMARK_H_INCLUDED

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "board/position.h"

namespace Kordavin {

// The command lines of one "bench" run, from its arguments; none when they are refused.
std::vector<std::string> setup_bench(const Position& current, std::istream& is);

// The "bench" command: runs the list and reports time, nodes and speed on standard error.
// False when the arguments were refused. It ends early, between its searches, once
// stopRequested says so.
bool bench(Position& pos, std::istream& args, StateListPtr& states,
           const std::function<bool()>& stopRequested = {});

} // namespace Kordavin

#endif // #ifndef BENCHMARK_H_INCLUDED
