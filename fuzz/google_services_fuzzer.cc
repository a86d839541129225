// Feeds arbitrary text to the google-services JSON loader: it must reject or
// read any input without crashing, leaking or reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "firebase/app/app_options.h"
#include "firebase/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No output, and no abort on an assertion-level message.
  static const bool quiet = [] {
    firebase::LogSetCallback([](firebase::LogLevel, const char*, void*) {},
                             nullptr);
    return true;
  }();
  (void)quiet;
  // The loader reads NUL-terminated text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  firebase::AppOptions options;
  firebase::AppOptions::LoadFromJsonConfig(text.c_str(), &options);
  return 0;
}
