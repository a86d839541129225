/*
 * Ties the updater's folder and state file to the general file helpers. State is parsed from a
 * bounded read and written back as one formatted whole, so changing one record means reading,
 * modifying and writing them all.
 */
#include "runner/updates/updates_folder.h"

#include "runner/system/app_data_folder.h"
#include "runner/system/ascii_text.h"
#include "runner/system/whole_file.h"

namespace {

constexpr wchar_t kStateFileName[] = L"updates.state";
constexpr wchar_t kUnfinishedWriteSuffix[] = L".tmp";

}  // namespace

std::wstring EnsureUpdatesFolder(std::wstring* error) {
  return EnsureAppDataFolder(L"Updates", error);
}

UpdateState ReadUpdateStateFile(const std::wstring& folder) {
  // Asks for at most kMaxUpdateStateBytes, however large the file has grown.
  return ParseUpdateState(
      ReadFileStart(folder + L"\\" + kStateFileName, kMaxUpdateStateBytes));
}

bool WriteUpdateStateFile(const std::wstring& folder,
                          const UpdateState& state) {
  return ReplaceFileWhole(folder + L"\\" + kStateFileName,
                          FormatUpdateState(state), kUnfinishedWriteSuffix);
}

std::wstring UpdatesFile(const std::wstring& folder, const std::string& name) {
  return folder + L"\\" + WidenAscii(name);
}
