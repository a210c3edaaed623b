// Process entry: runs the service logic in the console until Enter, Ctrl+C or SIGTERM.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "core/CrashReporter.h"
#include "core/IniUtils.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/Notifier.h"
#include "core/OrvantaService.h"
#include "kroll/api_service.wrapper/KrollApiRegistration.h"
#include "kroll/link/KrollLinkMessages.h"
#include "platform/ProcessEnd.h"
#include "platform/Signals.h"
#include "recognition/LlamaServerManager.h"
#include "recognition/PromptInstall.h"

using namespace orv;

namespace {

// Guards the service object between the main thread, which creates and starts it, and
// the signal thread, which stops it on SIGTERM: a stop during the start waits for it.
std::mutex GServiceLock;
TOrvantaService* GService = nullptr;
bool GStarted = false;
bool GStopRequested = false;  // a start not yet begun is then not begun at all

// A line on standard input is the Enter key. End of input is not: a service has no
// terminal, so the process then waits for a signal.
void WaitForEnter() {
  std::string Line;
  if (std::getline(std::cin, Line)) return;
  for (;;) pause();
}

// The process ends without static destructors: a local model server it started (and
// that the worker's shutdown did not stop, say because the worker was still waiting for
// it to become ready) is stopped here, so that no server outlives the service.
void StopLocalModelServerAtExit() {
  if (IsLlamaServerRunning()) StopLlamaServer();
}

// The last step of every way out but Ctrl+C (which ends at once): a model server still
// running is stopped, and e-mails still being sent get up to 5 s from here, that stop
// included, to end. With the worker's 30 s the stop stays within the unit's
// TimeoutStopSec=40. A sending thread left behind does nothing more.
void FinishExit() {
  const auto MailDeadline = std::chrono::steady_clock::now() + kStopMailWait;
  StopLocalModelServerAtExit();
  WaitForSendingThreads(MailDeadline);
}

void StopFromServiceManager() {
  std::lock_guard Lock(GServiceLock);
  GStopRequested = true;
  if (GService) {
    bool Stopped = false;
    GService->ServiceStop(Stopped);
  }
  FinishExit();
}

}  // namespace

int main(int ArgC, char** ArgV) {
  // The configuration comes first: every module below reads its settings.
  try {
    LocateConfiguration();
  } catch (const std::exception& Error) {
    std::printf("FATAL: configuration could not be loaded: %s\n", Error.what());
    std::fflush(stdout);
    return 1;
  }
  PrepareProcessSignals();
  RegisterKrollLinkMessages();
  RegisterKrollApiMessages();
  InitCrashReporter();
  HandlePromptCommandLine(ArgC, ArgV);
  InstallConsoleCtrlHandler(ConsoleCtrlHandler, StopFromServiceManager);
  SetLogEcho(true);
  Log("Orvanta DEBUG mode. Press Enter to exit, or Ctrl+C to stop.");
  try {
    {
      std::lock_guard Lock(GServiceLock);
      if (!GStopRequested) {
        GService = new TOrvantaService();
        GService->ServiceStart(GStarted);
      }
    }
    WaitForEnter();
    std::lock_guard Lock(GServiceLock);
    delete GService;
    GService = nullptr;
  } catch (const std::exception& Error) {
    std::printf("%s: %s\nPress enter to exit.\n", ExceptionClassName(Error).c_str(), Error.what());
    std::fflush(stdout);
    std::string Line;
    std::getline(std::cin, Line);
  }
  RemoveConsoleCtrlHandler();
  FinishExit();
  // Threads the service started keep running until here: end without running static
  // destructors under them.
  CloseLogFile();
  QuickExit(0);
}
