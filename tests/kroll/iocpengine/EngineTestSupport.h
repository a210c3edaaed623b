#pragma once
// Small stand-ins shared by the network engine's tests.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kroll/iocpengine/DnAbstractLogger.h"
#include "kroll/iocpengine/DnSimpleExecutor.h"
#include "kroll/iocpengine/DnTcpChannel.h"
#include "kroll/iocpengine/DnTcpReactor.h"
#include "kroll/iocpengine/DnTcpRequestor.h"
#include "platform/CompletionPort.h"

namespace orv::test {

// Keeps every message it is given.
class TRecordingLogger : public TDnAbstractLogger {
 public:
  void LogMsg(TDnLogLevel Level, const std::string& Msg) override {
    std::lock_guard Lock(FMutex);
    FLines.emplace_back(Level, Msg);
  }
  std::vector<std::pair<TDnLogLevel, std::string>> Lines() {
    std::lock_guard Lock(FMutex);
    return FLines;
  }
  int TurnOnCalls = 0;
  int TurnOffCalls = 0;

 protected:
  bool TurnOn() override {
    ++TurnOnCalls;
    return true;
  }
  bool TurnOff() override {
    ++TurnOffCalls;
    return false;
  }

 private:
  std::mutex FMutex;
  std::vector<std::pair<TDnLogLevel, std::string>> FLines;
};

// A channel that counts its own destruction.
class TCountedChannel : public TDnTcpChannel {
 public:
  TCountedChannel(TDnTcpReactor* Reactor, int Socket, std::atomic<int>* Destroyed)
      : TDnTcpChannel(Reactor, Socket, sockaddr_in{}), FDestroyed(Destroyed) {}
  explicit TCountedChannel(TDnTcpReactor* Reactor, std::atomic<int>* Destroyed = nullptr)
      : TDnTcpChannel(Reactor), FDestroyed(Destroyed) {}
  // A client channel for Ip and Port.
  TCountedChannel(TDnTcpReactor* Reactor, const std::string& Ip, uint16_t Port,
                  std::atomic<int>* Destroyed)
      : TDnTcpChannel(Reactor, Ip, Port), FDestroyed(Destroyed) {}
  ~TCountedChannel() override {
    if (FDestroyed != nullptr) ++*FDestroyed;
  }

 private:
  std::atomic<int>* FDestroyed;
};

// Both ends of a connected stream socket pair; the first is meant for a channel.
inline std::pair<int, int> MakeSocketPair() {
  int Ends[2] = {-1, -1};
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Ends);
  return {Ends[0], Ends[1]};
}

// What a probe read's handler saw.
struct TReadOutcome {
  std::string Data;
  uint32_t ErrorCode;
  TDnThreadContext* Context;
};

// A one-shot receive on its channel's socket, enough to drive the reactor's completion
// path; Handler runs on the reactor worker through the executor.
class TProbeReadRequest : public TDnTcpRequest {
 public:
  TProbeReadRequest(TDnTcpChannel* Channel, std::function<void(const TReadOutcome&)> Handler)
      : TDnTcpRequest(Channel, nullptr, TDnIORequestType::rtRead), FHandler(std::move(Handler)) {}

  void Execute() override {
    TDnTcpRequest::Execute();
    AddRef();
    const uint32_t Error =
        StartReceive(FChannel->SocketHandle(), FBuffer, sizeof FBuffer, Overlapped());
    if (Error != 0 && Error != kWsaIoPending) PostError(Error, 0);
  }
  bool IsComplete() override { return true; }
  void ReExecute() override { Execute(); }
  TDnIORequestType RequestType() const override { return TDnIORequestType::rtRead; }
  void CallHandler(TDnThreadContext* Context) override {
    FHandler(TReadOutcome{std::string(FBuffer, FRead), FErrorCode, Context});
  }
  void SetTransferred(uint32_t Transferred) override { FRead = Transferred; }

 private:
  std::function<void(const TReadOutcome&)> FHandler;
  char FBuffer[256] = {};
  uint32_t FRead = 0;
};

// Lines that engine events add on their threads, read by the test.
class TEventRecorder {
 public:
  // Notifies under the lock: a waiter may destroy the recorder as soon as it returns.
  void Add(const std::string& Line) {
    std::lock_guard Lock(FMutex);
    FLines.push_back(Line);
    FCond.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard Lock(FMutex);
    return FLines;
  }
  // Waits until at least Count lines are there; returns them.
  std::vector<std::string> WaitFor(size_t Count,
                                   std::chrono::milliseconds Timeout = std::chrono::seconds(10)) {
    std::unique_lock Lock(FMutex);
    FCond.wait_for(Lock, Timeout, [&] { return FLines.size() >= Count; });
    return FLines;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  std::vector<std::string> FLines;
};

// An executor, a reactor and a requestor switched on, with every requestor event
// recorded: "read:<bytes>", "write:<count>", "stream", "close", "clientclose",
// "error:<code>", "line:<text>|<eol 0/1>".
struct TRequestorEngine {
  TDnSimpleExecutor Executor;
  TDnTcpReactor Reactor;
  TDnTcpRequestor Requestor;
  TRecordingLogger Logger;
  TEventRecorder Events;

  explicit TRequestorEngine(int32_t Workers = 1) {
    Reactor.SetExecutor(&Executor);
    Reactor.SetThreadSize(Workers);
    Requestor.SetReactor(&Reactor);
    Requestor.SetExecutor(&Executor);
    Requestor.SetLogger(&Logger);
    Requestor.SetOnRead(
        [this](TDnThreadContext*, TDnTcpChannel*, void*, uint8_t* Buf, uint32_t Size) {
          Events.Add("read:" + std::string(reinterpret_cast<char*>(Buf), Size));
        });
    Requestor.SetOnWrite([this](TDnThreadContext*, TDnTcpChannel*, void*, const uint8_t*,
                                uint32_t Size) { Events.Add("write:" + std::to_string(Size)); });
    Requestor.SetOnWriteStream(
        [this](TDnThreadContext*, TDnTcpChannel*, void*, std::istream*) { Events.Add("stream"); });
    Requestor.SetOnClose([this](TDnThreadContext*, TDnTcpChannel* Channel, void*) {
      Events.Add(Channel->IsClosed() ? "close" : "close-with-socket-open");
    });
    Requestor.SetOnClientClose(
        [this](TDnThreadContext*, TDnTcpChannel*, void*) { Events.Add("clientclose"); });
    Requestor.SetOnError([this](TDnThreadContext*, TDnTcpChannel*, void*, uint32_t Code) {
      Events.Add("error:" + std::to_string(Code));
    });
    Requestor.SetOnLineRead(
        [this](TDnThreadContext*, TDnTcpChannel*, void*, const std::string& Line, bool EolFound) {
          Events.Add("line:" + Line + "|" + (EolFound ? "1" : "0"));
        });
  }
  void Start() {
    Executor.SetActive(true);
    Reactor.SetActive(true);
    Requestor.SetActive(true);
  }
  ~TRequestorEngine() {
    Requestor.SetActive(false);
    Reactor.SetActive(false);
  }
  // A channel over one end of a socket pair, posted to the reactor; the other end is
  // returned in Peer.
  TDnTcpChannel* PostedChannel(int& Peer, std::atomic<int>* Destroyed = nullptr) {
    auto [Mine, Other] = MakeSocketPair();
    Peer = Other;
    auto* Channel = new TCountedChannel(&Reactor, Mine, Destroyed);
    Reactor.PostChannel(Channel);
    return Channel;
  }
};

}  // namespace orv::test
