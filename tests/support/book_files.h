#ifndef TESTS_BOOK_FILES_H_INCLUDED
#define TESTS_BOOK_FILES_H_INCLUDED

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

struct RawBookEntry {
  uint64_t key;
  uint16_t move;
  uint16_t weight;
};

// Polyglot move of coordinate text: origin, destination and an optional promotion letter.
uint16_t pg_move(const std::string& text);

// A file name under the test temporary directory, unique to this process.
std::string temp_book_path(const std::string& name);

// Writes a Polyglot book sorted by key (within a key the given order is kept), with
// optional trailing bytes; returns its path.
std::string write_book(const std::string& name, std::vector<RawBookEntry> entries,
                       const std::string& trailing = "");

// A small opening book: 1. e4 (weight 3), d4 (2), c4 (2); 1. e4 e5 (3), c5 (1); 1. e4 e5 2. Nf3.
std::string write_opening_book(const std::string& name);

} // namespace TestSupport

#endif
