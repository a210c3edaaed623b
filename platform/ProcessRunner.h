#pragma once
// Runs an outside program from an argument vector (never through a shell), captures
// its standard output and error, and enforces a deadline even while the child keeps
// printing: on time-out the child's whole process group is killed.
//
// Every program starts in a process group of its own, with its standard streams and no
// other descriptor of the service (not only those marked close-on-exec), an empty signal
// mask, default actions for the signals the service treats, and the soft open-file limit
// the service had before raising its own (RaiseOpenFileLimit), since programs using
// select() rely on it.
// Thread-safe: any thread may start programs.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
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

// A long-running child started by SpawnProcess: its standard streams are on /dev/null
// (an unread pipe would stall a child that logs a lot) and it leads a process group of
// its own. The object owns the child: it is stopped and reaped when the object goes.
// Not thread-safe; callers that share one guard it with their own lock.
class TChildProcess {
 public:
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t Pid() const { return FPid; }
  // True until the child has ended. An ended child is reaped here, and a reaped child
  // is never signalled again (its id may already belong to another process).
  bool Running();
  // Asks the child's process group to end (SIGTERM), waits up to GraceMs for the child,
  // then kills the group (SIGKILL) and reaps the child. Nothing when it has ended.
  void Stop(uint32_t GraceMs);
  // Waits up to TimeoutMs for the child to end by itself; true when it has ended.
  bool WaitForExit(uint32_t TimeoutMs);
  // The exit status (128 + signal number when killed); -1 while it runs.
  int ExitCode() const { return FExitCode; }

 private:
  friend std::unique_ptr<TChildProcess> SpawnProcess(const TProcessOptions&, std::string&, int&);
  explicit TChildProcess(pid_t Pid) : FPid(Pid) {}
  pid_t FPid;
  bool FReaped = false;
  int FExitCode = -1;
};

// Starts Options.Args in Options.WorkingDir with the environment RunProcess gives, and
// returns at once (TimeoutMs and MaxOutputBytes do not apply). Null when the program
// could not be started, with the reason in ErrorText and the system's error number in
// ErrorCode.
std::unique_ptr<TChildProcess> SpawnProcess(const TProcessOptions& Options, std::string& ErrorText,
                                            int& ErrorCode);

}  // namespace orv
