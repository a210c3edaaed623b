#pragma once
// Log levels and the base of the engine's loggers with their shared line format.
// Concrete loggers provide TurnOn, TurnOff and LogMsg; LogMsg may be called from any
// engine thread, the setters only while no other thread uses the logger.

#include <cstdint>
#include <string>

namespace orv {

// A lower level is more important.
enum class TDnLogLevel : uint8_t {
  llMandatory,
  llCritical,
  llSerious,
  llImportant,
  llPriority,
  llInformation,
  llLowLevel
};

class TDnAbstractLogger {
 public:
  TDnAbstractLogger() = default;
  virtual ~TDnAbstractLogger() = default;
  TDnAbstractLogger(const TDnAbstractLogger&) = delete;
  TDnAbstractLogger& operator=(const TDnAbstractLogger&) = delete;

  bool ShowProcessId() const { return FShowProcessId; }
  void SetShowProcessId(bool Value) { FShowProcessId = Value; }
  uint8_t ProcessIdWidth() const { return FProcessIdWidth; }
  // Raises EDnException code 1 for a width below 3, leaving the width unchanged.
  void SetProcessIdWidth(uint8_t Value);
  bool ShowThreadId() const { return FShowThreadId; }
  void SetShowThreadId(bool Value) { FShowThreadId = Value; }
  uint8_t ThreadIdWidth() const { return FThreadIdWidth; }
  void SetThreadIdWidth(uint8_t Value);
  bool ShowDateTime() const { return FShowDateTime; }
  void SetShowDateTime(bool Value) { FShowDateTime = Value; }
  // The least important level written: Level is written when Level <= MinLevel.
  TDnLogLevel MinLevel() const { return FMinLevel; }
  void SetMinLevel(TDnLogLevel Value) { FMinLevel = Value; }

  bool Active() const { return FActive; }
  // A change stores the result of TurnOn or TurnOff; the same value does nothing.
  void SetActive(bool Value);

  virtual void LogMsg(TDnLogLevel Level, const std::string& Msg) = 0;

  // The line for Msg: optional columns (milliseconds since system start, process id,
  // thread id, each followed by " : ", ids right-aligned in their widths), then Msg.
  std::string FormatLine(const std::string& Msg) const;

 protected:
  // Return the new value of Active.
  virtual bool TurnOn() = 0;
  virtual bool TurnOff() = 0;

 private:
  bool FShowProcessId = false;
  uint8_t FProcessIdWidth = 5;
  bool FShowThreadId = false;
  uint8_t FThreadIdWidth = 5;
  bool FShowDateTime = false;
  TDnLogLevel FMinLevel = TDnLogLevel::llMandatory;
  bool FActive = false;
};

}  // namespace orv
