// One crash dump's upload: an HTTPS POST of a multipart form whose file part
// is the dump, streamed from disk (the form's head, the file, its tail), with
// the fields crash services expect.
//
//   DumpUploadResult result = UploadDump(url, folder, "VELKO-....dmp", guid,
//                                        "1.6.0+2056");
//   if (result.delivered) ...;  // result.answer: the server's reply body
#pragma once

#include <string>

#include "runner/https/server_url.h"

// Longest reply body kept, in bytes.
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;

struct DumpUploadResult {
  bool delivered = false;  // the server answered 2xx
  unsigned status = 0;     // the HTTP status; 0 when none came
  std::string answer;      // the reply body, at most kMaxAnswerBytes
  std::string reason;      // why not delivered: printable ASCII
};

// Posts the dump `dump` of `folder` with the installation's `guid` and the
// executable's `version` to `url`.
DumpUploadResult UploadDump(const ServerUrl& url, const std::wstring& folder,
                            const std::string& dump, const std::string& guid,
                            const std::string& version);
