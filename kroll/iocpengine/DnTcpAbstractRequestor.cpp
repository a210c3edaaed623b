#include "kroll/iocpengine/DnTcpAbstractRequestor.h"

namespace orv {

void TDnTcpAbstractRequestor::SetActive(bool Value) {
  if (Value == FActive.load()) return;
  FActive.store(Value ? TurnOn() : TurnOff());
}

void TDnTcpAbstractRequestor::PostLogMessage(const std::string& Msg) {
  if (FLogger == nullptr) return;
  try {
    FLogger->LogMsg(FLogLevel, Msg);
  } catch (...) {
    // A failing logger must not take the engine thread down.
  }
}

}  // namespace orv
