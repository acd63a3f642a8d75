#ifndef TESTS_TOOLS_RECORD_FILES_H_INCLUDED
#define TESTS_TOOLS_RECORD_FILES_H_INCLUDED

#include <fstream>
#include <string>
#include <vector>

#include "training_record.h"

// Whole record files for the data generator's and relabeller's tests; a torn
// last record is left out, as the trainer does.
inline std::vector<Kordavin::Datagen::TrainingRecord> read_records(const std::string& path) {
  std::vector<Kordavin::Datagen::TrainingRecord> records;
  std::ifstream in(path, std::ios::binary);
  Kordavin::Datagen::TrainingRecord r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof r))
    records.push_back(r);
  return records;
}

#endif
