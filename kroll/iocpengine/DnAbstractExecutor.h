#pragma once
// The executor contract: decides on which thread the handler of a finished request
// runs. The reactor, the requestor, the connecter and the listener hand their finished
// requests to the same executor. Properties are set before the engine is switched on;
// PostEvent may then be called from any engine thread.

#include <atomic>
#include <functional>

#include "kroll/iocpengine/DnAbstractLogger.h"
#include "kroll/iocpengine/DnRtl.h"

namespace orv {

class TDnTcpRequest;

// Makes the thread context handed to handlers (Thread may be null); disposes of it.
using TDnCreateContext = std::function<TDnThreadContext*(TDnThread* Thread)>;
using TDnDestroyContext = std::function<void(TDnThreadContext* Context)>;

class TDnAbstractExecutor {
 public:
  TDnAbstractExecutor() = default;
  // Concrete executors switch themselves off in their own destructor.
  virtual ~TDnAbstractExecutor() = default;
  TDnAbstractExecutor(const TDnAbstractExecutor&) = delete;
  TDnAbstractExecutor& operator=(const TDnAbstractExecutor&) = delete;

  // Where handler failures are logged, at LogLevel; not owned, may be null.
  TDnAbstractLogger* Logger() const { return FLogger; }
  void SetLogger(TDnAbstractLogger* Value) { FLogger = Value; }
  TDnLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TDnLogLevel Value) { FLogLevel = Value; }
  void SetOnCreateContext(TDnCreateContext Value) { FOnCreateContext = std::move(Value); }
  void SetOnDestroyContext(TDnDestroyContext Value) { FOnDestroyContext = std::move(Value); }

  bool Active() const { return FActive.load(); }
  // A change stores the result of TurnOn or TurnOff; the same value does nothing.
  void SetActive(bool Value);

  // Runs Event's handler (when and where is the executor's choice). Returns true when
  // the event was taken.
  virtual bool PostEvent(TDnTcpRequest* Event) = 0;

 protected:
  virtual bool TurnOn() = 0;
  virtual bool TurnOff() = 0;

  TDnAbstractLogger* FLogger = nullptr;
  TDnLogLevel FLogLevel = TDnLogLevel::llMandatory;
  TDnCreateContext FOnCreateContext;
  TDnDestroyContext FOnDestroyContext;

 private:
  std::atomic<bool> FActive{false};
};

}  // namespace orv
