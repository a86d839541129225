// Feeds arbitrary bytes to the probation of a new version: the first line is
// the state file's probation record, the others are file names of the crash
// reports folder. Judging the last start and counting this one must never
// crash, and what the state keeps must stay valid: the early crashes not
// above the starts, the starts not above the probation's, a rollback only of
// the running version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runner/updates/probation.h"
#include "runner/updates/update_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first_end = input.find('\n');
  UpdateState state = ParseUpdateState(input.substr(0, first_end));
  std::vector<std::string> names;
  if (first_end != std::string_view::npos) {
    std::string_view rest = input.substr(first_end + 1);
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      names.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view()
                                           : rest.substr(end + 1);
    }
  }
  if (!state.probation) return 0;
  const UpdateVersion running = state.probation->version;
  const bool crashed = LastStartCrashedEarly(*state.probation, names);
  const size_t bad_before = state.bad_versions.size();
  const ProbationStart outcome = OnProbationStart(
      &state, running, 42, state.probation->last_start + 1, crashed);
  if (outcome == ProbationStart::kRollBack) {
    if (state.probation || state.bad_versions.size() != bad_before + 1 ||
        state.bad_versions.back() != running) {
      abort();
    }
  } else if (state.probation) {
    if (state.probation->early_crashes > state.probation->starts ||
        state.probation->starts > kProbationStarts ||
        state.probation->early_crashes >= kRollbackCrashes) {
      abort();
    }
  }
  return 0;
}
