/*
 * Implements the channel requests. Each one either starts a receive or send on the channel's
 * socket, or posts a completion packet of its own when the channel's cache or a close already
 * gives the outcome. The completion count then goes to SetTransferred, IsComplete chooses between
 * ReExecute and the handler, and CallHandler hands the result on. Read and line requests draw on
 * the channel's cache first, and the line request gives bytes beyond the line back to it. Stream
 * and queue writes refill one chunk buffer until nothing is left.
 */
#include "kroll/iocpengine/DnTcpRequests.h"

#include <algorithm>
#include <cstring>

#include "kroll/iocpengine/DnDataQueue.h"
#include "kroll/iocpengine/DnTcpChannel.h"
#include "kroll/iocpengine/DnTcpReactor.h"

namespace orv {

namespace {

constexpr char kEolSign[] = "\r\n";
constexpr size_t kEolSize = 2;

// The offset just after the first CR LF in Data[0, Size), or 0 when there is none.
size_t FindEolEnd(const uint8_t* Data, size_t Size) {
  const auto* Begin = reinterpret_cast<const char*>(Data);
  const auto* End = Begin + Size;
  const auto* Found = std::search(Begin, End, kEolSign, kEolSign + kEolSize);
  // Example: "ab\r\ncd" with Size 6 finds CR LF at 2 and returns 4, the line's length with its CR
  // LF; a match never returns 0, so 0 is free to mean none.
  return Found == End ? 0 : static_cast<size_t>(Found - Begin) + kEolSize;
}

// Starts a receive into Part for Request; an immediate failure reaches the handler
// through a posted packet.
void StartReceiveFor(TDnTcpRequest& Request, const TDnBufferPart& Part, uint32_t WasRead) {
  // The reference is taken before the receive starts, so it is held whichever way the outcome
  // comes: the completion or the packet PostError posts. WSA_IO_PENDING means started, not failed.
  Request.AddRef();
  const uint32_t Error =
      StartReceive(Request.Channel()->SocketHandle(), Part.Data, Part.Length, Request.Overlapped());
  if (Error != 0 && Error != kWsaIoPending) Request.PostError(Error, WasRead);
}

}  // namespace

// Read request.

TDnTcpReadRequest::TDnTcpReadRequest(TDnTcpChannel* Channel, void* Key, IDnTcpReadHandler* Handler,
                                     uint8_t* Buf, uint32_t BufSize, bool MustAll)
    : TDnTcpRequest(Channel, Key, TDnIORequestType::rtRead), FHandler(Handler), FMustAll(MustAll) {
  Init(Buf, BufSize);
}

TDnTcpReadRequest::TDnTcpReadRequest(TDnTcpChannel* Channel, void* Key, IDnTcpReadHandler* Handler,
                                     uint32_t BufSize, bool MustAll)
    : TDnTcpRequest(Channel, Key, TDnIORequestType::rtRead), FHandler(Handler), FMustAll(MustAll) {
  // The request's own buffer; FStrBuf is never resized afterwards, as FWSABuf and FStartBuffer
  // point into it.
  FStrBuf.resize(BufSize);
  Init(reinterpret_cast<uint8_t*>(FStrBuf.data()), BufSize);
}

void TDnTcpReadRequest::Init(uint8_t* Buf, uint32_t BufSize) {
  FWSABuf = TDnBufferPart{BufSize, Buf};
  FRead = 0;
  // FToRead keeps the full size, so CallHandler reports FToRead minus what is left as the bytes
  // filled, cached bytes included.
  FToRead = BufSize;
  FStartBuffer = Buf;
}

void TDnTcpReadRequest::Execute() {
  TDnTcpRequest::Execute();
  // Cached bytes go in first. Example: a 100-byte buffer and 30 cached bytes leave 70 for the
  // receive; when the cache fills all 100, no receive starts.
  const int32_t Cached =
      FChannel->ExtractFromCache(FWSABuf.Data, static_cast<int32_t>(FWSABuf.Length));
  const auto Taken = static_cast<uint32_t>(Cached);
  // The buffer part is not advanced on this path; the packet carries Taken as its count. With
  // nothing cached (Taken 0) a receive starts.
  if (Taken > 0 && Taken == FWSABuf.Length) {
    AddRef();
    PostOwnPacket(Taken);
    return;
  }
  // Cached bytes stay in the buffer ahead of the receive and are not counted in FRead.
  FWSABuf.Data += Taken;
  FWSABuf.Length -= Taken;
  StartReceiveFor(*this, FWSABuf, FRead);
}

void TDnTcpReadRequest::SetTransferred(uint32_t Transferred) {
  // FRead is the last transfer only, not a running total; the clamp keeps Length from wrapping
  // below 0.
  FRead = Transferred;
  FWSABuf.Data += Transferred;
  FWSABuf.Length -= std::min(Transferred, FWSABuf.Length);
}

bool TDnTcpReadRequest::IsComplete() {
  // A transfer of 0 bytes or an error ends the read, so the channel's idle time-out tracking
  // stops.
  if (FRead == 0 || FErrorCode != 0) FChannel->StopTimeOutTracking();
  // Only a MustAll read with room left, whose last transfer brought bytes without error, goes on.
  // Example: 100 bytes asked, 40 received: 60 left, so the request is not complete and ReExecute
  // reads the rest.
  const bool Unfinished = FWSABuf.Length > 0 && FRead > 0 && FErrorCode == 0 && FMustAll;
  return !Unfinished;
}

void TDnTcpReadRequest::ReExecute() {
  // Cleared before Execute, which passes FRead to PostError when the restart fails at once.
  FRead = 0;
  Execute();
}

void TDnTcpReadRequest::CallHandler(TDnThreadContext* Context) {
  // Branch order matters: an error with 0 bytes in the last transfer counts as a close, not an
  // error; DoRead reports every byte filled across transfers.
  if (FErrorCode == 0 && FRead > 0) {
    FHandler->DoRead(Context, FChannel, FKey, FStartBuffer, FToRead - FWSABuf.Length);
  } else if (FRead == 0) {
    FHandler->DoReadClose(Context, FChannel, FKey);
  } else {
    FHandler->DoReadError(Context, FChannel, FKey, FErrorCode);
  }
}

// Line request.

TDnTcpLineRequest::TDnTcpLineRequest(TDnTcpChannel* Channel, void* Key, IDnTcpLineHandler* Handler,
                                     uint32_t MaxSize)
    : TDnTcpRequest(Channel, Key, TDnIORequestType::rtRead),
      FToRead(MaxSize),
      FHandler(Handler),
      FMaxSize(MaxSize),
      FRecv(MaxSize, '\0') {
  // The receive fills FRecv in place; FToRead counts the room left in it.
  FWSABuf = TDnBufferPart{MaxSize, reinterpret_cast<uint8_t*>(FRecv.data())};
  FStartBuffer = FWSABuf.Data;
}

void TDnTcpLineRequest::Execute() {
  TDnTcpRequest::Execute();
  // With the cache empty, a receive starts at the current end of the line buffer.
  if (!FChannel->CacheHasData()) {
    StartReceiveFor(*this, FWSABuf, 0);
    return;
  }
  auto Taken = static_cast<uint32_t>(
      FChannel->ExtractFromCache(FWSABuf.Data, static_cast<int32_t>(FWSABuf.Length)));
  // Only the bytes just taken are searched here; a CR LF split between earlier bytes and these is
  // found by IsComplete, which searches the whole line.
  const size_t EolEnd = FindEolEnd(FWSABuf.Data, Taken);
  if (EolEnd > 0) {
    // The rest belongs to the next read.
    FChannel->InsertToCache(FWSABuf.Data + EolEnd, static_cast<int32_t>(Taken - EolEnd));
    Taken = static_cast<uint32_t>(EolEnd);
  }
  // Without CR LF all taken bytes are posted, and IsComplete decides whether more are needed.
  AddRef();
  PostOwnPacket(Taken);
}

void TDnTcpLineRequest::SetTransferred(uint32_t Transferred) {
  FRead = Transferred;
  FWSABuf.Data += Transferred;
  FWSABuf.Length -= std::min(Transferred, FWSABuf.Length);
}

bool TDnTcpLineRequest::IsComplete() {
  if (FErrorCode != 0 || FRead == 0) {
    FChannel->StopTimeOutTracking();
    return true;
  }
  FEolFound = false;
  // Counts down the room left; the min keeps it from wrapping.
  FToRead -= std::min(FRead, FToRead);
  FWasRead += FRead;
  const auto* Line = reinterpret_cast<const uint8_t*>(FRecv.data());
  // Example: MaxSize 10 and "ab\r\ncd" received in one transfer: FWasRead 6, EolEnd 4, "cd" goes
  // to the cache and FRecv shrinks to "ab\r\n", CR LF kept.
  const size_t EolEnd = FindEolEnd(Line, FWasRead);
  if (EolEnd > 0) {
    FChannel->Add2Cache(Line + EolEnd, static_cast<int32_t>(FWasRead - EolEnd));
    FRecv.resize(EolEnd);
    FEolFound = true;
    return true;
  }
  // No CR LF: done only once MaxSize bytes have arrived, and DoLine then gets the full buffer with
  // EolFound false; otherwise ReExecute receives more.
  return FToRead == 0;
}

void TDnTcpLineRequest::CallHandler(TDnThreadContext* Context) {
  // An error wins over bytes; a last transfer of 0 bytes without error is a close.
  if (FErrorCode != 0) {
    FHandler->DoLineError(Context, FChannel, FKey, FErrorCode);
  } else if (FRead > 0) {
    FHandler->DoLine(Context, FChannel, FKey, FRecv, FEolFound);
  } else {
    FHandler->DoLineClose(Context, FChannel, FKey);
  }
}

// Write request.

TDnTcpWriteRequest::TDnTcpWriteRequest(TDnTcpChannel* Channel, void* Key,
                                       IDnTcpWriteHandler* Handler, const uint8_t* Buf,
                                       uint32_t BufSize)
    : TDnTcpRequest(Channel, Key, TDnIORequestType::rtWrite), FHandler(Handler) {
  FWSABuf = TDnBufferPart{BufSize, const_cast<uint8_t*>(Buf)};
  FToWrite = BufSize;
  FStartBuffer = FWSABuf.Data;
}

TDnTcpWriteRequest::TDnTcpWriteRequest(TDnTcpChannel* Channel, void* Key,
                                       IDnTcpWriteHandler* Handler, const std::string& Buf)
    : TDnTcpRequest(Channel, Key, TDnIORequestType::rtWrite), FHandler(Handler), FTempStorage(Buf) {
  // FWSABuf points into the copy, which CallHandler frees after the handler ran, so DoWrite's Buf
  // must not be kept past the call.
  FWSABuf = TDnBufferPart{static_cast<uint32_t>(FTempStorage.size()),
                          reinterpret_cast<uint8_t*>(FTempStorage.data())};
  FToWrite = FWSABuf.Length;
  FStartBuffer = FWSABuf.Data;
}

TDnTcpWriteRequest::TDnTcpWriteRequest(TDnTcpChannel* Channel, void* Key,
                                       IDnTcpWriteHandler* Handler,
                                       std::unique_ptr<std::istream> Stream)
    : TDnTcpRequest(Channel, Key, TDnIORequestType::rtWrite),
      FHandler(Handler),
      FStream(std::move(Stream)) {
  // The first chunk is read now; an empty stream gives a zero-length first send.
  NextChunk();
}

TDnTcpWriteRequest::TDnTcpWriteRequest(TDnTcpChannel* Channel, void* Key,
                                       IDnTcpWriteHandler* Handler, TDnDataQueue* Queue)
    : TDnTcpRequest(Channel, Key, TDnIORequestType::rtWrite), FHandler(Handler), FDataQueue(Queue) {
  NextChunk();
}

bool TDnTcpWriteRequest::NextChunk() {
  // Resizing to the same size each time keeps the one chunk buffer in place.
  FTempStorage.resize(kChunkSize);
  uint32_t Count = 0;
  if (FStream != nullptr) {
    FStream->read(FTempStorage.data(), kChunkSize);
    Count = static_cast<uint32_t>(FStream->gcount());
  } else if (FDataQueue != nullptr) {
    // Copies at most one chunk from the queue's front without removing it; SetTransferred deletes
    // only what was really sent. Example: 20,000 queued bytes give a chunk of 8,192.
    Count = std::min(static_cast<uint32_t>(FDataQueue->Size()), kChunkSize);
    std::memcpy(FTempStorage.data(), FDataQueue->Memory(), Count);
  }
  FWSABuf = TDnBufferPart{Count, reinterpret_cast<uint8_t*>(FTempStorage.data())};
  FToWrite = Count;
  // FTotalWritten counts per chunk, so it starts again at 0.
  FTotalWritten = 0;
  FStartBuffer = FWSABuf.Data;
  return Count > 0;
}

void TDnTcpWriteRequest::Execute() {
  TDnTcpRequest::Execute();
  // Taken before the send starts, as for receives; an immediate failure comes back as a posted
  // error with 0 bytes.
  AddRef();
  const uint32_t Error =
      StartSend(FChannel->SocketHandle(), FWSABuf.Data, FWSABuf.Length, Overlapped());
  if (Error != 0 && Error != kWsaIoPending) PostError(Error, 0);
}

void TDnTcpWriteRequest::SetTransferred(uint32_t Transferred) {
  // Example: a queue chunk of 8,192 bytes of which 5,000 go out: 5,000 leave the queue, 3,192 stay
  // in FWSABuf, and IsComplete returns false so they are sent next.
  Transferred = std::min(Transferred, FWSABuf.Length);
  FWritten = Transferred;
  FTotalWritten += Transferred;
  FWSABuf.Data += Transferred;
  FWSABuf.Length -= Transferred;
  if (FDataQueue != nullptr) FDataQueue->Delete(static_cast<int32_t>(Transferred));
}

bool TDnTcpWriteRequest::IsComplete() {
  if (FErrorCode != 0) return true;
  if (FWSABuf.Length > 0) return false;
  // A buffer or string write ends once every byte went.
  if (FStream == nullptr && FDataQueue == nullptr) return true;
  // NextChunk zeroes FTotalWritten, so the count of the chunk just finished is kept here and
  // restored when no chunk follows.
  const uint64_t ChunkSent = FTotalWritten;
  if (NextChunk()) return false;
  FTotalWritten = ChunkSent;  // the last chunk stays what the handler reports
  return true;
}

void TDnTcpWriteRequest::CallHandler(TDnThreadContext* Context) {
  if (FErrorCode != 0) {
    FHandler->DoWriteError(Context, FChannel, FKey, FErrorCode);
  } else if (FStream != nullptr) {
    FHandler->DoWriteStream(Context, FChannel, FKey, FStream.get());
  } else {
    FHandler->DoWrite(Context, FChannel, FKey, FStartBuffer, static_cast<uint32_t>(FTotalWritten));
  }
  // Freed only after the handler ran; for a string write this is the copy DoWrite's Buf pointed
  // into.
  FStream.reset();
  FTempStorage = std::string();
}

// Close request.

TDnTcpCloseRequest::TDnTcpCloseRequest(TDnTcpChannel* Channel, void* Key,
                                       IDnTcpCloseHandler* Handler, bool Brutal)
    : TDnTcpRequest(Channel, Key,
                    Brutal ? TDnIORequestType::rtBrutalClose : TDnIORequestType::rtClose),
      FHandler(Handler),
      FBrutal(Brutal) {}

void TDnTcpCloseRequest::Execute() {
  TDnTcpRequest::Execute();
  // The socket is closed before the packet is posted; no I/O starts, and the packet with count 0
  // is the completion.
  FChannel->CloseSocketHandle();
  AddRef();
  PostOwnPacket(0);
}

void TDnTcpCloseRequest::CallHandler(TDnThreadContext* Context) {
  if (FErrorCode != 0) {
    FHandler->DoCloseError(Context, FChannel, FKey, FErrorCode);
  } else {
    FHandler->DoClose(Context, FChannel, FKey);
  }
  // The channel's unstarted requests are dropped only after the handler ran; then the channel
  // leaves its reactor, if it has one.
  FChannel->DeleteNonActiveRequests();
  if (FChannel->Reactor() != nullptr) FChannel->Reactor()->RemoveChannel(FChannel);
}

}  // namespace orv
