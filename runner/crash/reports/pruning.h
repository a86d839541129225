// Which files of the crash reports folder a new dump prunes, chosen apart
// from the file system so the choice can be tested on its own.
//
// Dumps (names ending in ".dmp"): the one just written stays whatever its
// time says (a clock set back, or dumps restored with later dates, must not
// delete it), and with it the newest `keep` - 1 others by last write time
// (the name, which starts with the time of the crash, settles equal times).
//
// Partial dumps (".dmp.partial", left by a writer stopped in the middle or a
// process that ended during its own dump) never count as reports; each goes
// once its last write is more than kStalePartialTicks away from now, either
// way: a dump being written right now has a time close to now.
//
// A dump's upload record ("NAME.dmp.sent", the server's answer to its upload)
// goes with the dump, and when its dump is missing.
//
// Anything else in the folder stays.
//
//   std::vector<std::wstring> doomed =
//       ChooseCrashReportsToDelete(files, L"VELKO-...-42.dmp", 10, now);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CrashReportFile {
  std::wstring name;
  uint64_t written = 0;  // last write, in 100 ns ticks (FILETIME)
  bool folder = false;
};

// What a delivered dump's upload record adds to the dump's name.
inline constexpr wchar_t kSentRecordSuffix[] = L".sent";

// A minute.
inline constexpr uint64_t kStalePartialTicks = uint64_t{60} * 10000000;

// The names of `files` to delete, given the dump `just_written` (a name) and
// the time `now` (FILETIME ticks).
std::vector<std::wstring> ChooseCrashReportsToDelete(
    const std::vector<CrashReportFile>& files, const std::wstring& just_written,
    size_t keep, uint64_t now);
