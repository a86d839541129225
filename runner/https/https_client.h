// One exchange with a server over WinHTTP, as every background role of
// VELKO.exe that talks to a server makes it: to the checked address only (no
// redirect is followed), with nothing of the user's (no cookie, no Windows
// logon, no stored credential), certificate errors ending it (none is ever
// ignored), and a time limit on every step.
//
//   HttpsExchange exchange("VELKO crash uploader");
//   if (!exchange.Open(url, L"POST") ||
//       !exchange.SendHeaders(L"Content-Type: ...\r\n", body_size) ||
//       !exchange.Write(body.data(), body.size()) ||
//       !exchange.ReceiveAnswer()) {
//     return exchange.failure();  // printable ASCII, says why
//   }
//   exchange.status();              // 200
//   std::string answer;
//   exchange.ReadBody(64 * 1024, &answer);
#pragma once

#include <windows.h>
// WinHTTP's types need <windows.h> first.
#include <winhttp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runner/https/server_url.h"
#include "runner/https/winhttp_library.h"

// How long each step may take, in milliseconds.
inline constexpr int kHttpsConnectTimeout = 10000;
inline constexpr int kHttpsSendTimeout = 30000;
inline constexpr int kHttpsReceiveTimeout = 20000;

class HttpsExchange {
 public:
  // `agent` names the role in the User-Agent header.
  explicit HttpsExchange(const wchar_t* agent);
  ~HttpsExchange();
  HttpsExchange(const HttpsExchange&) = delete;
  HttpsExchange& operator=(const HttpsExchange&) = delete;

  // Loads WinHTTP and makes the request for `verb` to `url`. Each call below
  // returns false with failure() set when its step failed; after a failure
  // the exchange is over.
  bool Open(const ServerUrl& url, const wchar_t* verb);
  // Sends the request line and `headers` (lines each ending in "\r\n"), and
  // announces a body of `body_size` bytes.
  bool SendHeaders(const std::wstring& headers, uint64_t body_size);
  // Sends the next bytes of the body.
  bool Write(const void* data, size_t size);
  // Waits for the answer's status line and headers.
  bool ReceiveAnswer();
  // The answer's status; 0 before ReceiveAnswer() succeeded.
  unsigned status() const { return status_; }
  // Reads the answer's body, at most `limit` bytes of it, into `body`.
  bool ReadBody(size_t limit, std::string* body);

  const std::string& failure() const { return failure_; }

 private:
  class Handle {
   public:
    Handle() = default;
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void Reset(const WinHttpLibrary* http, HINTERNET handle);
    explicit operator bool() const { return handle_ != nullptr; }
    HINTERNET get() const { return handle_; }

   private:
    const WinHttpLibrary* http_ = nullptr;
    HINTERNET handle_ = nullptr;
  };

  bool Fail(const char* step);
  bool SetOption(HINTERNET handle, DWORD option, DWORD value) const;

  const wchar_t* const agent_;
  WinHttpLibrary http_;
  // Closed in the reverse order: request, connection, session.
  Handle session_;
  Handle connection_;
  Handle request_;
  unsigned status_ = 0;
  std::string failure_;
};
