#include "core/Notifier.h"

#include <mutex>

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
  return Settings.Enabled && !Settings.SmtpHost.empty() && !Settings.From.empty() && !Settings.Recipients.empty();
}

}  // namespace orv
