#pragma once
// Runs an outside program from an argument vector (never through a shell), captures
// its standard output and error, and enforces a deadline even while the child keeps
// printing: on time-out the child's whole process group is killed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Event.h"

namespace orv {

struct TProcessOptions {
  // Args[0] is the program: a path, or a name looked up on PATH.
  std::vector<std::string> Args;
  std::string WorkingDir;  // empty: the current folder
  // Added to (or replacing in) the child's environment; the parent's is untouched. The
  // child inherits the rest of the service's environment, less ORVANTA_ENC_KEY and
  // ORVANTA_DB_KEY.
  std::vector<std::pair<std::string, std::string>> ExtraEnv;
  uint32_t TimeoutMs = kInfinite;
  // Bytes kept of each stream; the rest is read and dropped, and OutputTruncated set.
  size_t MaxOutputBytes = 64u * 1024 * 1024;
};

struct TProcessResult {
  bool Started = false;      // false: the program could not be started (see ErrorText)
  bool TimedOut = false;     // killed at the deadline
  bool OutputTruncated = false;
  int ExitCode = -1;         // the exit status, or 128 + signal number when killed
  std::string Output;        // standard output
  std::string ErrorOutput;   // standard error
  std::string ErrorText;     // why it did not start
};

TProcessResult RunProcess(const TProcessOptions& Options);

}  // namespace orv
