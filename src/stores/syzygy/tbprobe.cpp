#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/bitboards.h"
#include "board/console.h"
#include "board/move_generation.h"
#include "board/position.h"
#include "board/types.h"
#include "stores/syzygy/tbprobe.h"

namespace Kordavin {

namespace Tablebases {

int MaxCardinality;

} // namespace Tablebases

using namespace Tablebases;

namespace {

constexpr int TBPIECES = 7;         // Largest signature, kings included
constexpr int REGISTRY_BITS = 12;   // Registry of 4096 slots
constexpr int MAX_SYMBOL_BITS = 32; // The refill keeps at least 32 bits in the decoder buffer
constexpr int LEAF_MARKER = 0xFFF;  // Right child of a symbol tree leaf
constexpr char PATH_SEPARATOR = ':';
constexpr uint8_t WDL_MAGIC[] = { 0x71, 0xE8, 0x23, 0x5D };
constexpr uint8_t DTZ_MAGIC[] = { 0xD7, 0x66, 0x0C, 0xA5 };

enum TBType {
  WDL,
  DTZ
};

// Tables are mapped on first use, mostly by a search thread while the others search:
// the process ends without running destructors under them.
[[noreturn]] void end_engine(const std::string& message) {
  std::cout.flush();
  std::cerr << message << std::endl;
  std::_Exit(EXIT_FAILURE);
}

// Flags of a PairsData header
enum TBFlag {
  STM = 1,
  Mapped = 2,
  WinPlies = 4,
  LossPlies = 8,
  Wide = 16,
  SingleValue = 128
};

inline Square operator^(Square s, int i) { return Square(int(s) ^ i); }
inline Piece operator^(Piece p, int i) { return Piece(int(p) ^ i); }

int MapPawns[SQUARE_COUNT];
int MapB1H1H7[SQUARE_COUNT];
int MapA1D1D4[SQUARE_COUNT];
int MapKK[10][SQUARE_COUNT];

int Binomial[6][SQUARE_COUNT];
int LeadPawnIdx[6][SQUARE_COUNT];
int LeadPawnsSize[6][4];

// Table values are little-endian, the compressed bit stream big-endian.
template<typename T>
T read_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    v |= T(p[i]) << (8 * i);
  return v;
}

template<typename T>
T read_be(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    v = T(v << 8) | T(p[i]);
  return v;
}

bool pawns_comp(Square i, Square j) { return MapPawns[i] < MapPawns[j]; }
bool square_comp(Square i, Square j) { return i < j; }

// Stable sort of at most 7 squares.
template<typename Comp>
void insertion_sort(Square* first, Square* last, Comp comp) {
  for (Square* i = first; i < last; ++i)
    for (Square* j = i; j > first && comp(*j, *(j - 1)); --j)
      std::swap(*j, *(j - 1));
}
int off_A1H8(Square sq) { return int(rank_of(sq)) - file_of(sq); }

// One 3-byte node of a symbol tree: two 12-bit children.
struct LR {
  uint8_t lr[3];

  int left() const { return ((lr[1] & 0xF) << 8) | lr[0]; }
  int right() const { return (lr[2] << 4) | (lr[1] >> 4); }
};

static_assert(sizeof(LR) == 3, "LR tree entry must be 3 bytes");

// One sparse index entry: 32-bit block, 16-bit offset.
constexpr size_t SPARSE_ENTRY_SIZE = 6;

// Decoding state of one side and file of a table.
struct PairsData {
  uint8_t flags = 0;
  uint8_t maxSymbolLength = 0;
  uint8_t minSymbolLength = 0;
  uint32_t blockCount = 0;
  size_t blockSize = 0;
  size_t span = 0;
  const uint8_t* lowestSymbol = nullptr;
  const LR* symbolTree = nullptr;
  const uint8_t* blockLengths = nullptr;
  uint32_t blockLengthCount = 0;
  const uint8_t* sparseIndex = nullptr;
  size_t sparseIndexSize = 0;
  const uint8_t* blockData = nullptr;
  std::vector<uint64_t> base64;
  std::vector<uint8_t> symbolLength;
  Piece pieces[TBPIECES] = {};
  uint64_t groupIdx[TBPIECES + 1] = {};
  int groupLen[TBPIECES + 1] = {};
  uint16_t valueMapIndex[4] = {};

  int block_length(uint32_t block) const { return read_le<uint16_t>(blockLengths + 2 * block); }
  int lowest_symbol(int len) const { return read_le<uint16_t>(lowestSymbol + 2 * len); }
};

// One table of one material signature and one type.
template<TBType Type>
struct TBTable {
  using Ret = std::conditional_t<Type == WDL, WDLScore, int>;
  static constexpr int Sides = Type == WDL ? 2 : 1;

  std::atomic<bool> ready{ false };
  void* baseAddress = nullptr;
  uint64_t mapping = 0;
  Key signatureKey = 0;
  Key signatureKeyFlipped = 0;
  int tablePieceCount = 0;
  bool hasPawns = false;
  bool hasUniquePieces = false;
  uint8_t pawnCount[2] = {};
  PairsData items[Sides][4];
  const uint8_t* valueMap = nullptr;

  PairsData* get(int stm, int f) { return &items[stm % Sides][hasPawns ? f : 0]; }
  bool symmetric() const { return signatureKey == signatureKeyFlipped; }

  TBTable() = default;
  explicit TBTable(const std::string& code);
  explicit TBTable(const TBTable<WDL>& wdl);

