/*
 * Checks touching, reading and replacing on real files, each test in a temporary folder of its
 * own. The helpers prepare and inspect files through standard streams, so the functions under test
 * are not judged by one another. Counting the folder's entries afterwards shows whether a replace
 * left its temporary file behind.
 */
#include "firebase/platform/file_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "firebase/platform/testing/scoped_app_data.h"

namespace firebase {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

NativeString Native(const fs::path& path) {
  return Utf8ToNative(path.u8string());
}

// A file that cannot be opened also gives an empty string, so a comparison with "" does not prove
// that the file exists.
std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unnamed stream is destroyed at the end of the statement, so the bytes are written and the
// file closed before the caller continues.
void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FileAccessTest, TouchCreatesAnEmptyFileAndKeepsAnExistingOne) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "f";
  EXPECT_TRUE(TouchFile(Native(file)));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(Contents(file), "");
  Put(file, "kept");
  EXPECT_TRUE(TouchFile(Native(file)));
  EXPECT_EQ(Contents(file), "kept");
  EXPECT_FALSE(TouchFile(Native(dir.path() / "missing" / "f")));
}

TEST(FileAccessTest, ReadsUpToTheLimitAndReportsEveryFailure) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "f";
  std::string out = "untouched";
  EXPECT_EQ(ReadWholeFile(Native(file), 10, &out), ReadResult::kOpenFailed);
  // Only "not kOk" is portable: Windows refuses to open a directory this way, while POSIX opens it
  // and fails at a later step.
  EXPECT_NE(ReadWholeFile(Native(dir.path()), 10, &out), ReadResult::kOk);
  Put(file, std::string(11, 'x'));
  EXPECT_EQ(ReadWholeFile(Native(file), 10, &out), ReadResult::kTooLarge);
  EXPECT_EQ(out, "untouched");

  // The literal is split because \xff would otherwise take the following hex digits c to f into
  // the escape. The explicit length keeps the bytes after the NUL; 10 bytes is exactly the limit,
  // which still passes.
  Put(file, std::string("a\0b\xff"
                        "cdefgh",
                        10));
  ASSERT_EQ(ReadWholeFile(Native(file), 10, &out), ReadResult::kOk);
  EXPECT_EQ(out, std::string("a\0b\xff"
                             "cdefgh",
                             10));
  Put(file, "");
  ASSERT_EQ(ReadWholeFile(Native(file), 10, &out), ReadResult::kOk);
  EXPECT_EQ(out, "");
}

TEST(FileAccessTest, ReplaceWritesTheWholeContentAndLeavesNoTemporaryFile) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "f";
  const std::string first(100000, 'a');
  ASSERT_EQ(ReplaceFileAtomically(Native(file), first.data(), first.size()),
            ReplaceResult::kOk);
  EXPECT_EQ(Contents(file), first);
  ASSERT_EQ(ReplaceFileAtomically(Native(file), "xyz", 3), ReplaceResult::kOk);
  EXPECT_EQ(Contents(file), "xyz");
  ASSERT_EQ(ReplaceFileAtomically(Native(file), "", 0), ReplaceResult::kOk);
  EXPECT_EQ(Contents(file), "");
  // One entry is the target itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(FileAccessTest, ReplaceWaitsBrieflyForAReaderThatHoldsTheFileOpen) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "f";
  Put(file, "old");
  // On Windows the rename over a file that is open fails until the reader
  // closes it.
  auto reader = std::make_unique<std::ifstream>(file, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  using Clock = std::chrono::steady_clock;
  Clock::time_point closing;
  std::thread closer([&] {
    // Well inside the Windows retry budget: 20 attempts with 10 ms sleeps between them give about
    // 190 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taken before the reader closes, so a replace that had to wait cannot finish earlier than
    // this.
    closing = Clock::now();
    reader.reset();
  });
  // Not an ASSERT: returning before the join would destroy a joinable thread, which terminates the
  // process.
  EXPECT_EQ(ReplaceFileAtomically(Native(file), "new", 3), ReplaceResult::kOk);
  const Clock::time_point replaced = Clock::now();
  closer.join();
  EXPECT_EQ(Contents(file), "new");
#if defined(_WIN32)
  // The replace waited for the reader instead of getting round it.
  EXPECT_GE(replaced, closing)
      << "finished "
      << std::chrono::duration_cast<std::chrono::milliseconds>(closing -
                                                               replaced)
             .count()
      << " ms before the reader closed the file";
#else
  (void)replaced;  // POSIX renames over an open file at once.
#endif
}

TEST(FileAccessTest, FailedReplaceChangesNothing) {
  ScopedTempDir dir;
  // A directory under the target name cannot be replaced by a file.
  const fs::path target = dir.path() / "d";
  fs::create_directory(target);
  // The temporary file is written in full here and only the rename fails, so the count below also
  // covers its removal.
  EXPECT_EQ(ReplaceFileAtomically(Native(target), "xyz", 3),
            ReplaceResult::kWriteFailed);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
  EXPECT_EQ(ReplaceFileAtomically(Native(dir.path() / "missing" / "f"), "x", 1),
            ReplaceResult::kOpenFailed);
}

}  // namespace
}  // namespace firebase
