/*
 * Checks the user-agent text and the warnings that come from registering libraries. Entries stay
 * for the life of the process, so the test that needs an empty registry runs in a fresh process
 * and the others use names of their own. The log capture shows whether an override was reported.
 */
#include "firebase/app/library_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firebase/app/testing/fresh_process.h"
#include "firebase/log/testing/log_capture.h"

namespace firebase {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The flutter entry is registered first but listed last, which shows that the text follows name
// order.
TEST(LibraryRegistryTest, StartsEmptyAndListsEntriesInNameOrder) {
  EXPECT_IN_FRESH_PROCESS({
    LogCapture log;
    FRESH_EXPECT_EQ(GetUserAgent(), "");
    RegisterLibrary("flutter-fire-core", "3.15.2");
    FRESH_EXPECT_EQ(GetUserAgent(), "flutter-fire-core/3.15.2");
    RegisterBuiltinLibraries();
    RegisterBuiltinLibraries();  // Only once: no override warnings.
    FRESH_EXPECT_EQ(GetUserAgent(),
                    "fire-cpp/12.7.0 fire-cpp-arch/x86_64 "
                    "fire-cpp-buildsrc/github_action_built fire-cpp-os/windows "
                    "fire-cpp-stl/MD flutter-fire-core/3.15.2");
    FRESH_EXPECT_EQ(log.messages().size(), 0u);
  });
}

TEST(LibraryRegistryTest, SameVersionAgainChangesNothing) {
  LogCapture log;
  RegisterLibrary("test-same", "1.0");
  const std::string before = GetUserAgent();
  RegisterLibrary("test-same", "1.0");
  EXPECT_EQ(GetUserAgent(), before);
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST(LibraryRegistryTest, OtherVersionOverridesWithOneWarning) {
  LogCapture log;
  RegisterLibrary("test-override", "1.0");
  RegisterLibrary("test-override", "2.0");
  EXPECT_THAT(GetUserAgent(), HasSubstr("test-override/2.0"));
  // The old version must be gone, as the text holds one entry per name.
  EXPECT_THAT(GetUserAgent(), Not(HasSubstr("test-override/1.0")));
  EXPECT_THAT(log.messages(),
              ::testing::ElementsAre(
                  "WARNING: Library test-override is already registered with "
                  "version 1.0. This will be overridden with version 2.0."));
}

TEST(LibraryRegistryTest, EmptyVersionIsListedAndReplacedSilently) {
  LogCapture log;
  RegisterLibrary("test-empty", "");
  EXPECT_THAT(GetUserAgent(), HasSubstr("test-empty/ "));
  RegisterLibrary("test-empty", "3.0");
  // The empty name with an empty version is listed as a bare "/", ahead of the other names.
  RegisterLibrary(nullptr, nullptr);  // Read as empty texts, no crash.
  EXPECT_THAT(GetUserAgent(), HasSubstr("test-empty/3.0"));
  EXPECT_THAT(log.messages(), IsEmpty());
}

}  // namespace
}  // namespace firebase
