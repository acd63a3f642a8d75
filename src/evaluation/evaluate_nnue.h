#ifndef EVALUATE_NNUE_H_INCLUDED
#define EVALUATE_NNUE_H_INCLUDED

#include <iostream>
#include <optional>
#include <string>

#include "board/types.h"

namespace Kordavin {
class Position;
}

namespace Kordavin::Eval::NNUE {

class FeatureTransformer;

// Shifts of the output weighting in 1/128 units, set by their options
extern int MaterialisticEvaluationStrategy;
extern int PositionalEvaluationStrategy;

// The network options, pushed in by the front end; init, verify and the "eval" trace
// read them.
struct Settings {
  bool useNNUE = true;  // "Use NNUE"
  std::string evalFile; // "EvalFile"; empty for the default network
};

extern Settings Config;

extern std::string fileName;       // name of the network in use, empty before one loaded
extern std::string netDescription; // its description text
extern std::string netSource;      // where it came from: built in, or the file it was read from

void init();
void verify();
// The network in use and its source, for the start-up lines.
std::string startup_line();

// Reads a whole network; the one in use is replaced only when the stream holds a valid file.
// The source says where the stream comes from (by default "read from " + name).
bool load_eval(const std::string& name, std::istream& stream, const std::string& source = "");
bool write_parameters(std::ostream& stream);
void save_eval(const std::optional<std::string>& filename);

// Network value for the side to move; adjusted moves weight to the layers when material is even.
Value evaluate(const Position& pos, bool adjusted);
// The same with the plain scalar code, for checking the vector code against
Value evaluate_scalar(const Position& pos, bool adjusted);

// Cornered bishops blocked by their own pawn in Chess960, for the side to move.
Value fix_FRC(const Position& pos);

// The transformer of the network in use; null before a network loaded.
const FeatureTransformer* feature_transformer();

int bucket_of(const Position& pos);
std::string trace(Position& pos);

} // namespace Kordavin::Eval::NNUE

#endif // #ifndef EVALUATE_NNUE_H_INCLUDED
