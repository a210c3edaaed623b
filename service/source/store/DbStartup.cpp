/*
 * Runs one start-up step, retrying it after a pause when it fails on another connection's lock. It
 * stops when the step succeeds, when the next try would pass the time limit, or when the stop
 * event is set.
 */
#include "store/DbStartup.h"

#include <thread>

#include "core/Logging.h"
#include "store/SqliteDb.h"

namespace orv {

bool RunDbStartStep(const std::string& What, const std::function<void()>& Step, TEvent* Stop,
                    const TDbStartWait& Wait) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto Start = std::chrono::steady_clock::now();
  // Rounds the pause up to whole seconds, used only in the log line: 1500 ms logs as 2 s.
  const long long PauseSeconds = (Wait.Pause.count() + 999) / 1000;
  for (int Try = 1;; ++Try) {
    try {
      Step();
      return true;
    } catch (const ESqliteError& Error) {
      if (!Error.IsLockConflict()) throw;
      const milliseconds Waited =
          duration_cast<milliseconds>(std::chrono::steady_clock::now() - Start);
      // Gives up before pausing when the next try would begin past Limit: with the defaults, a try
      // failing at 9 min 56 s stops there.
      if (Waited + Wait.Pause > Wait.Limit) {
        LogFmt(
            "Database held by another program at start-up: %s failed (%s), try %d - giving up "
            "after %d s",
            What, Error.what(), Try, Waited.count() / 1000);
        throw;
      }
      LogFmt(
          "Database held by another program at start-up: %s failed (%s), try %d - trying "
          "again in %d s",
          What, Error.what(), Try, PauseSeconds);
    }
    if (!Stop) {
      std::this_thread::sleep_for(Wait.Pause);
    } else if (Stop->WaitFor(static_cast<uint32_t>(Wait.Pause.count())) == TWaitResult::Signaled) {
      LogFmt(
          "Shutdown requested while waiting for the database held by another program: %s "
          "abandoned",
          What);
      return false;
    }
  }
}

}  // namespace orv
