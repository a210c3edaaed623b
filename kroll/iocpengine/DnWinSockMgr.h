#pragma once
// Start-up and end of the platform socket library for the engine. Linux needs no
// start-up: switching on only checks the platform (as the engine always does) and
// records that the library is in use, once however often it is switched on.
// Not thread-safe: switched by its owner only.

namespace orv {

class TDnWinSockMgr {
 public:
  TDnWinSockMgr() = default;
  // Switches off first.
  ~TDnWinSockMgr() { SetActive(false); }
  TDnWinSockMgr(const TDnWinSockMgr&) = delete;
  TDnWinSockMgr& operator=(const TDnWinSockMgr&) = delete;

  bool Active() const { return FActive; }
  // On raises EDnException code 16 on a platform the engine does not support.
  void SetActive(bool Value);
  // True while the library is started by this manager.
  bool NeedUnload() const { return FNeedUnload; }

 private:
  bool FNeedUnload = false;
  bool FActive = false;
};

}  // namespace orv
