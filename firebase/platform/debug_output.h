// WriteDebugOutput: hands one NUL-terminated line to the debugger output.
//
// On Windows this is OutputDebugStringA (a debugger or a tool such as DebugView
// shows it); elsewhere there is no such channel and the call does nothing.
// Tests observe what the channel receives on both builds through the hook
// below.
#ifndef FIREBASE_PLATFORM_DEBUG_OUTPUT_H_
#define FIREBASE_PLATFORM_DEBUG_OUTPUT_H_

namespace firebase {

void WriteDebugOutput(const char* text);

// Test hook: `observer` (or nothing, when null) is called with every text that
// WriteDebugOutput passes on, after it went to the platform.
using DebugOutputObserver = void (*)(const char* text);
void SetDebugOutputObserverForTesting(DebugOutputObserver observer);

}  // namespace firebase

#endif  // FIREBASE_PLATFORM_DEBUG_OUTPUT_H_
