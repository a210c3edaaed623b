/*
 * Connects channels for the user through a watcher built on TurnOn and freed on TurnOff, and
 * relays each outcome to the OnConnect or OnError callback.
 */
#include "kroll/iocpengine/DnTcpConnecter.h"

#include <stdexcept>

#include "kroll/iocpengine/DnTcpReactor.h"

namespace orv {

void TDnTcpConnecter::Connect(TDnTcpChannel* Channel, void* Key, uint32_t TimeOut) {
  if (!Active() || FWatcher == nullptr) return;
  FWatcher->MakeConnect(Channel, Key, TimeOut, this);
}

bool TDnTcpConnecter::TurnOn() {
  // The watcher is set up and started before it replaces FWatcher, so if SetActive throws for a
  // missing link, FWatcher is unchanged and the new watcher is freed.
  auto Watcher = std::make_unique<TDnTcpConnectWatcher>();
  Watcher->SetReactor(FReactor);
  Watcher->SetLogger(FLogger);
  Watcher->SetLogLevel(FLogLevel);
  Watcher->SetExecutor(FExecutor);
  Watcher->SetActive(true);
  FWatcher = std::move(Watcher);
  return true;
}

bool TDnTcpConnecter::TurnOff() {
  if (FWatcher != nullptr) FWatcher->SetActive(false);
  FWatcher.reset();
  return false;
}

void TDnTcpConnecter::DoConnect(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                                const std::string& IP, uint16_t Port) {
  if (!FTcpConnect) return;
  try {
    FTcpConnect(Context, Channel, Key, IP, Port);
  } catch (const std::exception& Error) {
    PostLogMessage(Error.what());
  }
}

void TDnTcpConnecter::DoConnectError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                                     uint32_t ErrorCode) {
  if (FTcpError) {
    try {
      FTcpError(Context, Channel, Key, ErrorCode);
    } catch (const std::exception& Error) {
      PostLogMessage(Error.what());
    }
  }
  // This runs even when no OnError is set or when it threw, so a failed channel always leaves the
  // reactor.
  if (FReactor != nullptr) FReactor->RemoveChannel(Channel);
}

}  // namespace orv
