#pragma once
// The store's start-up against a database file that another program holds for a while (a
// backup, an sqlcipher shell, a second process at boot): a step of the start-up that meets
// that program's lock is tried again once the lock may have ended, instead of failing the
// start of the service.
//
// Threads: RunDbStartStep runs on the thread that starts the service; Stop may be set from
// any thread.

#include <chrono>
#include <functional>
#include <string>

#include "platform/Event.h"

namespace orv {

struct TDbStartWait {
  // Between a try that met the lock and the next. The statement that met it has already
  // waited TSqliteConnection::kBusyTimeoutMs for it.
  std::chrono::milliseconds Pause = std::chrono::seconds(5);
  // Counted from the first try: a lock still met when the next try would begin later than
  // this fails the step.
  std::chrono::milliseconds Limit = std::chrono::minutes(10);
};

// Runs Step until it succeeds (true). While it fails with an ESqliteError whose
// IsLockConflict is true, each failed try writes one line naming What ("opening the
// database") and the error's message, and Step runs again after Wait.Pause. Returns false,
// with one line, when Stop is set during a pause (Step is not run again; without Stop the
// pauses are plain sleeps). Raises every other failure of Step at once, and the lock's
// error once Wait.Limit is reached.
bool RunDbStartStep(const std::string& What, const std::function<void()>& Step, TEvent* Stop,
                    const TDbStartWait& Wait = {});

}  // namespace orv
