// One exchange with a server over WinHTTP, as every background role of
// VELKO.exe that talks to a server makes it: to the checked address only (no
// redirect is followed), with nothing of the user's (no cookie, no Windows
// logon, no stored credential), certificate errors ending it (none is ever
// ignored), a time limit on every step, and one deadline for the whole answer
// once the request is sent.
//
// A WinHTTP call cannot be stopped from outside once it reads: a server that
// sends a header line without end keeps WinHTTP reading where it does not cap
// the headers (Wine's). When a call runs past the answer's deadline by
// kHttpsOverrunGrace, the exchange calls the role's `on_overrun` on a thread
// of its own; a role records what it must before it connects, so ending its
// process there loses nothing.
//
//   HttpsExchange exchange(L"VELKO crash uploader", EndRole);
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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runner/https/server_url.h"
#include "runner/https/winhttp_library.h"
#include "runner/system/unique_handle.h"

// How long each step may take, in milliseconds.
inline constexpr int kHttpsConnectTimeout = 10000;
inline constexpr int kHttpsSendTimeout = 30000;
inline constexpr int kHttpsReceiveTimeout = 20000;
// How long the whole answer (status, headers and body) may take once the
// request is sent, however the server spreads it out: a server that drips
// its answer a byte at a time never holds a role for longer.
inline constexpr int kHttpsAnswerDeadline = 30000;
// The most bytes of headers an answer may have.
inline constexpr int kHttpsMaxHeaderBytes = 64 * 1024;
// How long past the answer's deadline a WinHTTP call may still run.
inline constexpr int kHttpsOverrunGrace = 5000;

// Called when a WinHTTP call outran the answer's deadline; see above.
using HttpsOverrunHandler = void (*)();

class HttpsExchange {
 public:
  // `agent` names the role in the User-Agent header.
  HttpsExchange(const wchar_t* agent, HttpsOverrunHandler on_overrun);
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
  // Waits for the answer's status line and headers; the answer's deadline
  // (`deadline` milliseconds, kHttpsAnswerDeadline unless a role downloads
  // more) starts here.
  bool ReceiveAnswer(uint64_t deadline = kHttpsAnswerDeadline);
  // The answer's status; 0 before ReceiveAnswer() succeeded.
  unsigned status() const { return status_; }
  // The value of the answer's header `name` (ASCII); nullopt without one, or
  // when it is longer than `limit` bytes.
  std::optional<std::string> Header(const wchar_t* name, size_t limit) const;
  // Reads the answer's body, at most `limit` bytes of it, into `body`; what
  // came before the deadline stays in `body` when the rest is late.
  bool ReadBody(size_t limit, std::string* body);
  // Hands the answer's body to `take` piece by piece as it arrives, until it
  // ends (true) or `take` returns false (false, failure() says "stopped").
  using BodyReceiver = std::function<bool(std::string_view piece)>;
  bool ReceiveBody(const BodyReceiver& take);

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

  // Calls on_overrun_ unless disarmed before the answer's deadline and its
  // grace have passed.
  class Watchdog {
   public:
    Watchdog(uint64_t deadline, HttpsOverrunHandler on_overrun);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

   private:
    static DWORD WINAPI Watch(void* self);
    const uint64_t deadline_;
    const HttpsOverrunHandler on_overrun_;
    UniqueHandle disarmed_;
    UniqueHandle thread_;
  };

  bool Fail(const char* step);
  bool SetOption(HINTERNET handle, DWORD option, DWORD value) const;
  // Shortens the receive timeouts to what is left of the answer's deadline;
  // false when nothing is left.
  bool FitTimeoutsToDeadline();

  const wchar_t* const agent_;
  const HttpsOverrunHandler on_overrun_;
  WinHttpLibrary http_;
  // Closed in the reverse order: request, connection, session.
  Handle session_;
  Handle connection_;
  Handle request_;
  uint64_t answer_deadline_ = 0;  // GetTickCount64()
  unsigned status_ = 0;
  std::string failure_;
};
