#pragma once
// The component that makes outgoing TCP connects for the engine's user, through a
// connect watcher it owns while active. Outcomes arrive as events on the watch thread
// (or on the caller's thread when the connect ends at once): OnConnect with the remote
// address, or OnError with the socket error (10061 refused, 10060 timed out, 10053
// aborted because the connecter was switched off); after OnError the channel, whose
// socket is closed by then, leaves the reactor.
//
// Threads: Connect may be called from any thread while active; the links and events
// are set while it is off. A std::exception an event raises is logged through
// PostLogMessage and goes no further.

#include <functional>
#include <memory>
#include <string>

#include "kroll/iocpengine/DnTcpAbstractRequestor.h"
#include "kroll/iocpengine/DnTcpConnect.h"

namespace orv {

using TDnTcpConnect = std::function<void(TDnThreadContext* Context, TDnTcpChannel* Channel,
                                         void* Key, const std::string& IP, uint16_t Port)>;
using TDnTcpConnectError = std::function<void(TDnThreadContext* Context, TDnTcpChannel* Channel,
                                              void* Key, uint32_t ErrorCode)>;

class TDnTcpConnecter : public TDnTcpAbstractRequestor, public IDnTcpConnectHandler {
 public:
  TDnTcpConnecter() = default;
  ~TDnTcpConnecter() override { SetActive(false); }

  void SetOnConnect(TDnTcpConnect Value) { FTcpConnect = std::move(Value); }
  void SetOnError(TDnTcpConnectError Value) { FTcpError = std::move(Value); }

  // Connects Channel (made with an address, not posted yet); TimeOut in whole seconds,
  // 0 = none. Does nothing while off.
  void Connect(TDnTcpChannel* Channel, void* Key, uint32_t TimeOut);

  void DoConnect(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                 const std::string& IP, uint16_t Port) override;
  void DoConnectError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                      uint32_t ErrorCode) override;

 protected:
  // Makes and starts the watcher with this component's links.
  bool TurnOn() override;
  // Stops and frees the watcher: pending connects end with 10053.
  bool TurnOff() override;

 private:
  TDnTcpConnect FTcpConnect;
  TDnTcpConnectError FTcpError;
  std::unique_ptr<TDnTcpConnectWatcher> FWatcher;
};

}  // namespace orv
