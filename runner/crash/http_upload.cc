/*
 * Posts a file as one multipart form over WinHTTP and reports the server's status and answer, or
 * the reason for failing. PostFile() opens session, connection and request in turn, announces the
 * total length, then writes head, file and tail in that order before it asks for the response. A
 * failure to open, send or receive ends the upload. The reason then mostly comes from Failure(),
 * which reads the thread's last error and so has to run right after the failed call.
 */
#include "http_upload.h"

#include <string>
#include <utility>
#include <vector>

#include "winhttp_library.h"

namespace {

// WSAETIMEDOUT: how Wine's WinHTTP reports a receive timeout.
constexpr DWORD kSocketTimedOut = 10060;

class UniqueInternetHandle {
 public:
  // Keeps a reference, so the library has to outlive each handle made with it.
  UniqueInternetHandle(const WinHttpLibrary& http, HINTERNET handle)
      : http_(http), handle_(handle) {}
  ~UniqueInternetHandle() {
    if (handle_ != nullptr) http_.WinHttpCloseHandle(handle_);
  }
  UniqueInternetHandle(const UniqueInternetHandle&) = delete;
  UniqueInternetHandle& operator=(const UniqueInternetHandle&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  HINTERNET get() const { return handle_; }

 private:
  const WinHttpLibrary& http_;
  HINTERNET handle_;
};

// Widens char by char, which is right for ASCII only.
std::wstring Widen(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// Why a WinHTTP call failed, for the uploads' state file.
std::string Failure(const char* step) {
  // Read before the string work below, which could change the last error. A receive that ends with
  // 10060 gives "the server did not answer in time (receive: WinHTTP error 10060)".
  const DWORD code = GetLastError();
  const char* what = nullptr;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      what = "the server did not answer in time";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "the server's name is not known";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      what = "the server cannot be reached";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      what = "the connection broke off";
      break;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      what = "the server's certificate is not from a trusted authority";
      break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      what = "the server's certificate is for another name";
      break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      what = "the server's certificate has expired or is not valid yet";
      break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      what = "the secure connection could not be set up";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      what = "the secure connection failed";
      break;
    default:
      what = "the upload failed";
      break;
  }
  return std::string(what) + " (" + step + ": WinHTTP error " +
         std::to_string(code) + ")";
}

bool SetOption(const WinHttpLibrary& http, HINTERNET handle, DWORD option,
               DWORD value) {
  return http.WinHttpSetOption(handle, option, &value, sizeof(value)) != FALSE;
}

bool Write(const WinHttpLibrary& http, HINTERNET request, const void* data,
           DWORD size) {
  DWORD written = 0;
  // A short write counts as a failure, as the body must match the length announced.
  return http.WinHttpWriteData(request, data, size, &written) &&
         written == size;
}

// The file's bytes, streamed in blocks.
bool WriteFile(const WinHttpLibrary& http, HINTERNET request, HANDLE file,
               uint64_t size, std::string* reason) {
  std::vector<char> block(64 * 1024);
  while (size > 0) {
    // Compared in 64 bits before the cast, so a large size is not cut. 150000 bytes go out as
    // 65536, 65536 and 18928.
    const DWORD wanted = static_cast<DWORD>(
        size < block.size() ? size : static_cast<uint64_t>(block.size()));
    DWORD read = 0;
    // A file that ends before `size` bytes fails here: the length was announced from that size, so
    // the body could not be completed.
    if (!ReadFile(file, block.data(), wanted, &read, nullptr) ||
        read != wanted) {
      *reason = "the dump could not be read to its end";
      return false;
    }
    if (!Write(http, request, block.data(), read)) {
      *reason = Failure("send");
      return false;
    }
    size -= read;
  }
  return true;
}

std::string ReadAnswer(const WinHttpLibrary& http, HINTERNET request) {
  std::string answer;
  char block[4096];
  DWORD read = 0;
  // The size is checked before a read, so the last block may overshoot the limit by up to 4095
  // bytes, which the resize cuts off. A failed read ends the loop like the end of the body, and
  // what came so far is returned.
  while (answer.size() < kMaxAnswerBytes &&
         http.WinHttpReadData(request, block, sizeof(block), &read) &&
         read > 0) {
    answer.append(block, read);
  }
  if (answer.size() > kMaxAnswerBytes) answer.resize(kMaxAnswerBytes);
  return answer;
}

}  // namespace

HttpUploadResult PostFile(const UploadUrl& url, const MultipartForm& form,
                          HANDLE file, uint64_t file_size) {
  HttpUploadResult result;
  // Declared before the handles, so it is destroyed after them: request, connection and session
  // close first, through its functions.
  WinHttpLibrary http;
  if (!http.Load()) {
    result.reason = "winhttp.dll cannot be loaded";
    return result;
  }
  // A local collector is reached directly; anything else goes the way the
  // machine's WinHTTP proxy settings say.
  const UniqueInternetHandle session(
      http, http.WinHttpOpen(
                L"VELKO crash uploader",
                IsLoopbackHost(url.host) ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                         : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    result.reason = Failure("open");
    return result;
  }
  SetOption(http, session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
            WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
                | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#endif
  );
  // A 3xx answer is to come back as the status and be reported as not delivered.
  SetOption(http, session.get(), WINHTTP_OPTION_REDIRECT_POLICY,
            WINHTTP_OPTION_REDIRECT_POLICY_NEVER);

  // Contacts no server yet: an unknown name or a refused connection shows up in the send step.
  const UniqueInternetHandle connection(
      http,
      http.WinHttpConnect(session.get(), Widen(url.host).c_str(), url.port, 0));
  if (!connection) {
    result.reason = Failure("connect");
    return result;
  }
  // WINHTTP_FLAG_ESCAPE_DISABLE sends the path as it is, so url.path must come already escaped.
  const UniqueInternetHandle request(
      http, http.WinHttpOpenRequest(
                connection.get(), L"POST", Widen(url.path).c_str(), nullptr,
                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                (url.secure ? WINHTTP_FLAG_SECURE : 0) |
                    WINHTTP_FLAG_ESCAPE_DISABLE));
  if (!request) {
    result.reason = Failure("request");
    return result;
  }
  // On the request, which makes the connection: resolve, connect, send,
  // receive.
  http.WinHttpSetTimeouts(request.get(), kUploadConnectTimeout,
                          kUploadConnectTimeout, kUploadSendTimeout,
                          kUploadReceiveTimeout);
  // The wait for the answer's headers has a timeout of its own.
  SetOption(http, request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
            kUploadReceiveTimeout);
  // Nothing of the user's: no cookies, no Windows logon, no stored
  // credentials, and no redirect to follow.
  SetOption(http, request.get(), WINHTTP_OPTION_DISABLE_FEATURE,
            WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS |
                WINHTTP_DISABLE_AUTHENTICATION);
  SetOption(http, request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY,
            WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);

  const std::wstring headers =
      L"Content-Type: " + Widen(form.content_type) + L"\r\n";
  const uint64_t total = form.head.size() + file_size + form.tail.size();
  // The length is passed as a DWORD, so a sum above 4294967295 is refused before the cast. The
  // casts of the head's and tail's sizes below rely on this too.
  if (total > MAXDWORD) {
    result.reason = "the dump is too large to upload";
    return result;
  }
  // Sends the headers only; the total becomes the Content-Length that the three writes below have
  // to fill exactly.
  if (!http.WinHttpSendRequest(
          request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
          WINHTTP_NO_REQUEST_DATA, 0, static_cast<DWORD>(total), 0)) {
    result.reason = Failure("send");
    return result;
  }
  if (!Write(http, request.get(), form.head.data(),
             static_cast<DWORD>(form.head.size()))) {
    result.reason = Failure("send");
    return result;
  }
  // WriteFile() sets the reason itself, as a failed read of the file is no WinHTTP error.
  if (!WriteFile(http, request.get(), file, file_size, &result.reason)) {
    return result;
  }
  if (!Write(http, request.get(), form.tail.data(),
             static_cast<DWORD>(form.tail.size()))) {
    result.reason = Failure("send");
    return result;
  }
  if (!http.WinHttpReceiveResponse(request.get(), nullptr)) {
    result.reason = Failure("receive");
    return result;
  }
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!http.WinHttpQueryHeaders(
          request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
          WINHTTP_NO_HEADER_INDEX)) {
    result.reason = Failure("receive");
    return result;
  }
  result.status = status;
  // Read for a refusal too, so the caller gets the server's words with a status such as 404.
  result.answer = ReadAnswer(http, request.get());
  result.delivered = status >= 200 && status <= 299;
  if (!result.delivered) {
    result.reason = "the server answered " + std::to_string(status);
  }
  return result;
}
