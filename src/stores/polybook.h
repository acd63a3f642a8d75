#ifndef POLYBOOK_H_INCLUDED
#define POLYBOOK_H_INCLUDED

#include <cstdint>
#include <string>

#include "board/position.h"
#include "board/types.h"

namespace Kordavin {

// One opening book in the Polyglot format, held whole in memory.
class PolyBook {
public:
  // One book entry, converted to machine byte order.
  struct BookEntry {
    uint64_t key;
    uint16_t move;
    uint16_t weight;
    uint32_t learn;
  };

  PolyBook() = default;
  ~PolyBook();
  PolyBook(const PolyBook&) = delete;
  PolyBook& operator=(const PolyBook&) = delete;

  void init(const std::string& bookfile);
  Move probe(Position& pos, bool bestBookMove);

  Key polyglot_key(const Position& pos) const;
  int find_first_key(uint64_t key);
  int get_key_data();
  Move pg_move_to_engine_move(const Position& pos, uint16_t pgMove) const;
  bool check_draw(Position& pos, Move m) const;

  bool is_enabled() const { return enabled; }

  // The book's options, pushed in by the front end; the search reads them before it
  // asks the book.
  struct Settings {
    bool use = false;         // "BookN"
    int depth = 100;          // "BookN Depth": asked while fewer moves are played
    bool bestBookMove = true; // "BookN BestBookMove"
  };
  Settings settings;
  int entry_count() const { return keyCount; }

  // Restarts the generator shared by both books, so that a run can be replayed.
  static void seed_random(uint64_t seed);

private:
  void release();

  int32_t keyCount = 0;
  BookEntry* keys = nullptr;
  bool enabled = false;
  int32_t indexFirst = -1;
  int32_t indexBest = -1;
  int32_t indexRandom = -1;
  int32_t indexCount = 0;
  uint32_t weightSum = 0;
};

extern PolyBook polybook[2];

} // namespace Kordavin

#endif // #ifndef POLYBOOK_H_INCLUDED
