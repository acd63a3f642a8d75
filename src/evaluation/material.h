#ifndef MATERIAL_H_INCLUDED
#define MATERIAL_H_INCLUDED

#include "evaluation/endgame.h"
#include "evaluation/hash_table.h"
#include "board/position.h"
#include "board/types.h"

namespace Kordavin::Material {

// What the evaluation derives from the piece counts alone, cached per material key.
struct Entry {

  Score imbalance() const { return score; }
  Phase game_phase() const { return Phase(gamePhase); }
  bool specialized_eval_exists() const { return evaluationFunction != nullptr; }
  Value evaluate(const Position& pos) const { return (*evaluationFunction)(pos); }

  // The factor of the stronger side `c`: its scaling rule's, unless the rule has no opinion.
  ScaleFactor scale_factor(const Position& pos, Color c) const {
    ScaleFactor sf = scalingFunction[c] ? (*scalingFunction[c])(pos) : SCALE_NONE;
    return sf != SCALE_NONE ? sf : ScaleFactor(factor[c]);
  }

  Key key;
  const EndgameBase<Value>* evaluationFunction;
  const EndgameBase<ScaleFactor>* scalingFunction[COLOR_COUNT];
  Score score;
  int16_t gamePhase;
  uint8_t factor[COLOR_COUNT];
};

using Table = HashTable<Entry, 8192>;

Entry* probe(const Position& pos);

} // namespace Kordavin::Material

#endif // #ifndef MATERIAL_H_INCLUDED
