/*
 * Carries out one HTTP or HTTPS exchange through WinHTTP, with a time limit on the whole answer.
 * The steps run in order: Open, SendHeaders, Write for the body, ReceiveAnswer, then Header and
 * ReadBody or ReceiveBody. They share request_: a failed WinHTTP call in a step that goes through
 * Fail closes it and leaves the reason in failure_, so later steps stop at once and keep that
 * reason. ReceiveAnswer sets answer_deadline_, which FitTimeoutsToDeadline turns into WinHTTP
 * timeouts, while a Watchdog thread covers calls that outlast them.
 */
#include "runner/https/https_client.h"

#include <algorithm>
#include <string>

#include "runner/system/ascii_text.h"

namespace {

// WSAETIMEDOUT: how Wine's WinHTTP reports a receive timeout.
constexpr DWORD kSocketTimedOut = 10060;

// The Host header's value when WinHTTP would get it wrong: an IPv6 address
// goes in brackets ("[::1]:8443"), which WinHTTP leaves out.
std::wstring Ipv6HostHeader(const ServerUrl& url) {
  // The port is held apart in url.port, so a colon in the host marks an IPv6 address. The port is
  // added only when it is not the scheme's default: ::1 on secure port 443 gives "Host: [::1]".
  if (url.host.find(':') == std::string::npos) return std::wstring();
  std::wstring host = L"Host: [" + WidenAscii(url.host) + L"]";
  if (url.port != (url.secure ? 443 : 80)) {
    host += L":" + std::to_wstring(url.port);
  }
  return host + L"\r\n";
}

// What a WinHTTP error code means, in words for the state files.
const char* Meaning(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      return "the server did not answer in time";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server's name is not known";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "the server cannot be reached";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection broke off";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is not from a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate is for another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not valid yet";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the secure connection could not be set up";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the secure connection failed";
    // Codes without words of their own stay identifiable, because Fail appends the number.
    default:
      return "the exchange with the server failed";
  }
}

}  // namespace

HttpsExchange::Handle::~Handle() {
  if (handle_ != nullptr) http_->WinHttpCloseHandle(handle_);
}

void HttpsExchange::Handle::Reset(const WinHttpLibrary* http,
                                  HINTERNET handle) {
  // The old handle is closed through the library it came from, before http_ is replaced. A null
  // `handle` just closes.
  if (handle_ != nullptr) http_->WinHttpCloseHandle(handle_);
  http_ = http;
  handle_ = handle;
}

