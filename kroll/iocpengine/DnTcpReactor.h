#pragma once
// The completion-port reactor: one completion port, a pool of worker threads waiting
// on it, the registered channels and the timer engine. Every socket operation of the
// engine is started by a request and finishes as a packet on the port; a worker takes
// the packet, lets the request account for it, and either restarts the request or
// hands it to the executor (whose handler runs on that worker) and then to its
// channel's ExecuteNext. The port also carries the engine's own signals: delete a
// channel, a channel's time-out fell due, a user message, and the wake-up that stops
// one worker.
//
// Threads: Post*, NotifyTimeout, SetTimeout, PostChannel, RemoveChannel and the list
// operations may be called from any thread while the reactor is active. The
// properties (Logger, Executor, events, ThreadSize) are set while it is inactive.
// Lock order: the reactor's guard, then a channel's lock or the timer's guard.
// Logger and Executor are not owned; the executor is required while active.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kroll/iocpengine/DnAbstractLogger.h"
#include "kroll/iocpengine/DnInterfaces.h"
#include "kroll/iocpengine/DnRtl.h"
#include "platform/CompletionPort.h"

namespace orv {

class TDnAbstractExecutor;
class TDnTcpChannel;
class TDnTcpReactor;
class TDnTcpRequest;
class TDnTimerEngine;

using TDnTcpTimeoutEvent = std::function<void(TDnThreadContext* Context, TDnTcpChannel* Channel)>;
using TDnUserMessageEvent = std::function<void(TDnThreadContext* Context, TDnTcpChannel* Channel,
                                               int32_t SignalType, void* UserData)>;
// Returns true to stop the walk.
using TDnProcessChannelMethod = std::function<bool(TDnTcpChannel* Channel, void* UserData)>;

// Byte counts that mark the reactor's own packets (overlapped = the channel or message).
inline constexpr uint32_t kDnDeleteSignal = 0xFFFFFFFFu;
inline constexpr uint32_t kDnTimeoutSignal = 0xFFFFFFFEu;
inline constexpr uint32_t kDnUserSignal = 0xFFFFFFFDu;

struct TDnUserMessage {
  void* UserData;
  int32_t SignalType;
  TDnTcpChannel* Channel;
};

class TDnTcpReactorThread : public TDnThread {
 public:
  // Starts at once.
  explicit TDnTcpReactorThread(TDnTcpReactor* Reactor);
  ~TDnTcpReactorThread() override { Join(); }

 protected:
  void BeforeRun() override { SetContext(nullptr); }
  void AfterRun() override {}
  void ThreadRoutine() override;

 private:
  TDnTcpReactor* FReactor;
};

class TDnTcpReactor : public IDnTimerSupport {
 public:
  TDnTcpReactor();
  // Switches off when active.
  ~TDnTcpReactor() override;
  TDnTcpReactor(const TDnTcpReactor&) = delete;
  TDnTcpReactor& operator=(const TDnTcpReactor&) = delete;

  // The completion port while active; null otherwise.
  TCompletionPort* PortHandle() const { return FPort.load(); }

  bool Active() const { return FActive.load(); }
  // A change stores the result of TurnOn or TurnOff; the same value does nothing.
  void SetActive(bool Value);

  TDnAbstractLogger* Logger() const { return FLogger; }
  void SetLogger(TDnAbstractLogger* Value) { FLogger = Value; }
  // Kept for users; the reactor logs its own messages at llCritical.
  TDnLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TDnLogLevel Value) { FLogLevel = Value; }
  TDnAbstractExecutor* Executor() const { return FExecutor; }
  void SetExecutor(TDnAbstractExecutor* Value) { FExecutor = Value; }
  void SetOnTimeout(TDnTcpTimeoutEvent Value) { FOnTimeout = std::move(Value); }
  void SetOnUserMessage(TDnUserMessageEvent Value) { FOnUserMessage = std::move(Value); }
  // Worker threads made by the next TurnOn (default 4).
  int32_t ThreadSize() const { return FThreadSize; }
  void SetThreadSize(int32_t Value) { FThreadSize = Value; }

