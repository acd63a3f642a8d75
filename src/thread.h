#ifndef THREAD_H_INCLUDED
#define THREAD_H_INCLUDED

#include "material.h"
#include "pawns.h"
#include "types.h"

namespace Kordavin {

// A search thread with its own caches and histories.
class Thread {
public:
  Pawns::Table pawnsTable;
  Material::Table materialTable;
  Score trend = ZERO_SCORE;
};

} // namespace Kordavin

#endif // #ifndef THREAD_H_INCLUDED
