#pragma once
// The process's limit on open files (descriptors). A server holding many connections needs
// more than the usual soft limit of 1,024, while programs it starts may use select(), which
// fails on a descriptor above 1,023: the process raises its own soft limit, and the
// programs started through ProcessRunner get the one the process had before.

#include <cstdint>
#include <string>

namespace orv {

struct TOpenFileLimits {
  uint64_t Soft = 0;  // what the process may open now
  uint64_t Hard = 0;  // how far the soft limit may be raised
};

// The process's limits now. Thread-safe.
TOpenFileLimits GetOpenFileLimits();

struct TOpenFileRaise {
  uint64_t Before = 0;  // the soft limit before the call
  uint64_t After = 0;   // the soft limit after it
  std::string Error;    // why the raise failed; empty when it succeeded or was not needed
};

// Raises the soft limit to the hard limit. When it changes the limit, the soft limit of
// before is kept for every program started through ProcessRunner from then on; a later
// call that finds the soft limit at the hard one already keeps what was kept. Called at
// start, before threads that open files or start programs run.
TOpenFileRaise RaiseOpenFileLimit();

// Whether programs started now get another soft limit than the process's own, and which
// (SoftLimit). Thread-safe.
bool ChildOpenFileLimit(uint64_t& SoftLimit);

}  // namespace orv
