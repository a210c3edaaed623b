#pragma once
// Notification e-mails and their [notifications] settings.

#include <cstdint>
#include <string>

#include "core/MiscUtils.h"

namespace orv {

// [notifications] settings; read and replaced as whole snapshots (thread-safe).
struct TNotificationSettings {
  bool Enabled = false;
  bool OnUplinkFailure = true;
  bool OnException = true;
  std::string MailsendPath = "mailsend-go";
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

// Enabled, and host, sender and recipients all set.
bool NotificationsConfigured();

// The e-mail about a document the uplink gave up on. Returns at once and never raises.
// E-mail sending is not built yet: the call only logs that no mail went out and why.
// Any thread.
void NotifyUplinkFailure(const std::string& DocumentID, const std::string& Name,
                         const std::string& SourceName, const std::string& Message,
                         int32_t Attempts, const TBytes& PdfBytes);

}  // namespace orv
