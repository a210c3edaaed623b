#include "core/CrashReporter.h"

#include "core/Logging.h"

namespace orv {

void InitCrashReporter() {}

void ReportHandled(const std::exception& Error, const std::string& Context) {
  LogFmt("Crash report (%s): %s", Context, Error.what());
}

}  // namespace orv
