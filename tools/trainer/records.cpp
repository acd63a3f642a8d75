#include "records.h"

#include <cmath>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "evaluation/nnue/half_ka_v2_hm.h"

namespace Kordavin::Trainer {

namespace {

constexpr int WhiteKingCode = 6, BlackKingCode = 14;

bool valid_piece(int code) { return (code >= 1 && code <= 6) || (code >= 9 && code <= 14); }

} // namespace

RecordSet::~RecordSet() {
  for (const Part& p : parts)
    if (p.mappedBytes)
      munmap(const_cast<Datagen::TrainingRecord*>(p.records), p.mappedBytes);
}

std::string RecordSet::open(const std::vector<std::string>& paths) {
  for (const std::string& path : paths)
  {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
      return "cannot open " + path;
    struct stat st;
    if (fstat(fd, &st) != 0)
    {
      ::close(fd);
      return "cannot read " + path;
    }
    std::uint64_t count = std::uint64_t(st.st_size) / sizeof(Datagen::TrainingRecord);
    Part part{ path, nullptr, count, 0 };
    if (count)
    {
      size_t bytes = count * sizeof(Datagen::TrainingRecord);
      void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED)
      {
        ::close(fd);
        return "cannot map " + path;
      }
      part.records = static_cast<const Datagen::TrainingRecord*>(map);
      part.mappedBytes = bytes;
    }
    ::close(fd);
    starts.push_back(total);
    total += count;
    parts.push_back(part);
  }
  return "";
}

const Datagen::TrainingRecord& RecordSet::operator[](std::uint64_t i) const {
  // With files of 10 and 5 records, starts is 0 and 10, so record 12 is index 2 of the second
  // file. There is no range check: i must be below size().
  size_t p = 0;
  while (p + 1 < parts.size() && i >= starts[p + 1])
    ++p;
  return parts[p].records[i - starts[p]];
}

std::string RecordSet::describe(std::uint64_t i) const {
  size_t p = 0;
  while (p + 1 < parts.size() && i >= starts[p + 1])
    ++p;
  return "record " + std::to_string(i - starts[p]) + " of " + parts[p].path;
}

bool decode(const Datagen::TrainingRecord& r, float scoreWeight, float sigmoidScale, Sample& s) {
  using Eval::NNUE::Features::HalfKAv2_hm;
  int count = __builtin_popcountll(r.occupancy);
  if (count < 2 || count > MaxPieces || r.stm > 1)
    return false;
  Square squares[MaxPieces];
  Piece pieces[MaxPieces];
  Square kings[COLOR_COUNT] = { SQ_NONE, SQ_NONE };
  std::uint64_t bb = r.occupancy;
  for (int i = 0; i < count; ++i, bb &= bb - 1)
  {
    int code = (r.pieces[i / 2] >> (4 * (i % 2))) & 15;
    if (!valid_piece(code))
      return false;
    squares[i] = Square(__builtin_ctzll(bb));
    pieces[i] = Piece(code);
    if (code == WhiteKingCode || code == BlackKingCode)
    {
      Color c = code == WhiteKingCode ? WHITE : BLACK;
      if (kings[c] != SQ_NONE)
        return false;
      kings[c] = squares[i];
    }
  }
  if (kings[WHITE] == SQ_NONE || kings[BLACK] == SQ_NONE)
    return false;
  Color us = Color(r.stm);
  for (int side = 0; side < 2; ++side)
  {
    Color perspective = side == 0 ? us : ~us;
    for (int i = 0; i < count; ++i)
      s.features[side][i] = std::uint16_t(
        HalfKAv2_hm::make_index(perspective, squares[i], pieces[i], kings[perspective]));
  }
  s.count = count;
  s.bucket = (count - 1) / 4;
  float scoreProbability = 1.0f / (1.0f + std::exp(-r.score / sigmoidScale));
  s.target = scoreWeight * scoreProbability + (1 - scoreWeight) * (r.result + 1) * 0.5f;
  return true;
}

std::uint64_t held_out_count(std::uint64_t n, double fraction) {
  if (n <= 1)
    return 0;
  // Truncation would hold out nothing from a small set: 50 records at 0.01 give 0.5, cut to 0 and
  // then raised to 1.
  std::uint64_t k = std::uint64_t(double(n) * fraction);
  return k < 1 ? 1 : k;
}

} // namespace Kordavin::Trainer
