/*
 * Serves the notification e-mail settings to the administration panel and applies changes to them.
 * GetNotifyJson reads a snapshot of the settings, masks the password and writes the settings as
 * ASCII-only JSON. SetNotify parses the body and takes GSetLock. It then changes the stored record
 * inside one UpdateNotificationSettings callback, collecting refusals instead of failing the whole
 * request, and saves afterwards. The two test routes send a test e-mail or push a caught exception
 * through crash reporting, and report the outcome as JSON.
 */
#include "api/AdminNotify.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/AdminApi.h"
#include "api/AdminBody.h"
#include "core/CrashReporter.h"
#include "core/IniUtils.h"
#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/Notifier.h"
#include "core/SmtpHost.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// Set requests run one at a time: each reads, changes and replaces the whole snapshot.
std::mutex GSetLock;

// A member that is absent leaves Field as it is. A text that CheckedText rejects goes into
// Refusals and also leaves Field unchanged.
void SetText(const TJson& Request, const char* Key, std::string& Field, TAdminRefusals& Refusals) {
  const auto It = Request.find(Key);
  if (It == Request.end()) return;
  if (const auto Text = CheckedText(Key, *It, Refusals)) Field = *Text;
}

// Any present member is turned into a Boolean by IsTrueValue, so this never refuses anything.
void SetFlag(const TJson& Request, const char* Key, bool& Field) {
  if (const auto It = Request.find(Key); It != Request.end()) Field = IsTrueValue(*It);
}

}  // namespace

std::string GetNotifyJson() {
  const TNotificationSettings Settings = GetNotificationSettings();
  const TJson Object = {
      {"enabled", Settings.Enabled},
      {"on_uplink_failure", Settings.OnUplinkFailure},
      {"on_exception", Settings.OnException},
      {"mailsend_path", Settings.MailsendPath},
      {"smtp_host", Settings.SmtpHost},
      {"smtp_port", Settings.SmtpPort},
      {"smtp_tls", Settings.SmtpTls},
      {"smtp_user", Settings.SmtpUser},
      {"smtp_password", MaskSecret(Settings.SmtpPassword)},
      {"smtp_password_set", !Settings.SmtpPassword.empty()},
      {"from", Settings.From},
      {"from_name", Settings.FromName},
      {"recipients", Settings.Recipients},
      {"cooldown_sec", Settings.CooldownSec},
      {"attach_source", Settings.AttachSource},
  };
  return ToAsciiJson(Object);
}

std::string SetNotify(const std::string& Body) {
  TJson Request;
  // A body that does not parse is answered before GSetLock is taken, so bad requests never wait
  // behind a running set.
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  std::lock_guard Guard(GSetLock);
  TAdminRefusals Refusals;
  TNotificationSettings Now;
  // Read, changed and replaced under the record's own lock: another writer's change in
  // between is never lost.
  UpdateNotificationSettings([&](TNotificationSettings& Settings) {
    SetFlag(Request, "enabled", Settings.Enabled);
    SetFlag(Request, "on_uplink_failure", Settings.OnUplinkFailure);
    SetFlag(Request, "on_exception", Settings.OnException);
    SetFlag(Request, "attach_source", Settings.AttachSource);
    // The mail tool is a program the service runs: it is set on the server only.
    if (const auto It = Request.find("mailsend_path");
        It != Request.end() && TextOf(*It) != Settings.MailsendPath)
      Log("Admin: mailsend_path not changed: set it in orvanta.ini on the server");
    if (const auto It = Request.find("smtp_host"); It != Request.end()) {
      // The mail tool decides by this host whether a login may go without TLS: only a plain
      // name or address is taken (empty: notifications unconfigured).
      if (const auto Text = CheckedText("smtp_host", *It, Refusals)) {
        // An empty host is taken as is, because empty means unconfigured. A non-empty host that
        // ParseSmtpHost rejects is refused and leaves the stored host unchanged.
        if (!Text->empty() && !ParseSmtpHost(*Text))
          Refusals.Refuse("smtp_host", SmtpHostRefusal(*Text));
        else
          Settings.SmtpHost = *Text;
      }
    }
    SetText(Request, "smtp_user", Settings.SmtpUser, Refusals);
    SetText(Request, "from", Settings.From, Refusals);
    SetText(Request, "from_name", Settings.FromName, Refusals);
    SetText(Request, "recipients", Settings.Recipients, Refusals);
    if (const auto It = Request.find("smtp_port"); It != Request.end()) {
      // A non-integer port is ignored without a refusal. For example, 587 is stored, 70000 is
      // refused, and "abc" leaves the old port.
      if (const auto Port = IntegerOf(*It); Port && (*Port < 1 || *Port > 65535))
        Refusals.Refuse("smtp_port", "a port must be from 1 to 65535");
      else if (Port)
        Settings.SmtpPort = *Port;
    }
    if (const auto It = Request.find("smtp_tls"); It != Request.end()) {
      if (auto Text = CheckedText("smtp_tls", *It, Refusals)) {
        Settings.SmtpTls = LowerAscii(*Text);
      }
    }
    if (const auto It = Request.find("smtp_password"); It != Request.end()) {
      if (const auto Text = CheckedText("smtp_password", *It, Refusals)) {
        // The get route sends the password masked, so a form that sends back what it received
        // keeps the stored password instead of overwriting it with the mask.
        if (IsMaskedValue(*Text))
          Log("Admin: smtp_password unchanged (masked value submitted)");
        else
          Settings.SmtpPassword = *Text;
      }
    }
    if (const auto It = Request.find("cooldown_sec"); It != Request.end())
      if (const auto Seconds = IntegerOf(*It)) Settings.CooldownSec = std::max(0, *Seconds);
    // The copy is made inside the callback so the log line below shows exactly the values that
    // were stored, without holding the record's lock.
    Now = Settings;
  });
  // Saving happens after the update while GSetLock is still held, so two set requests cannot
  // interleave their saves.
  SaveNotificationSettings();
  LogFmt("Admin: notification settings updated (enabled=%s, host=%s, recipients=%s)",
         Now.Enabled ? "True" : "False", Now.SmtpHost, Now.Recipients);
  return Refusals.Answer();
}

std::string SendTestNotification() {
  Log("Admin: sending test notification e-mail...");
  std::string Error;
  const bool Sent = SendTestEmail(Error);
  TJson Answer = {{"ok", Sent}};
  if (!Sent) Answer["error"] = Error;
  return ToAsciiJson(Answer);
}

std::string RaiseTestCrash() {
  Log("Admin: raising a test exception to verify crash reporting...");
  try {
    throw std::runtime_error(
        "Test exception raised from the admin panel to verify crash reporting.");
  } catch (const std::exception& Error) {
    ReportHandled(Error, "AdminAPI test-crash");
  }
  // "mailed" reflects the current settings, not whether an e-mail was actually delivered.
  const bool Mailed = NotificationsConfigured() && GetNotificationSettings().OnException;
  return ToAsciiJson(
      TJson{{"ok", true}, {"report_file", CrashReportFilePath()}, {"mailed", Mailed}});
}

}  // namespace orv
