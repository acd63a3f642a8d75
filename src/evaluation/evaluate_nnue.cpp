#include "evaluation/evaluate_nnue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>

#include "evaluation/embedded_network.h"
#include "evaluation/evaluate.h"
#include "board/console.h"
#include "board/memory.h"
#include "board/position.h"
#include "evaluation/nnue/nnue_architecture.h"

namespace Kordavin::Eval::NNUE {

Settings Config;
// Both are added to the weight of 128 in evaluate_with, so 0 leaves that part as it is and 64
// would count it one and a half times.
int MaterialisticEvaluationStrategy = 0;
int PositionalEvaluationStrategy = 0;
// Stays empty until the first successful load; save_eval takes an empty name to mean that no
// network is there.
std::string fileName;
std::string netDescription;
std::string netSource;

namespace {

// Where the project's default network is published (the default name is appended):
// it ships compressed in the root of the source tree, nothing is fetched from a network
constexpr const char* NetDownloadLocation = "the root of the Talox source tree, compressed with zstd (.zst), as ";

// Output weighting: 128 = 1, the sum is divided by 2048 (16 x 128)
constexpr int OutputWeight = 128;
constexpr int OutputDivisor = 2048;
constexpr int BalancedShift = 7;           // weight moved to the layers when material is even
constexpr int BalancedMaterialMargin = 44; // largest non-pawn difference counted as even
// Equals 2048 / 128, so traced parts come out in the same unit as an unadjusted evaluation.
constexpr int TraceScale = 16;

constexpr const char* BuiltInSource = "built into the engine";

// Description bytes are read in pieces, so a bogus length cannot demand memory the file lacks
constexpr std::size_t DescriptionChunk = 1 << 16;

// The object is built by placement new in aligned memory, so plain delete would be wrong: the
// destructor runs by hand, then the block goes back to the aligned allocator.
template<typename T>
struct AlignedDeleter {
  void operator()(T* p) const {
    p->~T();
    std_aligned_free(p);
  }
};

template<typename T>
using AlignedPtr = std::unique_ptr<T, AlignedDeleter<T>>;

// Zero-filled storage on the given boundary; empty when memory is short.
template<typename T>
AlignedPtr<T> make_aligned(std::size_t alignment) {
  // Both allocations are released by std_aligned_free
  void* mem = sizeof(T) >= (std::size_t(2) << 20) ? aligned_large_pages_alloc(sizeof(T))
                                                  : std_aligned_alloc(alignment, sizeof(T));
  if (!mem)
    return AlignedPtr<T>();
  std::memset(mem, 0, sizeof(T));
  return AlignedPtr<T>(new (mem) T());
}

// Owns a whole network: one transformer and one layer stack for each bucket. It can be moved but
// not copied, and assigning over it frees the network it held.
struct Parameters {
  AlignedPtr<FeatureTransformer> featureTransformer;
  AlignedPtr<Network> network[LayerStacks];
  std::string description;
};

// The network in use; replaced whole by a successful load
Parameters loaded;

// Reads the built-in network in place, without a copy.
struct MemoryBuffer : std::streambuf {
  // setg wants a non-const pointer, hence the cast, but the bytes are just read. With no underflow
  // of its own, the buffer reports end of file after the last byte, which read_parameters relies
  // on. The bytes must outlive the stream.
  explicit MemoryBuffer(std::string_view bytes) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }
};

bool read_header(std::istream& stream, std::string& description) {
  std::uint32_t version = read_little_endian<std::uint32_t>(stream);
  std::uint32_t hash = read_little_endian<std::uint32_t>(stream);
  std::uint32_t size = read_little_endian<std::uint32_t>(stream);
  // One test covers the three reads, since a failed stream stays failed. A wrong version or
  // architecture is refused before the length is used.
  if (!stream || version != Version || hash != ArchitectureHash)
    return false;

  description.clear();
  while (description.size() < size)
  {
    // A length of 100000 is read as 65536 bytes and then 34464; a file that ends early fails at
    // the piece it lacks.
    std::size_t piece = std::min<std::size_t>(DescriptionChunk, size - description.size());
    std::size_t start = description.size();
    description.resize(start + piece);
    stream.read(&description[start], std::streamsize(piece));
    if (!stream)
      return false;
  }
  return true;
}

// Field order and widths must match read_header. Errors stay in the stream state, which
// write_parameters tests at the end.
void write_header(std::ostream& stream, const std::string& description) {
  write_little_endian<std::uint32_t>(stream, Version);
  write_little_endian<std::uint32_t>(stream, ArchitectureHash);
  write_little_endian<std::uint32_t>(stream, std::uint32_t(description.size()));
  stream.write(description.data(), std::streamsize(description.size()));
}

// A hash stands before each block; on a mismatch the block's own reader is not called, so data of
// another layout is not taken for parameters.
template<typename T>
bool read_block(std::istream& stream, std::uint32_t expectedHash, T& block) {
  std::uint32_t hash = read_little_endian<std::uint32_t>(stream);
  return stream && hash == expectedHash && block.read_parameters(stream);
}

template<typename T>
bool write_block(std::ostream& stream, std::uint32_t hash, const T& block) {
  write_little_endian<std::uint32_t>(stream, hash);
  return block.write_parameters(stream);
}

bool allocate(Parameters& params) {
  params.featureTransformer = make_aligned<FeatureTransformer>(TransformerAlignment);
  bool ok = bool(params.featureTransformer);
  // The allocation stands left of the &&, so it runs for each stack even after a failure, while ok
  // stays false once cleared. Whatever was obtained is released with params.
  for (auto& stack : params.network)
    ok = (stack = make_aligned<Network>(CacheLineSize)) && ok;
  return ok;
}

// Needs a params for which allocate succeeded, as the pointers are dereferenced unchecked. The
// order is header, transformer, then the stacks by rising bucket. On failure params may be half
// filled, so load_eval discards it.
bool read_parameters(std::istream& stream, Parameters& params) {
  if (!read_header(stream, params.description))
    return false;
  if (!read_block(stream, TransformerHash, *params.featureTransformer))
    return false;
  for (auto& stack : params.network)
    if (!read_block(stream, LayerStackHash, *stack))
      return false;
  // Nothing may follow the last layer stack
  return stream && stream.peek() == std::char_traits<char>::eof();
}

std::string configured_eval_file() {
  const std::string& evalFile = Config.evalFile;
  return evalFile.empty() ? std::string(EvalFileDefaultName) : evalFile;
}

template<bool Simd>
Value evaluate_with(const Position& pos, bool adjusted) {
  TransformedFeatures transformed;
  alignas(CacheLineSize) char buffer[Network::BufferSize];

  const int bucket = bucket_of(pos);
  const int psqt = loaded.featureTransformer->transform<Simd>(pos, transformed, bucket);
  const int positional = loaded.network[bucket]->propagate<Simd>(transformed, buffer)[0];

  const int npmDiff = pos.non_pawn_material(WHITE) - pos.non_pawn_material(BLACK);
  const int delta = adjusted && std::abs(npmDiff) <= BalancedMaterialMargin ? BalancedShift : 0;

  // In 64 bits: any pair of 32-bit outputs then gives a value that fits
  const std::int64_t weighted = std::int64_t(psqt) * (OutputWeight + MaterialisticEvaluationStrategy - delta)
                                + std::int64_t(positional) * (OutputWeight + delta + PositionalEvaluationStrategy);
  return Value(weighted / OutputDivisor);
}

// _Exit does not flush output streams, so the messages must be pushed out first.
[[noreturn]] void terminate_engine() {
  std::cout.flush();
  // Search threads may still exist; no destructors must run under them
  std::_Exit(EXIT_FAILURE);
}

} // namespace

