// Feeds arbitrary bytes to ParseUploadState as the content of the crash
// uploader's state file: it must never crash, what it keeps must be valid, and
// writing it and reading it again must give the very same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/crash/uploader/upload_state.h"

namespace {

bool SameRetry(const UploadRetry& a, const UploadRetry& b) {
  return a.dump == b.dump && a.failures == b.failures &&
         a.not_before == b.not_before && a.reason == b.reason;
}

bool SameState(const UploadState& a, const UploadState& b) {
  if (a.guid != b.guid || a.attempts != b.attempts ||
      a.retries.size() != b.retries.size()) {
    return false;
  }
  for (size_t i = 0; i < a.retries.size(); ++i) {
    if (!SameRetry(a.retries[i], b.retries[i])) return false;
  }
  return true;
}

bool IsPrintable(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void CheckValid(const UploadState& state) {
  if (!state.guid.empty() && !IsInstallationGuid(state.guid)) abort();
  if (state.attempts.size() > kMaxStateRecords) abort();
  if (state.retries.size() > kMaxStateRecords) abort();
  for (size_t i = 0; i < state.retries.size(); ++i) {
    const UploadRetry& retry = state.retries[i];
    if (!IsDumpFileName(retry.dump) || retry.failures == 0) abort();
    if (retry.reason.size() > kMaxRetryReasonBytes) abort();
    if (!IsPrintable(retry.reason)) abort();
    for (size_t j = 0; j < i; ++j) {
      if (state.retries[j].dump == retry.dump) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const UploadState state = ParseUploadState(
      std::string_view(reinterpret_cast<const char*>(data), size));
  CheckValid(state);
  const std::string text = FormatUploadState(state);
  if (!SameState(ParseUploadState(text), state)) abort();
  return 0;
}
