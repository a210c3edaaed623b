#pragma once
// The executor that runs every handler at once on the thread that hands the request
// over (a reactor worker). Handlers of one worker run one after another; with several
// workers, handlers of different channels may run at the same time.

#include "kroll/iocpengine/DnAbstractExecutor.h"

namespace orv {

class TDnSimpleExecutor : public TDnAbstractExecutor {
 public:
  TDnSimpleExecutor() = default;
  ~TDnSimpleExecutor() override;

  // Runs Event's handler with the executor's one context, whether or not the executor
  // is active. A std::exception from the handler is logged (LogMsg at LogLevel, its
  // message) when a logger is set and goes no further; anything else propagates. A
  // pure-signal request is destroyed afterwards in either case; any other stays with
  // its channel. Always returns true.
  bool PostEvent(TDnTcpRequest* Event) override;

  TDnThreadContext* Context() const { return FContext; }

 protected:
  // The context: made by OnCreateContext (with no thread) when assigned, else null.
  bool TurnOn() override;
  // Disposes of the context through OnDestroyContext when assigned.
  bool TurnOff() override;

 private:
  TDnThreadContext* FContext = nullptr;
};

}  // namespace orv
