#ifndef DATAGEN_RELABEL_H_INCLUDED
#define DATAGEN_RELABEL_H_INCLUDED

#include <string>
#include <vector>

#include "search_thread.h"
#include "training_record.h"

namespace Kordavin::Datagen {

struct RelabelCounts {
  long long rescored = 0;    // records that got the new search's score
  long long kept = 0;        // mate found (or no move): the record keeps its old score
  long long scoreChange = 0; // sum of |new - old| over the rescored records, engine units
};

// Scores every record again with a search of the given limits, in place; everything but the
// score stays. The block starts from an empty table and fresh histories, so that a block's
// result does not depend on which thread searched it or what it searched before. Returns ""
// or the first record that is not a legal position. Call it on the engine's thread.
std::string relabel_block(SearchThread& engine, const Search::LimitsType& limits,
                          std::vector<TrainingRecord>& block, long long firstIndex, RelabelCounts& counts);

} // namespace Kordavin::Datagen

#endif