  ~TBTable() {
    if (baseAddress)
      munmap(baseAddress, mapping);
  }
};

template<>
TBTable<WDL>::TBTable(const std::string& code) {

  StateInfo st;
  Position pos;

  signatureKey = pos.set(code, WHITE, &st).material_key();
  tablePieceCount = popcount(pos.pieces());
  hasPawns = pos.pieces(PAWN);

  for (Color c : { WHITE, BLACK })
    for (PieceType pt = PAWN; pt < KING; ++pt)
      if (popcount(pos.pieces(c, pt)) == 1)
        hasUniquePieces = true;

  // With pawns on both sides the side with fewer pawns leads: it compresses better.
  bool blackLeads = pos.count<PAWN>(BLACK)
                    && (!pos.count<PAWN>(WHITE) || pos.count<PAWN>(BLACK) < pos.count<PAWN>(WHITE));
  pawnCount[0] = uint8_t(pos.count<PAWN>(blackLeads ? BLACK : WHITE));
  pawnCount[1] = uint8_t(pos.count<PAWN>(blackLeads ? WHITE : BLACK));

  signatureKeyFlipped = pos.set(code, BLACK, &st).material_key();
}

template<>
TBTable<DTZ>::TBTable(const TBTable<WDL>& wdl) {

  signatureKey = wdl.signatureKey;
  signatureKeyFlipped = wdl.signatureKeyFlipped;
  tablePieceCount = wdl.tablePieceCount;
  hasPawns = wdl.hasPawns;
  hasUniquePieces = wdl.hasUniquePieces;
  pawnCount[0] = wdl.pawnCount[0];
  pawnCount[1] = wdl.pawnCount[1];
}

// The registry from material key to the tables of that signature.
class TBTables {

  struct Entry {
    Key key;
    TBTable<WDL>* wdl;
    TBTable<DTZ>* dtz;

    template<TBType Type>
    TBTable<Type>* get() const {
      if constexpr (Type == WDL)
        return wdl;
      else
        return dtz;
    }
  };

  static constexpr int Size = 1 << REGISTRY_BITS;

  Entry hashTable[Size + 1]; // The last slot stays empty and ends every probe run
  std::deque<TBTable<WDL>> wdlTable;
  std::deque<TBTable<DTZ>> dtzTable;

  void insert(Key key, TBTable<WDL>* wdl, TBTable<DTZ>* dtz);

public:
  template<TBType Type>
  TBTable<Type>* get(Key key) {
    for (const Entry* e = &hashTable[key & (Size - 1)];; ++e)
      if (e->key == key || !e->get<Type>())
        return e->get<Type>();
  }

  void clear() {
    std::memset(hashTable, 0, sizeof(hashTable));
    wdlTable.clear();
    dtzTable.clear();
  }

  size_t size() const { return wdlTable.size(); }

  int used_slots() const {
    return int(std::count_if(hashTable, hashTable + Size, [](const Entry& e) { return e.wdl; }));
  }

  void add(const std::vector<PieceType>& pieces);
};

TBTables TBTables;

// An input stream on the first file of that name in the "SyzygyPath" directories.
class TBFile : public std::ifstream {

  std::string fname;

public:
  static std::vector<std::string> Directories;

  // Keeps the directories of the list that exist, each once: every table is looked for
  // in each of them, so a long list of missing folders costs one check per folder.
  static void set_directories(const std::string& paths) {

    Directories.clear();
    std::set<std::string> seen;
    std::stringstream ss(paths);
    std::string path;
    struct stat st;

    while (std::getline(ss, path, PATH_SEPARATOR))
      if (!path.empty() // An empty entry would search the file system root
          && seen.insert(path).second
          && stat(path.c_str(), &st) == 0
          && S_ISDIR(st.st_mode))
        Directories.push_back(path);
  }

  explicit TBFile(const std::string& f) {

    for (const std::string& path : Directories)
    {
      fname = path + "/" + f;
      std::ifstream::open(fname);
      if (is_open())
        return;
    }
  }

  // Maps the whole file; returns the data past the magic, or null when unusable.
  uint8_t* map(void** baseAddress, uint64_t* mapping, TBType type) {

    if (is_open())
      close();

    *baseAddress = nullptr;
    int fd = ::open(fname.c_str(), O_RDONLY);
    if (fd == -1)
      return nullptr;

    struct stat statbuf;
    if (fstat(fd, &statbuf) != 0 || statbuf.st_size % 64 != 16)
      end_engine("Corrupt tablebase file " + fname);

    *mapping = uint64_t(statbuf.st_size);
    void* base = mmap(nullptr, *mapping, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);

    if (base == MAP_FAILED)
      end_engine("Could not mmap() " + fname);
    madvise(base, *mapping, MADV_RANDOM);

    uint8_t* data = static_cast<uint8_t*>(base);
    if (std::memcmp(data, type == WDL ? WDL_MAGIC : DTZ_MAGIC, 4))
    {
      std::cerr << "Corrupted table in file " << fname << std::endl;
      munmap(base, *mapping);
      return nullptr;
    }

    *baseAddress = base;
    return data + 4;
  }

