#pragma once
// A fake Pellwire relay on 127.0.0.1: accepts the uplink's form-encoded POST on any path,
// records the raw body and the key header, and answers as each test scripts it: a reply
// document, an error status with or without a body, a dropped connection or silence
// (no answer until the fake stops). Thread-safe.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orv::test {

// One post as the relay received it.
struct TFakeRelayRequest {
  std::string Path;
  std::string ContentType;
  std::string Body;  // the raw form text
  bool HasKey = false;
  std::string Key;  // value of the key header
};

struct TFakeRelayReply {
  enum class TKind { Answer, Dropped, Silent };
  TKind Kind = TKind::Answer;
  int Status = 200;
  std::string Body;
  std::string ContentType = "text/xml; charset=utf-8";

  static TFakeRelayReply Answer(int Status, const std::string& Body);
  static TFakeRelayReply Dropped();
  static TFakeRelayReply Silent();

  // Canned bodies.
  // One accepted row with a to-do, its escaped per-to-do JSON and a script-image id.
  static std::string AcceptedXml(const std::string& TodoId, int ImageId);
  // The same row with its todojson written raw (unescaped quotes): needs the repair.
  static std::string UnescapedTodoJsonXml(const std::string& TodoId);
  // Two rows: one accepted with a to-do, one rejected.
  static std::string PartialXml(const std::string& TodoId);
  // A reply document without rows.
  static std::string NoRowsXml();
  // Not XML at all.
  static std::string NotXml();
};

class TFakeRelay {
 public:
  explicit TFakeRelay(std::string KeyHeader = "X-Pellwire-Key");
  ~TFakeRelay();
  TFakeRelay(const TFakeRelay&) = delete;
  TFakeRelay& operator=(const TFakeRelay&) = delete;

  // Binds a free port on 127.0.0.1 and serves. Raises when it cannot bind.
  void Start();
  // Ends silent replies (their connections are dropped) and stops serving. Safe twice.
  void Stop();

  int Port() const { return FPort; }
  // "http://127.0.0.1:<port>/pellwire/newrx"
  std::string Url() const;

  // Replies used in order, one per post; the default once they run out.
  void Push(const TFakeRelayReply& Reply);
  void SetDefault(const TFakeRelayReply& Reply);

  std::vector<TFakeRelayRequest> Requests() const;
  // Waits until at least Count posts have arrived.
  bool WaitForRequests(size_t Count,
                       std::chrono::milliseconds Timeout = std::chrono::seconds(10)) const;

 private:
  TFakeRelayReply NextReply();

  const std::string FKeyHeader;
  std::unique_ptr<httplib::Server> FServer;
  std::thread FListener;
  int FPort = -1;
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::deque<TFakeRelayReply> FScript;
  TFakeRelayReply FDefault;
  std::vector<TFakeRelayRequest> FRequests;
  bool FStopping = false;
};

}  // namespace orv::test
