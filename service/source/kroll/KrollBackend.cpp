#include "kroll/KrollBackend.h"

#include <algorithm>
#include <mutex>

#include "core/StrFormat.h"
#include "kroll/KrollBackendHttp.h"
#include "kroll/link/KrollConn.h"

namespace orv {

namespace {

std::mutex GSettingsLock;
TUplinkSettings GSettings;

std::string Trimmed(std::string_view Text) {
  auto IsBlank = [](unsigned char Ch) { return Ch <= ' '; };
  while (!Text.empty() && IsBlank(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && IsBlank(Text.back())) Text.remove_suffix(1);
  return std::string(Text);
}

}  // namespace

TUplinkSettings GetUplinkSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetUplinkSettings(const TUplinkSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

TUplinkMode ParseUplinkMode(std::string_view Text, TUplinkMode Fallback) {
  std::string Mode = Trimmed(Text);
  std::transform(Mode.begin(), Mode.end(), Mode.begin(),
                 [](unsigned char Ch) { return (Ch >= 'A' && Ch <= 'Z') ? static_cast<char>(Ch + 32) : Ch; });
  for (const char* Name : {"pellwire", "pell_wire", "pell-wire", "http", "https", "rest"}) {
    if (Mode == Name) return TUplinkMode::Pellwire;
  }
  for (const char* Name : {"direct", "kroll", "native", "inprocess", "in-process"}) {
    if (Mode == Name) return TUplinkMode::Direct;
  }
  if (Mode == "auto") return TUplinkMode::Auto;
  return Fallback;
}

TUplinkMode ResolveAutoUplinkMode() {
  if (!Trimmed(GetKrollLinkSettings().Host).empty()) return TUplinkMode::Direct;
  if (!Trimmed(GetRelaySettings().Url).empty()) return TUplinkMode::Pellwire;
  return TUplinkMode::Direct;
}

std::string UplinkModeName(TUplinkMode Mode) {
  switch (Mode) {
    case TUplinkMode::Pellwire:
      return "pellwire";
    case TUplinkMode::Auto:
      return "auto";
    default:
      return "direct";
  }
}

std::string DescribeUplinkBackend() {
  TUplinkMode Mode = GetUplinkSettings().UplinkMode;
  if (Mode == TUplinkMode::Auto) Mode = ResolveAutoUplinkMode();
  if (Mode == TUplinkMode::Pellwire) {
    const std::string Url = GetRelaySettings().Url;
    return Url.empty() ? "Pellwire (url not configured)" : "Pellwire " + Url;
  }
  const TKrollLinkSettings Link = GetKrollLinkSettings();
  if (Link.Host.empty()) return "in-process Kroll (host not configured)";
  if (Link.Host.find(':') != std::string::npos) return "in-process Kroll " + Link.Host;
  return Format("in-process Kroll %s:%d", Link.Host, Link.Port);
}

}  // namespace orv