  // The timer engine while active; null otherwise.
  TDnTimerEngine* Timer() const { return FTimer.get(); }

  // Associates Channel's socket with the port (key: the channel) and, when it is not
  // registered yet, registers it with a reference. Raises EDnWindowsException when the
  // socket cannot be associated (a second post of the same channel included).
  void PostChannel(TDnTcpChannel* Channel);
  // Only for a closed channel: unregisters it, cancels its time-out and gives back the
  // list's reference. Anything else changes nothing.
  void RemoveChannel(TDnTcpChannel* Channel);
  // Under Channel's lock: sets its TimeOut (EDnException code 12 when one is set
  // already) and, when Value is not 0, watches it for Value tacts.
  void SetTimeout(TDnTcpChannel* Channel, uint32_t Value);

  void PostDeleteSignal(TDnTcpChannel* Channel);
  // Takes a channel reference (given back after OnUserMessage ran).
  void PostUserSignal(void* UserData, int32_t SignalType, TDnTcpChannel* Channel);
  // Posts the time-out signal, which carries the timer's channel reference (given back
  // at once when there is no port); called on the timer thread.
  void NotifyTimeout(TDnTcpChannel* Channel) override;
  // Request's ErrorCode becomes the calling thread's last socket error, and the request
  // goes to the executor.
  void PostChannelError(TDnTcpChannel* Channel, TDnTcpRequest* Request);

  // A new channel of this reactor without address, not posted.
  TDnTcpChannel* MakeChannel();
  // A new client channel of this reactor for IPAddress (a literal) and Port, with its
  // socket, not posted. Raises EDnWindowsException when no socket can be made.
  TDnTcpChannel* MakeChannel(const std::string& IPAddress, uint16_t Port);
  void FreeChannel(TDnTcpChannel* Channel);

  // Gives back the list's reference of every registered channel and empties the list;
  // closes no socket.
  void CloseChannels();
  // Calls Method for the registered channels in order until it returns true.
  void ProcessChannelList(const TDnProcessChannelMethod& Method, void* UserData);
  int32_t GetChannelCount();

  // Fire the events when assigned and active; a std::exception they raise is logged at
  // llCritical (when a logger is set) and goes no further.
  void DoTimeout(TDnThreadContext* Context, TDnTcpChannel* Channel);
  void DoUserMessage(const TDnUserMessage& Message);

 protected:
  // Makes the port, the timer engine (this reactor as its sink) and ThreadSize workers.
  // Raises EDnWindowsException when the port cannot be made.
  virtual bool TurnOn();
  // Unregisters every channel, stops the timer, waits for the list to empty, stops
  // the workers one wake-up at a time, handles the engine signals still queued
  // (destroying channels whose delete signal waits, giving back the references that
  // time-out and user signals carry, without running handlers), closes the port,
  // frees the timer and switches the executor off. Request packets still queued are
  // dropped.
  virtual bool TurnOff();

 private:
  friend class TDnTcpReactorThread;
  void HandleCompletion(uint32_t Bytes, TOverlapped* Overlapped);
  void HandleFailedCompletion(TOverlapped* Overlapped);
  void CompleteRequest(TDnTcpRequest* Request, TDnTcpChannel* Channel);
  // TurnOff's last look at the port once no worker is left.
  void DrainSignals();
  // False when there is no port to post to.
  bool Post(uint32_t Bytes, void* Object);

  std::unique_ptr<TCompletionPort> FPortOwner;
  std::atomic<TCompletionPort*> FPort{nullptr};
  std::atomic<bool> FActive{false};
  std::vector<std::unique_ptr<TDnTcpReactorThread>> FThreadList;
  std::vector<TDnTcpChannel*> FChannelList;
  TDnMutex FGuard;
  TDnAbstractLogger* FLogger = nullptr;
  TDnLogLevel FLogLevel = TDnLogLevel::llMandatory;
  TDnAbstractExecutor* FExecutor = nullptr;
  std::unique_ptr<TDnTimerEngine> FTimer;
  TDnTcpTimeoutEvent FOnTimeout;
  TDnUserMessageEvent FOnUserMessage;
  int32_t FThreadSize = 4;
};

}  // namespace orv
