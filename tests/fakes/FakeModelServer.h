#pragma once
// A fake OpenAI-style model server (llama.cpp-compatible) on 127.0.0.1: answers
// POST /v1/chat/completions, checking the Bearer key when one is set, and GET /health.
// Each test scripts what the chat route does: a canned answer, a delay, an error status,
// a truncated body, a dropped connection or silence. Thread-safe.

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

// One chat request as the fake received it.
struct TFakeChatRequest {
  std::string Authorization;  // empty when the header was absent
  bool HasAuthorization = false;
  std::string ContentType;
  std::string Body;
  std::chrono::steady_clock::time_point Arrived;
};

// What the fake does with one chat request.
struct TFakeReply {
  enum class TKind {
    Answer,     // Status and Body after DelayMs
    Truncated,  // the headers and half of Body, then the connection is closed
    Dropped,    // the connection is closed without any answer
    Silent      // no answer until the client gives up or the fake stops
  };
  TKind Kind = TKind::Answer;
  int Status = 200;
  std::string Body;
  int DelayMs = 0;
  std::string ContentType = "application/json; charset=utf-8";

  // A 200 chat completion whose first choice's message content is Content.
  static TFakeReply Completion(const std::string& Content, int DelayMs = 0);
  static TFakeReply Raw(int Status, const std::string& Body, int DelayMs = 0);
  // Status with the server's error object {"error":{"code","message","type"}}.
  static TFakeReply Error(int Status, const std::string& Message);
  static TFakeReply Truncated(const std::string& Content);
  static TFakeReply Dropped();
  static TFakeReply Silent();
};

// The JSON text of a chat completion holding Content.
std::string FakeCompletionBody(const std::string& Content);

class TFakeModelServer {
 public:
  // ApiKey empty: any or no Authorization header is accepted.
  explicit TFakeModelServer(std::string ApiKey = "");
  ~TFakeModelServer();
  TFakeModelServer(const TFakeModelServer&) = delete;
  TFakeModelServer& operator=(const TFakeModelServer&) = delete;

  // Port 0: any free port. Raises when the port cannot be bound.
  void Start(const std::string& Host = "127.0.0.1", int Port = 0);
  // Ends silent and delayed replies and stops serving. Safe to call twice.
  void Stop();
  // Blocks the calling thread until Stop (program mode).
  void Wait();

  int Port() const { return FPort; }
  // "http://127.0.0.1:<port>/"
  std::string Url() const;

  // Replies used in order, one per chat request; the default once they run out.
  void Push(const TFakeReply& Reply);
  void SetDefault(const TFakeReply& Reply);
  // 200 answers {"status":"ok"}; anything else the "Loading model" error with that status.
  void SetHealthStatus(int Status);
  // Statuses used in order, one per health check; SetHealthStatus's once they run out.
  void PushHealthStatus(int Status);
  // The Authorization header of each health check (empty when absent).
  std::vector<std::string> HealthAuthorizations() const;

  std::vector<TFakeChatRequest> Requests() const;
  int RequestCount() const;
  // Chat requests being handled now, and the most there ever were at once.
  int Current() const;
  int MaxConcurrent() const;
  int HealthChecks() const;

 private:
  TFakeReply NextReply();
  // Sleeps up to Ms; false when the fake stopped meanwhile.
  bool Pause(int Ms);

  const std::string FApiKey;
  std::unique_ptr<httplib::Server> FServer;
  std::thread FListener;
  int FPort = 0;
  std::string FHost;

  mutable std::mutex FLock;
  std::condition_variable FStopped;
  bool FStopping = false;
  std::deque<TFakeReply> FScript;
  TFakeReply FDefault;
  int FHealthStatus = 200;
  std::deque<int> FHealthScript;
  std::vector<std::string> FHealthAuthorizations;
  std::vector<TFakeChatRequest> FRequests;
  int FCurrent = 0;
  int FMaxConcurrent = 0;
  int FHealthChecks = 0;
};

}  // namespace orv::test
