#pragma once
// Synchronous HTTPS requests to JSON web APIs (the cloud fax services, the control-plane
// gateway). Each call opens its own connection and shares nothing, so any thread may call.
//
// Every request verifies the server's certificate and host name (the system store plus
// [tls] ca_file), uses TLS 1.2 or later (plain http only to a loopback host), follows no redirects, gives up after 30 s of
// connecting or 30 s without data, and refuses a reply body above 64 MiB.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/JsonText.h"

namespace orv {

class TEvent;

// An unsuccessful HTTP status: "HTTP error %d".
class EHttpError : public std::runtime_error {
 public:
  explicit EHttpError(int HttpCode)
      : std::runtime_error("HTTP error " + std::to_string(HttpCode)), FHttpCode(HttpCode) {}
  int HttpCode() const { return FHttpCode; }

 private:
  int FHttpCode;
};

// A JSON reply that is a value other than an object.
class EHttpNotObject : public std::runtime_error {
 public:
  EHttpNotObject() : std::runtime_error("JSON reply is not an object") {}
};

// A transfer abandoned because one of its abort events was set.
class EHttpAborted : public std::runtime_error {
 public:
  EHttpAborted() : std::runtime_error("Transfer abandoned: stop requested") {}
};

// A reply larger than the request allows: "Reply larger than %d bytes".
class EHttpTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ordered name/value pairs: extra request headers, or query parameters.
using THttpFields = std::vector<std::pair<std::string, std::string>>;

// Events that abandon a transfer in progress once any of them is set (the service's
// shutdown event, a polling thread's stop event). The call then raises.
using THttpAbort = std::vector<const TEvent*>;
// Whether any of Abort's events is set.
bool AbortRequested(const THttpAbort& Abort);

// The query text: "name=value" pairs joined by "&", pairs with an empty name skipped;
// letters, digits and ! $ ' ( ) * - . _ @ kept, a space as "+", every other byte as %XX.
std::string EncodeQueryParams(const THttpFields& Params);

// Text as one URL path segment: letters, digits and - . _ ~ kept, every other byte as %XX;
// in a segment of dots alone the dots are encoded too, so it cannot climb the path.
std::string EncodePathSegment(std::string_view Text);

// The reply of a successful call: nullopt when the body is not JSON; raises EHttpNotObject
// when it is JSON but not an object. StatusCode gets the reply's status on success.
using THttpJsonReply = std::optional<nlohmann::ordered_json>;

// POST of Body with Content-Type ContentType and basic authentication sent on the first
// request.
THttpJsonReply HttpPostWithAuth(const std::string& Url, const std::string& ContentType,
                                const std::string& UserName, const std::string& Password,
                                const THttpFields& Headers, const std::string& Body,
                                int& StatusCode, const THttpAbort& Abort = {});

// GET of Url plus "?" and EncodeQueryParams(Query) when that is not empty.
THttpJsonReply HttpGetJson(const std::string& Url, const THttpFields& Headers,
                           const THttpFields& Query, int& StatusCode, const THttpAbort& Abort = {});

// POST of Json's compact text with Content-Type "application/json".
THttpJsonReply HttpPostJson(const std::string& Url, const THttpFields& Headers,
                            const nlohmann::ordered_json& Json, int& StatusCode,
                            const THttpAbort& Abort = {});

// A member of a reply object as a whole number, or a string holding one; Default otherwise.
// (JsonMemberText in core/JsonText.h reads a member as text.)
int32_t JsonMemberInt(const nlohmann::ordered_json& Object, const std::string& Name,
                      int32_t Default);

// A time at which a request is given up whatever it is doing (connecting, sending,
// waiting), for work that must end on its own rather than at a stop event.
using THttpDeadline = std::chrono::steady_clock::time_point;

// One request as the operations above send it, for callers that need another method,
// a binary reply or a longer read time-out (attachment downloads, PUT).
struct THttpRequest {
  std::string Method = "GET";  // "GET", "POST" or "PUT"
  std::string Url;
  // Sent as the Content-Type header when not empty.
  std::string ContentType;
  THttpFields Headers;
  // Sent for POST and PUT.
  std::string Body;
  // Basic authentication on the first request when UserName is not empty.
  std::string UserName;
  std::string Password;
  // Give up after this long without data.
  int ReadTimeoutMs = 30000;
  // The largest reply body taken; more raises EHttpTooLarge.
  int64_t MaxReplyBytes = 64 * 1024 * 1024;
  THttpAbort Abort;
  // Given up at this time (a std::runtime_error); none: only the time-outs above apply.
  std::optional<THttpDeadline> Deadline;
};

struct THttpResponse {
  int StatusCode = 0;
  std::string Body;  // the raw bytes
};

// Sends Request and returns whatever reply came, whatever its status. Raises
// std::runtime_error (libcurl's message) when no reply came: no connection, a refused
// certificate, a time-out, a reply above MaxReplyBytes (EHttpTooLarge), an address that
// is plain http to a host other than this machine, or a header with a line break; EHttpAborted when an abort event was set.
// StatusCode then gets the status of a reply whose body was cut short (0 when none
// arrived).
THttpResponse HttpRequest(const THttpRequest& Request, int* StatusCode = nullptr);

// Request with a JSON reply, as the operations above read it: a status outside 200..299
// raises EHttpError; StatusCode gets the status of a reply that arrived whole.
THttpJsonReply HttpJsonRequest(const THttpRequest& Request, int& StatusCode);

}  // namespace orv
