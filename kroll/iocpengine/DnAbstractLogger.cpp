/*
 * Builds engine log lines and checks the shared width and active settings.
 */
#include "kroll/iocpengine/DnAbstractLogger.h"

#include <time.h>
#include <unistd.h>

#include "kroll/iocpengine/DnConst.h"
#include "kroll/iocpengine/DnRtl.h"

namespace orv {

namespace {

std::string PadLeft(const std::string& Text, size_t Width) {
  // Longer text is never cut: "12345678" in width 5 stays eight characters.
  if (Text.size() >= Width) return Text;
  return std::string(Width - Text.size(), ' ') + Text;
}

// The time since system start, as the tick count of the original shows it.
uint64_t TickCountMs() {
  timespec Now{};
  // CLOCK_BOOTTIME also counts time spent suspended; seconds times 1000 plus nanoseconds divided
  // by 1000000 gives milliseconds.
  clock_gettime(CLOCK_BOOTTIME, &Now);
  return static_cast<uint64_t>(Now.tv_sec) * 1000 + static_cast<uint64_t>(Now.tv_nsec) / 1000000;
}

}  // namespace

void TDnAbstractLogger::SetProcessIdWidth(uint8_t Value) {
  // The check runs before the store, so a rejected width leaves the old one.
  if (Value < 3) throw EDnException(kDnErrInvalidParameter, 0);
  FProcessIdWidth = Value;
}

void TDnAbstractLogger::SetThreadIdWidth(uint8_t Value) {
  if (Value < 3) throw EDnException(kDnErrInvalidParameter, 0);
  FThreadIdWidth = Value;
}

void TDnAbstractLogger::SetActive(bool Value) {
  if (Value == FActive) return;
  // FActive takes whatever the hook returns, so a TurnOn returning false keeps the logger
  // inactive.
  FActive = Value ? TurnOn() : TurnOff();
}

std::string TDnAbstractLogger::FormatLine(const std::string& Msg) const {
  std::string Line;
  if (FShowDateTime) Line += std::to_string(TickCountMs()) + " : ";
  // Process id 42 in width 5 gives "   42 : ".
  if (FShowProcessId) Line += PadLeft(std::to_string(getpid()), FProcessIdWidth) + " : ";
  if (FShowThreadId) Line += PadLeft(std::to_string(gettid()), FThreadIdWidth) + " : ";
  return Line + Msg;
}

}  // namespace orv
