#pragma once
// Notification e-mails and their [notifications] settings. Mail goes out through an
// outside mail tool (by default orvanta-mailsend beside the service binary) started as a
// child process from an argument vector; the SMTP password reaches it only through its
// environment (SMTP_USER_PASS), never on its command line or in the log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/MiscUtils.h"

namespace orv {

// The mail tool built with the service, in the service binary's folder.
std::string DefaultMailsendPath();

// [notifications] settings; read and replaced as whole snapshots (thread-safe).
struct TNotificationSettings {
  bool Enabled = false;
  bool OnUplinkFailure = true;
  bool OnException = true;
  std::string MailsendPath = DefaultMailsendPath();
  std::string SmtpHost;
  int SmtpPort = 587;
  // Lower case: "starttls", ...
  std::string SmtpTls = "starttls";
  std::string SmtpUser;
  std::string SmtpPassword;
  std::string From;
  std::string FromName = "Orvanta";
  std::string Recipients;
  // At least 0.
  int CooldownSec = 300;
  bool AttachSource = false;
};
TNotificationSettings GetNotificationSettings();
void SetNotificationSettings(const TNotificationSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateNotificationSettings(const std::function<void(TNotificationSettings&)>& Change);

// Enabled, and host, sender and recipients all set.
bool NotificationsConfigured();

// One kind of message's cooldown, on the steady clock (a clock set back cannot block
// mail). Not locked itself: the module holds its lock around Pass.
class TNotifyCooldownGate {
 public:
  using TClock = std::chrono::steady_clock;
  // True when a message may go now: the first one always, later ones when at least
  // CooldownSec whole seconds passed since the last that went. HeldBack gets the number
  // refused since then (reset on passing); a refusal counts one more.
  bool Pass(TClock::time_point Now, int CooldownSec, int& HeldBack);

 private:
  std::optional<TClock::time_point> FLast;
  int FHeldBack = 0;
};
// The module's two gates, under its lock (for NotifyUplinkFailure and NotifyCrash).
bool NotifyCooldownGate(bool Crash, int CooldownSec, int& HeldBack);

// The e-mail about a document the uplink gave up on: when configured and the cooldown
// allows, sends on a thread of its own and returns at once. Never raises. Any thread.
void NotifyUplinkFailure(const std::string& DocumentID, const std::string& Name,
                         const std::string& SourceName, const std::string& Message,
                         int32_t Attempts, const TBytes& PdfBytes);

// The e-mail about an exception crash reporting handled: when configured, on_exception
// on and the cooldown allows, sends on a thread of its own. Never raises. Any thread.
void NotifyCrash(const std::string& Subject, const std::string& Body);

// How long a stop waits for e-mails still being sent (WaitForSendingThreads).
inline constexpr std::chrono::milliseconds kStopMailWait{5000};

// Waits until Deadline for the threads NotifyUplinkFailure and NotifyCrash started to end;
// the stop calls it, and so do tests that send mail. A thread still waiting on its mail tool
// then is logged (with its subject) and left behind: once that wait ends it does nothing
// more (no log line, no random bytes, no file removed), and the tool runs on by itself. A
// thread busy before or after that wait is given a moment more, as that work is short.
// Returns the number of threads still running. Any thread.
size_t WaitForSendingThreads(std::chrono::steady_clock::time_point Deadline);

// Sends the test message on the calling thread, without cooldown. False with Error set
// when not configured or the mail did not go out.
bool SendTestEmail(std::string& Error);

inline constexpr uint32_t kMailSendTimeoutMs = 60000;

// Sends one message with the current settings through the mail tool, waiting at most
// TimeoutMs for it (then it is killed). True only when the tool exited with 0. The body
// and attachment go through owner-only files in the service's temporary folder, removed
// whatever happens. Never raises.
bool SendMail(const std::string& Subject, const std::string& Body, const TBytes& Attachment,
              const std::string& AttachName, const std::string& AttachMimeType, std::string& Error,
              uint32_t TimeoutMs = kMailSendTimeoutMs);

// One argument as the Windows command-line rules quote it (for the log and the tests).
std::string QuoteCommandArg(const std::string& Value);

// The mail tool's argument vector (Args[0] is mailsend_path). A password passes only in
// the environment; without one, a configured user gets an explicit empty "-pass".
std::vector<std::string> BuildMailsendArgs(const TNotificationSettings& Settings,
                                           const std::string& Subject, const std::string& BodyFile,
                                           const std::string& AttachFile,
                                           const std::string& AttachMimeType,
                                           const std::string& AttachName);
// The same vector as one quoted command line.
std::string BuildMailsendCommandLine(const std::vector<std::string>& Args);

// What the tool's environment gets on top of (and in place of) the service's own:
// SMTP_USER_PASS (the password when user and password are both set, else empty, so an
// inherited value never reaches the tool) and ORVANTA_CA_FILE ([tls] ca_file).
std::vector<std::pair<std::string, std::string>> BuildMailEnvironment(
    const TNotificationSettings& Settings);

struct TAttachmentType {
  std::string Extension;  // without the dot
  std::string MimeType;
};
// From the first four bytes: pdf, jpg, png, tif; else "bin", application/octet-stream.
TAttachmentType SniffAttachmentType(const TBytes& Bytes);

// The uplink-failure message body (CR LF line ends). HeldBack > 0 adds the cooldown note.
std::string BuildUplinkFailureBody(const std::string& DocumentID, const std::string& Name,
                                   const std::string& SourceName, const std::string& Message,
                                   int32_t Attempts, int HeldBack, int CooldownSec);

}  // namespace orv
