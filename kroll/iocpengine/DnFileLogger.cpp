/*
 * Writes formatted engine log lines to a file that is opened on activation and closed on
 * deactivation or destruction; one mutex serialises opening, closing and writing.
 */
#include "kroll/iocpengine/DnFileLogger.h"

#include "core/Logging.h"
#include "kroll/iocpengine/DnConst.h"
#include "kroll/iocpengine/DnRtl.h"

namespace orv {

// The time column is on by default.
TDnFileLogger::TDnFileLogger() { SetShowDateTime(true); }

// The destructor goes through SetActive, so the file is closed.
TDnFileLogger::~TDnFileLogger() { SetActive(false); }

void TDnFileLogger::SetFileName(const std::string& Value) {
  // The name cannot change while the file is open; raises code 7.
  if (Active()) throw EDnException(kDnErrObjectActive, 0);
  FFileName = Value;
}

bool TDnFileLogger::TurnOn() {
  std::lock_guard Guard(FGuard);
  // FRewriteLog chooses between truncating and appending.
  const auto Mode =
      std::ios::binary | std::ios::out | (FRewriteLog ? std::ios::trunc : std::ios::app);
  FFile.open(FFileName, Mode);
  if (!FFile.is_open()) {
    // Throwing here keeps SetActive from storing true.
    throw std::ios_base::failure("Cannot open engine log file " + FFileName);
  }
  return true;
}

bool TDnFileLogger::TurnOff() {
  std::lock_guard Guard(FGuard);
  FFile.close();
  return false;
}

void TDnFileLogger::LogMsg(TDnLogLevel Level, const std::string& Msg) {
  if (!Active()) return;
  std::lock_guard Guard(FGuard);
  // A level above MinLevel is dropped: with MinLevel llSerious, an llImportant line is not
  // written.
  if (static_cast<int>(MinLevel()) < static_cast<int>(Level)) return;
  // The same escaping and bound as the service log: a peer's text cannot forge a line.
  FFile << FormatLine(LogEntryText(Msg)) << "\r\n";
  // Each line is flushed at once.
  FFile.flush();
}

}  // namespace orv
