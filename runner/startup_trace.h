// The start-up trace: with VELKO_STARTUP_TRACE set to anything but empty or
// "0", each start-up phase prints one line to standard error, stamped with the
// milliseconds since the process was created:
//
//   startup: entry point 41.7 ms        (images loaded, runtimes started)
//   startup: window created 55.0 ms     (the native window, still hidden)
//   startup: engine created 63.2 ms     (engine and view)
//   startup: plugins registered 63.9 ms
//   startup: first frame 80.4 ms        (the window is shown)
//   startup: crash writer standing by 160.2 ms   (after start-up, from the
//                                                 crash reporting thread)
//
// The variable is read once, on the first call; without it a call costs one
// test of a flag. Any thread; each line is written whole.
#pragma once

// Prints "startup: <phase> <milliseconds> ms" when the trace is on.
void TraceStartupPhase(const char* phase);
