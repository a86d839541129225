// Feeds arbitrary bytes to ParseUpdateState as the content of the updater's
// state file: it must never crash, what it keeps must be valid, and writing
// it and reading it again must give the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/updates/msi_location.h"
#include "runner/updates/update_feed.h"
#include "runner/updates/update_state.h"

namespace {

bool IsPrintable(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void CheckValid(const UpdateState& state) {
  if (state.bad_versions.size() > kMaxBadVersions) abort();
  for (size_t i = 0; i < state.bad_versions.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (state.bad_versions[i] == state.bad_versions[j]) abort();
    }
  }
  if (state.last_check_outcome.size() > kMaxUpdateReasonBytes ||
      !IsPrintable(state.last_check_outcome)) {
    abort();
  }
  if (!state.last_check && !state.last_check_outcome.empty()) abort();
  if (state.found) {
    const FoundUpdate& found = *state.found;
    if (found.msi.empty() || found.msi.find(' ') != std::string::npos) abort();
    if (found.msi_size == 0 || found.msi_size > kMaxMsiBytes) abort();
    if (found.failure.size() > kMaxUpdateReasonBytes ||
        !IsPrintable(found.failure)) {
      abort();
    }
    if (found.state != FoundUpdateState::kFailed && !found.failure.empty()) {
      abort();
    }
  }
  if (state.probation &&
      state.probation->early_crashes > state.probation->starts) {
    abort();
  }
  if (!state.previous_msi.empty() && !IsMsiFileName(state.previous_msi)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const UpdateState state = ParseUpdateState(
      std::string_view(reinterpret_cast<const char*>(data), size));
  CheckValid(state);
  const std::string text = FormatUpdateState(state);
  if (FormatUpdateState(ParseUpdateState(text)) != text) abort();
  return 0;
}
