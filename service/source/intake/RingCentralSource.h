#pragma once
// The RingCentral fax source: its [ringcentral] settings, the two API addresses derived
// from the server address, the date cursor and the cursor's date texts.

#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace orv {

inline constexpr const char* kRingCentralDefaultServerUrl = "https://platform.ringcentral.com";

// [ringcentral] settings; read and replaced as whole snapshots (thread-safe).
struct TRingCentralSettings {
  std::string ServerUrl = kRingCentralDefaultServerUrl;
  // ServerUrl + "/restapi/oauth/token".
  std::string TokenUrl = std::string(kRingCentralDefaultServerUrl) + "/restapi/oauth/token";
  // ServerUrl + "/restapi/v1.0/account/~/extension/~/message-store".
  std::string MessageStoreUrl =
      std::string(kRingCentralDefaultServerUrl) + "/restapi/v1.0/account/~/extension/~/message-store";
  std::string ClientId;
  std::string ClientSecret;
  std::string JwtToken;
  int PollIntervalMs = 0;
  bool Enabled = true;
  std::string ReadStatus = "Unread";
};
TRingCentralSettings GetRingCentralSettings();
void SetRingCentralSettings(const TRingCentralSettings& Settings);

// Sets TokenUrl and MessageStoreUrl from ServerUrl.
void DeriveRingCentralAddresses(TRingCentralSettings& Settings);

// The listing cursor (UTC); the epoch means none. Thread-safe.
TDateTime GetRingCentralCursor();
void SetRingCentralCursor(TDateTime Cursor);

// "yyyy-mm-ddThh:nn:ss[.fff][Z]" as UTC. One trailing "Z" is dropped; up to three digits
// after a "." are milliseconds and whatever follows them is ignored; any other text
// after the seconds fails the parse.
bool TryParseIsoUtcDate(std::string_view Text, TDateTime& Value);
// "yyyy-mm-ddThh:nn:ssZ" of Value in UTC.
std::string FormatIsoUtcDate(TDateTime Value);
// The current UTC time less 60 minutes: where listing starts without a stored cursor.
TDateTime InitialRingCentralCursor();

}  // namespace orv
