#pragma once
// The engine's file logger: one line per message (FormatLine of the message escaped and
// bounded as the service log does, LogEntryText; ended by CR LF, flushed at once) written
// while active for levels up to MinLevel. LogMsg may be called from any thread (one
// lock); the settings are changed while it is off.

#include <fstream>
#include <mutex>
#include <string>

#include "kroll/iocpengine/DnAbstractLogger.h"

namespace orv {

class TDnFileLogger : public TDnAbstractLogger {
 public:
  // ShowDateTime on.
  TDnFileLogger();
  ~TDnFileLogger() override;

  const std::string& FileName() const { return FFileName; }
  // Raises EDnException code 7 while active.
  void SetFileName(const std::string& Value);
  // False (default): an existing file is appended to; true: it is emptied.
  bool RewriteLog() const { return FRewriteLog; }
  void SetRewriteLog(bool Value) { FRewriteLog = Value; }

  void LogMsg(TDnLogLevel Level, const std::string& Msg) override;

 protected:
  // Opens the file; raises std::ios_base::failure when it cannot.
  bool TurnOn() override;
  bool TurnOff() override;

 private:
  std::string FFileName;
  std::ofstream FFile;
  bool FRewriteLog = false;
  std::mutex FGuard;
};

}  // namespace orv
