// EXPECT_IN_FRESH_PROCESS: runs a block in a new process of the test binary,
// where the app layer's process-wide state (registries, log settings) is as it
// is at start-up, and expects the block to finish without a FRESH_EXPECT_*
// failure. Failures are written to standard error and show in the test output.
//
//   EXPECT_IN_FRESH_PROCESS({
//     FRESH_EXPECT_EQ(App::GetApps().size(), 0u);
//   });
//
// Built on death tests (a re-executed binary), so it works on both builds.
#ifndef FIREBASE_APP_TESTING_FRESH_PROCESS_H_
#define FIREBASE_APP_TESTING_FRESH_PROCESS_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace firebase {
namespace testing_internal {
template <typename Body>
[[noreturn]] void RunFreshBody(Body body) {
  int failures = 0;
  body(failures);
  std::exit(failures == 0 ? 0 : 1);
}
}  // namespace testing_internal
}  // namespace firebase

#define EXPECT_IN_FRESH_PROCESS(...)                                    \
  do {                                                                  \
    auto fresh_body = [&](int& fresh_failures) { __VA_ARGS__; };        \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                     \
    EXPECT_EXIT(::firebase::testing_internal::RunFreshBody(fresh_body), \
                ::testing::ExitedWithCode(0), "");                      \
  } while (0)

// Compares with ==; on a mismatch prints both values to standard error.
#define FRESH_EXPECT_EQ(actual, expected)                               \
  do {                                                                  \
    const auto& fresh_actual = (actual);                                \
    const auto& fresh_expected = (expected);                            \
    if (!(fresh_actual == fresh_expected)) {                            \
      std::ostringstream fresh_text;                                    \
      fresh_text << __FILE__ << ":" << __LINE__ << ": " #actual " is [" \
                 << fresh_actual << "], expected [" << fresh_expected   \
                 << "]\n";                                              \
      std::fputs(fresh_text.str().c_str(), stderr);                     \
      ++fresh_failures;                                                 \
    }                                                                   \
  } while (0)

#endif  // FIREBASE_APP_TESTING_FRESH_PROCESS_H_
