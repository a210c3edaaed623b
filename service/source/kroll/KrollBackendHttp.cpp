/*
 * Sends a prescription report to an HTTP relay and turns the relay's answer into the same handler
 * call the other uplink uses. HttpSendNewRxAsync first checks the configured URL with
 * CheckRelayUrl, then builds a form-encoded body with BuildPellwireForm and FormField and posts it
 * asynchronously. HandlePellwireReply then parses the body as XML. If that fails, it retries once
 * on a copy fixed by RepairTodoJsonAttributes. The relay settings live in one process-wide
 * settings record that the Get, Set and Update functions share.
 */
#include "kroll/KrollBackendHttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/LogMask.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/SettingsRecord.h"
#include "core/StrFormat.h"
#include "kroll/KrollResultXml.h"

namespace orv {

namespace {

// GetRelaySettings returns this record's settings by value, so each caller works on its own
// snapshot.
TSettingsRecord<TRelaySettings> GSettings;

// The time limit in milliseconds that PostAsync receives for each relay post.
constexpr int kRelayTimeoutMs = 30000;
// The image's base64 text is split into lines of this length, joined by CRLF.
constexpr size_t kBase64LineLength = 76;
// The repair scan looks for this text: the attribute name with its opening quote, so that the
// match ends where the value starts.
constexpr std::string_view kTodoJsonAttr = "todojson=\"";

// Printable characters that the relay's form encoding writes as "%XX" all the same.
constexpr std::string_view kEncodedPrintables = "!\"#$%&'()+,/:;<=>?@[\\]^`{|}~";

// These deleters let the unique_ptrs below free curl's URL handles and strings on every return
// path.
struct TCurlUrlFree {
  void operator()(CURLU* Handle) const { curl_url_cleanup(Handle); }
};
struct TCurlTextFree {
  void operator()(char* Text) const { curl_free(Text); }
};

// A part of a parsed URL; "" when it is absent.
std::string UrlPart(CURLU* Handle, CURLUPart Part) {
  char* Raw = nullptr;
  // An absent part and any curl error both give "".
  if (curl_url_get(Handle, Part, &Raw, 0) != CURLUE_OK || Raw == nullptr) return {};
  const std::unique_ptr<char, TCurlTextFree> Text(Raw);
  return std::string(Text.get());
}

// At most Limit bytes of Text, not cutting a UTF-8 sequence in two.
std::string Leading(const std::string& Text, size_t Limit) {
  // Example: with Limit 500, if byte 500 is a continuation byte (10xxxxxx), Cut steps back to that
  // character's lead byte. The whole character is then dropped rather than split.
  if (Text.size() <= Limit) return Text;
  size_t Cut = Limit;
  while (Cut > 0 && (static_cast<unsigned char>(Text[Cut]) & 0xC0) == 0x80) --Cut;
  return Text.substr(0, Cut);
}

TXmlDocumentPtr ParseReply(const std::string& Text) {
  auto Doc = std::make_unique<pugi::xml_document>();
  // A load failure returns nullptr, which sends the caller on to the repair attempt.
  if (!Doc->load_string(Text.c_str(), pugi::parse_default | pugi::parse_declaration))
    return nullptr;
  return Doc;
}

}  // namespace

TRelaySettings GetRelaySettings() {
  return GSettings.Get();
}

void SetRelaySettings(const TRelaySettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateRelaySettings(const std::function<void(TRelaySettings&)>& Change) {
  GSettings.Update(Change);
}

std::string DescribePellwire() {
  const std::string Url = GetRelaySettings().Url;
  // Any password in the URL is masked before the text reaches logs.
  return Url.empty() ? "Pellwire (url not configured)" : "Pellwire " + MaskUrlPassword(Url);
}

std::string FormField(std::string_view Name, std::string_view Value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string Out(Name);
  Out += '=';
  // Space becomes '+'. Control bytes, bytes above 0x7E and the listed punctuation become "%XX" in
  // uppercase hex, and all else passes as is. Example: "a b&c" gives "a+b%26c", and UTF-8 "é"
  // (0xC3 0xA9) gives "%C3%A9".
  for (char Ch : Value) {
    const auto Byte = static_cast<unsigned char>(Ch);
    if (Byte == ' ') {
      Out += '+';
    } else if (Byte < 0x21 || Byte > 0x7E ||
               kEncodedPrintables.find(Ch) != std::string_view::npos) {
      Out += '%';
      Out += kHex[Byte >> 4];
      Out += kHex[Byte & 0x0F];
    } else {
      Out += Ch;
    }
  }
  return Out;
}

std::string BuildPellwireForm(const std::string& StoreTelephone, const std::string& RxType,
                              const std::string& Report, const TBytes& Image,
                              const std::string& SCode, const std::string& DocumentID,
                              int32_t RowId) {
  const std::string Flat = Base64Encode(Image);
  std::string Rxpic;
  // This reserves two bytes per full line for the CRLFs, which is never fewer than the breaks
  // written.
  Rxpic.reserve(Flat.size() + Flat.size() / kBase64LineLength * 2);
  // No CRLF follows the last line, so text of 76 bytes or fewer stays one line.
  for (size_t Pos = 0; Pos < Flat.size(); Pos += kBase64LineLength) {
    if (Pos > 0) Rxpic += "\r\n";
    Rxpic.append(Flat, Pos, kBase64LineLength);
  }
  std::string Body;
  Body += FormField("storetelephone", StoreTelephone);
  Body += '&' + FormField("rxtype", RxType);
  Body += '&' + FormField("jsonreq", Report);
  Body += '&' + FormField("Rxpic", Rxpic);
  Body += '&' + FormField("scode", SCode);
  Body += '&' + FormField("documentid", DocumentID);
  Body += '&' + FormField("db_row_id", std::to_string(RowId));
  return Body;
}

THttpHeaders PellwireHeaders() {
  const TRelaySettings Relay = GetRelaySettings();
  THttpHeaders Headers;
  // The header is sent only when both its name and its value are set.
  if (!Relay.AuthHeader.empty() && !Relay.AuthValue.empty())
    Headers.emplace_back(Relay.AuthHeader, Relay.AuthValue);
  return Headers;
}

std::string CheckRelayUrl(const std::string& Url) {
  // The strict parser needs a scheme and decides acceptance. The lenient one guesses a scheme only
  // to find a host to name in the refusal.
  const std::unique_ptr<CURLU, TCurlUrlFree> Strict(curl_url());
  const std::unique_ptr<CURLU, TCurlUrlFree> Lenient(curl_url());
  // If curl cannot allocate a handle, the URL is refused with the same message.
  if (!Strict || !Lenient)
    return Format("Pellwire uplink refused: plain http to non-loopback host %s; use https",
                  MaskUrlPassword(Url));
  std::string Host;
  if (curl_url_set(Strict.get(), CURLUPART_URL, Url.c_str(), 0) == CURLUE_OK) {
    const std::string Scheme = LowerAscii(UrlPart(Strict.get(), CURLUPART_SCHEME));
    Host = UrlPart(Strict.get(), CURLUPART_HOST);
    // Only https, or http to a loopback host, is accepted; any other scheme falls through to the
    // refusal.
    if (Scheme == "https") return {};
    if (Scheme == "http" && IsLoopbackHost(Host)) return {};
  } else if (curl_url_set(Lenient.get(), CURLUPART_URL, Url.c_str(), CURLU_GUESS_SCHEME) ==
             CURLUE_OK) {
    // No scheme at all: refused whatever the host; the host only names it in the text.
    Host = UrlPart(Lenient.get(), CURLUPART_HOST);
  }
  // When no host could be parsed, the message names the masked URL instead.
  if (Host.empty()) Host = MaskUrlPassword(Url);
  return Format("Pellwire uplink refused: plain http to non-loopback host %s; use https", Host);
}

std::string XmlEscapeBasic(std::string_view Text) { return XmlEscape(Text, false); }

std::string RepairTodoJsonAttributes(std::string_view Text) {
  std::string Result;
  size_t Start = 0;
  for (;;) {
    const size_t Attribute = Text.find(kTodoJsonAttr, Start);
    if (Attribute == std::string_view::npos) {
      Result.append(Text.substr(Start));
      return Result;
    }
    const size_t ValueStart = Attribute + kTodoJsonAttr.size();
    // Depth counts braces outside JSON strings. A backslash inside a string skips the next
    // character, so an escaped quote does not end the string.
    int Depth = 0;
    bool InString = false;
    bool Escaped = false;
    size_t Closing = std::string_view::npos;
    for (size_t Pos = ValueStart; Pos < Text.size(); ++Pos) {
      const char Ch = Text[Pos];
      if (InString) {
        if (Escaped) {
          Escaped = false;
        } else if (Ch == '\\') {
          Escaped = true;
        } else if (Ch == '"') {
          InString = false;
        }
      } else if (Ch == '"') {
        InString = true;
      } else if (Ch == '{') {
        ++Depth;
      } else if (Ch == '}') {
        // The brace that brings Depth from 1 back to 0 closes the object.
        if (Depth-- == 1) {
          Closing = Pos;
          break;
        }
      }
    }
    // The object only counts as complete when its closing brace is followed directly by the
    // attribute's closing quote.
    const bool Complete =
        Closing != std::string_view::npos && Closing + 1 < Text.size() && Text[Closing + 1] == '"';
    const std::string_view Value =
        Complete ? Text.substr(ValueStart, Closing + 1 - ValueStart) : std::string_view();
    // Copying up to the value start and resuming there lets the next search move past this marker,
    // so the loop always progresses.
    if (!Complete || Value.find('"') == std::string_view::npos) {
      // Not a raw object, or one already escaped: copied as it stands.
      Result.append(Text.substr(Start, ValueStart - Start));
      Start = ValueStart;
      continue;
    }
    Result.append(Text.substr(Start, Attribute - Start));
    Result.append(kTodoJsonAttr);
    Result += XmlEscapeBasic(Value);
    Result += '"';
    // Resumes after the closing brace and its quote.
    Start = Closing + 2;
  }
}

void HandlePellwireReply(const TAsyncHttpResult& Result, const std::string& Url,
                         const TKrollResponseHandler& Handler) {
  // A parsed reply goes to the handler with an empty error and image 0. An unparsable one, even
  // after repair, is reported as not retryable, with at most 500 bytes of the body.
  if (Result.Success) {
    if (TXmlDocumentPtr Reply = ParseReply(Result.Body)) {
      Handler(std::move(Reply), "", true, 0);
      return;
    }
    const std::string Repaired = RepairTodoJsonAttributes(Result.Body);
    // The reply is parsed a second time only when the repair changed something.
    if (Repaired != Result.Body) {
      if (TXmlDocumentPtr Reply = ParseReply(Repaired)) {
        Log("Kroll response had unescaped todojson attribute(s); repaired and parsed");
        Handler(std::move(Reply), "", true, 0);
        return;
      }
    }
    Handler(nullptr,
            Format("Invalid XML response from %s: %s", MaskUrlPassword(Url), Leading(Result.Body, 500)),
            false, 0);
    return;
  }
  // HTTP failures are retryable; a non-empty body is added after a CRLF.
  if (!Result.Body.empty()) {
    Handler(nullptr, "Kroll HTTP error: " + Result.Error + "\r\n" + Result.Body, true, 0);
  } else {
    Handler(nullptr, "Kroll HTTP error: " + Result.Error, true, 0);
  }
}

void HttpSendNewRxAsync(const std::string& StoreTelephone, const std::string& RxType,
                        const std::string& Report, const TBytes& Image,
                        const std::string& DocumentID, int32_t RowId,
                        TKrollResponseHandler Handler) {
  const std::string Url = GetRelaySettings().Url;
  if (Url.empty()) {
    // An empty URL is reported as not retryable, unlike a refused URL below.
    Handler(nullptr, "Pellwire uplink is not configured ([kroll] url is empty)", false, 0);
    return;
  }
  // Refused before anything is built: the form holds the security code and patient data.
  const std::string Refusal = CheckRelayUrl(Url);
  if (!Refusal.empty()) {
    Handler(nullptr, Refusal, true, 0);
    return;
  }
  const std::string Body = BuildPellwireForm(StoreTelephone, RxType, Report, Image,
                                             GetUplinkSettings().SCode, DocumentID, RowId);
  // Url is copied into the callback for its error text, and Handler is moved into it. The reply
  // goes through HandlePellwireReply when PostAsync completes.
  PostAsync(Url, Body, "application/x-www-form-urlencoded", PellwireHeaders(), kRelayTimeoutMs,
            [Url, Handler = std::move(Handler)](const TAsyncHttpResult& Result) {
              HandlePellwireReply(Result, Url, Handler);
            });
}

}  // namespace orv
