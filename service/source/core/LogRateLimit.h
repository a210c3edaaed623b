#pragma once
// A bound on the log lines that one source (a peer address) may cause, and on those that
// all sources together may cause, so that senders cannot fill the disk through the log. A
// source's window opens with its first line and lasts Window; within it at most
// LinesPerWindow lines are written and the rest are only counted. All sources together
// share one more window of LinesForAll lines, opened by the first line of any; a line
// that its own source's bound leaves out uses none of it. Once a window has passed, its
// count is handed to the caller once, who writes one line with it; the next line opens a
// new window.
//
// Memory stays bounded: a source whose window has passed is forgotten (looked for at most
// once every Window / 60), and at most MaxKeys sources are followed at once; while that
// many are, every other source shares one more window, reported under OverflowKey.
//
// Thread-safe: any thread may call; one lock guards the table.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orv {

class TLogRateLimit {
 public:
  using TClock = std::chrono::steady_clock;
  using TNow = std::function<TClock::time_point()>;

  // A window that has passed with lines left out: a source's (Key), or the one of all
  // sources together (AllSources, Key empty), with the number of lines left out in it.
  struct TLeftOut {
    std::string Key;
    size_t Count = 0;
    bool AllSources = false;
  };

  TLogRateLimit(
      size_t LinesPerWindow, size_t LinesForAll, TClock::duration Window, size_t MaxKeys,
      std::string OverflowKey, TNow Now = [] { return TClock::now(); });

  // Whether one more line of Key may be written now (false: it is counted instead).
  // Ended gets, before that line, every window that has passed with lines left out; each
  // is handed over once.
  bool Admit(const std::string& Key, std::vector<TLeftOut>& Ended);
  // The same hand-over for a caller with no line of its own to judge.
  std::vector<TLeftOut> TakeEnded();

 private:
  struct TWindow {
    bool Open = false;
    TClock::time_point Start{};
    size_t Lines = 0;
    size_t LeftOut = 0;
  };
  // Closes Window when it has passed at Now, handing its count to Ended; true when it did.
  bool CloseIfPassed(TWindow& Window, const std::string& Key, bool AllSources,
                     TClock::time_point Now, std::vector<TLeftOut>& Ended) const;
  void Sweep(TClock::time_point Now, std::vector<TLeftOut>& Ended);

  const size_t FLinesPerWindow;
  const size_t FLinesForAll;
  const TClock::duration FWindow;
  const size_t FMaxKeys;
  const std::string FOverflowKey;
  const TNow FNow;

  std::mutex FLock;
  std::unordered_map<std::string, TWindow> FWindows;
  TWindow FOverflow;
  TWindow FAll;
  TClock::time_point FNextSweep{};
};

}  // namespace orv