  const std::string& name() const { return fname; }
};

std::vector<std::string> TBFile::Directories;

void TBTables::add(const std::vector<PieceType>& pieces) {

  std::string code;

  for (PieceType pt : pieces)
    code += PieceToChar[pt];

  TBFile file(code.insert(code.find('K', 1), "v") + ".rtbw"); // KRK -> KRvK

  if (!file.is_open()) // Only WDL file is checked
    return;

  file.close();

  MaxCardinality = std::max(int(pieces.size()), MaxCardinality);

  wdlTable.emplace_back(code);
  dtzTable.emplace_back(wdlTable.back());

  // Insert both colour orders of the material, symmetric ones share the slot
  insert(wdlTable.back().signatureKey, &wdlTable.back(), &dtzTable.back());
  insert(wdlTable.back().signatureKeyFlipped, &wdlTable.back(), &dtzTable.back());
}

// Ordered linear probing: an entry never sits before its home slot, runs stay sorted by home.
void TBTables::insert(Key key, TBTable<WDL>* wdl, TBTable<DTZ>* dtz) {

  int homeBucket = int(key & (Size - 1));
  Entry entry{ key, wdl, dtz };

  for (int bucket = homeBucket; bucket < Size; ++bucket)
  {
    Key otherKey = hashTable[bucket].key;
    if (otherKey == key || !hashTable[bucket].get<WDL>())
    {
      hashTable[bucket] = entry;
      return;
    }

    int otherHomeBucket = int(otherKey & (Size - 1));
    if (otherHomeBucket > homeBucket)
    {
      std::swap(entry, hashTable[bucket]);
      key = otherKey;
      homeBucket = otherHomeBucket;
    }
  }

  std::cerr << "TB hash table size too low!" << std::endl;
  exit(EXIT_FAILURE);
}


// Decoding

// Returns the value stored at index idx (Huffman-coded recursive pairs).
int decompress_pairs(const PairsData* d, uint64_t idx) {

  if (d->flags & SingleValue)
    return d->minSymbolLength;

  // Each sparse entry points at the value with index k * span + span / 2
  uint64_t k = idx / d->span;
  if (k >= d->sparseIndexSize)
    return 0;

  const uint8_t* entry = d->sparseIndex + k * SPARSE_ENTRY_SIZE;
  uint32_t block = read_le<uint32_t>(entry);
  if (block >= d->blockLengthCount)
    return 0;
  int64_t offset = int64_t(read_le<uint16_t>(entry + 4))
                   + int64_t(idx % d->span) - int64_t(d->span / 2);

  // Walk to the block that holds idx; a corrupt table must not lead us out of it
  while (offset < 0)
  {
    if (block == 0)
      return 0;
    offset += d->block_length(--block) + 1;
  }

  while (block < d->blockLengthCount && offset > d->block_length(block))
    offset -= d->block_length(block++) + 1;

  if (block >= d->blockCount)
    return 0;

  const uint8_t* ptr = d->blockData + uint64_t(block) * d->blockSize;
  const uint8_t* blockEnd = ptr + d->blockSize;
  uint64_t buf64 = read_be<uint64_t>(ptr);
  ptr += 8;
  int buf64Size = 64;
  int symbols = int(d->symbolLength.size());
  int sym;

  while (true)
  {
    // Canonical code: the length is the first boundary the buffer reaches
    size_t len = 0;
    while (buf64 < d->base64[len])
      ++len;

    sym = int((buf64 - d->base64[len]) >> (64 - len - d->minSymbolLength));
    sym += d->lowest_symbol(int(len));
    if (sym >= symbols)
      return 0;

    if (offset < d->symbolLength[sym] + 1)
      break;

    offset -= d->symbolLength[sym] + 1;
    int bits = int(len) + d->minSymbolLength;
    buf64 <<= bits;
    buf64Size -= bits;

    if (buf64Size <= 32)
    {
      buf64Size += 32;
      if (ptr + 4 <= blockEnd) // Past the block the stream reads as zero bits
      {
        buf64 |= uint64_t(read_be<uint32_t>(ptr)) << (64 - buf64Size);
        ptr += 4;
      }
    }
  }

  // The symbol expands to symbolLength + 1 values; descend to the one we want
  while (d->symbolLength[sym])
  {
    int left = d->symbolTree[sym].left();

    if (offset < d->symbolLength[left] + 1)
      sym = left;
    else
    {
      offset -= d->symbolLength[left] + 1;
      sym = d->symbolTree[sym].right();
    }
  }

  return d->symbolTree[sym].left();
}

// Plies (plus one) to zeroing from a stored DTZ value.
int map_score(TBTable<DTZ>* entry, File f, int value, WDLScore wdl) {

  constexpr int WDLMap[] = { 1, 3, 0, 2, 0 };

  const PairsData* d = entry->get(0, f);
  int flags = d->flags;
  int m = d->valueMapIndex[WDLMap[wdl + 2]];

  if (flags & Mapped)
  {
    if (flags & Wide)
      value = read_le<uint16_t>(entry->valueMap + 2 * (m + value));
    else
      value = entry->valueMap[m + value];
  }

  // Tables store moves or plies; we answer in plies
  if ((wdl == WDLWin && !(flags & WinPlies))
      || (wdl == WDLLoss && !(flags & LossPlies))
      || wdl == WDLCursedWin
      || wdl == WDLBlessedLoss)
    value *= 2;

  return value + 1;
}

// Index of the leading pawns, the first of them already on files a..d.
uint64_t leading_pawns_index(Square* squares, int leadPawnsCnt) {

  uint64_t idx = LeadPawnIdx[leadPawnsCnt][squares[0]];

  insertion_sort(squares + 1, squares + leadPawnsCnt, pawns_comp);

  for (int i = 1; i < leadPawnsCnt; ++i)
    idx += Binomial[i][MapPawns[squares[i]]];

  return idx;
}

// Index of the leading group of a pawnless table, after folding the board so that
// the first piece lies in the a1-d1-d4 triangle.
uint64_t leading_pieces_index(Square* squares, int size, const PairsData* d, bool hasUniquePieces) {

  if (rank_of(squares[0]) > RANK_4)
    for (int i = 0; i < size; ++i)
      squares[i] = flip_rank(squares[i]);

  // The first leading piece off the a1-h8 diagonal goes below it
  for (int i = 0; i < d->groupLen[0]; ++i)
  {
    if (!off_A1H8(squares[i]))
      continue;

    if (off_A1H8(squares[i]) > 0)
      for (int j = i; j < size; ++j)
        squares[j] = Square(((squares[j] >> 3) | (squares[j] << 3)) & 63);
    break;
  }

  if (!hasUniquePieces)
    return MapKK[MapA1D1D4[squares[0]]][squares[1]];

  int adjust1 = squares[1] > squares[0];
  int adjust2 = (squares[2] > squares[0]) + (squares[2] > squares[1]);

  if (off_A1H8(squares[0]))
    return (MapA1D1D4[squares[0]] * 63
            + (squares[1] - adjust1))
             * 62
           + squares[2] - adjust2;

  if (off_A1H8(squares[1]))
    return (6 * 63 + rank_of(squares[0]) * 28
            + MapB1H1H7[squares[1]])
             * 62
           + squares[2] - adjust2;

  if (off_A1H8(squares[2]))
    return 6 * 63 * 62 + 4 * 28 * 62
           + rank_of(squares[0]) * 7 * 28
           + (rank_of(squares[1]) - adjust1) * 28
           + MapB1H1H7[squares[2]];

  return 6 * 63 * 62 + 4 * 28 * 62 + 4 * 7 * 28
         + rank_of(squares[0]) * 7 * 6
         + (rank_of(squares[1]) - adjust1) * 6
         + (rank_of(squares[2]) - adjust2);
}

// Index contribution of the groups after the leading one; the other side's pawns
// of a two-sided pawn table (remainingPawns) never stand on rank 1.
uint64_t remaining_groups_index(Square* squares, int size, const PairsData* d, bool remainingPawns) {

  uint64_t idx = 0;
  Square* groupSq = squares + d->groupLen[0];

  for (int next = 1; d->groupLen[next] && groupSq + d->groupLen[next] <= squares + size; ++next)
  {
    insertion_sort(groupSq, groupSq + d->groupLen[next], square_comp);
    uint64_t n = 0;

    // Squares taken by earlier groups are skipped in the numbering
    for (int i = 0; i < d->groupLen[next]; ++i)
    {
      auto adjust = std::count_if(squares, groupSq, [&](Square s) { return groupSq[i] > s; });
      n += Binomial[i + 1][groupSq[i] - adjust - 8 * remainingPawns];
    }

    remainingPawns = false;
    idx += n * d->groupIdx[next];
    groupSq += d->groupLen[next];
  }
  return idx;
}

// Index of the position in the table, then its decoded value.
template<TBType Type, typename Ret = typename TBTable<Type>::Ret>
Ret do_probe_table(const Position& pos, TBTable<Type>* entry, WDLScore wdl, ProbeState* result) {

  Square squares[TBPIECES];
  Piece pieces[TBPIECES];
  int size = 0, leadPawnsCnt = 0;
  Bitboard b, leadPawns = 0;
  File tbFile = FILE_A;

  if (popcount(pos.pieces()) != entry->tablePieceCount)
  {
    *result = FAIL;
    return Ret();
  }

  // Black stronger, or a symmetric table with Black to move: probe the colour-flipped position
  bool flip = pos.material_key() != entry->signatureKey
              || (entry->symmetric() && pos.side_to_move() == BLACK);
  int flipColor = flip * 8;
  int flipSquares = flip * 56;
  int stm = flip ^ pos.side_to_move();

  if (entry->hasPawns)
  {
    // The leading colour owns the first piece of the sequence of every file
    Piece pc = entry->get(0, 0)->pieces[0] ^ flipColor;

    leadPawns = b = pos.pieces(color_of(pc), PAWN);
    if (!leadPawns)
    {
      *result = FAIL;
      return Ret();
    }
    while (b && size < TBPIECES)
      squares[size++] = pop_lsb(b) ^ flipSquares;

    leadPawnsCnt = size;
    std::swap(squares[0], *std::max_element(squares, squares + leadPawnsCnt, pawns_comp));
    tbFile = File(edge_distance(file_of(squares[0])));
  }

  b = pos.pieces() ^ leadPawns;
  while (b && size < TBPIECES)
  {
    Square s = pop_lsb(b);
    squares[size] = s ^ flipSquares;
    pieces[size++] = pos.piece_on(s) ^ flipColor;
  }

  PairsData* d = entry->get(stm, tbFile);

  if (entry->hasPawns && d->groupLen[0] != leadPawnsCnt)
  {
    *result = FAIL;
    return Ret();
  }

  if constexpr (Type == DTZ)
    if ((entry->hasPawns || !entry->symmetric()) && (d->flags & STM) != stm)
    {
      *result = CHANGE_STM;
      return Ret();
    }

  // Put the pieces in the order of the table's encoding sequence
  for (int i = leadPawnsCnt; i < size - 1; ++i)
    for (int j = i; j < size; ++j)
      if (d->pieces[i] == pieces[j])
      {
        std::swap(pieces[i], pieces[j]);
        std::swap(squares[i], squares[j]);
        break;
      }

  // The leading piece goes to files a..d
  if (file_of(squares[0]) > FILE_D)
    for (int i = 0; i < size; ++i)
      squares[i] = flip_file(squares[i]);

  uint64_t idx = entry->hasPawns ? leading_pawns_index(squares, leadPawnsCnt)
                                 : leading_pieces_index(squares, size, d, entry->hasUniquePieces);

  idx *= d->groupIdx[0];
  idx += remaining_groups_index(squares, size, d, entry->hasPawns && entry->pawnCount[1]);

  int value = decompress_pairs(d, idx);

  if constexpr (Type == WDL)
    return WDLScore(value - 2);
  else
    return map_score(entry, tbFile, value, wdl);
}


// Parsing

// Groups of the encoding sequence and their index multipliers; false on an impossible layout.
template<typename T>
bool set_groups(T& e, PairsData* d, int order[], File f) {

  int n = 0, firstLen = e.hasPawns ? 0 : e.hasUniquePieces ? 3
                                                           : 2;
  d->groupLen[n] = 1;

  // Pieces of the same kind form a group; the leading group can mix kinds
  for (int i = 1; i < e.tablePieceCount; ++i)
    if (--firstLen > 0 || d->pieces[i] == d->pieces[i - 1])
      d->groupLen[n]++;
    else
      d->groupLen[++n] = 1;

  d->groupLen[++n] = 0;

  for (int g = 0; g < n; ++g)
    if (d->groupLen[g] > 5)
      return false;

  bool pp = e.hasPawns && e.pawnCount[1];
  int next = pp ? 2 : 1;
  int freeSquares = 64 - d->groupLen[0] - (pp ? d->groupLen[1] : 0);
  uint64_t idx = 1;
  bool leadSet = false, pawnsSet = !pp;

  for (int k = 0; next < n || k == order[0] || k == order[1]; ++k)
    if (k == order[0]) // Leading pawns or pieces
    {
      d->groupIdx[0] = idx;
      idx *= e.hasPawns          ? LeadPawnsSize[d->groupLen[0]][f]
             : e.hasUniquePieces ? 31332
                                 : 462;
      leadSet = true;
    }
    else if (k == order[1]) // Remaining pawns
    {
      d->groupIdx[1] = idx;
      idx *= Binomial[d->groupLen[1]][48 - d->groupLen[0]];
      pawnsSet = true;
    }
    else // Remaining pieces
    {
      if (next >= n)
        return false;
      d->groupIdx[next] = idx;
      idx *= Binomial[d->groupLen[next]][freeSquares];
      freeSquares -= d->groupLen[next++];
    }

  d->groupIdx[n] = idx;
  return leadSet && pawnsSet && freeSquares >= 0;
}

// Number of values a symbol expands to, minus one; -1 for a broken tree.
int set_symlen(PairsData* d, int s, std::vector<bool>& visited) {

  visited[s] = true; // Set now: the tree is acyclic
  int sr = d->symbolTree[s].right();

  if (sr == LEAF_MARKER)
    return 0;

  int sl = d->symbolTree[s].left();
  int symbols = int(d->symbolLength.size());

  if (sl >= symbols || sr >= symbols)
    return -1;

  for (int child : { sl, sr })
    if (!visited[child])
    {
      int len = set_symlen(d, child, visited);
      if (len < 0)
        return -1;
      d->symbolLength[child] = uint8_t(len);
    }

  int len = d->symbolLength[sl] + d->symbolLength[sr] + 1;
  return len > 255 ? -1 : len;
}

// A PairsData header; returns the next data position, null when the table is broken.
const uint8_t* set_sizes(PairsData* d, const uint8_t* data, const uint8_t* end) {

  if (end - data < 2)
    return nullptr;

  d->flags = *data++;

  if (d->flags & SingleValue)
  {
    d->blockCount = d->blockLengthCount = 0;
    d->span = d->sparseIndexSize = 0;
    d->minSymbolLength = *data++; // The single value
    return data;
  }

  if (end - data < 9)
    return nullptr;

  // groupLen is zero-terminated and the groupIdx after the last group is the table size
  uint64_t tbSize = d->groupIdx[std::find(d->groupLen, d->groupLen + TBPIECES, 0) - d->groupLen];

  if (data[0] > 30 || data[1] > 30)
    return nullptr;

  if (data[0] < 3) // A block holds at least the first 64 bits the decoder reads
    return nullptr;

  d->blockSize = size_t(1) << data[0];
  d->span = size_t(1) << data[1];
  d->sparseIndexSize = size_t((tbSize + d->span - 1) / d->span);
  int padding = data[2];
  d->blockCount = read_le<uint32_t>(data + 3);
  d->blockLengthCount = d->blockCount + uint32_t(padding); // Keeps the sparse index in range
  d->maxSymbolLength = data[7];
  d->minSymbolLength = data[8];
  data += 9;

  if (d->minSymbolLength < 1
      || d->maxSymbolLength < d->minSymbolLength
      || d->maxSymbolLength > MAX_SYMBOL_BITS)
    return nullptr;

  size_t lengths = size_t(d->maxSymbolLength - d->minSymbolLength + 1);
  if (size_t(end - data) < 2 * lengths + 2)
    return nullptr;

  d->lowestSymbol = data;
  d->base64.assign(lengths, 0);

  // Canonical Huffman code: the first code of each length, from the longest one up
  for (int i = int(lengths) - 2; i >= 0; --i)
    d->base64[i] = (d->base64[i + 1] + d->lowest_symbol(i) - d->lowest_symbol(i + 1)) / 2;

  // Left-align each boundary in 64 bits
  for (size_t i = 0; i < lengths; ++i)
    d->base64[i] <<= 64 - i - d->minSymbolLength;

  data += 2 * lengths;
  size_t symbols = read_le<uint16_t>(data);
  data += 2;

  if (size_t(end - data) < 3 * symbols + (symbols & 1))
    return nullptr;

  d->symbolTree = reinterpret_cast<const LR*>(data);
  d->symbolLength.assign(symbols, 0);

  std::vector<bool> visited(symbols);

  for (size_t sym = 0; sym < symbols; ++sym)
    if (!visited[sym])
    {
      int len = set_symlen(d, int(sym), visited);
      if (len < 0)
        return nullptr;
      d->symbolLength[sym] = uint8_t(len);
    }

  return data + 3 * symbols + (symbols & 1);
}

// The DTZ value maps; returns the next data position, null when the table is broken.
const uint8_t* set_dtz_map(TBTable<DTZ>& e, const uint8_t* data, const uint8_t* end, File maxFile) {

  const uint8_t* mapStart = data;
  e.valueMap = data;

  for (File f = FILE_A; f <= maxFile; ++f)
  {
    PairsData* d = e.get(0, f);
    if (!(d->flags & Mapped))
      continue;

    if (d->flags & Wide)
    {
      data += (data - mapStart) & 1;
      for (int i = 0; i < 4; ++i)
      {
        if (end - data < 2)
          return nullptr;
        d->valueMapIndex[i] = uint16_t((data + 2 - mapStart) / 2);
        data += 2 + 2 * read_le<uint16_t>(data);
      }
    }
    else
      for (int i = 0; i < 4; ++i)
      {
        if (end - data < 1)
          return nullptr;
        d->valueMapIndex[i] = uint16_t(data + 1 - mapStart);
        data += 1 + *data;
      }
  }

  if (data > end)
    return nullptr;

  return data + ((data - mapStart) & 1);
}

// Parses a mapped table; false when its layout does not fit the file.
template<TBType Type>
bool set(TBTable<Type>& e, const uint8_t* data, const uint8_t* end) {

  const uint8_t* base = data - 4; // The mapping starts at the magic
  PairsData* d;

  data++; // First byte stores flags

  const int sides = Type == WDL && !e.symmetric() ? 2 : 1;
  const File maxFile = e.hasPawns ? FILE_D : FILE_A;

  bool pp = e.hasPawns && e.pawnCount[1]; // Pawns on both sides

  for (File f = FILE_A; f <= maxFile; ++f)
  {
    if (end - data < 1 + pp + e.tablePieceCount)
      return false;

    for (int i = 0; i < sides; i++)
      *e.get(i, f) = PairsData();

    int order[][2] = { { *data & 0xF, pp ? *(data + 1) & 0xF : 0xF },
                       { *data >> 4, pp ? *(data + 1) >> 4 : 0xF } };
    data += 1 + pp;

    for (int k = 0; k < e.tablePieceCount; ++k, ++data)
      for (int i = 0; i < sides; i++)
        e.get(i, f)->pieces[k] = Piece(i ? *data >> 4 : *data & 0xF);

    for (int i = 0; i < sides; ++i)
      if (!set_groups(e, e.get(i, f), order[i], f))
        return false;
  }

  data += (data - base) & 1; // Word alignment

  for (File f = FILE_A; f <= maxFile; ++f)
    for (int i = 0; i < sides; i++)
      if (!(data = set_sizes(e.get(i, f), data, end)))
        return false;

  if constexpr (Type == DTZ)
    if (!(data = set_dtz_map(e, data, end, maxFile)))
      return false;

  // Each section must fit in what is left of the file
  auto advance = [&](uint64_t bytes) {
    if (!data || uint64_t(end - data) < bytes)
      return data = nullptr, false;
    data += bytes;
    return true;
  };

  for (File f = FILE_A; f <= maxFile; ++f)
    for (int i = 0; i < sides; i++)
    {
      (d = e.get(i, f))->sparseIndex = data;
      if (!advance(uint64_t(d->sparseIndexSize) * SPARSE_ENTRY_SIZE))
        return false;
    }

  for (File f = FILE_A; f <= maxFile; ++f)
    for (int i = 0; i < sides; i++)
    {
      (d = e.get(i, f))->blockLengths = data;
      if (!advance(uint64_t(d->blockLengthCount) * sizeof(uint16_t)))
        return false;
    }

  for (File f = FILE_A; f <= maxFile; ++f)
    for (int i = 0; i < sides; i++)
    {
      if (!advance(uint64_t(-(data - base)) & 0x3F)) // 64-byte alignment
        return false;
      (d = e.get(i, f))->blockData = data;
      if (!advance(uint64_t(d->blockCount) * d->blockSize))
        return false;
    }

  return true;
}

// The table's data, mapping and parsing its file on first use; null when unusable.
template<TBType Type>
void* mapped(TBTable<Type>& e, const Position& pos) {

  static std::mutex mutex;

  // Once ready the table never changes: no lock needed
  if (e.ready.load(std::memory_order_acquire))
    return e.baseAddress;

  std::scoped_lock<std::mutex> lk(mutex);

  if (e.ready.load(std::memory_order_relaxed))
    return e.baseAddress;

  // The file name from the position's material, the stronger side first
  std::string fname, w, b;
  for (PieceType pt = KING; pt >= PAWN; --pt)
  {
    w += std::string(popcount(pos.pieces(WHITE, pt)), PieceToChar[pt]);
    b += std::string(popcount(pos.pieces(BLACK, pt)), PieceToChar[pt]);
  }

  fname = (e.signatureKey == pos.material_key() ? w + 'v' + b : b + 'v' + w)
          + (Type == WDL ? ".rtbw" : ".rtbz");

  TBFile file(fname);
  uint8_t* data = file.map(&e.baseAddress, &e.mapping, Type);

  if (data && !set(e, data, static_cast<uint8_t*>(e.baseAddress) + e.mapping))
  {
    std::cerr << "Corrupted table in file " << file.name() << std::endl;
    munmap(e.baseAddress, e.mapping);
    e.baseAddress = nullptr;
  }

  e.ready.store(true, std::memory_order_release);
  return e.baseAddress;
}

template<TBType Type, typename Ret = typename TBTable<Type>::Ret>
Ret probe_table(const Position& pos, ProbeState* result, WDLScore wdl = WDLDraw) {

  if (pos.count<ALL_PIECES>() == 2) // KvK
    return Ret(WDLDraw);

  TBTable<Type>* entry = TBTables.get<Type>(pos.material_key());

  if (!entry || !mapped(*entry, pos))
    return *result = FAIL, Ret();

  return do_probe_table(pos, entry, wdl, result);
}


// Probing

// The WDL value with captures (and, for DTZ, pawn moves) searched: the tables
// know nothing of en passant, and a zeroing best move makes the stored DTZ meaningless.
template<bool CheckZeroingMoves>
WDLScore search(Position& pos, ProbeState* result) {

  WDLScore value, bestValue = WDLLoss;
  StateInfo st;

  GeneratedMoves<LEGAL> moveList(pos);
  size_t totalCount = moveList.size(), moveCount = 0;
  bool missing = false;

  for (const Move move : moveList)
  {
    if (!pos.capture(move)
        && (!CheckZeroingMoves || type_of(pos.moved_piece(move)) != PAWN))
      continue;

    moveCount++;

    *result = OK;
    pos.do_move(move, st);
    value = -search<false>(pos, result);
    pos.undo_move(move);

    // A missing table after one move does not matter when another move wins
    if (*result == FAIL)
    {
      missing = true;
      continue;
    }

    if (value > bestValue)
    {
      bestValue = value;

      if (value >= WDLWin)
      {
        *result = ZEROING_BEST_MOVE; // Winning DTZ-zeroing move
        return value;
      }
    }
  }

  if (missing)
  {
    *result = FAIL;
    return WDLDraw;
  }

  // Every legal move was searched: the table is not needed (and may be wrong, as with en passant)
  bool noMoreMoves = (moveCount && moveCount == totalCount);

  if (noMoreMoves)
    value = bestValue;
  else
  {
    value = probe_table<WDL>(pos, result);

    if (*result == FAIL)
      return WDLDraw;
  }

  // DTZ stores a "don't care" value if bestValue is a win
  if (bestValue >= value)
    return *result = (bestValue > WDLDraw || noMoreMoves ? ZEROING_BEST_MOVE : OK), bestValue;

  return *result = OK, value;
}

template<typename T>
int sign_of(T val) { return (T(0) < val) - (val < T(0)); }

void display(std::ostream& os, const Position& pos) {

  if (popcount(pos.pieces()) > MaxCardinality || pos.can_castle(ANY_CASTLING))
    return;

  StateInfo st;
  Position p;
  p.set(pos.fen(), pos.is_chess960(), &st, pos.this_thread());

  ProbeState s1, s2;
  WDLScore wdl = probe_wdl(p, &s1);
  int dtz = probe_dtz(p, &s2);

  os << "\nTablebases WDL: " << std::setw(4) << wdl << " (" << s1 << ")"
     << "\nTablebases DTZ: " << std::setw(4) << dtz << " (" << s2 << ")";
}

// The candidate signatures in registration order.
void add_all_signatures() {

  const PieceType K = KING;

  for (PieceType p1 = PAWN; p1 < KING; ++p1)
  {
    TBTables.add({ K, p1, K });

    for (PieceType p2 = PAWN; p2 <= p1; ++p2)
    {
      TBTables.add({ K, p1, p2, K });
      TBTables.add({ K, p1, K, p2 });

      for (PieceType p3 = PAWN; p3 < KING; ++p3)
        TBTables.add({ K, p1, p2, K, p3 });

      for (PieceType p3 = PAWN; p3 <= p2; ++p3)
      {
        TBTables.add({ K, p1, p2, p3, K });

        for (PieceType p4 = PAWN; p4 <= p3; ++p4)
        {
          TBTables.add({ K, p1, p2, p3, p4, K });

          for (PieceType p5 = PAWN; p5 <= p4; ++p5)
            TBTables.add({ K, p1, p2, p3, p4, p5, K });

          for (PieceType p5 = PAWN; p5 < KING; ++p5)
            TBTables.add({ K, p1, p2, p3, p4, K, p5 });
        }

        for (PieceType p4 = PAWN; p4 < KING; ++p4)
        {
          TBTables.add({ K, p1, p2, p3, K, p4 });

          for (PieceType p5 = PAWN; p5 <= p4; ++p5)
            TBTables.add({ K, p1, p2, p3, K, p4, p5 });
        }
      }

      for (PieceType p3 = PAWN; p3 <= p1; ++p3)
        for (PieceType p4 = PAWN; p4 <= (p1 == p3 ? p2 : p3); ++p4)
          TBTables.add({ K, p1, p2, K, p3, p4 });
    }
  }
}

void init_index_tables() {

  // Squares below the a1-h8 diagonal: 0..27
  int code = 0;
  for (Square s = SQ_A1; s <= SQ_H8; ++s)
    if (off_A1H8(s) < 0)
      MapB1H1H7[s] = code++;

  // The a1-d1-d4 triangle: 0..9, the diagonal squares last
  std::vector<Square> diagonal;
  code = 0;
  for (Square s = SQ_A1; s <= SQ_D4; ++s)
    if (off_A1H8(s) < 0 && file_of(s) <= FILE_D)
      MapA1D1D4[s] = code++;
    else if (!off_A1H8(s) && file_of(s) <= FILE_D)
      diagonal.push_back(s);

  for (Square s : diagonal)
    MapA1D1D4[s] = code++;

  // The 462 legal king pairs with the first king in the triangle; both on the diagonal last
  std::vector<std::pair<int, Square>> bothOnDiagonal;
  code = 0;
  for (int idx = 0; idx < 10; idx++)
    for (Square s1 = SQ_A1; s1 <= SQ_D4; ++s1)
      if (MapA1D1D4[s1] == idx && (idx || s1 == SQ_B1)) // SQ_B1 is mapped to 0
      {
        for (Square s2 = SQ_A1; s2 <= SQ_H8; ++s2)
          if ((PseudoAttacks[KING][s1] | square_bb(s1)) & square_bb(s2))
            continue; // Illegal position
          else if (!off_A1H8(s1) && off_A1H8(s2) > 0)
            continue; // First on diagonal, second above
          else if (!off_A1H8(s1) && !off_A1H8(s2))
            bothOnDiagonal.emplace_back(idx, s2);
          else
            MapKK[idx][s2] = code++;
      }

  for (auto p : bothOnDiagonal)
    MapKK[p.first][p.second] = code++;

  // Binomial[k][n]: ways to choose k of n
  Binomial[0][0] = 1;
  for (int n = 1; n < 64; n++)
    for (int k = 0; k < 6 && k <= n; ++k)
      Binomial[k][n] = (k > 0 ? Binomial[k - 1][n - 1] : 0)
                       + (k < n ? Binomial[k][n - 1] : 0);

  // MapPawns numbers a2-h7 from 47 down, edge files first, each square then its mirror;
  // a leading pawn leaves MapPawns[s] squares for the others
  int availableSquares = 47;

  for (int leadPawnsCnt = 1; leadPawnsCnt <= 5; ++leadPawnsCnt)
    for (File f = FILE_A; f <= FILE_D; ++f)
    {
      int idx = 0;

      for (Rank r = RANK_2; r <= RANK_7; ++r)
      {
        Square sq = make_square(f, r);

        if (leadPawnsCnt == 1)
        {
          MapPawns[sq] = availableSquares--;
          MapPawns[flip_file(sq)] = availableSquares--;
        }
        LeadPawnIdx[leadPawnsCnt][sq] = idx;
        idx += Binomial[leadPawnsCnt - 1][MapPawns[sq]];
      }
      LeadPawnsSize[leadPawnsCnt][f] = idx;
    }
}

} // namespace


