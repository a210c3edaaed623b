/*
 * Sends notification e-mails by writing the body and an optional attachment to owner-only temp
 * files and running an external mail tool, whose arguments and environment come from one snapshot
 * of the shared settings. NotifyUplinkFailure and NotifyCrash first pass each event through that
 * kind's cooldown gate, which counts the events held back. They then give the message a thread of
 * its own, kept in a registry that is never freed; SendMail and SendTestEmail run the tool on the
 * caller's thread instead. At a stop, WaitForSendingThreads waits for the registered threads up to
 * a deadline plus a short grace, marks the rest as left behind and joins those that have ended.
 */
#include "core/Notifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/IniUtils.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/ServiceTempFolder.h"
#include "core/SettingsRecord.h"
#include "core/StrFormat.h"
#include "platform/DateTime.h"
#include "platform/ProcessRunner.h"
#include "platform/ProgramData.h"
#include "platform/Thread.h"

namespace orv {

namespace {

// Read by value through Get, so each send works from one consistent snapshot even while the
// settings change.
TSettingsRecord<TNotificationSettings> GSettings;

// The module lock over both cooldown gates.
std::mutex GGateLock;
// Separate gates, so a burst of crashes does not hold back uplink mails, and a burst of uplink
// failures does not hold back crash mails.
TNotifyCooldownGate GUplinkGate;
TNotifyCooldownGate GCrashGate;

constexpr const char* kCrLf = "\r\n";

std::string NowText() { return FormatLocalDateTime(std::chrono::system_clock::now()); }

// Matches only the exact word "ssl" in any case; any other value, e.g. "starttls" or empty, adds
// no -ssl.
bool IsSsl(const std::string& Tls) {
  return Tls.size() == 3 && std::tolower(static_cast<unsigned char>(Tls[0])) == 's' &&
         std::tolower(static_cast<unsigned char>(Tls[1])) == 's' &&
         std::tolower(static_cast<unsigned char>(Tls[2])) == 'l';
}

void RemoveQuietly(const std::string& Path) {
  // An empty path means the file was never created; removal errors are ignored so they cannot
  // change the outcome of a send.
  if (Path.empty()) return;
  std::error_code Ignored;
  std::filesystem::remove(Path, Ignored);
}

// One thread sending a message, shared by that thread and the registry below; all but
// Subject is guarded by the registry's lock.
struct TSendingThread {
  // Written once before the entry is registered and only read after that, so it needs no lock.
  std::string Subject;
  std::thread Handle;
  bool Waiting = false;     // on its mail tool
  bool LeftBehind = false;  // by a wait that ended: does nothing more once its tool's wait ends
  bool Ended = false;       // only the thread's own exit is left: it is joined next
};

// The sending threads not joined yet. Never freed, so that a thread left behind may still
// reach it while the process ends.
struct TSendingThreads {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::shared_ptr<TSendingThread>> Threads;
};

TSendingThreads& SendingThreads() {
  // A function-local static is set up only once, even when threads call this at the same time; the
  // object is never deleted, so no destructor runs at exit under a left-behind thread.
  static auto* const Registry = new TSendingThreads;
  return *Registry;
}

// Takes the ended threads out of the registry and joins them outside the lock. Joined, not
// just ended: a thread's exit still frees what it kept per thread (OpenSSL's random state
// among it), which must not meet the clean-up of a process that ends.
void JoinEnded(std::unique_lock<std::mutex>& Lock) {
  // The caller holds Lock; it is held again on return.
  std::vector<std::shared_ptr<TSendingThread>> Ended;
  auto& All = SendingThreads().Threads;
  for (auto It = All.begin(); It != All.end();) {
    if ((*It)->Ended) {
      Ended.push_back(std::move(*It));
      It = All.erase(It);
    } else {
      ++It;
    }
  }
  if (Ended.empty()) return;
  // The lock is released for the joins, so other threads can register or mark themselves ended
  // while a join waits for a thread's exit.
  Lock.unlock();
  for (const auto& Thread : Ended) Thread->Handle.join();
  Lock.lock();
}

// What a thread does before and after its tool's wait (files, a log line) takes moments: a
// wait that ends while a thread does it gives it this much more.
constexpr std::chrono::milliseconds kBusyGrace{1000};

// False when the thread has been left behind before it began: it then does nothing at all.
bool MayBegin(const TSendingThread& Thread) {
  std::lock_guard Lock(SendingThreads().Lock);
  return !Thread.LeftBehind;
}

// Around the tool's run on a registered thread (null: the caller's own thread, never left
// behind). Each is false when the thread has been left behind: it then does nothing more.
bool BeginToolWait(TSendingThread* Thread) {
  if (!Thread) return true;
  TSendingThreads& Registry = SendingThreads();
  std::lock_guard Lock(Registry.Lock);
  if (Thread->LeftBehind) return false;
  Thread->Waiting = true;
  // Wakes the second wait in WaitForSendingThreads, which accepts a thread that is waiting on its
  // tool.
  Registry.Changed.notify_all();
  return true;
}

bool EndToolWait(TSendingThread* Thread) {
  if (!Thread) return true;
  std::lock_guard Lock(SendingThreads().Lock);
  // Waiting is cleared even for a left-behind thread, but that thread is still told to stop.
  Thread->Waiting = false;
  return !Thread->LeftBehind;
}

void MarkEnded(TSendingThread& Thread) {
  TSendingThreads& Registry = SendingThreads();
  std::lock_guard Lock(Registry.Lock);
  Thread.Ended = true;
  // Wakes the first wait in WaitForSendingThreads.
  Registry.Changed.notify_all();
}

// SendMail, on a registered sending thread (Thread) or on the caller's (null).
bool SendMailOn(TSendingThread* Thread, const std::string& Subject, const std::string& Body,
                const TBytes& Attachment, const std::string& AttachName,
                const std::string& AttachMimeType, std::string& Error, uint32_t TimeoutMs);

// Starts one message on a thread of its own, registered until it is joined; the thread owns
// its copies. Threads of earlier messages that have ended are joined first, so that they
// never pile up.
void SendOnOwnThread(std::string Subject, std::string Body, TBytes Attachment,
                     std::string AttachName, std::string AttachMimeType) {
  // Shared by the registry and the lambda, so the entry stays alive for whichever of the two
  // finishes last.
  auto Thread = std::make_shared<TSendingThread>();
  Thread->Subject = Subject;
  TSendingThreads& Registry = SendingThreads();
  std::unique_lock Lock(Registry.Lock);
  // Clears out earlier ended threads before adding this one, so the registry grows only with
  // threads still running.
  JoinEnded(Lock);
  Registry.Threads.push_back(Thread);
  try {
    // Under the lock, which the thread's first step takes: its handle is in place before
    // it can end.
    Thread->Handle = std::thread([Thread, Subject = std::move(Subject), Body = std::move(Body),
                                  Attachment = std::move(Attachment),
                                  AttachName = std::move(AttachName),
                                  AttachMimeType = std::move(AttachMimeType)] {
      RunThreadBody([&] {
        if (!MayBegin(*Thread)) return;
        std::string Error;
        // The error text is not used here: SendMailOn logs each failure itself.
        SendMailOn(Thread.get(), Subject, Body, Attachment, AttachName, AttachMimeType, Error,
                   kMailSendTimeoutMs);
      });
      // Runs after the body, including when MayBegin refused to start, so every started thread is
      // eventually joined.
      MarkEnded(*Thread);
    });
  } catch (...) {
    // std::thread's constructor can throw std::system_error; the lock is still held, so the last
    // entry is the one just added. The rethrow reaches the catch in the Notify function.
    Registry.Threads.pop_back();
    throw;
  }
}

}  // namespace

std::string DefaultMailsendPath() { return ExecutableFolder() + "orvanta-mailsend"; }

TNotificationSettings GetNotificationSettings() {
  return GSettings.Get();
}

void SetNotificationSettings(const TNotificationSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateNotificationSettings(const std::function<void(TNotificationSettings&)>& Change) {
  GSettings.Update(Change);
}

bool NotificationsConfigured() {
  const TNotificationSettings Settings = GetNotificationSettings();
  // All four must hold; a disabled switch or any missing host, sender or recipient list turns
  // every notification off.
  return Settings.Enabled && !Settings.SmtpHost.empty() && !Settings.From.empty() &&
         !Settings.Recipients.empty();
}

bool TNotifyCooldownGate::Pass(TClock::time_point Now, int CooldownSec, int& HeldBack) {
  // With no earlier pass, Elapsed is set to one more than the cooldown, so the first event always
  // passes.
  const int64_t Elapsed =
      FLast ? std::chrono::duration_cast<std::chrono::seconds>(Now - *FLast).count()
            : static_cast<int64_t>(CooldownSec) + 1;
  // With a cooldown of 300: a pass at 0 and an event at 100 give false with HeldBack 1; an event
  // at 310 passes and reports that count, which then resets to 0.
  if (Elapsed >= CooldownSec) {
    HeldBack = FHeldBack;
    FHeldBack = 0;
    FLast = Now;
    return true;
  }
  ++FHeldBack;
  HeldBack = FHeldBack;
  return false;
}

bool NotifyCooldownGate(bool Crash, int CooldownSec, int& HeldBack) {
  // Both gates are reached from any thread that reports a failure, so the lock serializes their
  // counters.
  std::lock_guard Lock(GGateLock);
  return (Crash ? GCrashGate : GUplinkGate)
      .Pass(TNotifyCooldownGate::TClock::now(), CooldownSec, HeldBack);
}

// Used only to build the logged command line; the tool gets Args as separate strings.
std::string QuoteCommandArg(const std::string& Value) {
  // Returns a non-empty value with no blank or quote as it is; an empty value becomes "".
  if (!Value.empty() && Value.find_first_of(" \t\"") == std::string::npos) return Value;
  std::string Result = "\"";
  size_t Backslashes = 0;
  for (const char Ch : Value) {
    if (Ch == '\\') {
      ++Backslashes;
      continue;
    }
    if (Ch == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote: a"b becomes "a\"b".
      Result.append(Backslashes * 2 + 1, '\\');
    } else {
      Result.append(Backslashes, '\\');
    }
    Backslashes = 0;
    Result += Ch;
  }
  Result.append(Backslashes * 2, '\\');
  Result += '"';
  return Result;
}

std::vector<std::string> BuildMailsendArgs(const TNotificationSettings& Settings,
                                           const std::string& Subject, const std::string& BodyFile,
                                           const std::string& AttachFile,
                                           const std::string& AttachMimeType,
                                           const std::string& AttachName) {
  std::vector<std::string> Args{Settings.MailsendPath, "-sub",  Subject, "-smtp", Settings.SmtpHost,
                                "-port",               std::to_string(Settings.SmtpPort)};
  if (IsSsl(Settings.SmtpTls)) Args.push_back("-ssl");
  Args.insert(Args.end(), {"-fname", Settings.FromName, "-f", Settings.From, "-t", Settings.Recipients});
  if (!Settings.SmtpUser.empty()) {
    Args.insert(Args.end(), {"auth", "-user", Settings.SmtpUser});
    // A non-empty password is never added to Args; it goes only into the environment built by
    // BuildMailEnvironment, so it also stays out of the debug log line.
    if (Settings.SmtpPassword.empty()) Args.insert(Args.end(), {"-pass", ""});
  }
  Args.insert(Args.end(), {"body", "-file", BodyFile});
  // Attachment arguments appear only when a file was written for the attachment.
  if (!AttachFile.empty()) {
    Args.insert(Args.end(),
                {"attach", "-file", AttachFile, "-mime-type", AttachMimeType, "-name", AttachName});
  }
  return Args;
}

std::string BuildMailsendCommandLine(const std::vector<std::string>& Args) {
  std::string Line;
  for (const std::string& Arg : Args) {
    if (!Line.empty()) Line += ' ';
    Line += QuoteCommandArg(Arg);
  }
  return Line;
}

std::vector<std::pair<std::string, std::string>> BuildMailEnvironment(
    const TNotificationSettings& Settings) {
  const bool WithPassword = !Settings.SmtpUser.empty() && !Settings.SmtpPassword.empty();
  // SMTP_USER_PASS is always present; it is empty when there is no user or no password.
  return {{"SMTP_USER_PASS", WithPassword ? Settings.SmtpPassword : std::string()},
          {"ORVANTA_CA_FILE", TlsCaFile()}};
}

TAttachmentType SniffAttachmentType(const TBytes& Bytes) {
  // Inputs shorter than 4 bytes are never matched; JPEG is matched on its first two bytes only,
  // e.g. "%PDF-1.7" gives pdf.
  if (Bytes.size() >= 4) {
    const auto At = [&](size_t Index) { return static_cast<uint8_t>(Bytes[Index]); };
    if (At(0) == '%' && At(1) == 'P' && At(2) == 'D' && At(3) == 'F') return {"pdf", "application/pdf"};
    if (At(0) == 0xFF && At(1) == 0xD8) return {"jpg", "image/jpeg"};
    if (At(0) == 0x89 && At(1) == 'P' && At(2) == 'N' && At(3) == 'G') return {"png", "image/png"};
    if ((At(0) == 'I' && At(1) == 'I' && At(2) == 0x2A && At(3) == 0x00) ||
        (At(0) == 'M' && At(1) == 'M' && At(2) == 0x00 && At(3) == 0x2A)) {
      return {"tif", "image/tiff"};
    }
  }
  return {"bin", "application/octet-stream"};
}

std::string BuildUplinkFailureBody(const std::string& DocumentID, const std::string& Name,
                                   const std::string& SourceName, const std::string& Message,
                                   int32_t Attempts, int HeldBack, int CooldownSec) {
  std::string Body;
  // Each line ends in CRLF.
  const auto Line = [&](const std::string& Text) { Body += Text + kCrLf; };
  Line("A fax document could not be delivered to the backend (Kroll) and has been abandoned.");
  Line("");
  Line("Time:        " + NowText());
  Line("Document ID: " + DocumentID);
  Line("Name:        " + Name);
  Line("Source:      " + SourceName);
  Line("Attempts:    " + std::to_string(Attempts));
  Line("");
  Line("Last error:");
  Line(Message);
  // The cooldown note is added only when earlier events were held back.
  if (HeldBack > 0) {
    Line("");
    Line(Format("Note: %d further uplink failure(s) occurred within the %d-second notification cooldown "
                "and were not e-mailed individually.",
                HeldBack, CooldownSec));
  }
  Line("");
  Line("-- Orvanta");
  return Body;
}

void NotifyUplinkFailure(const std::string& DocumentID, const std::string& Name,
                         const std::string& SourceName, const std::string& Message,
                         int32_t Attempts, const TBytes& PdfBytes) {
  // Every exception is caught and logged, so reporting a failure never disturbs the caller.
  try {
    const TNotificationSettings Settings = GetNotificationSettings();
    // The gate is consulted only for an enabled, configured notification, so disabled events are
    // not counted as held back.
    if (!NotificationsConfigured() || !Settings.OnUplinkFailure) return;
    int HeldBack = 0;
    if (!NotifyCooldownGate(false, Settings.CooldownSec, HeldBack)) {
      LogFmt("Notifier: uplink-failure e-mail for doc %s suppressed by cooldown", DocumentID);
      return;
    }
    LogFmt("Notifier: uplink-failure e-mail for doc %s going out (%d attempt(s))", DocumentID, Attempts);
    const std::string Subject = Format("[Orvanta] Uplink failed for document %s", DocumentID);
    std::string Body = BuildUplinkFailureBody(DocumentID, Name, SourceName, Message, Attempts, HeldBack,
                                              Settings.CooldownSec);
    TBytes Attachment;
    std::string AttachName, AttachMime;
    if (Settings.AttachSource && !PdfBytes.empty()) {
      const TAttachmentType Type = SniffAttachmentType(PdfBytes);
      // A copy that the sending thread will own; the name uses the sniffed extension, e.g.
      // fax_<id>.pdf.
      Attachment = PdfBytes;
      AttachName = Format("fax_%s.%s", DocumentID, Type.Extension);
      AttachMime = Type.MimeType;
    }
    // SendOnOwnThread is declared before SendMailOn's definition below, so the thread body can
    // call it.
    SendOnOwnThread(Subject, std::move(Body), std::move(Attachment), std::move(AttachName),
                 std::move(AttachMime));
  } catch (const std::exception& Error) {
    LogFmt("Notifier: NotifyUplinkFailure failed: %s: %s", ExceptionClassName(Error), Error.what());
  }
}

void NotifyCrash(const std::string& Subject, const std::string& Body) {
  try {
    const TNotificationSettings Settings = GetNotificationSettings();
    if (!NotificationsConfigured() || !Settings.OnException) return;
    int HeldBack = 0;
    if (!NotifyCooldownGate(true, Settings.CooldownSec, HeldBack)) {
      LogFmt("Notifier: crash e-mail suppressed by cooldown (%s)", Subject);
      return;
    }
    std::string FullBody = Body;
    if (HeldBack > 0) {
      FullBody += std::string(kCrLf) + kCrLf +
                  Format("Note: %d further exception(s) occurred within the %d-second notification "
                         "cooldown and were not e-mailed individually.  They are all in the local "
                         "bug-report file on the server.",
                         HeldBack, Settings.CooldownSec);
    }
    // Crash mails carry no attachment.
    SendOnOwnThread(Subject, std::move(FullBody), {}, "", "");
  } catch (const std::exception& Error) {
    LogFmt("Notifier: NotifyCrash failed: %s: %s", ExceptionClassName(Error), Error.what());
  }
}

size_t WaitForSendingThreads(std::chrono::steady_clock::time_point Deadline) {
  TSendingThreads& Registry = SendingThreads();
  std::vector<std::string> Left;
  size_t Running = 0;
  {
    std::unique_lock Lock(Registry.Lock);
    const auto AllOf = [&](const auto& Holds) {
      return std::all_of(Registry.Threads.begin(), Registry.Threads.end(),
                         [&](const auto& Thread) { return Holds(*Thread); });
    };
    // First phase: wait until every registered thread has ended, or until Deadline.
    Registry.Changed.wait_until(Lock, Deadline, [&] {
      return AllOf([](const TSendingThread& Thread) { return Thread.Ended; });
    });
    // Second phase: allow up to kBusyGrace past the deadline, or past now if the deadline has
    // already gone, for threads still writing files or logging to reach their tool's wait or their
    // end. When all threads have ended, this returns at once.
    Registry.Changed.wait_until(
        Lock, std::max(Deadline, std::chrono::steady_clock::now()) + kBusyGrace, [&] {
          return AllOf([](const TSendingThread& Thread) {
            return Thread.Ended || Thread.Waiting || Thread.LeftBehind;
          });
        });
    // Running counts every thread that has not ended, including threads left behind by an earlier
    // call; only the new ones are marked and logged.
    for (const auto& Thread : Registry.Threads) {
      if (Thread->Ended) continue;
      ++Running;
      if (Thread->LeftBehind) continue;
      Thread->LeftBehind = true;
      Left.push_back(Thread->Subject);
    }
    JoinEnded(Lock);
  }
  // The log lines are written after the lock is released.
  for (const std::string& Subject : Left) {
    LogFmt("Notifier: e-mail \"%s\" still being sent at the stop; left to the mail tool, which runs "
           "on by itself",
           Subject);
  }
  return Running;
}

bool SendTestEmail(std::string& Error) {
  if (!NotificationsConfigured()) {
    Error = "Notifications are not fully configured (need enabled + host + from + recipients).";
    return false;
  }
  const std::string Body = std::string("This is a test e-mail from the Orvanta notification system.") +
                           kCrLf + kCrLf + "Time: " + NowText() + kCrLf +
                           "If you received this, SMTP delivery is working." + kCrLf + kCrLf +
                           "-- Orvanta";
  // Runs on the caller's thread and skips the cooldown gate, so the test result comes back at
  // once.
  return SendMail("[Orvanta] Test notification", Body, {}, "", "", Error);
}

bool SendMail(const std::string& Subject, const std::string& Body, const TBytes& Attachment,
              const std::string& AttachName, const std::string& AttachMimeType, std::string& Error,
              uint32_t TimeoutMs) {
  // A null thread makes BeginToolWait and EndToolWait always true.
  return SendMailOn(nullptr, Subject, Body, Attachment, AttachName, AttachMimeType, Error,
                    TimeoutMs);
}

namespace {

bool SendMailOn(TSendingThread* Thread, const std::string& Subject, const std::string& Body,
                const TBytes& Attachment, const std::string& AttachName,
                const std::string& AttachMimeType, std::string& Error, uint32_t TimeoutMs) {
  Error.clear();
  bool Sent = false;
  std::string BodyFile, AttachFile;
  try {
    const TNotificationSettings Settings = GetNotificationSettings();
    const std::string Folder = ServiceTempFolder();
    // A fresh GUID in each name keeps concurrent sends from sharing a file.
    BodyFile = Folder + "faxnotify_" + NewGuidString() + ".txt";
    WritePrivateFile(BodyFile, TBytes(Body.begin(), Body.end()));
    if (!Attachment.empty()) {
      AttachFile = Folder + "faxnotify_attach_" + NewGuidString() +
                   std::filesystem::path(AttachName).extension().string();
      WritePrivateFile(AttachFile, Attachment);
    }

    TProcessOptions Options;
    Options.Args = BuildMailsendArgs(Settings, Subject, BodyFile, AttachFile, AttachMimeType, AttachName);
    Options.ExtraEnv = BuildMailEnvironment(Settings);
    Options.TimeoutMs = TimeoutMs;
    Options.MaxOutputBytes = 64 * 1024;
    LogFmt("Notifier: sending e-mail via mailsend-go (host %s:%d)", Settings.SmtpHost, Settings.SmtpPort);
    LogDebug("Notifier: " + BuildMailsendCommandLine(Options.Args));
    // A thread left behind before its tool starts never runs it.
    if (!BeginToolWait(Thread)) return false;
    const TProcessResult Result = RunProcess(Options);
    // A thread left behind by the stop meanwhile touches nothing more: the process may be
    // ending under it.
    if (!EndToolWait(Thread)) return false;
    if (!Result.Started) {
      Error = Format("failed to start %s: %s", Settings.MailsendPath, Result.ErrorText);
    } else if (Result.TimedOut) {
      Error = Format("mailsend-go timed out after %d ms", TimeoutMs);
    } else if (Result.ExitCode == 0) {
      Log("Notifier: e-mail sent");
      Sent = true;
    } else {
      Error = Format("mailsend-go exited with code %d (check SMTP settings)", Result.ExitCode);
      // The tool's error output is logged only when it holds more than blanks.
      const std::string_view Said = TrimBlanks(Result.ErrorOutput);
      if (!Said.empty()) LogFmt("Notifier: the mail tool said: %s", AbbreviateForLog(Said));
    }
    if (!Sent) LogFmt("Notifier: %s", Error);
  } catch (const std::exception& Failure) {
    // Reached also by exceptions thrown before the tool ran; clearing Waiting then has no effect,
    // and a left-behind thread still stops here.
    if (!EndToolWait(Thread)) return false;
    Error = Failure.what();
    Sent = false;
    LogFmt("Notifier: send failed: %s", Error);
  }
  // Both temp files are removed whether the send succeeded or failed; paths that stayed empty are
  // skipped.
  RemoveQuietly(BodyFile);
  RemoveQuietly(AttachFile);
  return Sent;
}

}  // namespace

}  // namespace orv
