// There is no debugger output channel on POSIX systems: the text goes nowhere
// (except to a test's observer).
#include <atomic>

#include "firebase/platform/debug_output.h"

namespace firebase {
namespace {
std::atomic<DebugOutputObserver> g_observer{nullptr};
}  // namespace

void WriteDebugOutput(const char* text) {
  if (DebugOutputObserver observer = g_observer.load()) observer(text);
}

void SetDebugOutputObserverForTesting(DebugOutputObserver observer) {
  g_observer.store(observer);
}

}  // namespace firebase
