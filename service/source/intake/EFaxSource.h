#pragma once
// The eFax fax source and its [efax] settings: a bearer token from the OAuth
// client-credentials grant (cached for the process, renewed 100 s before it ends), the
// received faxes listed and each fax's image fetched as a PDF work item, a fax the full
// intake queue refuses stored for a manual restart, and the connection test of the
// administration side.
//
// Threads: the listing, the token cache and the storing run on the eFax polling thread;
// the connection test runs on an administration thread and touches neither the cache nor
// the thread. The cache is locked all the same.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/DataModel.h"
#include "intake/HttpJson.h"
#include "platform/DateTime.h"

namespace orv {

// [efax] settings; read and replaced as whole snapshots (thread-safe). The compiled
// values apply when no configuration file is loaded.
struct TEFaxSettings {
  std::string UserId = "6F1C2B7E-3A94-4D0B-9E58-1C7A2F3D8B40";
  // The client id.
  std::string AppId = "B2D94E61-7C03-4A8F-A5E2-93F0C6D1E7A5";
  // The client secret.
  std::string ApiKey = "Qx7Lm2Rv9Tz4Kp8W";
  std::string Phone = "18005550100";
  bool Enabled = true;

  // All four of UserId, AppId, ApiKey and Phone are set.
  bool Configured() const {
    return !UserId.empty() && !AppId.empty() && !ApiKey.empty() && !Phone.empty();
  }
};
TEFaxSettings GetEFaxSettings();
void SetEFaxSettings(const TEFaxSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateEFaxSettings(const std::function<void(TEFaxSettings&)>& Change);

// The API server's base address is built in, not a setting; tests point the source at a
// fake here. The token address is base + "/tokens", the list address base +
// "/faxes/received", a fax's image base + "/faxes/<fax_id>/image". Thread-safe.
inline constexpr const char* kEFaxDefaultApiBase = "https://api.efax.com/v1";
void SetEFaxApiBase(const std::string& Base);
std::string EFaxApiBase();

// Requests a new token and replaces the cached one (by a failed one when that fails,
// logged). Never raises.
void AuthenticateEFax(const THttpAbort& Abort = {});
// A token is cached, was issued for the current client id, and its end is more than 100 s
// away.
bool IsEFaxTokenValid();
// Forgets the cached token.
void ClearEFaxToken();

// "yyyy-mm-dd?hh:nn:ss.zzz" followed by a zone offset "+hhmm" or "-hhmm", as UTC. Raises
// std::runtime_error ("Invalid date format", or the offset's conversion error) for any
// other text, a "Z" or "+hh:mm" offset included.
TDateTime ParseEFaxTimestamp(std::string_view Text);

// Called with each fax right after its image was fetched, before the next fetch; may
// replace the item. False: the fax is left out of the listing.
using TEFaxFetched = std::function<bool(std::unique_ptr<TFaxInfo>& Item)>;

// The received faxes (those whose image was not downloaded yet, unless DownloadViewed),
// each with its image fetched as a work item (Image = the PDF, Name, SourceFilename and
// FaxNumber = the fax id, CallerNumber, PageCount 1, FaxDate) and given to Fetched when
// there is one; Source and Timestamp are left to the caller. A fax whose image cannot be
// fetched is logged and left out. Never raises; an empty list when there is no token or the
// list request fails. Abort ends a request under way (the listing then ends with what it
// has).
TFaxInfoList ListEFaxFaxes(bool DownloadViewed, const THttpAbort& Abort = {},
                           const TEFaxFetched& Fetched = {});

// A fax the full intake queue refused: kept in the store (stored now as a new document,
// given a document id when it has none, unless it has its row already) for the next start
// to resume or a restart from the administration side, and logged. Returns false (logged)
// when there is no store or storing failed. Never raises.
bool StoreRefusedEFax(std::unique_ptr<TFaxInfo> Item);

// A fetched fax that a stop of the service kept from the queue: eFax counts its image as
// downloaded and lists it no more, so it is kept in the store (stored now as a new document
// in state Queued, given a document id when it has none, unless it has its row already) for
// the next start to resume, and logged. When there is no store or storing fails, the fax is
// named in the log by its eFax id as lost. Returns whether it is stored. Never raises.
bool StoreEFaxAtStop(std::unique_ptr<TFaxInfo> Item);

// For the administration side: true with Pending = the number of listed faxes and an
// empty Message, or false with Pending = 0 and the reason in Message. Never raises.
bool TestEFaxConnection(int32_t& Pending, std::string& Message);

}  // namespace orv
