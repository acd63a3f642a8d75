#include <algorithm>
#include <iomanip>
#include <sstream>

#include "stores/experience.h"
#include "board/console.h"
#include "board/paths.h"
#include "board/notation.h"

namespace Kordavin::Experience {

namespace {

void print(const std::string& text) {
  sync_cout << text << sync_endl;
}

std::string listing_line(int number, const ExpEntryEx& e, int quality, bool extended, bool chess960) {
  // A stored value can be any 32-bit number, so it is brought into the mate range before it is
  // formatted.
  Value v = Value(std::clamp(e.value, -int(VALUE_MATE), int(VALUE_MATE)));
  std::ostringstream ss;
  ss << std::left
     << std::setw(2) << number << ": "
     << std::setw(5) << UCI::move(e.record_move(), chess960)
     << ", depth: " << std::setw(2) << e.depth
     << ", eval: " << std::setw(6) << UCI::value(v, v);

  if (extended)
    ss << ", count: " << std::setw(6) << e.count
       << ", quality: " << std::setw(6) << (quality == VALUE_NONE ? "N/A" : std::to_string(quality));

  return ss.str();
}

} // namespace


void show_exp(Position& pos, bool extended) {

  wait_for_loading_finished();

  std::ostringstream ss;
  ss << pos << "\n"
     << "Experience: ";

  const ExpEntryEx* head = currentExperience ? currentExperience->probe(pos.key()) : nullptr;
  if (!head)
  {
    ss << "No experience data found for this position";
    print(ss.str());
    return;
  }

  int evalImportance = Config.bookEvalImportance;
  std::vector<std::pair<const ExpEntryEx*, int>> records;
  for (const ExpEntryEx* p = head; p; p = p->next)
    records.emplace_back(p, p->quality(pos, evalImportance).first);

  // Records whose move is not legal here go last.
  auto rank = [](int q) { return q == VALUE_NONE ? INT32_MIN : q; };
  std::stable_sort(records.begin(), records.end(),
                   [&](const auto& a, const auto& b) { return rank(a.second) > rank(b.second); });

  ss << "\n";
  int number = 0;
  for (const auto& [e, quality] : records)
    ss << listing_line(++number, *e, quality, extended, pos.is_chess960()) << "\n";

  print(ss.str()); // the closing line feed leaves the empty line
}


bool defrag(int argc, char* argv[]) {

  wait_for_loading_finished();

  if (argc != 1)
  {
    print("info string Error : Incorrect defrag command");
    print("info string Syntax: defrag [filename]");
    return false;
  }

  std::string filename = Utility::map_path(Utility::unquote(argv[0]));
  print("\nDefragmenting experience file: " + filename);

  ExperienceData data;
  data.will_rewrite(filename);
  return data.load(filename, true) && data.save(filename, true);
}


// A target that does not exist yet is no failure; any other file that does not load is.
bool merge(int argc, char* argv[]) {

  wait_for_loading_finished();

  if (argc < 2)
  {
    print("info string Error : Incorrect merge command");
    print("info string Syntax: merge <filename> <filename1> [filename2] ... [filenameX]");
    print("info string The first <filename> is also the target experience file which will contain all the merged data");
    print("info string The files <filename1> ... <filenameX> are the other experience files to be merged");
    return false;
  }

  std::vector<std::string> filenames;
  for (int i = 0; i < argc; ++i)
    filenames.push_back(Utility::map_path(Utility::unquote(argv[i])));

  std::string text = "\nMerging experience files: ";
  for (const std::string& f : filenames)
    text += "\n\t" + f;
  text += "\nTarget file: " + filenames[0] + "\n";
  print(text);

  ExperienceData data;
  data.will_rewrite(filenames[0]);
  bool allLoaded = true;
  for (const std::string& f : filenames)
    if (!data.load(f, true) && (f != filenames[0] || Utility::file_exists(f)))
      allLoaded = false;

  return data.save(filenames[0], true) && allLoaded;
}

} // namespace Kordavin::Experience
