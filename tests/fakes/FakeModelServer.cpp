/*
 * Serves a scripted OpenAI-style chat route and a health route through cpp-httplib for tests.
 * Start registers both handlers, binds a port and runs the listener on its own thread. Each chat
 * request is recorded, checked against the key, then handled by the next pushed TFakeReply or by
 * the default. Scripts, records and counters all sit behind FLock. FStopping with FStopped lets
 * Stop wake handlers that are pausing or silent.
 */
#include "fakes/FakeModelServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fakes/HttpFakeSupport.h"

namespace orv::test {

namespace {

// Shared by all instances; the atomic increment gives each completion body a distinct id even when
// handlers run in parallel.
std::atomic<int> GCompletionNumber{0};

std::string ErrorBody(int Status, const std::string& Message, const std::string& Type) {
  nlohmann::ordered_json Body;
  Body["error"] = {{"code", Status}, {"message", Message}, {"type", Type}};
  return Body.dump();
}

}  // namespace

std::string FakeCompletionBody(const std::string& Content) {
  nlohmann::ordered_json Body;
  Body["choices"] = nlohmann::ordered_json::array(
      {{{"finish_reason", "stop"},
        {"index", 0},
        {"message", {{"role", "assistant"}, {"content", Content}}}}});
  Body["created"] = 1700000000;
  Body["model"] = "tavik-v2";
  Body["object"] = "chat.completion";
  Body["usage"] = {{"completion_tokens", 1}, {"prompt_tokens", 1}, {"total_tokens", 2}};
  // The first body built in the process gets "chatcmpl-1", the next "chatcmpl-2", and so on.
  Body["id"] = "chatcmpl-" + std::to_string(++GCompletionNumber);
  // Compact output with non-ASCII left unescaped; invalid UTF-8 in Content is replaced rather than
  // making dump throw.
  return Body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TFakeReply TFakeReply::Completion(const std::string& Content, int DelayMs) {
  return Raw(200, FakeCompletionBody(Content), DelayMs);
}

TFakeReply TFakeReply::Raw(int Status, const std::string& Body, int DelayMs) {
  TFakeReply Reply;
  Reply.Status = Status;
  Reply.Body = Body;
  Reply.DelayMs = DelayMs;
  return Reply;
}

TFakeReply TFakeReply::Error(int Status, const std::string& Message) {
  return Raw(Status, ErrorBody(Status, Message, "server_error"));
}

TFakeReply TFakeReply::Truncated(const std::string& Content) {
  // Builds a full completion body; the chat handler later sends only half of it.
  TFakeReply Reply = Completion(Content);
  Reply.Kind = TKind::Truncated;
  return Reply;
}

TFakeReply TFakeReply::Dropped() {
  TFakeReply Reply;
  Reply.Kind = TKind::Dropped;
  return Reply;
}

TFakeReply TFakeReply::Silent() {
  TFakeReply Reply;
  Reply.Kind = TKind::Silent;
  return Reply;
}

TFakeModelServer::TFakeModelServer(std::string ApiKey)
    : FApiKey(std::move(ApiKey)), FDefault(TFakeReply::Completion("{}")) {}

TFakeModelServer::~TFakeModelServer() { Stop(); }

void TFakeModelServer::Start(const std::string& Host, int Port) {
  // A client that hangs up must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  FServer = std::make_unique<httplib::Server>();
  // Requests are served by up to 64 worker threads, so at most 64 handlers can be active at once
  // and MaxConcurrent cannot exceed that.
  FServer->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // One request per connection: a worker thread never idles on a kept-alive socket.
  FServer->set_keep_alive_max_count(1);
  int ListenFd = -1;
  // The callback runs while binding inside Start and records the listening socket so that listen
  // can be called on it again below.
  FServer->set_socket_options([&ListenFd](int Sock) {
    httplib::default_socket_options(Sock);
    ListenFd = Sock;
  });

  FServer->Get("/health", [this](const httplib::Request& Req, httplib::Response& Res) {
    int Status;
    {
      std::lock_guard Guard(FLock);
      Status = FHealthStatus;
      // A queued status takes precedence over FHealthStatus and is used once.
      if (!FHealthScript.empty()) {
        Status = FHealthScript.front();
        FHealthScript.pop_front();
      }
      ++FHealthChecks;
      FHealthAuthorizations.push_back(Req.get_header_value("Authorization"));
    }
    Res.status = Status;
    if (Status == 200)
      Res.set_content(R"({"status":"ok"})", "application/json; charset=utf-8");
    else
      Res.set_content(ErrorBody(Status, "Loading model", "unavailable_error"),
                      "application/json; charset=utf-8");
  });

  FServer->Post("/v1/chat/completions", [this](const httplib::Request& Req,
                                               httplib::Response& Res) {
    TFakeChatRequest Seen;
    Seen.HasAuthorization = Req.has_header("Authorization");
    Seen.Authorization = Req.get_header_value("Authorization");
    Seen.ContentType = Req.get_header_value("Content-Type");
    Seen.Body = Req.body;
    Seen.Arrived = std::chrono::steady_clock::now();
    TFakeReply Reply;
    {
      std::lock_guard Guard(FLock);
      FRequests.push_back(Seen);
      // Incremented under the same lock as the max, so MaxConcurrent never misses a peak between
      // two handlers.
      FMaxConcurrent = std::max(FMaxConcurrent, ++FCurrent);
    }
    // The destructor decrements FCurrent on every return path, including the 401, dropped and
    // truncated cases.
    struct TLeave {
      TFakeModelServer* Self;
      ~TLeave() {
        std::lock_guard Guard(Self->FLock);
        --Self->FCurrent;
      }
    } Leave{this};

    // The key is checked before NextReply, so a rejected request still counts in Requests but does
    // not use up a pushed reply.
    if (!FApiKey.empty() && Seen.Authorization != "Bearer " + FApiKey) {
      Res.status = 401;
      Res.set_content(ErrorBody(401, "Invalid API Key", "authentication_error"),
                      "application/json; charset=utf-8");
      return;
    }
    Reply = NextReply();
    switch (Reply.Kind) {
      case TFakeReply::TKind::Silent:
        // Blocks until Stop sets FStopping; there is no timeout, so the client's own timeout ends
        // the wait on its side.
        Pause(-1);
        DropHttpConnection(Req);
        return;
      case TFakeReply::TKind::Dropped:
        DropHttpConnection(Req);
        return;
      case TFakeReply::TKind::Truncated: {
        const std::string Body = Reply.Body;
        Res.status = 200;
        // The declared length is the whole body, but the provider writes half and returns false,
        // which aborts the response. A 100-byte body sends 50 bytes. Body is captured by value
        // because the provider runs after this handler returns.
        Res.set_content_provider(Body.size(), "application/json",
                                 [Body](size_t, size_t, httplib::DataSink& Sink) {
                                   Sink.write(Body.data(), Body.size() / 2);
                                   return false;
                                 });
        return;
      }
      case TFakeReply::TKind::Answer:
        // A delay cut short by Stop ends in a drop instead of a late answer.
        if (Reply.DelayMs > 0 && !Pause(Reply.DelayMs)) {
          DropHttpConnection(Req);
          return;
        }
        Res.status = Reply.Status;
        Res.set_content(Reply.Body, Reply.ContentType.c_str());
        return;
    }
  });

  FHost = Host;
  if (Port == 0) {
    // bind_to_any_port returns the chosen port, or -1 on failure; bind_to_port only reports
    // success, hence the mapping to -1.
    FPort = FServer->bind_to_any_port(Host);
  } else {
    FPort = FServer->bind_to_port(Host, Port) ? Port : -1;
  }
  if (FPort <= 0) throw std::runtime_error("Fake model server cannot bind " + Host);
  // The library listens with a backlog of 5; a burst of connections would then wait
  // for SYN retransmits. Listening again only raises the backlog.
  if (ListenFd >= 0) ::listen(ListenFd, SOMAXCONN);
  // Start returns only once the listener is running, so a test may connect at once.
  FListener = std::thread([this] { FServer->listen_after_bind(); });
  while (!FServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TFakeModelServer::Stop() {
  {
    // FStopping is set under the lock so a handler waiting in Pause or in a silent reply cannot
    // miss it between its check and its wait.
    std::lock_guard Guard(FLock);
    FStopping = true;
  }
  FStopped.notify_all();
  if (FServer) FServer->stop();
  // A second call finds the thread already joined and does nothing more.
  if (FListener.joinable()) FListener.join();
}

void TFakeModelServer::Wait() {
  // Returns only when another thread calls Stop.
  if (FListener.joinable()) FListener.join();
}

std::string TFakeModelServer::Url() const {
  // Uses the host exactly as given to Start.
  return "http://" + FHost + ":" + std::to_string(FPort) + "/";
}

void TFakeModelServer::Push(const TFakeReply& Reply) {
  std::lock_guard Guard(FLock);
  FScript.push_back(Reply);
}

void TFakeModelServer::SetDefault(const TFakeReply& Reply) {
  std::lock_guard Guard(FLock);
  FDefault = Reply;
}

void TFakeModelServer::SetHealthStatus(int Status) {
  std::lock_guard Guard(FLock);
  FHealthStatus = Status;
}

void TFakeModelServer::PushHealthStatus(int Status) {
  std::lock_guard Guard(FLock);
  FHealthScript.push_back(Status);
}

std::vector<std::string> TFakeModelServer::HealthAuthorizations() const {
  std::lock_guard Guard(FLock);
  return FHealthAuthorizations;
}

std::vector<TFakeChatRequest> TFakeModelServer::Requests() const {
  std::lock_guard Guard(FLock);
  return FRequests;
}

int TFakeModelServer::RequestCount() const {
  std::lock_guard Guard(FLock);
  return static_cast<int>(FRequests.size());
}

int TFakeModelServer::Current() const {
  std::lock_guard Guard(FLock);
  return FCurrent;
}

int TFakeModelServer::MaxConcurrent() const {
  std::lock_guard Guard(FLock);
  return FMaxConcurrent;
}

int TFakeModelServer::HealthChecks() const {
  std::lock_guard Guard(FLock);
  return FHealthChecks;
}

TFakeReply TFakeModelServer::NextReply() {
  std::lock_guard Guard(FLock);
  // The default is copied and never consumed, so it answers every request once the script is
  // empty.
  if (FScript.empty()) return FDefault;
  TFakeReply Reply = FScript.front();
  FScript.pop_front();
  return Reply;
}

bool TFakeModelServer::Pause(int Ms) {
  std::unique_lock Guard(FLock);
  // Negative Ms waits for Stop with no limit and always reports false.
  if (Ms < 0) {
    FStopped.wait(Guard, [this] { return FStopping; });
    return false;
  }
  // wait_for returns true when FStopping became true, so Pause(500) with Stop at 100 ms returns
  // false at 100 ms, and true after 500 ms otherwise.
  return !FStopped.wait_for(Guard, std::chrono::milliseconds(Ms), [this] { return FStopping; });
}

}  // namespace orv::test
