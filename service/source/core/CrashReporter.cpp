/*
 * Turns crashes and handled exceptions into text reports, appends them to a size-capped report
 * file beside the log, then logs them and mails a notice. InitCrashReporter must run first: it
 * moves reports that the terminate and fatal-signal handlers wrote to the pending file during the
 * previous run into the report file, keeps them for ReportPreviousRunCrashes, reopens the pending
 * file empty and installs the handlers. Per-thread context strings, keyed by kernel thread id,
 * label each report and are kept only while the reporter is active. Thread-function exceptions and
 * ReportHandled go through Report (compose, append, log and mail), while std::terminate writes to
 * the open pending descriptor and aborts.
 */
#include "core/CrashReporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/Notifier.h"
#include "core/StrFormat.h"
#include "platform/DateTime.h"
#include "platform/FatalSignals.h"
#include "platform/PrivateFiles.h"
#include "platform/ProgramData.h"
#include "platform/Thread.h"
#include "platform/UniqueFd.h"

namespace orv {

namespace {

// Mail body lines end with CR LF.
constexpr const char* kCrLf = "\r\n";

// Set only after every handler is installed, and never cleared here; the context functions and the
// thread hook do nothing while it is false.
std::atomic<bool> GActive{false};
// Keeps two concurrent InitCrashReporter calls from both opening the pending file and installing
// the handlers.
std::mutex GInitLock;

// One context string per thread, keyed by CurrentThreadId; an entry stays until ClearThreadContext
// erases it.
std::mutex GContextLock;
std::map<uint32_t, std::string> GContexts;

std::mutex GStateLock;
// Empty until InitCrashReporter has computed the path.
std::string GReportPath;
// Reports a fatal end of the last run left, until ReportPreviousRunCrashes takes them.
std::vector<std::string> GPreviousRun;

// Serialises writes to the report file.
std::mutex GFileLock;
// Where the terminate and fatal-signal handlers write; open for the rest of the process.
int GPendingFd = -1;

// Returns the path cached at init; before that it computes the path afresh, and a failure yields
// an empty string so that logging and mailing still go on.
std::string ReportPath() {
  {
    std::lock_guard Lock(GStateLock);
    if (!GReportPath.empty()) return GReportPath;
  }
  try {
    return CrashReportFilePath();
  } catch (const std::exception&) {
    return "";
  }
}

// The pending file sits in the same folder as the report file, so logs/crash_reports.mbr gives
// logs/crash_reports.pending.
std::string PendingPathFor(const std::string& ReportFile) {
  return (std::filesystem::path(ReportFile).parent_path() / "crash_reports.pending").string();
}

// Loops because write may take fewer bytes than asked. An interrupted call is retried, and a
// zero-byte write or any other error throws with errno.
void WriteAll(int Fd, const std::string& Text) {
  size_t Done = 0;
  while (Done < Text.size()) {
    const ssize_t Written = write(Fd, Text.data() + Done, Text.size() - Done);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) throw std::system_error(errno, std::generic_category(), "cannot write a crash report");
    Done += static_cast<size_t>(Written);
  }
}

// A missing or unreadable file yields an empty string instead of an error, so a first run finds no
// pending reports.
std::string ReadWhole(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// The report as it goes into the file: fields, then a backtrace of the reporting thread.
std::string ComposeReport(const TCrashException& Exception, const std::string& Context) {
  // Each report starts with the separator, which lets SplitReports and the trimming in
  // AppendCrashReport find the report boundaries.
  std::string Report(kCrashReportSeparator);
  Report += "\nTime:        " + FormatLocalDateTime(std::chrono::system_clock::now());
  Report += "\nClass:       " + Exception.ClassName;
  Report += "\nMessage:     " + Exception.Message;
  Report += "\nDetected by: " + ExceptionSourceName(Exception.Source);
  Report += "\nThread id:   " + std::to_string(Exception.ThreadId);
  if (!Context.empty()) Report += "\nContext:     " + Context;
  Report += "\nBacktrace:\n";
  // Captures at most 64 frames of the calling thread.
  void* Frames[64];
  const int Count = backtrace(Frames, 64);
  // backtrace_symbols returns one malloc'd block, released with free. When it returns null, the
  // loop is skipped and the backtrace section stays empty.
  std::unique_ptr<char*, decltype(&std::free)> Symbols(backtrace_symbols(Frames, Count), &std::free);
  for (int Index = 0; Symbols && Index < Count; ++Index) {
    Report += Symbols.get()[Index];
    Report += '\n';
  }
  Report += '\n';
  return Report;
}

// Each piece runs from one separator up to the next, and text before the first separator is
// dropped; with S as the separator, "xxSaaSbb" gives "Saa" and "Sbb". The search starts at Start +
// 1 so that it does not find the same separator again.
std::vector<std::string> SplitReports(const std::string& Text) {
  std::vector<std::string> Reports;
  size_t Start = Text.find(kCrashReportSeparator);
  while (Start != std::string::npos) {
    const size_t Next = Text.find(kCrashReportSeparator, Start + 1);
    Reports.push_back(Text.substr(Start, Next == std::string::npos ? std::string::npos : Next - Start));
    Start = Next;
  }
  return Reports;
}

// The value of one "Label: value" line of a report; empty when missing.
std::string ReportField(const std::string& Report, const std::string& Label) {
  // Matches the label only at the start of a line and takes its first occurrence. For "\nClass:
  // Foo\n" and "Class:", the spaces are skipped and the result is "Foo".
  const size_t At = Report.find("\n" + Label);
  if (At == std::string::npos) return "";
  const size_t Start = Report.find_first_not_of(' ', At + 1 + Label.size());
  const size_t End = Report.find('\n', Start);
  // When no newline follows, substr with npos takes the rest of the report.
  return Start == std::string::npos ? "" : Report.substr(Start, End == std::string::npos ? End : End - Start);
}

// The two branches differ only in whether the context appears in the log line and in the mail
// subject.
void LogAndMail(const TCrashException& Exception, const std::string& Context) {
  const std::string Path = ReportPath();
  const std::string Source = ExceptionSourceName(Exception.Source);
  if (Context.empty()) {
    LogFmt("CRASH: %s: %s (thread %d, via %s) - full report in %s", Exception.ClassName, Exception.Message,
           Exception.ThreadId, Source, Path);
    NotifyCrash(Format("[Orvanta] Crash: %s", Exception.ClassName), BuildCrashMailBody(Exception, Context));
  } else {
    LogFmt("CRASH [%s]: %s: %s (thread %d, via %s) - full report in %s", Context, Exception.ClassName,
           Exception.Message, Exception.ThreadId, Source, Path);
    NotifyCrash(Format("[Orvanta] Crash in %s: %s", Context, Exception.ClassName),
                BuildCrashMailBody(Exception, Context));
  }
}

// Writes the report and hands it on; Context is the crashed thread's.
void Report(TCrashException Exception, const std::string& Context) {
  // Kept in the exception so that the mail body carries the whole report.
  Exception.Report = ComposeReport(Exception, Context);
  try {
    // A failed write is only logged, and the notice still goes out.
    AppendCrashReport(ReportPath(), Exception.Report);
  } catch (const std::exception& Error) {
    LogFmt("CrashReporter: the report could not be written: %s", Error.what());
  }
  OnCrashException(Exception);
}

// A null Error stands for a thrown value that is not a std::exception; it is then reported as
// "unknown exception" with an empty message.
void OnThreadException(const std::exception* Error) {
  if (!GActive.load()) return;
  TCrashException Exception;
  Exception.ClassName = Error ? ExceptionClassName(*Error) : "unknown exception";
  Exception.Message = Error ? Error->what() : "";
  Exception.ThreadId = CurrentThreadId();
  Exception.Source = kSourceThreadFunction;
  Report(Exception, GetThreadContext(Exception.ThreadId));
}

// The process cannot go on: the report goes where the next start finds it, then the
// process ends by SIGABRT (without a second report from the signal handler).
[[noreturn]] void OnTerminate() {
  TCrashException Exception;
  Exception.ThreadId = CurrentThreadId();
  Exception.Source = kSourceUnhandledFilter;
  Exception.ClassName = "std::terminate";
  Exception.Message = "terminate called without an active exception";
  try {
    // Non-null when terminate was reached from an uncaught exception; rethrowing it recovers the
    // type and the message.
    if (const std::exception_ptr Current = std::current_exception()) {
      try {
        std::rethrow_exception(Current);
      } catch (const std::exception& Error) {
        Exception.ClassName = ExceptionClassName(Error);
        Exception.Message = Error.what();
      } catch (...) {
        Exception.ClassName = "unknown exception";
        Exception.Message = "";
      }
    }
    const std::string Context = GetThreadContext(Exception.ThreadId);
    // Written only when init opened the pending file. The next start moves it into the report
    // file.
    if (GPendingFd >= 0) WriteAll(GPendingFd, ComposeReport(Exception, Context));
    LogFmt("CRASH: %s: %s (thread %d, via %s) - the process ends; the report goes to %s on the next start",
           Exception.ClassName, Exception.Message, Exception.ThreadId, ExceptionSourceName(Exception.Source),
           ReportPath());
  } catch (...) {
    // Ending the process matters more than the report.
  }
  // Restores the default SIGABRT action so that abort ends the process without the fatal-signal
  // handler writing a second report.
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

// The kernel's id of the calling thread, which is also the key of the context map.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Codes not listed are shown by number, so 12 gives "source #12".
std::string ExceptionSourceName(int Code) {
  switch (Code) {
    case 0: return "manual";
    case 1: return "freeze detected";
    case 10: return "TThread.Synchronize";
    case 11: return "runtime error";
    case 13: return "ExceptProc";
    case 14: return "system exception handler";
    case 15: return "hidden exception";
    case 16: return "thread function";
    case 17: return "TThread.Execute";
    case 18: return "unhandled exception filter";
    default: return Format("source #%d", Code);
  }
}

// Uses the folder of the log file. When the log path has no folder part, it falls back to a
// private subfolder of the common program data folder.
std::string CrashReportFilePath() {
  std::filesystem::path Folder = std::filesystem::path(GetLogFilePath()).parent_path();
  if (Folder.empty()) {
    Folder = std::filesystem::path(CommonProgramDataFolder()) / "TAVIK";
    CreatePrivateFolder(Folder.string());  // reports name patients at times
  }
  return (Folder / "crash_reports.mbr").string();
}

// Replaces any earlier context of the calling thread.
void SetThreadContext(const std::string& Context) {
  if (!GActive.load()) return;
  std::lock_guard Lock(GContextLock);
  GContexts[CurrentThreadId()] = Context;
}

void ClearThreadContext() {
  if (!GActive.load()) return;
  std::lock_guard Lock(GContextLock);
  GContexts.erase(CurrentThreadId());
}

std::string GetThreadContext(uint32_t ThreadId) {
  if (!GActive.load()) return "";
  std::lock_guard Lock(GContextLock);
  const auto Found = GContexts.find(ThreadId);
  return Found == GContexts.end() ? std::string() : Found->second;
}

// The new report is cut to the cap first, so it can never exceed the file's size limit on its own.
void AppendCrashReport(const std::string& Path, const std::string& Report) {
  std::lock_guard Lock(GFileLock);
  const std::string Added = Report.substr(0, kCrashReportFileCap);
  std::error_code Error;
  const uintmax_t Size = std::filesystem::file_size(Path, Error);
  // When the size cannot be read, for instance because the file does not exist yet, the append
  // path below creates the file.
  if (!Error && Size + Added.size() > kCrashReportFileCap) {
    // Keep the newest reports that fit beside the new one, and swap the file in whole.
    std::string Kept = ReadWhole(Path);
    // Drops the oldest reports from the front one at a time; searching from 1 skips the separator
    // at position 0. With a cap of 100, two kept reports of 40 and an added 30 make 110, so the
    // first report goes and 70 remains. A text with no further separator is dropped whole.
    while (!Kept.empty() && Kept.size() + Added.size() > kCrashReportFileCap) {
      const size_t Next = Kept.find(kCrashReportSeparator, 1);
      if (Next == std::string::npos) {
        Kept.clear();
      } else {
        Kept.erase(0, Next);
      }
    }
    // Writing a temporary file and renaming it over the old one leaves the old file intact if the
    // write fails part way.
    const std::string Temporary = Path + ".new";
    const std::string Whole = Kept + Added;
    WritePrivateFile(Temporary, TBytes(Whole.begin(), Whole.end()));
    std::filesystem::rename(Temporary, Path);
    return;
  }
  // O_NOFOLLOW refuses a symbolic link as the final path part. fchmod also tightens an existing
  // file that was created with a wider mode.
  TUniqueFd Fd(open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (Fd.Get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + Path);
  fchmod(Fd.Get(), 0600);
  WriteAll(Fd.Get(), Added);
}

// A second call after success does nothing. A failure logs a warning and leaves the reporter
// inactive, so a later call tries again.
void InitCrashReporter() {
  std::lock_guard Init(GInitLock);
  if (GActive.load()) return;
  try {
    const std::string Path = CrashReportFilePath();
    {
      std::lock_guard Lock(GStateLock);
      GReportPath = Path;
    }
    // What the handlers wrote when the last run ended goes into the report file now.
    const std::string Pending = PendingPathFor(Path);
    for (const std::string& Previous : SplitReports(ReadWhole(Pending))) {
      AppendCrashReport(Path, Previous);
      std::lock_guard Lock(GStateLock);
      GPreviousRun.push_back(Previous);
    }
    // Truncates the pending file only after its reports were copied into the report file; if
    // copying throws, the file is kept as it was.
    TUniqueFd Fd(open(Pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (Fd.Get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + Pending);
    fchmod(Fd.Get(), 0600);
    // Releases the descriptor from its owner so that it stays open for the rest of the process.
    GPendingFd = Fd.Release();
    InstallFatalSignalHandlers(GPendingFd);
    std::set_terminate(OnTerminate);
    SetThreadExceptionHook(OnThreadException);
    // Set last, so the context functions and the thread hook start working only once every handler
    // is in place.
    GActive.store(true);
    LogFmt("Crash reporting active (madExcept); reports -> %s", Path);
  } catch (const std::exception& Error) {
    LogFmt("WARNING: crash reporting could not be initialised: %s: %s", ExceptionClassName(Error), Error.what());
  }
}

bool CrashReporterActive() { return GActive.load(); }

// Takes the list under the lock and leaves it empty, so each previous-run report is logged and
// mailed at most once.
void ReportPreviousRunCrashes() {
  try {
    std::vector<std::string> Previous;
    {
      std::lock_guard Lock(GStateLock);
      Previous.swap(GPreviousRun);
    }
    for (const std::string& Text : Previous) {
      TCrashException Exception;
      Exception.ClassName = ReportField(Text, "Class:");
      Exception.Message = ReportField(Text, "Message:");
      int32_t ThreadId = 0;
      TryReadInteger(ReportField(Text, "Thread id:"), ThreadId);
      Exception.ThreadId = static_cast<uint32_t>(ThreadId);
      const std::string Source = ReportField(Text, "Detected by:");
      // Only the system-handler name maps back to its code; any other "Detected by" text counts as
      // the unhandled filter.
      Exception.Source = Source == ExceptionSourceName(kSourceSystemHandler) ? kSourceSystemHandler
                                                                             : kSourceUnhandledFilter;
      Exception.Report = Text;
      Log("The previous run ended on a fatal error; its crash report follows");
      LogAndMail(Exception, ReportField(Text, "Context:"));
    }
  } catch (const std::exception& Error) {
    LogFmt("CrashReporter: failed to report an exception: %s: %s", ExceptionClassName(Error), Error.what());
  }
}

// The context is set for the duration of the report and cleared by TClear's destructor even when
// Report throws, so that OnCrashException can look it up by thread id.
void ReportHandled(const std::exception& Error, const std::string& Context) {
  if (!GActive.load()) return;
  try {
    SetThreadContext(Context);
    struct TClear {
      ~TClear() { ClearThreadContext(); }
    } Clear;
    TCrashException Exception;
    Exception.ClassName = ExceptionClassName(Error);
    Exception.Message = Error.what();
    Exception.ThreadId = CurrentThreadId();
    Exception.Source = kSourceManual;
    Report(Exception, Context);
  } catch (const std::exception& Failure) {
    LogFmt("CrashReporter: ReportHandled(%s) failed: %s: %s", Context, ExceptionClassName(Failure),
           Failure.what());
  }
}

void OnCrashException(const TCrashException& Exception) {
  try {
    LogAndMail(Exception, GetThreadContext(Exception.ThreadId));
  } catch (const std::exception& Error) {
    LogFmt("CrashReporter: failed to report an exception: %s: %s", ExceptionClassName(Error), Error.what());
  }
}

// A report longer than kCrashMailReportCut characters is cut there and followed by a note that
// names the report file. The summary lines end with CR LF, and the report text is appended as it
// is.
std::string BuildCrashMailBody(const TCrashException& Exception, const std::string& Context) {
  const std::string Path = ReportPath();
  std::string ReportText = Exception.Report;
  if (ReportText.size() > kCrashMailReportCut) {
    ReportText.resize(kCrashMailReportCut);
    ReportText += std::string(kCrLf) + kCrLf +
                  Format("[report truncated at %d characters - the complete report is in %s on the server]",
                         kCrashMailReportCut, Path);
  }
  std::string Body;
  const auto Line = [&](const std::string& Text) { Body += Text + kCrLf; };
  Line("The Orvanta service hit an unexpected exception.");
  Line("");
  Line("Time:        " + FormatLocalDateTime(std::chrono::system_clock::now()));
  Line("Class:       " + Exception.ClassName);
  Line("Message:     " + Exception.Message);
  Line("Detected by: " + ExceptionSourceName(Exception.Source));
  Line("Thread id:   " + std::to_string(Exception.ThreadId));
  if (!Context.empty()) Line("Context:     " + Context);
  Line("Report file: " + Path);
  Line("");
  Line("---------------- madExcept bug report ----------------");
  Line("");
  Body += ReportText;
  return Body;
}

}  // namespace orv
