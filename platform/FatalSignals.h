#pragma once
// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): a short report with a
// backtrace is written to a descriptor opened beforehand, then the process ends by the
// same signal (a service manager restarts it). Going on after a hardware fault is not
// safe, so the handler never returns into the faulting code. It runs on an alternate
// stack (so a stack overflow is reported too) and uses only async-signal-safe calls:
// write, a backtrace primed at installation, sigaction, raise. No lock, no allocation.

#include <string_view>

namespace orv {

// The first line of every crash report (the handler's and the crash reporter's).
inline constexpr std::string_view kCrashReportSeparator = "==== Orvanta crash report ====";

// Installs the handlers for the whole process, writing to ReportFd (which must stay
// open for the rest of the process), and gives the calling thread its alternate stack.
void InstallFatalSignalHandlers(int ReportFd);

// Writes a backtrace of the calling thread to Fd (async-signal-safe once installed).
void WriteBacktrace(int Fd);

// An alternate signal stack for the calling thread while the object lives; threads do
// not inherit one, so each long-lived thread makes its own. Nothing when one is set.
class TAltSignalStack {
 public:
  TAltSignalStack();
  ~TAltSignalStack();
  TAltSignalStack(const TAltSignalStack&) = delete;
  TAltSignalStack& operator=(const TAltSignalStack&) = delete;

 private:
  void* FStack = nullptr;
};

}  // namespace orv
