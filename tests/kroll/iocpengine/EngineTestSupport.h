#pragma once
// Small stand-ins shared by the network engine's tests.

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kroll/iocpengine/DnAbstractLogger.h"
#include "kroll/iocpengine/DnTcpChannel.h"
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

}  // namespace orv::test
