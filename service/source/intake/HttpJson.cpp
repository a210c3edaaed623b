/*
 * Sends HTTP and HTTPS requests through libcurl and returns either the raw reply or a JSON object.
 * HttpRequest builds one easy handle per call and sets bounds on reply size, connect time, read
 * stalls and an optional deadline. Perform then runs the transfer on its own multi handle, whose
 * wait also wakes when one of the request's abort events is set. JsonCall sits under the JSON
 * helpers: it records the status, raises EHttpError outside 200..299, then parses the body. The
 * query and path encoders and JsonMemberInt are separate helpers for building URLs and reading
 * reply members.
 */
#include "intake/HttpJson.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/AsyncHttp.h"
#include "core/CurlHeaders.h"
#include "core/CurlTls.h"
#include "core/JsonText.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "platform/Event.h"

namespace orv {

namespace {

constexpr long kConnectTimeoutMs = 30000;
// Replies larger than this are refused rather than held in memory.
constexpr size_t kMaxReplyBytes = 64u * 1024u * 1024u;
// The longest a transfer waits for its sockets before it looks at the abort events again
// (the events' descriptors wake it at once; this is only a backstop).
constexpr int kPollMs = 1000;

// State shared by WriteReply and CheckAbort through libcurl's user pointer. TooLarge tells a size
// refusal apart from other write failures, and Abort points at the request's events.
struct TTransfer {
  std::string Body;
  size_t MaxBytes = kMaxReplyBytes;
  bool TooLarge = false;
  const THttpAbort* Abort = nullptr;
};

// Returning fewer bytes than Size*Count makes libcurl end the transfer with a write error, so
// returning 0 is how an oversized reply stops. Example: MaxBytes 10, Body holding 8, a chunk of 4
// gives 12 > 10, so nothing is appended and TooLarge is set.
size_t WriteReply(char* Data, size_t Size, size_t Count, void* User) {
  auto* Into = static_cast<TTransfer*>(User);
  const size_t Bytes = Size * Count;
  if (Into->Body.size() + Bytes > Into->MaxBytes) {
    Into->TooLarge = true;
    return 0;
  }
  Into->Body.append(Data, Bytes);
  return Bytes;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which HttpRequest turns into
// EHttpAborted.
int CheckAbort(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return AbortRequested(*static_cast<TTransfer*>(User)->Abort) ? 1 : 0;
}

// Turns any failed setopt into a runtime_error carrying libcurl's text, so a rejected option stops
// the request before anything is sent.
void Set(CURLcode Code) {
  if (Code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(Code));
}

using TEasy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using TMulti = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// Runs the transfer on a multi handle of its own, so the wait can also watch the abort
// events' descriptors and a set event ends the transfer at once.
CURLcode Perform(CURL* Client, const THttpAbort& Abort) {
  TMulti Multi(curl_multi_init(), &curl_multi_cleanup);
  if (!Multi) throw std::runtime_error("Cannot create the HTTP transfer engine");
  // Each non-null abort event's descriptor joins the poll, so setting the event wakes
  // curl_multi_poll before kPollMs runs out.
  std::vector<curl_waitfd> Extra;
  for (const TEvent* Event : Abort)
    if (Event != nullptr) Extra.push_back(curl_waitfd{Event->NativeHandle(), CURL_WAIT_POLLIN, 0});
  if (curl_multi_add_handle(Multi.get(), Client) != CURLM_OK)
    throw std::runtime_error("Cannot start the HTTP transfer");
  CURLcode Outcome = CURLE_OK;
  for (;;) {
    // Checked before every step, including the first, so an event already set ends the call
    // without driving the transfer.
    if (AbortRequested(Abort)) {
      Outcome = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int Running = 0;
    curl_multi_perform(Multi.get(), &Running);
    int Left = 0;
    bool Done = false;
    // Drains every pending message; only a DONE message for this client ends the loop, carrying
    // the transfer's result.
    while (CURLMsg* Message = curl_multi_info_read(Multi.get(), &Left)) {
      if (Message->msg == CURLMSG_DONE && Message->easy_handle == Client) {
        Outcome = Message->data.result;
        Done = true;
      }
    }
    if (Done) break;
    curl_multi_poll(Multi.get(), Extra.data(), static_cast<unsigned>(Extra.size()), kPollMs,
                    nullptr);
  }
  // Detaches the easy handle before the multi handle is cleaned up at scope end, leaving the
  // caller's handle usable for getinfo.
  curl_multi_remove_handle(Multi.get(), Client);
  return Outcome;
}

THttpJsonReply ParseReply(const THttpResponse& Reply) {
  nlohmann::ordered_json Value = ParseJsonText(Reply.Body);
  // A discarded value from ParseJsonText gives an empty reply rather than an error; valid JSON
  // that is not an object raises.
  if (Value.is_discarded()) return std::nullopt;
  if (!Value.is_object()) throw EHttpNotObject();
  return Value;
}

// Runs Request; a status outside 200..299 raises EHttpError. StatusCode gets the
// status of every reply that arrived whole.
THttpJsonReply JsonCall(const THttpRequest& Request, int& StatusCode) {
  const THttpResponse Reply = HttpRequest(Request);
  StatusCode = Reply.StatusCode;
  // A status outside 2xx raises before the body is parsed, so an error page is never read as JSON.
  if (Reply.StatusCode < 200 || Reply.StatusCode > 299) throw EHttpError(Reply.StatusCode);
  return ParseReply(Reply);
}

// The characters query text keeps as they are. '~' is not among them, so it becomes %7E.
bool Unreserved(unsigned char C) {
  if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9')) return true;
  switch (C) {
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '_':
    case '@':
      return true;
    default:
      return false;
  }
}

// A space becomes '+' and every other byte becomes %XX in upper-case hex. Example: "a b&é" in
// UTF-8 gives "a+b%26%C3%A9".
std::string EncodeQueryText(const std::string& Text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(Text.size());
  for (const char Raw : Text) {
    const auto C = static_cast<unsigned char>(Raw);
    if (Unreserved(C)) {
      Out += static_cast<char>(C);
    } else if (C == ' ') {
      Out += '+';
    } else {
      Out += '%';
      Out += kHex[C >> 4];
      Out += kHex[C & 0x0F];
    }
  }
  return Out;
}

}  // namespace

// Pairs with an empty name are dropped, and an empty value still gives "name=". Example: {q:"x y",
// "":"z", n:""} gives "q=x+y&n=".
std::string EncodeQueryParams(const THttpFields& Params) {
  std::string Out;
  for (const auto& [Name, Value] : Params) {
    if (Name.empty()) continue;
    if (!Out.empty()) Out += '&';
    Out += EncodeQueryText(Name) + "=" + EncodeQueryText(Value);
  }
  return Out;
}

std::string EncodePathSegment(std::string_view Text) {
  static const char kHex[] = "0123456789ABCDEF";
  // A segment made only of dots has every dot escaped, so "." becomes "%2E" and ".." becomes
  // "%2E%2E", which cannot act as a relative step. "a.b" keeps its dot, and a space becomes %20,
  // not '+'.
  const bool OnlyDots = Text.find_first_not_of('.') == std::string_view::npos;
  std::string Out;
  for (const char Raw : Text) {
    const auto C = static_cast<unsigned char>(Raw);
    const bool Keep = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
                      C == '-' || C == '_' || C == '~' || (C == '.' && !OnlyDots);
    if (Keep) {
      Out += static_cast<char>(C);
    } else {
      Out += '%';
      Out += kHex[C >> 4];
      Out += kHex[C & 0x0F];
    }
  }
  return Out;
}

bool AbortRequested(const THttpAbort& Abort) {
  for (const TEvent* Event : Abort)
    if (Event != nullptr && Event->IsSet()) return true;
  return false;
}

// Gives Default when Object is not an object, the member is missing, or its type is neither an
// integer nor a string. Default is also used for a value outside int32 range or a string
// TryReadInteger rejects. Example: 3000000000 gives Default, and "42" gives 42.
int32_t JsonMemberInt(const nlohmann::ordered_json& Object, const std::string& Name,
                      int32_t Default) {
  if (!Object.is_object()) return Default;
  const auto Found = Object.find(Name);
  if (Found == Object.end()) return Default;
  int32_t Value = Default;
  if (Found->is_number_integer()) {
    const int64_t Wide = Found->get<int64_t>();
    if (Wide >= INT32_MIN && Wide <= INT32_MAX) Value = static_cast<int32_t>(Wide);
  } else if (Found->is_number_unsigned()) {
    const uint64_t Wide = Found->get<uint64_t>();
    if (Wide <= INT32_MAX) Value = static_cast<int32_t>(Wide);
  } else if (Found->is_string()) {
    if (!TryReadInteger(Found->get<std::string>(), Value)) Value = Default;
  }
  return Value;
}

THttpResponse HttpRequest(const THttpRequest& Request, int* StatusCode) {
  // Zeroed first, so a throw before the transfer leaves the caller with 0.
  if (StatusCode != nullptr) *StatusCode = 0;
  if (HasLineBreak(Request.Url)) throw std::runtime_error("Invalid URL: line break");
  InitCurlOnce();
  TEasy Easy(curl_easy_init(), &curl_easy_cleanup);
  if (!Easy) throw std::runtime_error("Cannot create an HTTP client");
  CURL* C = Easy.get();

  TCurlHeaderList Headers = EmptyCurlHeaderList();
  if (!Request.ContentType.empty()) AddCurlHeader(Headers, "Content-Type", Request.ContentType);
  for (const auto& [Name, Value] : Request.Headers) AddCurlHeader(Headers, Name, Value);
  AddNoExpectHeader(Headers);

  TTransfer Transfer;
  Transfer.Abort = &Request.Abort;
  // A negative MaxReplyBytes is clamped to 0, so any non-empty reply then counts as too large.
  Transfer.MaxBytes = static_cast<size_t>(std::max<int64_t>(0, Request.MaxReplyBytes));
  char ErrorText[CURL_ERROR_SIZE] = {};
  Set(curl_easy_setopt(C, CURLOPT_URL, Request.Url.c_str()));
  // Plain http carries tokens and documents in the clear: only to this machine.
  const std::string PlainHost = PlainHttpRemoteHost(Request.Url);
  if (!PlainHost.empty()) {
    throw std::runtime_error(Format("Refused plain http to %s: https is required", PlainHost));
  }
  Set(curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "http,https"));
  // Redirects are not followed: a 3xx reply comes back as its status, and JsonCall raises
  // EHttpError for it.
  Set(curl_easy_setopt(C, CURLOPT_FOLLOWLOCATION, 0L));
  // Keeps libcurl from using signals for its timeouts, which a multi-threaded process needs.
  Set(curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L));
  if (Request.Method == "GET") {
    Set(curl_easy_setopt(C, CURLOPT_HTTPGET, 1L));
  } else if (Request.Method == "POST" || Request.Method == "PUT") {
    Set(curl_easy_setopt(C, CURLOPT_POST, 1L));
    // libcurl keeps a pointer to Request.Body without copying it, so Request must stay alive until
    // Perform returns, which it does as a reference held for the whole call.
    Set(curl_easy_setopt(C, CURLOPT_POSTFIELDS, Request.Body.data()));
    Set(curl_easy_setopt(C, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(Request.Body.size())));
    // PUT sends the same body as POST, with only the method word replaced.
    if (Request.Method == "PUT") Set(curl_easy_setopt(C, CURLOPT_CUSTOMREQUEST, "PUT"));
  } else {
    throw std::runtime_error(Format("Unsupported HTTP method: %s", Request.Method));
  }
  Set(curl_easy_setopt(C, CURLOPT_HTTPHEADER, Headers.get()));
  if (!Request.UserName.empty()) {
    Set(curl_easy_setopt(C, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
    Set(curl_easy_setopt(C, CURLOPT_USERNAME, Request.UserName.c_str()));
    Set(curl_easy_setopt(C, CURLOPT_PASSWORD, Request.Password.c_str()));
  }
  Set(curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs));
  if (Request.Deadline) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *Request.Deadline - std::chrono::steady_clock::now())
                          .count();
    // Example: a deadline 1500 ms away sets a 1500 ms total timeout. Less than 1 ms left raises
    // without sending anything.
    if (Left < 1) throw std::runtime_error("Request not sent: its deadline has passed");
    Set(curl_easy_setopt(C, CURLOPT_TIMEOUT_MS, static_cast<long>(Left)));
  }
  // A read time-out: no data for the whole period, however long the transfer runs.
  const long ReadSeconds = std::max(1, (Request.ReadTimeoutMs + 999) / 1000);
  Set(curl_easy_setopt(C, CURLOPT_LOW_SPEED_LIMIT, 1L));
  Set(curl_easy_setopt(C, CURLOPT_LOW_SPEED_TIME, ReadSeconds));
  // Lets libcurl refuse at once when the reply announces a larger Content-Length. WriteReply
  // catches replies that announce no length.
  Set(curl_easy_setopt(C, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(Transfer.MaxBytes)));
  Set(curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, WriteReply));
  Set(curl_easy_setopt(C, CURLOPT_WRITEDATA, &Transfer));
  // Progress must be on for the CheckAbort callback to run at all.
  Set(curl_easy_setopt(C, CURLOPT_NOPROGRESS, 0L));
  Set(curl_easy_setopt(C, CURLOPT_XFERINFOFUNCTION, CheckAbort));
  Set(curl_easy_setopt(C, CURLOPT_XFERINFODATA, &Transfer));
  Set(curl_easy_setopt(C, CURLOPT_ERRORBUFFER, ErrorText));
  ApplyCurlTlsPolicy(C);

  const CURLcode Outcome = Perform(C, Request.Abort);
  long Status = 0;
  // Read even when the transfer failed, so the caller's StatusCode shows any status that arrived.
  curl_easy_getinfo(C, CURLINFO_RESPONSE_CODE, &Status);
  if (StatusCode != nullptr) *StatusCode = static_cast<int>(Status);
  if (Outcome == CURLE_ABORTED_BY_CALLBACK) throw EHttpAborted();
  if (Outcome != CURLE_OK) {
    // A size refusal is recognised either from WriteReply's flag or from libcurl's own limit.
    if (Transfer.TooLarge || Outcome == CURLE_FILESIZE_EXCEEDED)
      throw EHttpTooLarge(Format("Reply larger than %d bytes", static_cast<long long>(Transfer.MaxBytes)));
    // libcurl's error buffer is preferred because it is usually more specific than the generic
    // code text.
    throw std::runtime_error(ErrorText[0] != '\0' ? ErrorText : curl_easy_strerror(Outcome));
  }
  THttpResponse Reply;
  Reply.StatusCode = static_cast<int>(Status);
  Reply.Body = std::move(Transfer.Body);
  return Reply;
}

