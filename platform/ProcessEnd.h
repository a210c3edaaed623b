#pragma once
// Ending the process while threads it started still run.

namespace orv {

// Flushes standard output and error, then ends the process with Code at once: no exit
// handlers and no static destructors, which threads still running would meet half torn
// down. Not fflush(nullptr): that also takes standard input's lock, which a thread
// waiting for a line holds. In a build with LeakSanitizer the leak check runs first,
// since it would otherwise run only from an exit handler; it ends the process with the
// sanitizer's exit code when it finds a leak.
[[noreturn]] void QuickExit(int Code);

// Records Object as left running until the process ends (a thread let go of, or what it
// runs on): it is never freed, and stays reachable so that a leak check does not count
// it as lost. Thread-safe.
void KeepUntilExit(const void* Object);

}  // namespace orv
