#pragma once
// The base of the engine's user-facing components (requestor, connecter): the links to
// the reactor, logger and executor, the log level of its own messages, and switching
// on and off.
//
// Threads: the links and the log level are set while the component is off; Active
// may be read from any thread.

#include <atomic>
#include <string>

#include "kroll/iocpengine/DnAbstractExecutor.h"
#include "kroll/iocpengine/DnAbstractLogger.h"

namespace orv {

class TDnTcpReactor;

class TDnTcpAbstractRequestor {
 public:
  TDnTcpAbstractRequestor() = default;
  // Concrete components switch themselves off in their own destructor.
  virtual ~TDnTcpAbstractRequestor() = default;
  TDnTcpAbstractRequestor(const TDnTcpAbstractRequestor&) = delete;
  TDnTcpAbstractRequestor& operator=(const TDnTcpAbstractRequestor&) = delete;

  // Not owned; null by default.
  TDnTcpReactor* Reactor() const { return FReactor; }
  void SetReactor(TDnTcpReactor* Value) { FReactor = Value; }
  TDnAbstractLogger* Logger() const { return FLogger; }
  void SetLogger(TDnAbstractLogger* Value) { FLogger = Value; }
  TDnAbstractExecutor* Executor() const { return FExecutor; }
  void SetExecutor(TDnAbstractExecutor* Value) { FExecutor = Value; }
  TDnLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TDnLogLevel Value) { FLogLevel = Value; }

  bool Active() const { return FActive.load(); }
  // A change stores the result of TurnOn or TurnOff; the same value does nothing.
  void SetActive(bool Value);

  // Msg to the logger at LogLevel when one is set; the logger's failures are swallowed.
  void PostLogMessage(const std::string& Msg);

 protected:
  virtual bool TurnOn() { return true; }
  virtual bool TurnOff() { return false; }

  TDnTcpReactor* FReactor = nullptr;
  TDnAbstractLogger* FLogger = nullptr;
  TDnAbstractExecutor* FExecutor = nullptr;
  TDnLogLevel FLogLevel = TDnLogLevel::llMandatory;

 private:
  std::atomic<bool> FActive{false};
};

}  // namespace orv
