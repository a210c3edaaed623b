#pragma once
// The Pellwire relay transport of the uplink: one form-encoded POST per document through
// the asynchronous HTTP layer, answered by the reply XML ("<jsonrx><newrx>") that the
// uplink queue reads like the direct link's; and its [kroll] relay settings.
//
// The relay carries the security code, the key and patient data, so a send goes out only
// over https, or plain http to a loopback host (a local relay or a test).
//
// Threads: HttpSendNewRxAsync runs on the uplink dispatcher; HandlePellwireReply on the
// HTTP layer's completion thread. The settings are whole snapshots (thread-safe); the
// rest keeps no state.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/AsyncHttp.h"
#include "core/MiscUtils.h"
#include "kroll/KrollBackend.h"

namespace orv {

// [kroll] relay settings; read and replaced as whole snapshots (thread-safe).
struct TRelaySettings {
  // The relay's endpoint; empty = relay not configured.
  std::string Url;
  // Kept for the administration side; the transport does not use it.
  std::string LookupUrl;
  std::string AuthHeader = "X-Pellwire-Key";
  std::string AuthValue;
};
TRelaySettings GetRelaySettings();
void SetRelaySettings(const TRelaySettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateRelaySettings(const std::function<void(TRelaySettings&)>& Change);

// Posts the document to the relay and returns; Handler is called once, later, on the HTTP
// layer's completion thread, or at once on the calling thread when the url is empty
// (not retryable) or refused (plain http to a host that is not loopback; retryable). An
// exception while starting the post reaches the caller.
void HttpSendNewRxAsync(const std::string& StoreTelephone, const std::string& RxType,
                        const std::string& Report, const TBytes& Image,
                        const std::string& DocumentID, int32_t RowId,
                        TKrollResponseHandler Handler);

// "Pellwire <url>" (its password masked, MaskUrlPassword), or "Pellwire (url not
// configured)".
std::string DescribePellwire();

// Name "=" the value's UTF-8 bytes with a space as "+", and every byte outside 0x21..0x7E
// and every printable character but letters, digits, "*", "-", "." and "_" as "%XX".
std::string FormField(std::string_view Name, std::string_view Value);

// The relay's form body: storetelephone, rxtype, jsonreq, Rxpic (Base64 of Image in lines
// of 76 characters joined by CR LF), scode, documentid, db_row_id, in that order.
std::string BuildPellwireForm(const std::string& StoreTelephone, const std::string& RxType,
                              const std::string& Report, const TBytes& Image,
                              const std::string& SCode, const std::string& DocumentID,
                              int32_t RowId);

// The key header (auth_header: auth_value) when both are set; else none.
THttpHeaders PellwireHeaders();

// Empty when Url may carry a send: scheme https (any case), or http to 127.0.0.0/8, ::1
// or localhost, the host as libcurl's URL parser reads it. Otherwise the refusal text
// "Pellwire uplink refused: plain http to non-loopback host %s; use https" (the whole URL,
// its password masked, when no host can be read from it).
std::string CheckRelayUrl(const std::string& Url);

// Re-escapes JSON objects written raw into todojson="..." attributes, so that such a
// reply parses; everything else is copied unchanged.
std::string RepairTodoJsonAttributes(std::string_view Text);

// "&", double quote, "<" and ">" to their entities; apostrophes stay.
std::string XmlEscapeBasic(std::string_view Text);

// Turns the relay's answer into the handler call: a 2xx body that parses (or parses once
// repaired) as the reply, retryable; a 2xx body that is not XML, not retryable; any other
// answer or no answer, retryable. Error texts name Url with its password masked.
void HandlePellwireReply(const TAsyncHttpResult& Result, const std::string& Url,
                         const TKrollResponseHandler& Handler);

}  // namespace orv
