/*
 * Runs an httplib server that records every POST and answers it from a queue of TFakeRelayReply
 * values, falling back to a default. Start installs one catch-all handler, binds a free loopback
 * port and serves on a listener thread. Stop sets FStopping and notifies FChanged, the same
 * condition that WaitForRequests waits on. The static helpers build XML reply bodies for tests to
 * push.
 */
#include "fakes/FakeRelay.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "fakes/HttpFakeSupport.h"

namespace orv::test {

namespace {

// Prepended to every canned body except NotXml.
const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

}  // namespace

TFakeRelayReply TFakeRelayReply::Answer(int Status, const std::string& Body) {
  TFakeRelayReply Reply;
  Reply.Status = Status;
  Reply.Body = Body;
  return Reply;
}

TFakeRelayReply TFakeRelayReply::Dropped() {
  TFakeRelayReply Reply;
  Reply.Kind = TKind::Dropped;
  return Reply;
}

TFakeRelayReply TFakeRelayReply::Silent() {
  TFakeRelayReply Reply;
  Reply.Kind = TKind::Silent;
  return Reply;
}

std::string TFakeRelayReply::AcceptedXml(const std::string& TodoId, int ImageId) {
  return std::string(kDecl) +
         "<jsonrx><newrx><row requestid=\"1\" din=\"02240000\" insertstatus=\"A\" todoid=\"" +
         TodoId + "\" workorderid=\"900\" todojson=\"{&quot;todoid&quot;:&quot;" + TodoId +
         "&quot;,&quot;drug&quot;:&quot;AMOXICILLIN&quot;}\" message=\"ACCEPTED/" + TodoId +
         "\" imageid=\"" + std::to_string(ImageId) + "\"/></newrx></jsonrx>";
}

std::string TFakeRelayReply::UnescapedTodoJsonXml(const std::string& TodoId) {
  return std::string(kDecl) +
         "<jsonrx><newrx><row requestid=\"1\" din=\"02240000\" insertstatus=\"A\" todoid=\"" +
         TodoId + "\" todojson=\"{\"todoid\":\"" + TodoId +
         "\",\"sig\":\"1 tab {am} & pm\"}\" message=\"ACCEPTED\"/></newrx></jsonrx>";
}

std::string TFakeRelayReply::PartialXml(const std::string& TodoId) {
  return std::string(kDecl) +
         "<jsonrx><newrx><row requestid=\"1\" din=\"02240000\" insertstatus=\"A\" todoid=\"" +
         TodoId + "\" todojson=\"{&quot;todoid&quot;:&quot;" + TodoId +
         "&quot;}\" message=\"ACCEPTED\"/><row requestid=\"2\" din=\"00000001\" "
         "insertstatus=\"NotAccepted\" "
         "message=\"Drug not found\"/></newrx></jsonrx>";
}

std::string TFakeRelayReply::NoRowsXml() {
  return std::string(kDecl) + "<jsonrx><newrx></newrx></jsonrx>";
}

std::string TFakeRelayReply::NotXml() { return "<html><body>502 Bad Gateway"; }

TFakeRelay::TFakeRelay(std::string KeyHeader)
    : FKeyHeader(std::move(KeyHeader)),
      FDefault(TFakeRelayReply::Answer(200, TFakeRelayReply::NoRowsXml())) {}

TFakeRelay::~TFakeRelay() { Stop(); }

void TFakeRelay::Start() {
  // A client that hangs up must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  FServer = std::make_unique<httplib::Server>();
  FServer->set_keep_alive_max_count(1);
  // The ".*" pattern matches every path, so posts to any URL are recorded, not only the one Url
  // gives.
  FServer->Post(".*", [this](const httplib::Request& Req, httplib::Response& Res) {
    TFakeRelayRequest Seen;
    Seen.Path = Req.path;
    Seen.ContentType = Req.get_header_value("Content-Type");
    Seen.Body = Req.body;
    // HasKey separates an absent header from one sent with an empty value.
    Seen.HasKey = Req.has_header(FKeyHeader.c_str());
    Seen.Key = Req.get_header_value(FKeyHeader.c_str());
    TFakeRelayReply Reply;
    {
      std::lock_guard Guard(FLock);
      FRequests.push_back(Seen);
      // NextReply takes no lock itself, so it must be called while FLock is held, as here.
      Reply = NextReply();
    }
    // Wakes WaitForRequests now that FRequests has grown.
    FChanged.notify_all();
    switch (Reply.Kind) {
      case TFakeRelayReply::TKind::Silent: {
        std::unique_lock Guard(FLock);
        // FChanged is also notified on each new request; the predicate makes a silent handler
        // sleep on until Stop sets FStopping.
        FChanged.wait(Guard, [this] { return FStopping; });
        Guard.unlock();
        DropHttpConnection(Req);
        return;
      }
      case TFakeRelayReply::TKind::Dropped:
        DropHttpConnection(Req);
        return;
      case TFakeRelayReply::TKind::Answer:
        Res.status = Reply.Status;
        // An empty body sends the status alone with no content.
        if (!Reply.Body.empty()) Res.set_content(Reply.Body, Reply.ContentType.c_str());
        return;
    }
  });
  FPort = FServer->bind_to_any_port("127.0.0.1");
  if (FPort <= 0) throw std::runtime_error("Fake relay cannot bind 127.0.0.1");
  FListener = std::thread([this] { FServer->listen_after_bind(); });
  while (!FServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TFakeRelay::Stop() {
  {
    std::lock_guard Guard(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  if (FServer) FServer->stop();
  if (FListener.joinable()) FListener.join();
}

std::string TFakeRelay::Url() const {
  // The path is fixed for the client under test; the handler itself accepts any path.
  return "http://127.0.0.1:" + std::to_string(FPort) + "/pellwire/newrx";
}

void TFakeRelay::Push(const TFakeRelayReply& Reply) {
  std::lock_guard Guard(FLock);
  FScript.push_back(Reply);
}

void TFakeRelay::SetDefault(const TFakeRelayReply& Reply) {
  std::lock_guard Guard(FLock);
  FDefault = Reply;
}

std::vector<TFakeRelayRequest> TFakeRelay::Requests() const {
  std::lock_guard Guard(FLock);
  return FRequests;
}

bool TFakeRelay::WaitForRequests(size_t Count, std::chrono::milliseconds Timeout) const {
  std::unique_lock Guard(FLock);
  // Returns false if fewer than Count posts arrived before Timeout.
  return FChanged.wait_for(Guard, Timeout, [&] { return FRequests.size() >= Count; });
}

TFakeRelayReply TFakeRelay::NextReply() {
  // Caller must hold FLock; the default is returned as a copy and never consumed.
  if (FScript.empty()) return FDefault;
  TFakeRelayReply Reply = FScript.front();
  FScript.pop_front();
  return Reply;
}

}  // namespace orv::test