namespace Tablebases {

int dtz_to_zeroing(WDLScore wdl) {
  return wdl == WDLWin           ? 1
         : wdl == WDLCursedWin   ? 101
         : wdl == WDLBlessedLoss ? -101
         : wdl == WDLLoss        ? -1
                                 : 0;
}

bool is_mate(const Position& pos) {
  return pos.checkers() && GeneratedMoves<LEGAL>(pos).size() == 0;
}


void init(const std::string& paths) {

  TBTables.clear();
  MaxCardinality = 0;
  TBFile::set_directories(paths);
  TablebaseDisplayHook = display;

  if (paths.empty() || paths == "<empty>")
    return;

  init_index_tables();
  add_all_signatures();

  sync_cout << "info string Found " << TBTables.size() << " tablebases" << sync_endl;
}

int registry_slots() {
  return TBTables.used_slots();
}

WDLScore probe_wdl(Position& pos, ProbeState* result) {

  *result = OK;
  return search<false>(pos, result);
}

int probe_dtz(Position& pos, ProbeState* result) {

  *result = OK;
  WDLScore wdl = search<true>(pos, result);

  if (*result == FAIL || wdl == WDLDraw) // DTZ tables don't store draws
    return 0;

  // A zeroing best move leaves a "don't care" (or, with a losing en passant, wrong) value in the table
  if (*result == ZEROING_BEST_MOVE)
    return dtz_to_zeroing(wdl);

  int dtz = probe_table<DTZ>(pos, result, wdl);

  if (*result == FAIL)
    return 0;

  if (*result != CHANGE_STM)
    return (dtz + 100 * (wdl == WDLBlessedLoss || wdl == WDLCursedWin)) * sign_of(wdl);

  // The table holds the other side to move: search one ply for the best distance
  StateInfo st;
  int minDTZ = 0xFFFF;

  for (const Move move : GeneratedMoves<LEGAL>(pos))
  {
    bool zeroing = pos.capture(move) || type_of(pos.moved_piece(move)) == PAWN;

    pos.do_move(move, st);

    // A zeroing move's distance is that of the move itself; the sign comes from the new position
    dtz = zeroing ? -dtz_to_zeroing(search<false>(pos, result))
                  : -probe_dtz(pos, result);

    if (dtz == 1 && is_mate(pos))
      minDTZ = 1;

    if (!zeroing)
      dtz += sign_of(dtz);

    if (dtz < minDTZ && sign_of(dtz) == sign_of(wdl))
      minDTZ = dtz;

    pos.undo_move(move);

    if (*result == FAIL)
      return 0;
  }

  // No legal move: the position is mate
  return minDTZ == 0xFFFF ? -1 : minDTZ;
}

std::ostream& operator<<(std::ostream& os, WDLScore wdl) {
  switch (wdl)
  {
    case WDLLoss:
      return os << "Loss";
    case WDLBlessedLoss:
      return os << "Blessed loss";
    case WDLDraw:
      return os << "Draw";
    case WDLCursedWin:
      return os << "Cursed win";
    case WDLWin:
      return os << "Win";
  }
  return os << "None";
}

std::ostream& operator<<(std::ostream& os, ProbeState state) {
  switch (state)
  {
    case CHANGE_STM:
      return os << "Probed opponent side";
    case FAIL:
      return os << "Failed";
    case OK:
      return os << "Success";
    case ZEROING_BEST_MOVE:
      return os << "Best move zeroes DTZ";
  }
  return os << "None";
}

} // namespace Tablebases

} // namespace Kordavin
