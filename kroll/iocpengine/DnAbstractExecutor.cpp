/*
 * Stores TurnOn's or TurnOff's result only when the requested value differs.
 */
#include "kroll/iocpengine/DnAbstractExecutor.h"

namespace orv {

void TDnAbstractExecutor::SetActive(bool Value) {
  if (Value == FActive.load()) return;
  FActive.store(Value ? TurnOn() : TurnOff());
}

}  // namespace orv