HttpsExchange::Watchdog::Watchdog(uint64_t deadline,
                                  HttpsOverrunHandler on_overrun)
    : deadline_(deadline),
      on_overrun_(on_overrun),
      disarmed_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // Without the event no thread is started, and without the thread the exchange runs on WinHTTP's
  // timeouts alone. The flag makes 64 KB the stack's reservation rather than its initial commit.
  if (disarmed_) {
    thread_.reset(CreateThread(nullptr, 64 * 1024, Watch, this,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  }
}

HttpsExchange::Watchdog::~Watchdog() {
  if (!thread_) return;
  // The thread reads this object through `self`, so the destructor must wait until it has ended.
  // That includes an overrun handler already running.
  SetEvent(disarmed_.get());
  WaitForSingleObject(thread_.get(), INFINITE);
}

DWORD WINAPI HttpsExchange::Watchdog::Watch(void* self) {
  const auto* watchdog = static_cast<const Watchdog*>(self);
  const uint64_t now = GetTickCount64();
  const uint64_t until = watchdog->deadline_ + kHttpsOverrunGrace;
  // Once deadline and grace have passed, the wait is 0: the event is checked once and, if it is
  // not set, the handler runs. The handler runs on this thread, not on the one making the
  // exchange.
  const DWORD wait = static_cast<DWORD>(now < until ? until - now : 0);
  if (WaitForSingleObject(watchdog->disarmed_.get(), wait) == WAIT_TIMEOUT &&
      watchdog->on_overrun_ != nullptr) {
    watchdog->on_overrun_();
  }
  return 0;
}

HttpsExchange::HttpsExchange(const wchar_t* agent,
                             HttpsOverrunHandler on_overrun)
    : agent_(agent), on_overrun_(on_overrun) {}

HttpsExchange::~HttpsExchange() = default;

bool HttpsExchange::Fail(const char* step) {
  // Read first, since later calls may overwrite the thread's last error. A receive timeout gives
  // "the server did not answer in time (receive: WinHTTP error 12002)".
  const DWORD code = GetLastError();
  failure_ = std::string(Meaning(code)) + " (" + step + ": WinHTTP error " +
             std::to_string(code) + ")";
  // Closing the request is what makes the later steps return early.
  request_.Reset(&http_, nullptr);
  return false;
}

bool HttpsExchange::SetOption(HINTERNET handle, DWORD option,
                              DWORD value) const {
  return http_.WinHttpSetOption(handle, option, &value, sizeof(value)) != FALSE;
}

bool HttpsExchange::Open(const ServerUrl& url, const wchar_t* verb) {
  if (!http_.Load()) {
    failure_ = "winhttp.dll cannot be loaded";
    return false;
  }
  // A local server is reached directly; anything else goes the way the
  // machine's WinHTTP proxy settings say.
  session_.Reset(
      &http_, http_.WinHttpOpen(
                  agent_,
                  IsLoopbackHost(url.host) ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                           : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session_) return Fail("open");
  SetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
            WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
                | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#endif
  );
  // A redirect therefore comes back as the answer itself, with its 3xx status.
  SetOption(session_.get(), WINHTTP_OPTION_REDIRECT_POLICY,
            WINHTTP_OPTION_REDIRECT_POLICY_NEVER);

  connection_.Reset(
      &http_, http_.WinHttpConnect(session_.get(), WidenAscii(url.host).c_str(),
                                   url.port, 0));
  if (!connection_) return Fail("connect");
  request_.Reset(&http_,
                 http_.WinHttpOpenRequest(
                     connection_.get(), verb, WidenAscii(url.path).c_str(),
                     nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                     (url.secure ? WINHTTP_FLAG_SECURE : 0) |
                         WINHTTP_FLAG_ESCAPE_DISABLE));
  if (!request_) return Fail("request");
  // On the request, which makes the connection: resolve, connect, send,
  // receive.
  http_.WinHttpSetTimeouts(request_.get(), kHttpsConnectTimeout,
                           kHttpsConnectTimeout, kHttpsSendTimeout,
                           kHttpsReceiveTimeout);
  // The wait for the answer's headers has a timeout of its own.
  SetOption(request_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
            kHttpsReceiveTimeout);
  // Nothing of the user's: no cookies, no Windows logon, no stored
  // credentials, and no redirect to follow.
  SetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE,
            WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS |
                WINHTTP_DISABLE_AUTHENTICATION);
  SetOption(request_.get(), WINHTTP_OPTION_AUTOLOGON_POLICY,
            WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
  SetOption(request_.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE,
            kHttpsMaxHeaderBytes);
  // Empty for names and IPv4 addresses, where WinHTTP's own Host header stands.
  const std::wstring host = Ipv6HostHeader(url);
  if (!host.empty() &&
      !http_.WinHttpAddRequestHeaders(
          request_.get(), host.c_str(), static_cast<DWORD>(host.size()),
          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return Fail("request");
  }
  return true;
}

bool HttpsExchange::SendHeaders(const std::wstring& headers,
                                uint64_t body_size) {
  if (!request_) return false;
  // WinHttpSendRequest takes the total length as a DWORD, so 4294967295 bytes is the most that can
  // be announced. The body itself follows through Write.
  if (body_size > MAXDWORD) {
    failure_ = "the body is too large to send";
    request_.Reset(&http_, nullptr);
    return false;
  }
  if (!http_.WinHttpSendRequest(
          request_.get(),
          headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0,
          static_cast<DWORD>(body_size), 0)) {
    return Fail("send");
  }
  return true;
}

bool HttpsExchange::Write(const void* data, size_t size) {
  if (!request_) return false;
  DWORD written = 0;
  if (size > MAXDWORD ||
      !http_.WinHttpWriteData(request_.get(), data, static_cast<DWORD>(size),
                              &written) ||
      written != size) {
    return Fail("send");
  }
  return true;
}

bool HttpsExchange::FitTimeoutsToDeadline() {
  const uint64_t now = GetTickCount64();
  if (now >= answer_deadline_) {
    failure_ = "the server's answer took too long";
    request_.Reset(&http_, nullptr);
    return false;
  }
  // The shorter of the two wins: with 3000 ms left and a longer receive timeout, the next wait
  // gets 3000 ms. This also keeps the value within a DWORD.
  const uint64_t left = answer_deadline_ - now;
  const DWORD timeout = static_cast<DWORD>(
      left < kHttpsReceiveTimeout ? left : kHttpsReceiveTimeout);
  SetOption(request_.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, timeout);
  SetOption(request_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, timeout);
  return true;
}

bool HttpsExchange::ReceiveAnswer(uint64_t deadline) {
  if (!request_) return false;
  // `deadline` is a span in milliseconds; the field holds the tick count at which it ends, and
  // reading the body draws on the same span.
  answer_deadline_ = GetTickCount64() + deadline;
  if (!FitTimeoutsToDeadline()) return false;
  bool received = false;
  DWORD error = ERROR_SUCCESS;
  {
    // The inner scope ends the watchdog as soon as the headers are in, and the error is saved
    // before its destructor runs.
    const Watchdog watchdog(answer_deadline_, on_overrun_);
    received = http_.WinHttpReceiveResponse(request_.get(), nullptr) != FALSE;
    error = GetLastError();
  }
  if (!received) {
    SetLastError(error);  // the watchdog's end may have changed it
    return Fail("receive");
  }
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!http_.WinHttpQueryHeaders(
          request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
          WINHTTP_NO_HEADER_INDEX)) {
    return Fail("receive");
  }
  // Any status counts as received: a 404 also returns true, so the caller has to look at the
  // status.
  status_ = status;
  return true;
}

std::optional<std::string> HttpsExchange::Header(const wchar_t* name,
                                                 size_t limit) const {
  if (!request_) return std::nullopt;
  wchar_t value[256];
  DWORD size = sizeof(value);
  // The limit must leave room for the terminator in the buffer, so 255 is the largest that works.
  // A missing header and a value too long for the buffer both give nullopt.
  if (limit >= sizeof(value) / sizeof(value[0]) ||
      !http_.WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_CUSTOM, name,
                                 value, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // On success WinHTTP reports the size in bytes, without the terminator.
  const size_t length = size / sizeof(wchar_t);
  if (length > limit) return std::nullopt;
  std::string ascii;
  for (size_t i = 0; i < length; ++i) {
    // Only printable ASCII passes, which also makes the narrowing to char lossless.
    if (value[i] < 0x20 || value[i] > 0x7E) return std::nullopt;
    ascii.push_back(static_cast<char>(value[i]));
  }
  return ascii;
}

bool HttpsExchange::ReadBody(size_t limit, std::string* body) {
  body->clear();
  // Keeps at most `limit` bytes and counts a body cut there as success: with limit 10 and pieces
  // of 8 and 5 bytes, 2 of the second are kept and reading stops. The check of request_ matters
  // for limit 0, where a failed read also leaves the size equal to the limit.
  return ReceiveBody([limit, body](std::string_view piece) {
           body->append(piece.substr(0, limit - body->size()));
           return body->size() < limit;
         }) ||
         (request_ && body->size() == limit);
}

bool HttpsExchange::ReceiveBody(const BodyReceiver& take) {
  if (!request_) return false;
  // Covers the whole loop, so time spent inside `take` counts towards the overrun too.
  const Watchdog watchdog(answer_deadline_, on_overrun_);
  char block[64 * 1024];
  for (;;) {
    if (!FitTimeoutsToDeadline()) return false;
    // What has come, however little: a read of a whole block would wait
    // for all of it, one receive timeout for each byte of a slow server.
    DWORD available = 0;
    if (!http_.WinHttpQueryDataAvailable(request_.get(), &available)) {
      return Fail("receive");
    }
    if (available == 0) return true;
    // With 100000 bytes available this reads at most 65536 and leaves the rest to later turns.
    const DWORD wanted = std::min<DWORD>(available, sizeof(block));
    DWORD read = 0;
    if (!http_.WinHttpReadData(request_.get(), block, wanted, &read)) {
      return Fail("receive");
    }
    if (read == 0) return true;
    // The view points into `block`, which the next read overwrites, so `take` must copy what it
    // keeps. Stopping leaves request_ open, unlike Fail, and ReadBody tells the two apart by that.
    if (!take(std::string_view(block, read))) {
      failure_ = "stopped";
      return false;
    }
  }
}