void init() {
  useNNUE = Config.useNNUE;
  if (!useNNUE)
    return;

  std::string evalFile = configured_eval_file();
  if (eval_file_loaded == evalFile)
    return;

  // The name is used unchanged: relative to the working directory, or absolute. A file of the
  // default name there is read like any other; without one the built-in copy stands in.
  std::ifstream file(evalFile, std::ios::binary);
  if (!file && evalFile == EvalFileDefaultName)
  {
    MemoryBuffer buffer(embedded_network());
    std::istream builtIn(&buffer);
    if (load_eval(evalFile, builtIn, BuiltInSource))
      eval_file_loaded = evalFile;
    return;
  }

  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(evalFile, ec);
  if (load_eval(evalFile, file, "read from " + (ec ? evalFile : path.lexically_normal().string())))
    eval_file_loaded = evalFile;
}

// Compares names rather than testing for a network, so an older one still in memory after a failed
// switch is reported as unreadable, not as in use.
std::string startup_line() {
  if (useNNUE && eval_file_loaded == configured_eval_file())
    return eval_file_loaded + " (" + netSource + ")";
  return useNNUE ? "none: " + configured_eval_file() + " could not be read" : "none, switched off";
}

// Call it after init, which sets both useNNUE and eval_file_loaded.
void verify() {
  std::string evalFile = configured_eval_file();

  if (useNNUE && eval_file_loaded != evalFile)
  {
    const std::string messages[] = {
      "If the UCI option \"Use NNUE\" is set to true, network evaluation parameters compatible with the engine must be available.",
      "The option is set to true, but the network file " + evalFile + " was not loaded successfully.",
      "The UCI option EvalFile might need to specify the full path, including the directory name, to the network file.",
      std::string("The default net can be downloaded from: ") + NetDownloadLocation + EvalFileDefaultName,
      "The engine will be terminated now."
    };
    // One locked block, so no answer of the command loop lands between the lines
    std::string block;
    // The line break goes before each message but the first; the endl below supplies the last one.
    for (const std::string& message : messages)
      block += (block.empty() ? "" : "\n") + std::string("info string ERROR: ") + message;
    // The output lock stays taken: nothing else is printed after the last line
    sync_cout << block << std::endl;
    terminate_engine();
  }

  if (useNNUE)
    sync_cout << "info string NNUE evaluation using " << evalFile << " (" << netSource << ") enabled"
              << sync_endl;
  else
    sync_cout << "info string classical evaluation enabled" << sync_endl;
}

