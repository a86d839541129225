// The part of Mutex shared by both platforms: reporting a failed wait.
#include "firebase/platform/mutex.h"

#include <cstdio>
#include <cstdlib>

#include "firebase/app/log.h"

namespace firebase {
namespace internal {

void ReportFailedMutexWait() {
  static constexpr char kText[] = "ret == ((((DWORD )0x00000000L) ) + 0 )";
  // Logging takes the log mutex. If that very mutex is the one failing, the
  // report would fail again without end: the second failure on this thread
  // writes the text to standard error and ends the process instead.
  static thread_local bool reporting = false;
  if (reporting) {
    std::fprintf(stderr, "ASSERT: %s\n", kText);
    std::fflush(stderr);
    std::abort();
  }
  reporting = true;
  LogAssert("%s", kText);
  reporting = false;
}

}  // namespace internal
}  // namespace firebase
