#include "runner/crash/uploader/dump_upload.h"

// clang-format off
// <windows.h> comes first: <ntsecapi.h> builds on its types.
#include <windows.h>
#include <ntsecapi.h>
// clang-format on

#include <cstdint>
#include <vector>

#include "runner/crash/reports/pending_uploads.h"
#include "runner/crash/uploader/multipart_form.h"
#include "runner/crash/uploader/report_fields.h"
#include "runner/https/https_client.h"
#include "runner/system/ascii_text.h"
#include "runner/system/unique_handle.h"

namespace {

// The file's `size` bytes from its current position, streamed in blocks.
bool SendFile(HttpsExchange* exchange, HANDLE file, uint64_t size,
              std::string* reason) {
  std::vector<char> block(64 * 1024);
  while (size > 0) {
    const DWORD wanted = static_cast<DWORD>(
        size < block.size() ? size : static_cast<uint64_t>(block.size()));
    DWORD read = 0;
    if (!ReadFile(file, block.data(), wanted, &read, nullptr) ||
        read != wanted) {
      *reason = "the dump could not be read to its end";
      return false;
    }
    if (!exchange->Write(block.data(), read)) {
      *reason = exchange->failure();
      return false;
    }
    size -= read;
  }
  return true;
}

// A server that keeps WinHTTP reading past the answer's deadline ends the
// uploader: the attempt is on disk as failed already, or the dump as
// delivered, and the dumps after it wait for the next uploader.
void EndUploader() { TerminateProcess(GetCurrentProcess(), 2); }

}  // namespace

DumpUploadResult UploadDump(const ServerUrl& url, const std::wstring& folder,
                            const std::string& dump, const std::string& guid,
                            const std::string& version) {
  DumpUploadResult result;
  const std::wstring path = folder + L"\\" + WidenAscii(dump);
  const UniqueHandle file(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size = {};
  if (!file || !GetFileSizeEx(file.get(), &size)) {
    result.reason = "the dump could not be opened";
    return result;
  }
  unsigned char random[16];
  if (!RtlGenRandom(random, sizeof(random))) {
    result.reason = "no random boundary";
    return result;
  }
  const MultipartForm form = MakeMultipartForm(
      ReportFields(version, guid, dump), "upload_file_minidump", dump,
      MultipartBoundary(random, sizeof(random)));
  const uint64_t file_size = static_cast<uint64_t>(size.QuadPart);

  HttpsExchange exchange(L"VELKO crash uploader", EndUploader);
  if (!exchange.Open(url, L"POST") ||
      !exchange.SendHeaders(
          L"Content-Type: " + WidenAscii(form.content_type) + L"\r\n",
          form.head.size() + file_size + form.tail.size()) ||
      !exchange.Write(form.head.data(), form.head.size())) {
    result.reason = exchange.failure();
    return result;
  }
  if (!SendFile(&exchange, file.get(), file_size, &result.reason)) {
    return result;
  }
  if (!exchange.Write(form.tail.data(), form.tail.size()) ||
      !exchange.ReceiveAnswer()) {
    result.reason = exchange.failure();
    return result;
  }
  result.status = exchange.status();
  if (result.status < 200 || result.status > 299) {
    result.reason = "the server answered " + std::to_string(result.status);
    return result;
  }
  if (!WriteSentRecord(folder, dump, std::string())) {
    result.reason = "the delivery could not be recorded";
    return result;
  }
  result.delivered = true;
  // Kept as far as it came in time; the delivery stands either way.
  exchange.ReadBody(kMaxAnswerBytes, &result.answer);
  if (!result.answer.empty()) WriteSentRecord(folder, dump, result.answer);
  return result;
}