// All or nothing: on failure the network in use and its names stay untouched. eval_file_loaded is
// not set here, so the caller must do that on success.
bool load_eval(const std::string& name, std::istream& stream, const std::string& source) {
  Parameters fresh;
  if (!allocate(fresh) || !read_parameters(stream, fresh))
    return false;

  // This frees the old network, so no thread may be evaluating meanwhile. The description is taken
  // from loaded afterwards because fresh has been moved from.
  loaded = std::move(fresh);
  fileName = name;
  netDescription = loaded.description;
  netSource = source.empty() ? "read from " + name : source;
  return true;
}

// Writes the blocks in the order read_parameters expects. The final stream test also catches
// errors from the header, which returns no result.
bool write_parameters(std::ostream& stream) {
  if (!loaded.featureTransformer)
    return false;

  write_header(stream, netDescription);
  if (!write_block(stream, TransformerHash, *loaded.featureTransformer))
    return false;
  for (const auto& stack : loaded.network)
    if (!write_block(stream, LayerStackHash, *stack))
      return false;
  return bool(stream);
}

void save_eval(const std::optional<std::string>& filename) {
  std::string actualFilename;

  // Without a name the network in use is written under its own file name, in the working directory
  if (filename)
    actualFilename = *filename;
  else if (!fileName.empty())
    actualFilename = std::filesystem::path(fileName).filename().string();
  else
  {
    sync_cout << "Failed to export a net: no network is loaded" << sync_endl;
    return;
  }

  // Write beside the target and rename, so a failed export never leaves a partial file
  bool saved = false;
  // With a name given but no network loaded, no temporary file is created and the failure message
  // follows.
  if (!fileName.empty())
  {
    std::string temporary = actualFilename + ".tmp";
    {
      std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
      saved = stream && write_parameters(stream);
      // Closing writes out what is still buffered, so a full disk shows up in fail() before the
      // rename can replace the target.
      stream.close();
      saved = saved && !stream.fail();
    }
    saved = saved && std::rename(temporary.c_str(), actualFilename.c_str()) == 0;
    if (!saved)
      std::remove(temporary.c_str());
  }

  if (saved)
    sync_cout << "Network saved successfully to " << actualFilename << sync_endl;
  else
    sync_cout << "Failed to export a net" << sync_endl;
}

// Null until a network has been loaded.
const FeatureTransformer* feature_transformer() {
  return loaded.featureTransformer.get();
}

