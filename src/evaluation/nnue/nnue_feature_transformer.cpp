#include "evaluation/nnue/nnue_feature_transformer.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>

#include "board/memory.h"
#include "board/position.h"

namespace Kordavin::Eval::NNUE {

namespace {

using Features::HalfKAv2_hm;
using ChangedList = HalfKAv2_hm::ChangedList;

constexpr IndexType Half = TransformedFeatureDimensions;

template<typename List>
FeatureList feature_list(const List& list) {
  return { list.begin(), list.size() };
}

// Accumulator arithmetic wraps like the vector instructions do; the 32-bit sums wrap too
// (unsigned), so that a file with absurd parameters gives wrong values but never undefined ones.
inline std::int16_t add16(std::int16_t a, std::int16_t b) { return std::int16_t(a + b); }
inline std::int16_t sub16(std::int16_t a, std::int16_t b) { return std::int16_t(a - b); }

// Clamps 1024 sums to [0, 127] bytes and lists their non-zero groups.
void clip_half(const Kernels* kernels, const std::int16_t* in, TransformedFeatures& out, int half) {
  TransformedFeatureType* bytes = out.bytes + half * Half;
  const unsigned firstGroup = unsigned(half) * Half / BytesPerGroup;
  if (kernels)
  {
    kernels->clip(in, bytes, out.groups, &out.groupCount, firstGroup);
    return;
  }
  for (IndexType j = 0; j < Half; ++j)
    bytes[j] = TransformedFeatureType(std::clamp<int>(in[j], 0, 127));
  list_nonzero_groups(bytes, Half, firstGroup, out);
}

} // namespace

void list_nonzero_groups(const TransformedFeatureType* bytes, IndexType length,
                         unsigned firstGroup, TransformedFeatures& out) {
  for (IndexType g = 0; g < length / BytesPerGroup; ++g)
  {
    // Without a branch: which groups are zero is as good as random
    const TransformedFeatureType* group = bytes + g * BytesPerGroup;
    out.groups[out.groupCount] = std::uint16_t((firstGroup + g) * BytesPerGroup);
    out.groupCount += (group[0] | group[1] | group[2] | group[3]) != 0;
  }
}

bool FeatureTransformer::read_parameters(std::istream& stream) {
  read_little_endian<std::int16_t>(stream, biases, HalfDimensions);
  read_little_endian<std::int16_t>(stream, weights, std::size_t(HalfDimensions) * InputDimensions);
  read_little_endian<std::int32_t>(stream, psqtWeights, std::size_t(PSQTBuckets) * InputDimensions);
  if (stream.fail())
    return false;
  make_compact_weights();
  return true;
}

// The updates are bound by reading weight columns from memory: when every weight fits
// in a byte, a byte copy halves that traffic and the sums come out the same.
void FeatureTransformer::make_compact_weights() {
  compactWeights.reset();
  constexpr std::size_t Count = std::size_t(HalfDimensions) * InputDimensions;
  const auto [lo, hi] = std::minmax_element(weights, weights + Count);
  if (*lo < INT8_MIN || *hi > INT8_MAX)
    return;
  compactWeights.reset(static_cast<std::int8_t*>(aligned_large_pages_alloc(Count)));
  if (compactWeights)
    std::copy(weights, weights + Count, compactWeights.get());
}

bool FeatureTransformer::write_parameters(std::ostream& stream) const {
  write_little_endian<std::int16_t>(stream, biases, HalfDimensions);
  write_little_endian<std::int16_t>(stream, weights, std::size_t(HalfDimensions) * InputDimensions);
  write_little_endian<std::int32_t>(stream, psqtWeights, std::size_t(PSQTBuckets) * InputDimensions);
  return !stream.fail();
}

template<bool Simd>
void FeatureTransformer::refresh_accumulator(const Position& pos, Color perspective,
                                             Accumulator& acc) const {
  HalfKAv2_hm::ActiveList active;
  HalfKAv2_hm::append_active_indices(pos, perspective, active);
  std::int16_t* out = acc.accumulation[perspective];

  if (const Kernels* kernels = Simd ? active_kernels() : nullptr)
  {
    ColumnUpdate u{};
    u.byteWeights = compactWeights.get();
    u.wordWeights = weights;
    u.src = biases;
    u.mid = out;
    u.added1 = feature_list(active);
    kernels->update_columns(u);
  }
  else
  {
    std::memcpy(out, biases, sizeof(biases));
    for (IndexType index : active)
    {
      const std::int16_t* column = weights + std::size_t(index) * HalfDimensions;
      for (IndexType j = 0; j < HalfDimensions; ++j)
        out[j] = add16(out[j], column[j]);
    }
  }

  for (IndexType b = 0; b < PSQTBuckets; ++b)
  {
    std::uint32_t sum = 0;
    for (IndexType index : active)
      sum += std::uint32_t(psqtWeights[index * PSQTBuckets + b]);
    acc.psqtAccumulation[perspective][b] = std::int32_t(sum);
  }
  acc.computed[perspective] = true;
}

// mid = src - removed1 + added1, then, when dst is given, dst = mid - removed2 + added2,
// for the sums and the material sums; the last sums are clipped into bytes, as half 0 or 1
// of out. The vector code keeps one tile in registers through all of it.
void FeatureTransformer::apply_changes(const Kernels* kernels, const Sums& sums,
                                       const ChangedList& removed1, const ChangedList& added1,
                                       const ChangedList& removed2, const ChangedList& added2,
                                       TransformedFeatures& out, int half) const {
  const std::int16_t* src = sums.src;
  std::int16_t* mid = sums.mid;
  std::int16_t* dst = sums.dst;
  if (kernels)
  {
    ColumnUpdate u;
    u.byteWeights = compactWeights.get();
    u.wordWeights = weights;
    u.src = src;
    u.mid = mid;
    u.removed1 = feature_list(removed1);
    u.added1 = feature_list(added1);
    u.dst = dst;
    u.removed2 = feature_list(removed2);
    u.added2 = feature_list(added2);
    u.psqtWeights = psqtWeights;
    u.psqtSrc = sums.psqtSrc;
    u.psqtMid = sums.psqtMid;
    u.psqtDst = sums.psqtDst;
    u.clipped = out.bytes + half * HalfDimensions;
    u.groups = out.groups;
    u.groupCount = &out.groupCount;
    u.firstGroup = unsigned(half) * HalfDimensions / BytesPerGroup;
    kernels->update_columns(u);
    return;
  }
  auto apply = [&](const std::int16_t* from, std::int16_t* to,
                   const ChangedList& removed, const ChangedList& added) {
    if (to != from)
      std::memcpy(to, from, sizeof(std::int16_t) * HalfDimensions);
    for (IndexType index : removed)
    {
      const std::int16_t* column = weights + std::size_t(index) * HalfDimensions;
      for (IndexType j = 0; j < HalfDimensions; ++j)
        to[j] = sub16(to[j], column[j]);
    }
    for (IndexType index : added)
    {
      const std::int16_t* column = weights + std::size_t(index) * HalfDimensions;
      for (IndexType j = 0; j < HalfDimensions; ++j)
        to[j] = add16(to[j], column[j]);
    }
  };
  apply(src, mid, removed1, added1);
  apply_psqt_changes(sums.psqtSrc, sums.psqtMid, removed1, added1);
  if (dst)
  {
    apply(mid, dst, removed2, added2);
    apply_psqt_changes(sums.psqtMid, sums.psqtDst, removed2, added2);
  }
  clip_half(nullptr, dst ? dst : mid, out, half);
}

// Feature by feature: the buckets of a feature lie side by side.
void FeatureTransformer::apply_psqt_changes(const std::int32_t* src, std::int32_t* dst,
                                            const ChangedList& removed, const ChangedList& added) const {
  std::uint32_t sums[PSQTBuckets];
  for (IndexType b = 0; b < PSQTBuckets; ++b)
    sums[b] = std::uint32_t(src[b]);
  for (IndexType index : removed)
    for (IndexType b = 0; b < PSQTBuckets; ++b)
      sums[b] -= std::uint32_t(psqtWeights[index * PSQTBuckets + b]);
  for (IndexType index : added)
    for (IndexType b = 0; b < PSQTBuckets; ++b)
      sums[b] += std::uint32_t(psqtWeights[index * PSQTBuckets + b]);
  for (IndexType b = 0; b < PSQTBuckets; ++b)
    dst[b] = std::int32_t(sums[b]);
}

// The sums last computed for each king square, per thread: a refresh then applies only
// the pieces that differ from that board, giving the same values as summing from scratch.
struct alignas(CacheLineSize) RefreshEntry {
  std::int16_t accumulation[TransformedFeatureDimensions];
  std::int32_t psqtAccumulation[PSQTBuckets];
  Bitboard byPiece[PIECE_COUNT];
  std::uint8_t board[SQUARE_COUNT]; // the piece on each square, NO_PIECE for none
};

struct RefreshCache {
  RefreshEntry entries[SQUARE_COUNT][COLOR_COUNT];
  std::uint64_t serial; // of the transformer the entries were summed with
};

namespace {

struct RefreshCacheDeleter {
  void operator()(RefreshCache* c) const { std_aligned_free(c); }
};

thread_local std::unique_ptr<RefreshCache, RefreshCacheDeleter> threadCache;

std::atomic<std::uint64_t> nextSerial{ 1 };

constexpr Piece AllPieces[] = { W_PAWN, W_KNIGHT, W_BISHOP, W_ROOK, W_QUEEN, W_KING,
                                B_PAWN, B_KNIGHT, B_BISHOP, B_ROOK, B_QUEEN, B_KING };

} // namespace

FeatureTransformer::FeatureTransformer() : serial(nextSerial++) {}

void FeatureTransformer::LargePagesDeleter::operator()(std::int8_t* p) const {
  aligned_large_pages_free(p);
}

// The calling thread's cache for this transformer; null when memory is short.
RefreshCache* FeatureTransformer::refresh_cache() const {
  if (!threadCache)
  {
    threadCache.reset(static_cast<RefreshCache*>(std_aligned_alloc(CacheLineSize, sizeof(RefreshCache))));
    if (threadCache)
      threadCache->serial = 0; // no transformer has this serial
  }
  RefreshCache* cache = threadCache.get();
  if (cache && cache->serial != serial)
  {
    for (auto& square : cache->entries)
      for (RefreshEntry& e : square)
      {
        std::memcpy(e.accumulation, biases, sizeof(biases));
        std::memset(e.psqtAccumulation, 0, sizeof(e.psqtAccumulation));
        std::memset(e.byPiece, 0, sizeof(e.byPiece));
        std::memset(e.board, NO_PIECE, sizeof(e.board));
      }
    cache->serial = serial;
  }
  return cache;
}

void FeatureTransformer::refresh(const Kernels* kernels, const Position& pos, Color perspective,
                                 Accumulator& acc, TransformedFeatures& out, int half) const {
  RefreshCache* cache = kernels ? refresh_cache() : nullptr;
  if (!cache)
  {
    if (kernels)
      refresh_accumulator<true>(pos, perspective, acc);
    else
      refresh_accumulator<false>(pos, perspective, acc);
    clip_half(kernels, acc.accumulation[perspective], out, half);
    return;
  }

  const Square ksq = pos.square<KING>(perspective);
  RefreshEntry& e = cache->entries[ksq][perspective];
  // The squares whose piece differs, then one step per square: which pieces are gone and
  // come is as good as random, so no branch asks
  Bitboard changed = 0;
  for (Piece pc : AllPieces)
  {
    const Bitboard now = pos.pieces(color_of(pc), type_of(pc));
    changed |= e.byPiece[pc] ^ now;
    e.byPiece[pc] = now;
  }
  ChangedList removed, added, none;
  while (changed)
  {
    const Square s = pop_lsb(changed);
    const Piece was = Piece(e.board[s]);
    const Piece is = pos.piece_on(s);
    removed.push_back_if(HalfKAv2_hm::make_index(perspective, s, was, ksq), was != NO_PIECE);
    added.push_back_if(HalfKAv2_hm::make_index(perspective, s, is, ksq), is != NO_PIECE);
    e.board[s] = std::uint8_t(is);
  }

  // One pass writes both the state and the cache entry
  const Sums sums = { e.accumulation, acc.accumulation[perspective], e.accumulation,
                      e.psqtAccumulation, acc.psqtAccumulation[perspective], e.psqtAccumulation };
  apply_changes(kernels, sums, removed, added, none, none, out, half);
  acc.computed[perspective] = true;
}

void FeatureTransformer::update_accumulator(const Kernels* kernels, const Position& pos,
                                            Color perspective, TransformedFeatures& out,
                                            int half) const {
  StateInfo* cur = pos.state();
  if (cur->accumulator.computed[perspective])
  {
    clip_half(kernels, cur->accumulator.accumulation[perspective], out, half);
    return;
  }

  const Piece ownKing = make_piece(perspective, KING);
  if (!cur->previous || cur->dirtyPiece.piece[0] == ownKing)
  {
    refresh(kernels, pos, perspective, cur->accumulator, out, half);
    return;
  }

  // Look back for a computed state while the changes stay cheaper than a refresh
  int budget = popcount(pos.pieces());
  StateInfo* st = cur;
  StateInfo* next = nullptr;
  do
  {
    budget -= st->dirtyPiece.dirty_num + 1;
    if (budget < 0)
      break;
    next = st;
    st = st->previous;
  } while (st->previous
           && !st->accumulator.computed[perspective]
           && st->dirtyPiece.piece[0] != ownKing);

  if (!st->accumulator.computed[perspective])
  {
    refresh(kernels, pos, perspective, cur->accumulator, out, half);
    return;
  }

  Square ksq = pos.square<KING>(perspective);
  ChangedList removed1, added1, removed2, added2;
  HalfKAv2_hm::append_changed_indices(ksq, next, perspective, removed1, added1);
  for (StateInfo* s = cur; s != next; s = s->previous)
    HalfKAv2_hm::append_changed_indices(ksq, s, perspective, removed2, added2);

  // The intermediate state is kept too: its siblings in the search reuse it
  const Color p = perspective;
  Accumulator& from = st->accumulator;
  Accumulator& mid = next->accumulator;
  Accumulator& to = cur->accumulator;
  const bool twoSteps = next != cur;
  const Sums sums = { from.accumulation[p], mid.accumulation[p],
                      twoSteps ? to.accumulation[p] : nullptr,
                      from.psqtAccumulation[p], mid.psqtAccumulation[p], to.psqtAccumulation[p] };
  apply_changes(kernels, sums, removed1, added1, removed2, added2, out, half);
  mid.computed[p] = to.computed[p] = true;
}

template<bool Simd>
std::int32_t FeatureTransformer::transform(const Position& pos, TransformedFeatures& output,
                                           int bucket) const {
  const Kernels* kernels = Simd ? active_kernels() : nullptr;
  // The side to move's half comes first
  const Color perspectives[2] = { pos.side_to_move(), ~pos.side_to_move() };
  output.groupCount = 0;
  for (int p = 0; p < 2; ++p)
    update_accumulator(kernels, pos, perspectives[p], output, p);

  const Accumulator& acc = pos.state()->accumulator;
  return std::int32_t((std::int64_t(acc.psqtAccumulation[perspectives[0]][bucket])
                       - acc.psqtAccumulation[perspectives[1]][bucket])
                      / 2);
}

template std::int32_t FeatureTransformer::transform<true>(const Position&, TransformedFeatures&, int) const;
template std::int32_t FeatureTransformer::transform<false>(const Position&, TransformedFeatures&, int) const;
template void FeatureTransformer::refresh_accumulator<true>(const Position&, Color, Accumulator&) const;
template void FeatureTransformer::refresh_accumulator<false>(const Position&, Color, Accumulator&) const;

} // namespace Kordavin::Eval::NNUE
