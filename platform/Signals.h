#pragma once
// Console control signals. SIGINT and SIGQUIT stand for Ctrl+C and Ctrl+Break, SIGHUP
// for closing the console, SIGTERM for the service manager's stop request. SIGPIPE is
// ignored. The signals are taken synchronously by one watcher thread, so the handlers
// run as ordinary code, not in signal context.

#include <cstdint>
#include <functional>

namespace orv {

inline constexpr uint32_t kCtrlCEvent = 0;
inline constexpr uint32_t kCtrlBreakEvent = 1;
inline constexpr uint32_t kCtrlCloseEvent = 2;
inline constexpr uint32_t kCtrlLogoffEvent = 5;
inline constexpr uint32_t kCtrlShutdownEvent = 6;

// The console control handler: returns true when it handled the event. For the close
// event a false answer ends the process by SIGHUP's default action.
using TConsoleCtrlHandler = bool (*)(uint32_t ControlType);

// Blocks the handled signals and ignores SIGPIPE. Call first in main, before any
// thread starts, so that every thread inherits the mask.
void PrepareProcessSignals();

// Starts the watcher thread. OnTerminate runs for SIGTERM; the process then exits 0.
void InstallConsoleCtrlHandler(TConsoleCtrlHandler Handler, std::function<void()> OnTerminate);

// Stops dispatching to the handler; later signals get their default treatment.
void RemoveConsoleCtrlHandler();

}  // namespace orv
