/*
 * Ties each request to its overlapped record, so a packet leads back to the request, and keeps a
 * channel reference labelled with the request's kind for the request's whole life. The request's
 * own packets go to its channel's reactor port with the channel as key, the same key socket
 * packets carry.
 */
#include "kroll/iocpengine/DnTcpRequest.h"

#include <cstddef>

#include "kroll/iocpengine/DnTcpChannel.h"
#include "kroll/iocpengine/DnTcpReactor.h"

namespace orv {

// FromOverlapped casts the overlapped pointer straight to the context, which only works at offset
// 0.
static_assert(offsetof(TDnReqContext, FOverlapped) == 0,
              "the overlapped record must open the request context");

TDnTcpRequest::TDnTcpRequest(TDnTcpChannel* Channel, void* Key, TDnIORequestType Kind)
    : FChannel(Channel), FKey(Key), FReferenceKind(Kind) {
  FContext.FRequest = this;
  if (FChannel != nullptr) FChannel->AddRef(Kind, "request");
}

TDnTcpRequest::~TDnTcpRequest() {
  if (FChannel != nullptr) FChannel->Release(FReferenceKind, "request");
}

TDnTcpRequest* TDnTcpRequest::FromOverlapped(TOverlapped* Overlapped) {
  return reinterpret_cast<TDnReqContext*>(Overlapped)->FRequest;
}

void TDnTcpRequest::Execute() {
  FErrorCode = 0;
  FContext = TDnReqContext{};
  // Set again because the reset above cleared the back-pointer.
  FContext.FRequest = this;
  FRunning = true;
}

void TDnTcpRequest::PostError(uint32_t ErrorCode, uint32_t WasRead) {
  FErrorCode = ErrorCode;
  PostOwnPacket(WasRead);
}

void TDnTcpRequest::PostOwnPacket(uint32_t Bytes) {
  TCompletionPort* Port = FChannel != nullptr && FChannel->Reactor() != nullptr
                              ? FChannel->Reactor()->PortHandle()
                              : nullptr;
  // Without a channel, a reactor or a port, there is nothing to post to.
  if (Port == nullptr) throw EDnWindowsException(kErrorInvalidHandle);
  if (!Port->Post(Bytes, reinterpret_cast<uintptr_t>(FChannel), Overlapped())) {
    throw EDnWindowsException(LastSocketError());
  }
}

void TDnTcpRequest::CatchError() { FErrorCode = LastSocketError(); }

}  // namespace orv
