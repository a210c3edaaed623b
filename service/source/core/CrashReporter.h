#pragma once
// Crash reporting. Until the report file is built, setting up does nothing and a
// handed-over exception is only written to the service log.

#include <exception>
#include <string>

namespace orv {

void InitCrashReporter();

// Hands a caught exception to crash reporting, with where it was caught.
void ReportHandled(const std::exception& Error, const std::string& Context);

}  // namespace orv
