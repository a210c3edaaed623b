#pragma once
// Asynchronous HTTP POST with completion callbacks, and a blocking GET for short checks.
//
// One driver thread runs every transfer; each finished request gets a completion thread
// of its own (an idle one is reused, else one is made), which builds the result, calls
// the handler and retires the request. A
// reaper thread frees retired requests once they have rested for five seconds. The
// layer starts on the first post and stops with ShutdownAsyncHttp.
//
// Callers may post from any thread. Handlers run on completion threads, concurrently
// with each other, and must be safe there; an exception from a handler is logged and
// swallowed. Every posted request calls its handler exactly once.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orv {

struct TAsyncHttpResult {
  // A response arrived and its status is 200..299.
  bool Success = false;
  // 0 when no response arrived.
  int StatusCode = 0;
  // The response content as UTF-8 text (also for non-2xx answers).
  std::string Body;
  // Empty on success; "HTTP status %d" for a non-2xx answer; else the failure's message.
  std::string Error;
};

using TAsyncHttpHandler = std::function<void(const TAsyncHttpResult&)>;
using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Starts the request and returns at once. TimeoutMs bounds both the connection and the
// wait for the response. Raises only when the request cannot be started (bad URL or
// header, layer shutting down); the handler is then never called.
void PostAsync(const std::string& Url, const std::string& Body, const std::string& ContentType,
               const THttpHeaders& Headers, int TimeoutMs, TAsyncHttpHandler Handler);

// PostAsync with "Authorization: Bearer <token>" when the token is not empty.
void PostAsyncBearer(const std::string& Url, const std::string& Body,
                     const std::string& ContentType, const std::string& BearerToken,
                     int TimeoutMs, TAsyncHttpHandler Handler);

// PostAsyncBearer with the content type "application/json".
void PostJsonAsync(const std::string& Url, const std::string& Body, const std::string& BearerToken,
                   int TimeoutMs, TAsyncHttpHandler Handler);

// A blocking GET on the calling thread, apart from the asynchronous layer (it works before
// that starts and after it shut down). TimeoutMs bounds both the connection and the wait
// for the response. The result reads as a posted request's; answers above 1 MiB are
// refused. Raises only for a bad URL or header. Thread-safe.
TAsyncHttpResult HttpGet(const std::string& Url, const THttpHeaders& Headers, int TimeoutMs);

// HttpGet with two time-outs: ConnectTimeoutMs for making the connection (the TLS
// handshake included), ResponseTimeoutMs for the answer from the moment it is made. A
// missing answer fails with "No response within %d ms of connecting".
TAsyncHttpResult HttpGet(const std::string& Url, const THttpHeaders& Headers, int ConnectTimeoutMs,
                         int ResponseTimeoutMs);

// True for "localhost" (any case), an address in 127.0.0.0/8, or the IPv6 loopback as a
// URL writes it ("[::1]").
bool IsLoopbackHost(const std::string& Host);

// The host of Url when Url is plain http (written, or guessed as libcurl guesses a URL
// without a scheme) to a host that is not loopback: what is posted there crosses the
// network unencrypted. Empty otherwise, also for a URL that does not parse.
std::string PlainHttpRemoteHost(const std::string& Url);

// Stops the layer. Requests still in flight end with Success false, status 0 and an
// error text; their handlers have run by the time this returns, as have all handlers
// still running, and every request is freed. Nothing when the layer is not started.
// A later post starts the layer again. Must not be called from a handler.
void ShutdownAsyncHttp();

}  // namespace orv
