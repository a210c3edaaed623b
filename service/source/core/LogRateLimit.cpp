#include "core/LogRateLimit.h"

#include <utility>

namespace orv {

TLogRateLimit::TLogRateLimit(size_t LinesPerWindow, size_t LinesForAll, TClock::duration Window,
                             size_t MaxKeys, std::string OverflowKey, TNow Now)
    : FLinesPerWindow(LinesPerWindow),
      FLinesForAll(LinesForAll),
      FWindow(Window),
      FMaxKeys(MaxKeys),
      FOverflowKey(std::move(OverflowKey)),
      FNow(std::move(Now)) {}

bool TLogRateLimit::CloseIfPassed(TWindow& Window, const std::string& Key, bool AllSources,
                                  TClock::time_point Now, std::vector<TLeftOut>& Ended) const {
  if (!Window.Open || Now - Window.Start < FWindow) return false;
  if (Window.LeftOut > 0) Ended.push_back({Key, Window.LeftOut, AllSources});
  Window = TWindow();
  return true;
}

void TLogRateLimit::Sweep(TClock::time_point Now, std::vector<TLeftOut>& Ended) {
  if (Now < FNextSweep) return;
  FNextSweep = Now + FWindow / 60;
  for (auto It = FWindows.begin(); It != FWindows.end();) {
    if (CloseIfPassed(It->second, It->first, false, Now, Ended))
      It = FWindows.erase(It);
    else
      ++It;
  }
  CloseIfPassed(FOverflow, FOverflowKey, false, Now, Ended);
  CloseIfPassed(FAll, std::string(), true, Now, Ended);
}

bool TLogRateLimit::Admit(const std::string& Key, std::vector<TLeftOut>& Ended) {
  std::lock_guard Guard(FLock);
  const TClock::time_point Now = FNow();
  Sweep(Now, Ended);
  TWindow* Window = nullptr;
  if (const auto Found = FWindows.find(Key); Found != FWindows.end()) {
    Window = &Found->second;
    CloseIfPassed(*Window, Key, false, Now, Ended);
  } else if (FWindows.size() < FMaxKeys) {
    Window = &FWindows[Key];
  } else {
    Window = &FOverflow;
    CloseIfPassed(FOverflow, FOverflowKey, false, Now, Ended);
  }
  CloseIfPassed(FAll, std::string(), true, Now, Ended);
  for (TWindow* Opened : {Window, &FAll}) {
    if (!Opened->Open) {
      Opened->Open = true;
      Opened->Start = Now;
    }
  }
  if (Window->Lines >= FLinesPerWindow) {
    ++Window->LeftOut;
    return false;
  }
  if (FAll.Lines >= FLinesForAll) {
    ++FAll.LeftOut;
    return false;
  }
  ++Window->Lines;
  ++FAll.Lines;
  return true;
}

std::vector<TLogRateLimit::TLeftOut> TLogRateLimit::TakeEnded() {
  std::vector<TLeftOut> Ended;
  std::lock_guard Guard(FLock);
  Sweep(FNow(), Ended);
  return Ended;
}

}  // namespace orv
