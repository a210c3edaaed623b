#include "core/ServiceLogic.h"

#include <exception>

#include "core/IniUtils.h"
#include "core/Logging.h"

namespace orv {

void ServiceWorker(TEvent& ShutdownEvent) {
  SetLogEcho(true);
  try {
    OpenLogFile(GetLogFilePath());
  } catch (const std::exception& Error) {
    Log(Error.what());
  }
  LogConfigSummary();
  // The pipeline's start-up, main loop and shutdown sequence come here; until then the
  // worker only keeps the log open and waits for the stop request.
  ShutdownEvent.WaitFor(kInfinite);
}

}  // namespace orv
