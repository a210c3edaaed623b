/*
 * Each TEventLog writes its messages to syslog under the daemon facility and to standard error,
 * tagged with its source, then passes them to the one process-wide observer when one is set.
 */
#include "platform/EventLog.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace orv {

namespace {
std::mutex GObserverLock;
TEventLogObserver GObserver;

// Success and Information both map to LOG_INFO.
int Priority(TEventType Type) {
  switch (Type) {
    case TEventType::Error:
      return LOG_ERR;
    case TEventType::Warning:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}
}  // namespace

TEventLog::TEventLog(std::string Source) : FSource(std::move(Source)) {}

void TEventLog::LogMessage(const std::string& Text, TEventType Type, int, int) {
  // syslog's ident is process-wide; pass the source with each message instead.
  syslog(LOG_DAEMON | Priority(Type), "%s: %s", FSource.c_str(), Text.c_str());
  std::fprintf(stderr, "[%s] %s\n", FSource.c_str(), Text.c_str());
  std::fflush(stderr);
  // This lock is held while the observer runs, so the observer must not log or set an observer
  // itself.
  std::lock_guard Lock(GObserverLock);
  if (GObserver) GObserver(FSource, Type, Text);
}

void SetEventLogObserver(TEventLogObserver Observer) {
  std::lock_guard Lock(GObserverLock);
  GObserver = std::move(Observer);
}

}  // namespace orv
