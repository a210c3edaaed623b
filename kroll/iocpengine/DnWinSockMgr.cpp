/*
 * Switching on checks the platform and sets both flags, switching off clears them, and repeating
 * the current value does nothing.
 */
#include "kroll/iocpengine/DnWinSockMgr.h"

#include "kroll/iocpengine/DnConst.h"
#include "kroll/iocpengine/DnRtl.h"

namespace orv {

void TDnWinSockMgr::SetActive(bool Value) {
  if (Value == FActive) return;
  if (Value) {
    // The check raises before any flag changes, so a failed switch-on leaves the manager off.
    if (!IsNT4OrLater()) throw EDnException(kDnErrOldPlatform, 0);
    FNeedUnload = true;
    FActive = true;
    return;
  }
  FNeedUnload = false;
  FActive = false;
}

}  // namespace orv
