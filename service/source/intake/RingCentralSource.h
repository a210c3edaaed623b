#pragma once
// The RingCentral fax source: its [ringcentral] settings, the two API addresses derived
// from the server address, the date cursor and the cursor's date texts; the token cache,
// the paged listing of new faxes, their download and marking read, and the connection test.
//
// Threads: the token cache and the operations that use it (authentication, listing,
// download, marking read) belong to the RingCentral polling thread; the connection test
// runs on any thread and touches neither the cache nor the cursor.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/DataModel.h"
#include "core/MiscUtils.h"
#include "intake/HttpJson.h"
#include "platform/DateTime.h"

namespace orv {

inline constexpr const char* kRingCentralDefaultServerUrl = "https://platform.ringcentral.com";

// [ringcentral] settings; read and replaced as whole snapshots (thread-safe).
struct TRingCentralSettings {
  std::string ServerUrl = kRingCentralDefaultServerUrl;
  // ServerUrl + "/restapi/oauth/token".
  std::string TokenUrl = std::string(kRingCentralDefaultServerUrl) + "/restapi/oauth/token";
  // ServerUrl + "/restapi/v1.0/account/~/extension/~/message-store".
  std::string MessageStoreUrl = std::string(kRingCentralDefaultServerUrl) +
                                "/restapi/v1.0/account/~/extension/~/message-store";
  std::string ClientId;
  std::string ClientSecret;
  std::string JwtToken;
  int PollIntervalMs = 0;
  bool Enabled = true;
  std::string ReadStatus = "Unread";

  // All three of ClientId, ClientSecret and JwtToken are set.
  bool Configured() const {
    return !ClientId.empty() && !ClientSecret.empty() && !JwtToken.empty();
  }
};
TRingCentralSettings GetRingCentralSettings();
void SetRingCentralSettings(const TRingCentralSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateRingCentralSettings(const std::function<void(TRingCentralSettings&)>& Change);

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
// The parsed value, or the current time when Text does not parse.
TDateTime ParseIsoUtcDateOrNow(std::string_view Text);

// The cached access token (one per process, replaced on every authentication).
struct TRCAuthResult {
  std::string AccessToken;
  bool Success = false;
  TDateTime Expires = std::chrono::system_clock::now();
};

// Requests a token with the JWT bearer grant and replaces the cache; nothing when a
// credential is empty. A token's life is capped at 300 s.
void AuthenticateRingCentral(const THttpAbort& Abort = {},
                             std::optional<THttpDeadline> Deadline = std::nullopt);
// A successful token that is still valid 30 s from now.
bool IsRingCentralTokenValid();
// Authenticates unless the cached token is valid; then IsRingCentralTokenValid.
bool EnsureRingCentralAuth(const THttpAbort& Abort = {},
                           std::optional<THttpDeadline> Deadline = std::nullopt);
// Drops the cached token, authenticates, then IsRingCentralTokenValid.
bool ForceRingCentralReauth(const THttpAbort& Abort = {},
                            std::optional<THttpDeadline> Deadline = std::nullopt);
// Drops the cached token (settings changed).
void ClearRingCentralAuth();
// "Authorization: Bearer <token>" and "Accept: application/json".
THttpFields BuildRingCentralHeaders();

// Whether a next-page or attachment address from a reply may be followed with the bearer
// token: https to the host of ServerUrl, or to a host under the same parent domain (the
// media host beside the API host).
bool IsRingCentralPeerUrl(std::string_view Url, std::string_view ServerUrl);

// The new faxes in the message store (at most 10 pages of 100), sorted by FaxDate, with
// their PDF attachments downloaded. EarliestFailed: the earliest creation time of a fax
// that could not be fetched (the epoch when none). Complete: every page was read.
TFaxInfoList PullFaxes(TDateTime& EarliestFailed, bool& Complete, const THttpAbort& Abort = {});
// PUT {"readStatus":"Read"} to the message; one forced re-authentication on a 401. Every
// request of it (the token's included) is given up at Deadline.
bool MarkRingCentralRead(const std::string& MessageId, const THttpAbort& Abort = {},
                         std::optional<THttpDeadline> Deadline = std::nullopt);
// GET of Url with Headers (60 s without data); the bytes only for status 200.
TBytes DownloadRingCentralBinary(const std::string& Url, const THttpFields& Headers, int& Status,
                                 const THttpAbort& Abort = {});
// PUT of the JSON Body; true for a 2xx status.
bool PutRingCentralJson(const std::string& Url, const THttpFields& Headers, const std::string& Body,
                        int& Status, const THttpAbort& Abort = {},
                        std::optional<THttpDeadline> Deadline = std::nullopt);
// The first attachment whose "contentType" is "application/pdf" in any case: its "uri" and
// "id"; both empty when there is none.
void FindPdfAttachment(const nlohmann::ordered_json& Message, std::string& Uri, std::string& Id);
// navigation.nextPage.uri of a listing page, or empty.
std::string NextPageUri(const nlohmann::ordered_json& Page);

// Checks the settings with a fresh token and one listing page, for the administration API.
// The page is listed from the cursor as the poller lists it. Pending: the records on that
// page that the poller would take up (created after the cursor; 0 on failure); Message:
// empty on success, else why. Leaves the cursor alone.
bool TestRingCentralConnection(int& Pending, std::string& Message);

}  // namespace orv
