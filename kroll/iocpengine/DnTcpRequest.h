#pragma once
// The base of every asynchronous operation of the engine. A request belongs to one
// channel, starts its socket operation when the channel lets it (Execute), accounts
// for each completion the reactor hands it (SetTransferred), says whether it is
// finished (IsComplete) or starts the rest of its work (ReExecute), and reports to its
// handler through the executor (CallHandler).
//
// Contract for the concrete requests (read, line, write, close, connect, accept):
// - pass their RequestType to this constructor: the channel reference is labelled
//   with it, and C++ cannot ask the derived class during construction;
// - call TDnTcpRequest::Execute first in their Execute, then AddRef before starting a
//   socket operation or posting their own packet, with Overlapped() as its identity;
// - the reactor calls Release for every packet it takes, so PendingPackets counts
//   the request's packets still on their way.
// A request is destroyed by its channel (ExecuteNext / DeleteRequest) or, when
// IsPureSignal, by the executor after its handler ran.

#include <atomic>
#include <cstdint>

#include "kroll/iocpengine/DnRtl.h"
#include "platform/CompletionPort.h"

namespace orv {

class TDnTcpChannel;
class TDnTcpRequest;

// What a request is, and which kind of holder a channel reference belongs to.
enum class TDnIORequestType {
  rtRead,
  rtWrite,
  rtConnect,
  rtClose,
  rtBrutalClose,
  rtReadWrite,
  rtAccept,
  rtTimerEngine,
  rtChannelList,
  rtClientList,
  rtTimeoutEvent,
  rtNone,
  rtUser,
  rtUserMessage,
  rtPool,
  rtNodeGate
};

// The overlapped record of a request: its address is the identity of every socket
// operation and self-posted packet of the request, so a worker finds the request from
// the packet alone.
struct TDnReqContext {
  TOverlapped FOverlapped;
  TDnTcpRequest* FRequest;
};

class TDnTcpRequest : public TDnObject {
 public:
  // Takes a reference on Channel (when given) labelled Kind.
  TDnTcpRequest(TDnTcpChannel* Channel, void* Key, TDnIORequestType Kind);
  // Gives the channel reference back.
  ~TDnTcpRequest() override;

  TDnTcpChannel* Channel() const { return FChannel; }
  void* Key() const { return FKey; }
  uint32_t ErrorCode() const { return FErrorCode; }
  bool Running() const { return FRunning; }
  TOverlapped* Overlapped() { return &FContext.FOverlapped; }
  // The request a packet's overlapped pointer belongs to.
  static TDnTcpRequest* FromOverlapped(TOverlapped* Overlapped);

  // Base part: error 0, the context pointing at the request, Running set. Called
  // under the channel's lock.
  virtual void Execute();
  virtual bool IsComplete() { return false; }
  virtual void ReExecute() = 0;
  virtual TDnIORequestType RequestType() const = 0;
  // True: the executor destroys the request after its handler.
  virtual bool IsPureSignal() const { return false; }
  virtual void CallHandler(TDnThreadContext* Context) = 0;
  virtual void SetTransferred(uint32_t Transferred) = 0;

  // The count of packets started or posted and not yet taken by a worker; atomic.
  void AddRef() { FRefCount.fetch_add(1); }
  void Release() { FRefCount.fetch_sub(1); }
  int32_t PendingPackets() const { return FRefCount.load(); }

  // Records ErrorCode and posts a packet for the request to its channel's reactor port
  // with WasRead as the byte count, so an operation that failed at once reaches the
  // handler along the ordinary completion path. Raises EDnWindowsException when the
  // packet cannot be posted.
  void PostError(uint32_t ErrorCode, uint32_t WasRead);
  // Posts a successful packet of Bytes for the request (a read served from the cache,
  // a close); raises like PostError.
  void PostOwnPacket(uint32_t Bytes);
  // Records the calling thread's last socket error as ErrorCode.
  void CatchError();

 protected:
  TDnTcpChannel* FChannel;
  TDnReqContext FContext{};
  void* FKey;
  uint8_t* FStartBuffer = nullptr;
  uint32_t FErrorCode = 0;
  std::atomic<int32_t> FRefCount{0};
  bool FRunning = false;

 private:
  const TDnIORequestType FReferenceKind;
};

}  // namespace orv
