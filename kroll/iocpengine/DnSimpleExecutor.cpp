/*
 * Runs each posted request's handler synchronously on the caller's thread, with one context made
 * at switch-on and disposed of at switch-off.
 */
#include "kroll/iocpengine/DnSimpleExecutor.h"

#include <memory>

#include "core/Logging.h"
#include "kroll/iocpengine/DnTcpRequest.h"

namespace orv {

TDnSimpleExecutor::~TDnSimpleExecutor() { SetActive(false); }

bool TDnSimpleExecutor::TurnOn() {
  FContext = FOnCreateContext ? FOnCreateContext(nullptr) : nullptr;
  return true;
}

bool TDnSimpleExecutor::TurnOff() {
  if (FOnDestroyContext) FOnDestroyContext(FContext);
  FContext = nullptr;
  return false;
}

bool TDnSimpleExecutor::PostEvent(TDnTcpRequest* Event) {
  if (Event == nullptr) {
    LogDebug("Wrong event.");
    return true;
  }
  // Owns a pure signal so that it is destroyed however the handler ends, even when an exception
  // propagates.
  std::unique_ptr<TDnTcpRequest> Signal(Event->IsPureSignal() ? Event : nullptr);
  try {
    Event->CallHandler(FContext);
  } catch (const std::exception& Error) {
    if (FLogger != nullptr) FLogger->LogMsg(FLogLevel, Error.what());
  }
  return true;
}

}  // namespace orv
