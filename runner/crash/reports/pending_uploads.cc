/*
 * Finds the dumps that still need uploading and keeps the small files that track upload progress.
 * The folder itself is the record: a dump counts as delivered once a file with its name plus
 * ".sent" lies beside it, so WriteSentRecord takes a dump out of the next ListPendingDumps. Both
 * writing functions pass kUnfinishedWriteSuffix to ReplaceFileWhole, and
 * RemoveUnfinishedUploadWrites clears what an interrupted write left.
 */
#include "runner/crash/reports/pending_uploads.h"

#include <windows.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "runner/crash/reports/pruning.h"
#include "runner/system/ascii_text.h"
#include "runner/system/unique_handle.h"
#include "runner/system/whole_file.h"

namespace {

constexpr wchar_t kStateFileName[] = L"uploads.state";
// kSentRecordSuffix as the narrow names here have it.
constexpr std::string_view kSent = ".sent";

// Names the folder gives dumps are ASCII (IsDumpFileName); others are not
// ours and come back empty.
std::string Narrow(const wchar_t* name) {
  std::string ascii;
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    // One character outside ASCII rejects the whole name: cut down to a char it would name a
    // different file.
    if (*c >= 0x80) return std::string();
    ascii.push_back(static_cast<char>(*c));
  }
  return ascii;
}

}  // namespace

std::vector<std::string> ListPendingDumps(const std::wstring& folder,
                                          std::vector<std::string>* all) {
  struct Dump {
    std::string name;
    uint64_t written;
  };
  std::vector<Dump> dumps;
  std::vector<std::string> sent;
  WIN32_FIND_DATAW found;
  const UniqueFind search(FindFirstFileExW((folder + L"\\*").c_str(),
                                           FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0));
  // A folder that cannot be listed gives an empty result, not an error.
  if (search.get() != INVALID_HANDLE_VALUE) {
    do {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::string name = Narrow(found.cFileName);
      if (IsDumpFileName(name)) {
        // The two halves of the FILETIME are joined so that times compare as one number.
        dumps.push_back(
            {name, (uint64_t{found.ftLastWriteTime.dwHighDateTime} << 32) |
                       found.ftLastWriteTime.dwLowDateTime});
      } else if (name.size() > kSent.size() &&
                 name.compare(name.size() - kSent.size(), kSent.size(),
                              kSent) == 0) {
        // Records are collected apart and matched after the loop, because a record may be listed
        // before its dump. "VELKO-1.dmp.sent" has 16 characters; without the last 5 it names
        // "VELKO-1.dmp".
        sent.push_back(name.substr(0, name.size() - kSent.size()));
      }
    } while (FindNextFileW(search.get(), &found));
  }
  std::sort(dumps.begin(), dumps.end(), [](const Dump& a, const Dump& b) {
    return a.written != b.written ? a.written > b.written : a.name > b.name;
  });
  std::vector<std::string> pending;
  if (all != nullptr) all->clear();
  for (const Dump& dump : dumps) {
    if (all != nullptr) all->push_back(dump.name);
    if (std::find(sent.begin(), sent.end(), dump.name) == sent.end()) {
      pending.push_back(dump.name);
    }
  }
  return pending;
}

UploadState ReadUploadStateFile(const std::wstring& folder) {
  return ParseUploadState(
      ReadFileStart(folder + L"\\" + kStateFileName, kMaxUploadStateBytes));
}

bool WriteUploadStateFile(const std::wstring& folder,
                          const UploadState& state) {
  return ReplaceFileWhole(folder + L"\\" + kStateFileName,
                          FormatUploadState(state), kUnfinishedWriteSuffix);
}

bool WriteSentRecord(const std::wstring& folder, const std::string& dump,
                     const std::string& answer) {
  // Only the record's existence counts, not its content: UploadDump writes it empty first, then
  // again with the reply if there is one.
  return ReplaceFileWhole(folder + L"\\" + WidenAscii(dump) + kSentRecordSuffix,
                          answer, kUnfinishedWriteSuffix);
}

void RemoveUnfinishedUploadWrites(const std::wstring& folder) {
  // The names are gathered first and the search handle is closed at the end of the block, so no
  // file is deleted while the folder is being listed.
  std::vector<std::wstring> unfinished;
  {
    WIN32_FIND_DATAW found;
    const UniqueFind search(
        FindFirstFileExW((folder + L"\\*.tmp").c_str(), FindExInfoBasic, &found,
                         FindExSearchNameMatch, nullptr, 0));
    if (search.get() == INVALID_HANDLE_VALUE) return;
    do {
      // The pattern only narrows the listing; a .tmp file of another kind stays.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
          IsUnfinishedUploadWrite(found.cFileName)) {
        unfinished.push_back(found.cFileName);
      }
    } while (FindNextFileW(search.get(), &found));
  }
  for (const std::wstring& name : unfinished) {
    DeleteFileW((folder + L"\\" + name).c_str());
  }
}
