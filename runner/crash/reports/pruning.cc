/*
 * Splits a listing of the reports folder into files to delete and files to keep, without touching
 * the disk. One pass dooms stale partial dumps and collects the complete ones, sorting then
 * decides which of those stay, and a last pass dooms upload records by the set of dumps staying.
 */
#include "runner/crash/reports/pruning.h"

#include <algorithm>
#include <set>

namespace {

// The text must be longer than the ending, so a file named just ".dmp" is no dump.
bool EndsWith(const std::wstring& text, const std::wstring& end) {
  return text.size() > end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::vector<std::wstring> ChooseCrashReportsToDelete(
    const std::vector<CrashReportFile>& files, const std::wstring& just_written,
    size_t keep, uint64_t now) {
  std::vector<std::wstring> doomed;
  std::vector<const CrashReportFile*> others;
  bool just_written_found = false;
  for (const CrashReportFile& file : files) {
    if (file.folder) continue;
    if (EndsWith(file.name, L".dmp.partial")) {
      // The smaller time is always subtracted from the larger, as an unsigned difference would
      // wrap around for a file dated in the future.
      const uint64_t age =
          now > file.written ? now - file.written : file.written - now;
      if (age > kStalePartialTicks) doomed.push_back(file.name);
    } else if (EndsWith(file.name, L".dmp")) {
      if (file.name == just_written) {
        just_written_found = true;
      } else {
        others.push_back(&file);
      }
    }
  }
  // Newest first.
  std::sort(others.begin(), others.end(),
            [](const CrashReportFile* a, const CrashReportFile* b) {
              return a->written != b->written ? a->written > b->written
                                              : a->name > b->name;
            });
  // The new dump takes one of the places: with `keep` 10 and twelve others, 9 others stay and 3
  // go. It stays even when `keep` is 0.
  const size_t room = just_written_found ? (keep > 0 ? keep - 1 : 0) : keep;
  std::set<std::wstring> staying;
  if (just_written_found) staying.insert(just_written);
  for (size_t i = 0; i < others.size(); ++i) {
    if (i < room) {
      staying.insert(others[i]->name);
    } else {
      doomed.push_back(others[i]->name);
    }
  }
  // A dump's upload record goes with it.
  for (const CrashReportFile& file : files) {
    if (!file.folder && EndsWith(file.name, kSentRecordSuffix) &&
        staying.count(file.name.substr(
            0, file.name.size() - std::char_traits<wchar_t>::length(
                                      kSentRecordSuffix))) == 0) {
      doomed.push_back(file.name);
    }
  }
  return doomed;
}
