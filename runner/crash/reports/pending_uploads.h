// The crash reports folder as the uploader sees it: the dumps not yet
// delivered, the uploads' state file ("uploads.state", upload_state.h) and
// the record of a delivered dump ("NAME.dmp.sent", holding the server's
// answer). Files are replaced whole (written beside, then renamed over), so
// a reader never sees half of one.
//
//   std::vector<std::string> pending = ListPendingDumps(folder, &all);
//   UploadState state = ReadUploadStateFile(folder);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner/crash/uploader/upload_state.h"
#include "runner/system/unix_time.h"  // UnixTimeNow, for the schedule

// Dumps ("NAME.dmp", IsDumpFileName) without a ".sent" record, the newest
// first (by last write, then by name); every dump's name in `all` when it is
// not null.
std::vector<std::string> ListPendingDumps(const std::wstring& folder,
                                          std::vector<std::string>* all);

// The state file's records; empty when there is no file.
UploadState ReadUploadStateFile(const std::wstring& folder);
bool WriteUploadStateFile(const std::wstring& folder, const UploadState& state);

// Records that `dump` was delivered, with the server's `answer`.
bool WriteSentRecord(const std::wstring& folder, const std::string& dump,
                     const std::string& answer);

// Deletes what an uploader stopped between writing a file and renaming it
// left behind. Only for the uploader holding its turn: no other one writes.
void RemoveUnfinishedUploadWrites(const std::wstring& folder);
