#pragma once
// The uplink back-end switch: which transport carries a recognised prescription to
// Kroll (the direct link or the Pellwire relay), and the uplink settings it holds.

#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

enum class TUplinkMode : uint8_t { Direct = 0, Pellwire = 1, Auto = 2 };

// [kroll] uplink settings; read and replaced as whole snapshots (thread-safe). The
// compiled values apply when no configuration file is loaded.
struct TUplinkSettings {
  TUplinkMode UplinkMode = TUplinkMode::Direct;
  std::string StoreTelephone;
  std::string RxType = "ORVANTA";
  // The store's security code for the relay.
  std::string SCode = "qorvintel";
};
TUplinkSettings GetUplinkSettings();
void SetUplinkSettings(const TUplinkSettings& Settings);

// The trimmed, lower-cased Text as a mode: "pellwire", "pell_wire", "pell-wire", "http",
// "https", "rest" give Pellwire; "direct", "kroll", "native", "inprocess", "in-process"
// give Direct; "auto" gives Auto; anything else (empty included) gives Fallback.
TUplinkMode ParseUplinkMode(std::string_view Text, TUplinkMode Fallback);

// Direct when the trimmed [kroll] host is set, else Pellwire when the trimmed [kroll]
// url is set, else Direct.
TUplinkMode ResolveAutoUplinkMode();

// "pellwire", "auto" or "direct".
std::string UplinkModeName(TUplinkMode Mode);

// One line naming the transport of the stored mode (auto resolved) and its address.
std::string DescribeUplinkBackend();

}  // namespace orv
