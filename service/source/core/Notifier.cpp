#include "core/Notifier.h"

#include <mutex>

#include "core/Logging.h"

namespace orv {

namespace {
std::mutex GSettingsLock;
TNotificationSettings GSettings;
}  // namespace

TNotificationSettings GetNotificationSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetNotificationSettings(const TNotificationSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

bool NotificationsConfigured() {
  const TNotificationSettings Settings = GetNotificationSettings();
  return Settings.Enabled && !Settings.SmtpHost.empty() && !Settings.From.empty() &&
         !Settings.Recipients.empty();
}

void NotifyUplinkFailure(const std::string& DocumentID, const std::string&, const std::string&,
                         const std::string&, int32_t Attempts, const TBytes&) {
  if (!NotificationsConfigured() || !GetNotificationSettings().OnUplinkFailure) {
    LogFmt(
        "Notifier: uplink-failure e-mail for doc %s not sent (notifications not configured; %d "
        "attempt(s))",
        DocumentID, Attempts);
    return;
  }
  LogFmt(
      "Notifier: uplink-failure e-mail for doc %s not sent (e-mail sending is not available in "
      "this build; "
      "%d attempt(s))",
      DocumentID, Attempts);
}

}  // namespace orv
