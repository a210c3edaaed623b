#pragma once
// The uplink back-end switch: which transport carries a recognised prescription to
// Kroll (the direct link or the Pellwire relay), the uplink settings it holds, the
// callback through which both transports report a send, and the interpretation of the
// reply document they both deliver ("<jsonrx><newrx>" with one row per drug).
//
// Threads: the settings are whole snapshots (thread-safe); every routine here keeps no
// state between calls and may run on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "core/MiscUtils.h"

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
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateUplinkSettings(const std::function<void(TUplinkSettings&)>& Change);

// The trimmed, lower-cased Text as a mode: "pellwire", "pell_wire", "pell-wire", "http",
// "https", "rest" give Pellwire; "direct", "kroll", "native", "inprocess", "in-process"
// give Direct; "auto" gives Auto; anything else (empty included) gives Fallback.
TUplinkMode ParseUplinkMode(std::string_view Text, TUplinkMode Fallback);

// Direct when the trimmed [kroll] host is set, else Pellwire when the trimmed [kroll]
// url is set, else Direct.
TUplinkMode ResolveAutoUplinkMode();

// "pellwire", "auto" or "direct".
std::string UplinkModeName(TUplinkMode Mode);

// The stored mode with Auto resolved by ResolveAutoUplinkMode.
TUplinkMode EffectiveUplinkMode();

// One line naming the transport of the stored mode (auto resolved) and its address.
std::string DescribeUplinkBackend();

// A parsed reply document; null when there is none.
using TXmlDocumentPtr = std::unique_ptr<pugi::xml_document>;

// How a transport reports one send: called exactly once for every send that started (a
// send whose start raises does not call it), on the transport's own thread. ErrorText
// not empty: the send failed, Reply is null and Retryable says whether repeating the same
// send is safe and useful. ErrorText empty: Reply holds the parsed reply; Retryable is
// true unless Kroll may hold to-dos that the reply does not show (then a reply that is
// not accepted is not sent again). ImageId: the script image Kroll holds for the
// document as the send knows it (attached by it, also in a send that then failed, or
// reused), 0 when none; the relay reports its image in the reply rows only and gives 0.
// The handler owns the reply.
using TKrollResponseHandler = std::function<void(
    TXmlDocumentPtr Reply, const std::string& ErrorText, bool Retryable, int32_t ImageId)>;

// Sends one document through the effective transport: the relay gets the store
// telephone, Rx type, report, image, document id and row id; the direct link the report,
// image, existing script-image id and document id. The outcome arrives through Handler;
// an exception while starting the send reaches the caller (and Handler is not called).
void SendNewRxAsync(const std::string& StoreTelephone, const std::string& RxType,
                    const std::string& Report, const TBytes& Image, int32_t ExistingImageId,
                    const std::string& DocumentID, int32_t RowId, TKrollResponseHandler Handler);

// The reconcile poller's to-do lookup over the direct link. False with an error text
// when the relay is the effective transport or the lookup fails.
bool LookupTodo(const std::string& TodoIdText, const std::string& RxNumText, bool Flag,
                TXmlDocumentPtr& Reply, std::string& ErrorText);

// "requestid=%s din=%s insertstatus=%s message=%s" from the row's trimmed attributes.
std::string DescribeReplyRow(const pugi::xml_node& Row);

// Insert status "A" or "ACCEPTED", or an empty status with the message "ACCEPTED"
// (both trimmed, letter case ignored).
bool IsRowAccepted(std::string_view InsertStatus, std::string_view Message);

// True when the reply has rows and every one is accepted. Summary: "Accepted: " or
// "Rejected: " and the rows described, "; " between them; or the text saying what the
// reply lacked. Never raises.
bool IsReplyAccepted(const pugi::xml_document* Reply, std::string& Summary);

// The first row's positive imageid, in document order; 0 when none.
int32_t ReplyImageId(const pugi::xml_document* Reply);

// The to-do summary of a reply, as stored in TFaxInfo.TodoIds and TFaxInfo.TodoJson.
struct TTodoInfo {
  // Distinct positive to-do ids joined with "," in the order first met.
  std::string TodoIds;
  // {"todoids","review_required","review_message","todos","rows"} in the ASCII-only
  // JSON form (core/JsonText.h).
  std::string TodoJson;
  bool Review = false;
  std::string ReviewMessage;
};

// True when any row carries a to-do id or a to-do JSON; Info is then filled. Without a
// document, a document element or rows it returns false and leaves Info empty. Never
// raises for a malformed reply: an unreadable to-do JSON only sets the review note.
bool ExtractTodoInfo(const pugi::xml_document* Reply, TTodoInfo& Info);

}  // namespace orv
