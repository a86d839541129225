/*
 * Fetches an MSI into a partial file, hashes the bytes as they pass, and gives the file its final
 * name only after the checks. DownloadMsi first feeds the bytes already on disk to a DownloadSink,
 * then Request adds what the server sends to both the sink and the file. The two must stay in
 * step: the sink's size is where the file is cut and where writing goes on. An early return leaves
 * the partial file for a later call, while a failed check deletes it. CheckDownloadedMsi runs the
 * same checks on a file that is already there.
 */
#include "runner/updates/updater/msi_download.h"

#include <windows.h>

#include <string_view>
#include <vector>

#include "runner/system/app_data_folder.h"
#include "runner/system/unique_handle.h"
#include "runner/updates/download_progress.h"
#include "runner/updates/msi_location.h"
#include "runner/updates/updater/msi_signature.h"
#include "runner/updates/updates_folder.h"

namespace {

// Keeps error texts to printable ASCII: a character outside 0x20 to 0x7E, line breaks included,
// becomes '?'.
std::string Narrow(const std::wstring& text) {
  std::string ascii;
  for (const wchar_t c : text) {
    ascii.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return ascii;
}

// Call it straight after the call that failed, since another Windows call may replace the last
// error.
std::string WindowsError(const char* what) {
  return std::string(what) + " " + Narrow(DescribeWindowsError(GetLastError()));
}

// A missing file or a directory counts as 0 bytes. The size comes in two 32-bit halves: high 1 and
// low 5 make 4294967301.
uint64_t FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return 0;
  }
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// Hands the first `size` bytes of `file` (from its start) to the sink; false
// when they cannot all be read.
bool ReadInto(HANDLE file, uint64_t size, DownloadSink* sink) {
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
  std::vector<char> block(64 * 1024);
  uint64_t left = size;
  while (left > 0) {
    // The last block may be shorter: 150000 bytes are read as 65536, 65536 and 18928.
    const DWORD wanted =
        static_cast<DWORD>(left < block.size() ? left : block.size());
    DWORD read = 0;
    // Reading 0 bytes means the file ended before `size`; without this test the loop would not
    // end.
    if (!ReadFile(file, block.data(), wanted, &read, nullptr) || read == 0 ||
        !sink->AddExisting(std::string_view(block.data(), read))) {
      return false;
    }
    left -= read;
  }
  return true;
}

// Cuts the file to `size` bytes and puts its pointer there.
bool CutTo(HANDLE file, uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts at the file pointer, so the pointer has to move first.
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// The size and SHA-256 of the file against the release's.
std::optional<std::string> CheckContent(const std::wstring& path,
                                        const FoundUpdate& found) {
  // Sharing for reading only keeps others from opening the file for writing while it is hashed.
  const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return WindowsError("cannot read the MSI");
  const uint64_t size = FileSize(path);
  // A wrong size settles the matter before any content is read.
  if (size != found.msi_size) {
    return DescribeDownloadCheck(size < found.msi_size
                                     ? DownloadCheck::kIncomplete
                                     : DownloadCheck::kTooLong);
  }
  DownloadSink sink(found.msi_size, found.msi_sha256);
  if (!ReadInto(file.get(), size, &sink)) {
    return WindowsError("cannot read the MSI");
  }
  const DownloadCheck check = sink.Check();
  if (check != DownloadCheck::kVerified) return DescribeDownloadCheck(check);
  return std::nullopt;
}

// What one request for the MSI did.
struct Attempt {
  // Stays kFailed until a server's answer has been judged, so a request that gets no answer is not
  // tried again.
  RangeAnswer answer = RangeAnswer::kFailed;
  bool too_long = false;  // the server sent more than the feed's size
  std::string failure;    // why it stopped short, when it did
};

// Asks for the MSI from `start` on and writes what arrives to `file` (the
// partial file), through `sink`, which holds the bytes before `start`.
Attempt Request(const ServerUrl& url, const FoundUpdate& found,
                const DownloadStart& start, uint64_t deadline, HANDLE file,
                DownloadSink* sink, HttpsOverrunHandler on_overrun) {
  Attempt attempt;
  const uint64_t now = GetTickCount64();
  // This has to come before `deadline - now` below: both are unsigned, so a deadline already
  // passed would become a huge wait.
  if (now >= deadline) {
    attempt.failure = "the download took too long";
    return attempt;
  }
  std::wstring headers;
  if (start.kind == DownloadStart::kResume) {
    const std::string range = RangeHeader(start.offset) + "\r\n";
    headers.assign(range.begin(), range.end());
  }
  HttpsExchange exchange(L"VELKO updater", on_overrun);
  if (!exchange.Open(url, L"GET") || !exchange.SendHeaders(headers, 0) ||
      !exchange.ReceiveAnswer(deadline - now)) {
    attempt.failure = "the MSI could not be fetched: " + exchange.failure();
    return attempt;
  }
  const std::optional<std::string> content_range =
      exchange.Header(L"Content-Range", kMaxContentRangeBytes);
  attempt.answer = AnswerToRange(
      start.offset, found.msi_size, static_cast<int>(exchange.status()),
      content_range ? std::optional<std::string_view>(*content_range)
                    : std::nullopt);
  if (attempt.answer == RangeAnswer::kFailed) {
    attempt.failure =
        "the MSI's server answered " + std::to_string(exchange.status());
    return attempt;
  }
  // The file is left alone here; the caller resets the sink and asks again from the first byte.
  if (attempt.answer == RangeAnswer::kStartOver) return attempt;
  // This answer replaces the bytes already held instead of continuing them, so the hash starts
  // anew and the cut below follows the new sink.
  if (attempt.answer == RangeAnswer::kReplace && start.offset > 0) {
    *sink = DownloadSink(found.msi_size, found.msi_sha256);
  }
  // Drops whatever lies past the bytes the sink holds and sets the pointer for the first write.
  if (!CutTo(file, sink->size())) {
    attempt.failure = WindowsError("cannot write the MSI");
    return attempt;
  }
  std::string write_failure;
  const bool whole = exchange.ReceiveBody([&](std::string_view piece) {
    // The sink takes each piece before the file does, so a piece it refuses is not written.
    if (!sink->Append(piece)) {
      attempt.too_long = true;
      return false;
    }
    DWORD written = 0;
    if (!WriteFile(file, piece.data(), static_cast<DWORD>(piece.size()),
                   &written, nullptr) ||
        written != piece.size()) {
      write_failure = WindowsError("cannot write the MSI");
      return false;
    }
    return true;
  });
  // A failed write also makes ReceiveBody stop early, so it is tested first; otherwise it would be
  // reported as a stopped download.
  if (!write_failure.empty()) {
    attempt.failure = write_failure;
  } else if (!whole && !attempt.too_long) {
    attempt.failure = "the download stopped: " + exchange.failure();
  }
  return attempt;
}

}  // namespace

std::optional<std::string> CheckDownloadedMsi(const std::wstring& path,
                                              const FoundUpdate& found,
                                              const std::wstring& executable) {
  if (std::optional<std::string> refusal = CheckContent(path, found)) {
    return refusal;
  }
  return CheckMsiSignature(path, executable);
}

MsiDownloadResult DownloadMsi(const ServerUrl& url, const std::wstring& folder,
                              const FoundUpdate& found,
                              const std::wstring& executable,
                              HttpsOverrunHandler on_overrun) {
  const std::wstring partial = UpdatesFile(folder, PartialName(found.version));
  const std::wstring verified = UpdatesFile(folder, MsiFileName(found.version));
  MsiDownloadResult result;
  // One deadline covers both tries: a second request gets only the time that the first left over.
  const uint64_t deadline = GetTickCount64() + kMsiDownloadDeadline;
  DownloadCheck check = DownloadCheck::kIncomplete;
  {
    // Opened without sharing, so nothing else can open the partial file meanwhile. The enclosing
    // block closes the handle before the signature check, the deletion and the rename, which would
    // fail against it.
    const UniqueHandle file(
        CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      result.reason = WindowsError("cannot open the partial MSI");
      return result;
    }
    DownloadSink sink(found.msi_size, found.msi_sha256);
    DownloadStart start = PlanDownload(found.msi_size, FileSize(partial));
    // The hash covers the whole MSI, so bytes from an earlier run are read back before the rest is
    // requested. A file that is already complete is read too, and then makes no request.
    if (start.kind != DownloadStart::kFresh &&
        !ReadInto(file.get(), start.offset, &sink)) {
      // What cannot be read back is downloaded again.
      sink = DownloadSink(found.msi_size, found.msi_sha256);
      start = DownloadStart{};
    }
    std::string failure;
    // A server that cannot resume gets one request for the whole MSI.
    for (int tries = 0; start.kind != DownloadStart::kComplete && tries < 2;
         ++tries) {
      const Attempt attempt =
          Request(url, found, start, deadline, file.get(), &sink, on_overrun);
      failure = attempt.failure;
      if (attempt.too_long) {
        check = DownloadCheck::kTooLong;
        break;
      }
      // Only kStartOver leads to a second try, which begins without an offset. If that is answered
      // the same way, the loop ends and the failure set below is the one reported.
      if (attempt.answer != RangeAnswer::kStartOver) break;
      sink = DownloadSink(found.msi_size, found.msi_sha256);
      start = DownloadStart{};
      failure = "the MSI's server could not resume the download";
    }
    if (check != DownloadCheck::kTooLong) check = sink.Check();
    if (check == DownloadCheck::kIncomplete) {
      FlushFileBuffers(file.get());
      // The outcome is still kUnfinished, its default, as it is on the other early returns. The
      // byte counts show how far the download came.
      result.reason = failure.empty() ? DescribeDownloadCheck(check) : failure;
      result.reason += " (" + std::to_string(sink.size()) + " of " +
                       std::to_string(found.msi_size) + " bytes)";
      return result;
    }
    // The content is forced to disk before the rename, so that the final name does not stand for
    // data still in the cache.
    if (check == DownloadCheck::kVerified && !FlushFileBuffers(file.get())) {
      result.reason = WindowsError("cannot write the MSI");
      return result;
    }
  }
  std::optional<std::string> refusal;
  if (check != DownloadCheck::kVerified) {
    refusal = DescribeDownloadCheck(check);
  } else {
    // Reached only when the size and the hash match, so the signature is the last check before the
    // rename.
    refusal = CheckMsiSignature(partial, executable);
  }
  if (refusal) {
    DeleteFileW(partial.c_str());
    result.outcome = MsiDownloadResult::kRefused;
    result.reason = *refusal;
    return result;
  }
  // Both names are in the same folder. An MSI already under the final name is replaced.
  if (!MoveFileExW(partial.c_str(), verified.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    result.reason = WindowsError("cannot keep the MSI");
    return result;
  }
  result.outcome = MsiDownloadResult::kVerified;
  return result;
}
