#pragma once
// A small HTTPS/1.1 server for the fakes of cloud web APIs, on 127.0.0.1 with the shared
// test certificates (or the untrusted second root's). Each connection carries one request,
// which the handler answers with a reply: a status, headers and body; silence (no answer
// until the server stops); headers and part of a body followed by silence; a body of a
// given size streamed without a length; or a request held unanswered until the test
// releases it, then handled only if its client is still there. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orv::test {

class TTlsTestServer;
class TTlsServerConnection;

struct TFakeHttpRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::string Path;    // the target without its query
  std::string Query;   // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first header of that name (any case); empty when absent.
  std::string Header(const std::string& Name) const;
  bool HasHeader(const std::string& Name) const;
  // The "user:password" of a Basic Authorization header; empty when there is none.
  std::string BasicCredentials() const;
};

struct TFakeHttpReply {
  enum class TKind { Answer, Silent, PartialThenSilent, Stream, Held };
  TKind Kind = TKind::Answer;
  int Status = 200;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Stream: this many bytes, sent without Content-Length and ended by the close.
  size_t StreamBytes = 0;
  // Held: called once the hold is released, and only while the client still waits; its
  // answer (of kind Answer) is sent. A server that stops first calls nothing.
  std::function<TFakeHttpReply()> Then;

  static TFakeHttpReply Json(int Status, const std::string& Body);
  static TFakeHttpReply Text(int Status, const std::string& Body,
                             const std::string& ContentType = "text/plain");
  static TFakeHttpReply Silent();
  // A 200 announcing a long body, of which only Body is sent before the silence.
  static TFakeHttpReply PartialThenSilent(const std::string& Body);
  static TFakeHttpReply Stream(size_t Bytes);
  static TFakeHttpReply Held(std::function<TFakeHttpReply()> Then);
};

class TFakeHttpsServer {
 public:
  using THandler = std::function<TFakeHttpReply(const TFakeHttpRequest& Request)>;

  // Serves at once; Untrusted presents a certificate of a root nobody trusts.
  explicit TFakeHttpsServer(THandler Handler, bool Untrusted = false);
  // Ends every silence and stops serving.
  ~TFakeHttpsServer();
  TFakeHttpsServer(const TFakeHttpsServer&) = delete;
  TFakeHttpsServer& operator=(const TFakeHttpsServer&) = delete;

  uint16_t Port() const;
  // "https://127.0.0.1:<port>"
  std::string BaseUrl() const;
  // TCP connections accepted (a refused handshake included).
  int Connections() const;
  // Every request received, in order.
  std::vector<TFakeHttpRequest> Requests() const;
  // Ends the silences under way and every later one (their connections close without
  // an answer).
  void EndSilences();
  // Requests held at the moment.
  int HeldRequests() const;
  // Releases the held requests and answers every later one at once (see TKind::Held).
  void ReleaseHeld();

 private:
  void Serve(TTlsServerConnection& Connection);

  THandler FHandler;
  mutable std::mutex FLock;
  std::condition_variable FReleased;
  bool FSilenceOver = false;
  bool FHoldOver = false;
  int FHeld = 0;
  std::vector<TFakeHttpRequest> FRequests;
  std::unique_ptr<TTlsTestServer> FServer;
};

// The test root as [tls] ca_file for one scope, restoring the previous value after.
class TTrustTestRoot {
 public:
  TTrustTestRoot();
  ~TTrustTestRoot();
  TTrustTestRoot(const TTrustTestRoot&) = delete;
  TTrustTestRoot& operator=(const TTrustTestRoot&) = delete;

 private:
  std::string FPrevious;
};

}  // namespace orv::test
