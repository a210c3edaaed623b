/*
 * Turns each user operation into a request with this requestor as its handler and hands it to the
 * channel's RunRequest. When the request completes, it calls back one of the Do methods, and each
 * of them forwards to the matching event through Fire. Errors of reads, lines, writes and closes
 * all reach the single OnError event, and read closes and line closes both reach OnClientClose.
 */
#include "kroll/iocpengine/DnTcpRequestor.h"

#include <stdexcept>

#include "kroll/iocpengine/DnTcpChannel.h"

namespace orv {

// An unset event is skipped. Arguments are forwarded unchanged, and only a std::exception is
// caught and turned into a log message, so any other exception reaches the caller.
template <typename TEvent, typename... TArgs>
void TDnTcpRequestor::Fire(const TEvent& Event, TArgs&&... Args) {
  if (!Event) return;
  try {
    Event(std::forward<TArgs>(Args)...);
  } catch (const std::exception& Error) {
    PostLogMessage(Error.what());
  }
}

void TDnTcpRequestor::Run(TDnTcpChannel* Channel, TDnTcpRequest* Request) {
  // The request is handed over here, and Run keeps no pointer to it.
  Channel->RunRequest(Request);
}

void TDnTcpRequestor::Read(TDnTcpChannel* Channel, void* Key, uint8_t* Buf, uint32_t BufSize) {
  // The check comes before the new, so an inactive requestor allocates nothing.
  if (!Active()) return;
  Run(Channel, new TDnTcpReadRequest(Channel, Key, this, Buf, BufSize, true));
}

void TDnTcpRequestor::ReadString(TDnTcpChannel* Channel, void* Key, uint32_t Size) {
  if (!Active()) return;
  Run(Channel, new TDnTcpReadRequest(Channel, Key, this, Size, true));
}

void TDnTcpRequestor::RawRead(TDnTcpChannel* Channel, void* Key, uint8_t* Buf, uint32_t MaxSize) {
  if (!Active()) return;
  // Differs from Read only in the last argument, false instead of true.
  Run(Channel, new TDnTcpReadRequest(Channel, Key, this, Buf, MaxSize, false));
}

void TDnTcpRequestor::ReadLine(TDnTcpChannel* Channel, void* Key, uint32_t MaxSize) {
  if (!Active()) return;
  Run(Channel, new TDnTcpLineRequest(Channel, Key, this, MaxSize));
}

void TDnTcpRequestor::Write(TDnTcpChannel* Channel, void* Key, const uint8_t* Buf,
                            uint32_t BufSize) {
  if (!Active()) return;
  Run(Channel, new TDnTcpWriteRequest(Channel, Key, this, Buf, BufSize));
}

void TDnTcpRequestor::WriteString(TDnTcpChannel* Channel, void* Key, const std::string& Buf) {
  if (!Active()) return;
  Run(Channel, new TDnTcpWriteRequest(Channel, Key, this, Buf));
}

void TDnTcpRequestor::WriteStream(TDnTcpChannel* Channel, void* Key,
                                  std::unique_ptr<std::istream> Stream) {
  if (!Active()) return;
  // Ownership of the stream moves into the request here.
  Run(Channel, new TDnTcpWriteRequest(Channel, Key, this, std::move(Stream)));
}

void TDnTcpRequestor::Close(TDnTcpChannel* Channel, void* Key, bool Brutal) {
  if (!Active()) return;
  Run(Channel, new TDnTcpCloseRequest(Channel, Key, this, Brutal));
}

void TDnTcpRequestor::DoRead(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                             uint8_t* Buf, uint32_t BufSize) {
  Fire(FOnRead, Context, Channel, Key, Buf, BufSize);
}

void TDnTcpRequestor::DoReadError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                                  uint32_t ErrorCode) {
  // Read errors share OnError with line, write and close errors, so the handler can tell them
  // apart only by Channel and Key.
  Fire(FOnError, Context, Channel, Key, ErrorCode);
}

void TDnTcpRequestor::DoReadClose(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key) {
  // Read closes and line closes both fire OnClientClose, while DoClose fires OnClose.
  Fire(FOnClientClose, Context, Channel, Key);
}

void TDnTcpRequestor::DoLine(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                             const std::string& ReceivedLine, bool EolFound) {
  Fire(FOnLineRead, Context, Channel, Key, ReceivedLine, EolFound);
}

void TDnTcpRequestor::DoLineError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                                  uint32_t ErrorCode) {
  Fire(FOnError, Context, Channel, Key, ErrorCode);
}

void TDnTcpRequestor::DoLineClose(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key) {
  Fire(FOnClientClose, Context, Channel, Key);
}

void TDnTcpRequestor::DoWrite(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                              const uint8_t* Buf, uint32_t BufSize) {
  Fire(FOnWrite, Context, Channel, Key, Buf, BufSize);
}

void TDnTcpRequestor::DoWriteError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                                   uint32_t ErrorCode) {
  Fire(FOnError, Context, Channel, Key, ErrorCode);
}

void TDnTcpRequestor::DoWriteStream(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                                    std::istream* Stream) {
  Fire(FOnWriteStream, Context, Channel, Key, Stream);
}

void TDnTcpRequestor::DoClose(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key) {
  // The socket is closed before Fire, so an exception from OnClose cannot leave it open.
  Channel->CloseSocketHandle();
  Fire(FOnClose, Context, Channel, Key);
}

void TDnTcpRequestor::DoCloseError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                                   uint32_t ErrorCode) {
  Fire(FOnError, Context, Channel, Key, ErrorCode);
}

}  // namespace orv
