#pragma once
// A fake control-plane gateway: several HTTPS nodes on 127.0.0.1 (certificates of the
// shared test root) serving one shared state, plus the address of a node that is down
// (a closed port). Serves the manifest ("/api/v1/site/manifest"), artifacts by hash
// ("/api/v1/artifact/<sha256>") and takes site reports ("/api/v1/site/report"); records
// every request with its bearer key. A node can be told to answer 500 or a body that is
// not JSON; an artifact can be served slowly (a byte at a time until the client leaves),
// with another byte count than the manifest declares, or with bytes that do not match
// its hash. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orv::test {

class TTlsTestServer;
class TTlsServerConnection;

struct TFakeGatewayRequest {
  int Node = -1;  // index of the node that took it
  std::string Method;
  std::string Path;   // without the query
  std::string Query;  // the raw query text
  std::string Authorization;
  std::string Body;
};

enum class TGatewayNodeMode { Normal, Error500, NotJson };
enum class TArtifactMode { Normal, Slow, ExtraByte, WrongBytes };

class TFakeGateway {
 public:
  // NodeCount live nodes. Raises when a node cannot listen.
  explicit TFakeGateway(int NodeCount);
  ~TFakeGateway();
  TFakeGateway(const TFakeGateway&) = delete;
  TFakeGateway& operator=(const TFakeGateway&) = delete;

  // "https://127.0.0.1:<port>" of a live node.
  std::string NodeUrl(int Index) const;
  // The same form for a port nothing listens on.
  std::string ClosedNodeUrl() const { return FClosedUrl; }

  // Offers Bytes as the kind's bundle: the manifest lists version, hash, size and notes,
  // and the artifact is served by its hash. Returns the hash.
  std::string Offer(const std::string& Kind, const std::string& Version, std::string Bytes,
                    const std::string& Notes = "", TArtifactMode Mode = TArtifactMode::Normal);
  // The kind's manifest entry as given (for hashes and sizes the fake would not make).
  void SetEntry(const std::string& Kind, const nlohmann::ordered_json& Entry);
  // The whole manifest reply as given, instead of the one made from the offers.
  void SetManifest(const nlohmann::ordered_json& Manifest);
  void SetNodeMode(int Index, TGatewayNodeMode Mode);

  std::vector<TFakeGatewayRequest> Requests() const;
  std::vector<TFakeGatewayRequest> RequestsTo(const std::string& PathStart) const;
  // The parsed bodies of the site reports received.
  std::vector<nlohmann::ordered_json> SiteReports() const;
  // Waits until Condition holds over the requests so far.
  bool WaitFor(const std::function<bool(const std::vector<TFakeGatewayRequest>&)>& Condition,
               std::chrono::milliseconds Timeout = std::chrono::seconds(10)) const;

 private:
  struct TArtifact {
    std::shared_ptr<const std::string> Bytes;
    TArtifactMode Mode = TArtifactMode::Normal;
  };
  void Serve(int Node, TTlsServerConnection& Connection);

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<std::unique_ptr<TTlsTestServer>> FNodes;
  std::vector<TGatewayNodeMode> FModes;
  std::string FClosedUrl;
  nlohmann::ordered_json FBundles = nlohmann::ordered_json::object();
  std::unique_ptr<nlohmann::ordered_json> FManifest;
  std::map<std::string, TArtifact> FArtifacts;
  std::vector<TFakeGatewayRequest> FRequests;
  std::atomic<bool> FStopping{false};
};

}  // namespace orv::test
