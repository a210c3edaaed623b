#pragma once
// The SRFax fax source and its [srfax] settings: the unread inbox listed and each fax
// retrieved as a PDF work item through the account's JSON web service (every request a
// POST naming an "action"), marking a fax viewed once it is stored and the intake queue
// holds it, and the connection test of the administration side.
//
// Threads: the listing and the marking run on the SRFax polling thread, the connection
// test on an administration thread; they share nothing but the settings snapshot.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/DataModel.h"
#include "intake/HttpJson.h"
#include "platform/DateTime.h"

namespace orv {

// [srfax] settings; read and replaced as whole snapshots (thread-safe). The compiled
// values apply when no configuration file is loaded.
struct TSRFaxSettings {
  std::string AccessId = "10000";
  std::string AccessPwd = "srf4x0rv";
  std::string Url = "https://www.srfax.com/SRF_SecWebSvc.php";
  bool Enabled = true;

  // All three of AccessId, AccessPwd and Url are set.
  bool Configured() const { return !AccessId.empty() && !AccessPwd.empty() && !Url.empty(); }
};
TSRFaxSettings GetSRFaxSettings();
void SetSRFaxSettings(const TSRFaxSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateSRFaxSettings(const std::function<void(TSRFaxSettings&)>& Change);

// The unread inbound faxes, each retrieved as a work item (Image = the PDF, Name,
// SourceFilename and FaxNumber = the fax's file name, CallerNumber, PageCount, FaxDate);
// Source and Timestamp are left to the caller. A fax whose retrieval fails in any way
// (transport, status, a "Status" other than "Success", no PDF) is logged and left out,
// so it stays unread and is listed again next time. Never raises; an empty list on any
// failure of the inbox request. Abort ends a request under way (the listing then ends).
TFaxInfoList ListSRFaxInbox(const THttpAbort& Abort = {});

// Marks the fax viewed; true when SRFax answered "Success". False (and logged) for an
// empty name or any failure, the Deadline passing included. Never raises.
bool MarkSRFaxViewed(const std::string& FileName, const THttpAbort& Abort = {},
                     std::optional<THttpDeadline> Deadline = std::nullopt);

// For the administration side: true with Pending = the number of unread faxes and an
// empty Message, or false with Pending = 0 and the reason in Message. Never raises.
bool TestSRFaxConnection(int32_t& Pending, std::string& Message);

// The time stamp at the head of an SRFax file name (yyyymmddhhnnss, local time): each
// part read as a whole number, 0 when it is not one; the current local time when the
// parts make no valid date and time.
TDateTime SRFaxFileNameDate(const std::string& FileName);

}  // namespace orv
