#ifndef BENCHMARK_H_INCLUDED
#define BENCHMARK_H_INCLUDED

namespace Kordavin {

class Position;

// The "eval" command: the evaluation trace of the current position.
void trace_eval(Position& pos);

} // namespace Kordavin

#endif // #ifndef BENCHMARK_H_INCLUDED