// The index is not checked; it must lie between 0 and LayerStacks - 1.
const Network* layer_stack(int bucket) {
  return loaded.network[bucket].get();
}

// Groups of four by piece count, kings included: 2 to 4 pieces give 0, 5 to 8 give 1, and a full
// board of 32 gives 31 / 4 = 7.
int bucket_of(const Position& pos) {
  return (popcount(pos.pieces()) - 1) / 4;
}

Value evaluate(const Position& pos, bool adjusted) {
  return evaluate_with<true>(pos, adjusted);
}

// Same weighting as evaluate, but with the vector code off even where it is available.
Value evaluate_scalar(const Position& pos, bool adjusted) {
  return evaluate_with<false>(pos, adjusted);
}

Value fix_FRC(const Position& pos) {
  const Bitboard Corners = square_bb(SQ_A1) | SQ_H1 | SQ_A8 | SQ_H8;
  constexpr int Blocked = 200; // the pawn cannot move either
  constexpr int Cornered = 150;

  if (!(pos.pieces(BISHOP) & Corners))
    return VALUE_ZERO;

  struct Trap {
    Square bishop, pawn, front;
    Piece bishopPiece, pawnPiece;
    int sign;
  };
  constexpr Trap traps[] = {
    { SQ_A1, SQ_B2, SQ_B3, W_BISHOP, W_PAWN, -1 },
    { SQ_H1, SQ_G2, SQ_G3, W_BISHOP, W_PAWN, -1 },
    { SQ_A8, SQ_B7, SQ_B6, B_BISHOP, B_PAWN, +1 },
    { SQ_H8, SQ_G7, SQ_G6, B_BISHOP, B_PAWN, +1 },
  };

  int correction = 0;
  for (const Trap& t : traps)
    if (pos.piece_on(t.bishop) == t.bishopPiece && pos.piece_on(t.pawn) == t.pawnPiece)
      correction += t.sign * (pos.empty(t.front) ? Cornered : Blocked);

  return Value(pos.side_to_move() == WHITE ? correction : -correction);
}

namespace {

struct BucketTrace {
  int psqt[LayerStacks];
  int positional[LayerStacks];
  int bucketInUse;
};

BucketTrace trace_evaluate(const Position& pos) {
  TransformedFeatures transformed;
  alignas(CacheLineSize) char buffer[Network::BufferSize];

  BucketTrace t;
  t.bucketInUse = bucket_of(pos);
  for (int b = 0; b < LayerStacks; ++b)
  {
    int psqt = loaded.featureTransformer->transform<true>(pos, transformed, b);
    int positional = loaded.network[b]->propagate<true>(transformed, buffer)[0];
    t.psqt[b] = psqt / TraceScale;
    t.positional[b] = positional / TraceScale;
  }
  return t;
}

// Five characters: sign, then whole pawns or pawns with one or two decimals.
void format_cp_compact(Value v, char* buffer) {
  buffer[0] = (v < 0 ? '-' : v > 0 ? '+'
                                   : ' ');

  // Clamped so that absurd values cannot run past the five characters
  int cp = int(std::min<std::int64_t>(std::abs(std::int64_t(v) * 100 / 208), 99999));
  if (cp >= 10000)
  {
    buffer[1] = char('0' + cp / 10000);
    cp %= 10000;
    buffer[2] = char('0' + cp / 1000);
    cp %= 1000;
    buffer[3] = char('0' + cp / 100);
    buffer[4] = ' ';
  }
  else if (cp >= 1000)
  {
    buffer[1] = char('0' + cp / 1000);
    cp %= 1000;
    buffer[2] = char('0' + cp / 100);
    cp %= 100;
    buffer[3] = '.';
    buffer[4] = char('0' + cp / 10);
  }
  else
  {
    buffer[1] = char('0' + cp / 100);
    cp %= 100;
    buffer[2] = '.';
    buffer[3] = char('0' + cp / 10);
    cp %= 10;
    buffer[4] = char('0' + cp);
  }
}

// Seven characters: sign and pawns with two decimals.
std::string format_cp_aligned_dot(int v) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%c%6.2f",
                v < 0 ? '-' : v > 0 ? '+'
                                    : ' ',
                std::abs(v) / 208.0);
  return buffer;
}

