#pragma once
// The call from the timer engine back into the reactor.

namespace orv {

class TDnTcpChannel;

class IDnTimerSupport {
 public:
  virtual ~IDnTimerSupport() = default;
  // Channel's time-out fell due. Called on the timer thread; must not block. The
  // callee takes over the channel reference that travelled with the time-out.
  virtual void NotifyTimeout(TDnTcpChannel* Channel) = 0;
};

}  // namespace orv
