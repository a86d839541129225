// Feeds arbitrary bytes to ParseServerUrl as the configured upload address: it
// must never crash, it says why it refuses, and what it accepts is a host the
// uploader can connect to, over plain http only when that host is loopback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "runner/https/server_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const std::optional<ServerUrl> url = ParseServerUrl(
      std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!url) {
    if (error.empty()) abort();
    return 0;
  }
  if (url->host.empty() || url->port < 1) abort();
  if (url->path.empty() || url->path[0] != '/') abort();
  if (!url->secure && !IsLoopbackHost(url->host)) abort();
  return 0;
}
