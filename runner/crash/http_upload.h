// One crash dump's HTTP POST over WinHTTP: the multipart body's head, the
// file streamed from disk, its tail. Certificate errors end the upload (none
// is ever ignored), redirects are not followed (the checked URL is the only
// place a dump goes), and no cookie, credential or proxy login is sent.
//
//   HttpUploadResult result = PostFile(url, form, file.get(), size);
//   if (result.delivered) ...;  // result.answer: the server's reply body
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "runner/crash/upload/multipart_form.h"
#include "runner/crash/upload/upload_url.h"

// Longest reply body kept, in bytes.
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;

// How long each step may take, in milliseconds.
inline constexpr int kUploadConnectTimeout = 10000;
inline constexpr int kUploadSendTimeout = 30000;
inline constexpr int kUploadReceiveTimeout = 20000;

struct HttpUploadResult {
  bool delivered = false;  // the server answered 2xx
  unsigned status = 0;     // the HTTP status; 0 when none came
  std::string answer;      // the reply body, at most kMaxAnswerBytes
  std::string reason;      // why not delivered: printable ASCII
};

// Posts `form` with the `file_size` bytes of `file` (read from its current
// position) to `url`.
HttpUploadResult PostFile(const UploadUrl& url, const MultipartForm& form,
                          HANDLE file, uint64_t file_size);