// Neighbouring squares share their border, so eight cells of 3 rows by 8 columns need one closing
// row and column: 25 by 65.
constexpr int BoardRows = 3 * 8 + 1;
constexpr int BoardColumns = 8 * 8 + 1;

using TextBoard = char[BoardRows][BoardColumns];

void write_square(TextBoard& board, File file, Rank rank, Piece pc, std::optional<Value> value) {
  const int x = int(file) * 8;
  // Row 0 is printed first, so rank 8 is at the top and a1 starts at row 21, column 0.
  const int y = (7 - int(rank)) * 3;

  for (int i = 1; i < 8; ++i)
    board[y][x + i] = board[y + 3][x + i] = '-';
  for (int i = 1; i < 3; ++i)
    board[y + i][x] = board[y + i][x + 8] = '|';
  board[y][x] = board[y][x + 8] = board[y + 3][x] = board[y + 3][x + 8] = '+';

  if (pc != NO_PIECE)
    board[y + 1][x + 4] = PieceToChar[pc];
  // The five characters fill columns x + 2 to x + 6, clear of the borders at x and x + 8.
  if (value)
    format_cp_compact(*value, &board[y + 2][x + 2]);
}

Value white_view(const Position& pos, Value v) {
  return pos.side_to_move() == WHITE ? v : -v;
}

// Must follow each direct change of the board; otherwise the next evaluation could reuse sums
// computed before the change.
void mark_stale(Position& pos) {
  pos.state()->accumulator.computed[WHITE] = false;
  pos.state()->accumulator.computed[BLACK] = false;
}

} // namespace

std::string trace(Position& caller) {
  // A position without history of its own, so removing pieces forces refreshes
  Position pos;
  StateInfo st;
  pos.set(caller.fen(), caller.is_chess960(), &st, caller.this_thread());

  TextBoard board;
  std::memset(board, ' ', sizeof(board));

  // Left unadjusted, because removing a piece could switch the even-material shift on or off and
  // blur the difference.
  const Value base = white_view(pos, evaluate(pos, false));

  for (File f = FILE_A; f <= FILE_H; ++f)
    for (Rank r = RANK_1; r <= RANK_8; ++r)
    {
      Square sq = make_square(f, r);
      Piece pc = pos.piece_on(sq);
      std::optional<Value> v;

      // Kings are not taken off; their squares show the letter without a value.
      if (pc != NO_PIECE && type_of(pc) != KING)
      {
        // The piece count drops as well, so the bucket may change: going from 29 pieces to 28
        // moves from bucket 7 to 6, and the derived value includes that.
        pos.remove_piece(sq);
        mark_stale(pos);
        Value without = white_view(pos, evaluate(pos, false));
        // The piece goes back before the next square is tried, so each difference is against the
        // same full position.
        pos.put_piece(pc, sq);
        mark_stale(pos);
        v = Value(base - without);
      }
      write_square(board, f, r, pc, v);
    }

  std::stringstream ss;
  ss << " NNUE derived piece values:\n";
  // The rows have no terminator, so the length is passed explicitly.
  for (int row = 0; row < BoardRows; ++row)
    ss << std::string(board[row], BoardColumns) << '\n';
  ss << '\n';

  // These numbers are not turned to White's view like the board above, which is why the heading
  // names the side to move.
  const BucketTrace t = trace_evaluate(pos);

  ss << " NNUE network contributions "
     << (pos.side_to_move() == WHITE ? "(White to move)" : "(Black to move)") << std::endl
     << "+------------+------------+------------+------------+\n"
     << "|   Bucket   |  Material  | Positional |   Total    |\n"
     << "|            |   (PSQT)   |  (Layers)  |            |\n"
     << "+------------+------------+------------+------------+\n";

  for (int b = 0; b < LayerStacks; ++b)
  {
    ss << "|  " << b << "        ";
    for (int v : { t.psqt[b], t.positional[b], t.psqt[b] + t.positional[b] })
      ss << " |  " << format_cp_aligned_dot(v) << "  ";
    ss << " |";
    if (b == t.bucketInUse)
      ss << " <-- this bucket is used";
    ss << '\n';
  }

  ss << "+------------+------------+------------+------------+\n";

  return ss.str();
}

} // namespace Kordavin::Eval::NNUE
