#pragma once
// Crash reporting. Every exception a long-lived thread catches at its top (ReportHandled)
// or that escapes a thread, std::terminate and the fatal signals leave a report in
// crash_reports.mbr beside the service log (owner-only, capped: the oldest reports go
// first), a log line and, when notifications are on, a crash e-mail. A fatal signal or
// terminate ends the process: what it wrote is logged and mailed by the next start.

#include <cstdint>
#include <exception>
#include <string>

namespace orv {

inline constexpr size_t kCrashReportFileCap = 4194304;
inline constexpr size_t kCrashMailReportCut = 262144;

// Once, at process start: opens the report file, takes in what a fatal end of the last
// run left, installs the terminate and fatal-signal handlers and the thread top catch.
// A failure is logged and the service runs on without crash reporting. Thread-safe.
void InitCrashReporter();
bool CrashReporterActive();

// Logs and mails the reports a fatal end of the previous run left (once the service log
// is open). Never raises.
void ReportPreviousRunCrashes();

// Hands a caught exception to crash reporting, with what the thread was doing. Nothing
// before InitCrashReporter. Never raises. Any thread.
void ReportHandled(const std::exception& Error, const std::string& Context);

// The report file: "crash_reports.mbr" in the service log's folder, or in
// <ProgramData>/TAVIK/ when the log path names no folder (created when missing).
std::string CrashReportFilePath();

// What the calling thread is doing, for the reports of its exceptions. Nothing (or the
// empty text) before InitCrashReporter.
void SetThreadContext(const std::string& Context);
void ClearThreadContext();
std::string GetThreadContext(uint32_t ThreadId);
uint32_t CurrentThreadId();

// "manual" (0), "thread function" (16), "unhandled exception filter" (18) ...
std::string ExceptionSourceName(int Code);

inline constexpr int kSourceManual = 0;
inline constexpr int kSourceSystemHandler = 14;
inline constexpr int kSourceThreadFunction = 16;
inline constexpr int kSourceUnhandledFilter = 18;

// One reported exception.
struct TCrashException {
  std::string ClassName;
  std::string Message;
  uint32_t ThreadId = 0;
  int Source = kSourceManual;
  std::string Report;  // the whole report as written to the file
};

// Logs one report and hands it to the crash e-mail. Never raises.
void OnCrashException(const TCrashException& Exception);

// The crash e-mail's body; the report cut to kCrashMailReportCut characters with a note.
std::string BuildCrashMailBody(const TCrashException& Exception, const std::string& Context);

// Appends Report to the report file (made 0600), dropping the oldest reports so that the
// file stays within kCrashReportFileCap. Raises on failure.
void AppendCrashReport(const std::string& Path, const std::string& Report);

}  // namespace orv