THttpJsonReply HttpJsonRequest(const THttpRequest& Request, int& StatusCode) {
  return JsonCall(Request, StatusCode);
}

THttpJsonReply HttpPostWithAuth(const std::string& Url, const std::string& ContentType,
                                const std::string& UserName, const std::string& Password,
                                const THttpFields& Headers, const std::string& Body,
                                int& StatusCode, const THttpAbort& Abort) {
  THttpRequest Request;
  Request.Method = "POST";
  Request.Url = Url;
  Request.ContentType = ContentType;
  Request.Headers = Headers;
  Request.Body = Body;
  Request.UserName = UserName;
  Request.Password = Password;
  Request.Abort = Abort;
  return JsonCall(Request, StatusCode);
}

THttpJsonReply HttpGetJson(const std::string& Url, const THttpFields& Headers,
                           const THttpFields& Query, int& StatusCode, const THttpAbort& Abort) {
  THttpRequest Request;
  Request.Url = Url;
  const std::string QueryText = EncodeQueryParams(Query);
  if (!QueryText.empty()) Request.Url += "?" + QueryText;
  // The GET helper sends this Content-Type even though it has no body.
  Request.ContentType = "application/json";
  Request.Headers = Headers;
  Request.Abort = Abort;
  return JsonCall(Request, StatusCode);
}

THttpJsonReply HttpPostJson(const std::string& Url, const THttpFields& Headers,
                            const nlohmann::ordered_json& Json, int& StatusCode,
                            const THttpAbort& Abort) {
  THttpRequest Request;
  Request.Method = "POST";
  Request.Url = Url;
  Request.ContentType = "application/json";
  Request.Headers = Headers;
  Request.Body = ToAsciiJson(Json);
  Request.Abort = Abort;
  return JsonCall(Request, StatusCode);
}

}  // namespace orv
