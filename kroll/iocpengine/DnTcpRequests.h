#pragma once
// The requests a user runs on a channel (read, line read, write, close) and the handler
// interfaces that receive their outcome. Requests are made by the requestor and run
// through their channel (TDnTcpChannel::RunRequest); the channel destroys them after
// their handler ran. Handlers run on a reactor worker, through the executor.
//
// A request keeps a plain pointer to its handler, which must outlive it (the requestor
// is switched off only after the reactor has stopped).

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "kroll/iocpengine/DnTcpRequest.h"

namespace orv {

class TDnDataQueue;
class TDnTcpChannel;

class IDnTcpCloseHandler {
 public:
  virtual ~IDnTcpCloseHandler() = default;
  virtual void DoClose(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key) = 0;
  virtual void DoCloseError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                            uint32_t ErrorCode) = 0;
};

class IDnTcpReadHandler {
 public:
  virtual ~IDnTcpReadHandler() = default;
  virtual void DoRead(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key, uint8_t* Buf,
                      uint32_t BufSize) = 0;
  virtual void DoReadError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                           uint32_t ErrorCode) = 0;
  // The peer closed, or the read ended without bytes (error or not).
  virtual void DoReadClose(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key) = 0;
};

class IDnTcpLineHandler {
 public:
  virtual ~IDnTcpLineHandler() = default;
  virtual void DoLine(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                      const std::string& ReceivedLine, bool EolFound) = 0;
  virtual void DoLineError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                           uint32_t ErrorCode) = 0;
  virtual void DoLineClose(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key) = 0;
};

class IDnTcpWriteHandler {
 public:
  virtual ~IDnTcpWriteHandler() = default;
  virtual void DoWrite(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                       const uint8_t* Buf, uint32_t BufSize) = 0;
  virtual void DoWriteError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                            uint32_t ErrorCode) = 0;
  // Stream is destroyed after the call; the handler must not keep it.
  virtual void DoWriteStream(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                             std::istream* Stream) = 0;
};

// The part of a buffer still to fill or to send.
struct TDnBufferPart {
  uint32_t Length = 0;
  uint8_t* Data = nullptr;
};

// Reads into a buffer: with MustAll until it is full, else the first transfer.
class TDnTcpReadRequest : public TDnTcpRequest {
 public:
  // Into Buf (kept valid by the caller until the handler has run).
  TDnTcpReadRequest(TDnTcpChannel* Channel, void* Key, IDnTcpReadHandler* Handler, uint8_t* Buf,
                    uint32_t BufSize, bool MustAll);
  // Into a buffer of its own of BufSize bytes.
  TDnTcpReadRequest(TDnTcpChannel* Channel, void* Key, IDnTcpReadHandler* Handler, uint32_t BufSize,
                    bool MustAll);

  // Takes what the channel's cache holds first; posts its own packet when that
  // fills the buffer, else starts a receive into the rest.
  void Execute() override;
  bool IsComplete() override;
  void ReExecute() override;
  TDnIORequestType RequestType() const override { return TDnIORequestType::rtRead; }
  void CallHandler(TDnThreadContext* Context) override;
  void SetTransferred(uint32_t Transferred) override;

 private:
  void Init(uint8_t* Buf, uint32_t BufSize);

  TDnBufferPart FWSABuf;
  uint32_t FRead = 0;
  uint32_t FToRead = 0;
  IDnTcpReadHandler* FHandler;
  bool FMustAll;
  std::string FStrBuf;
};

// Reads one line ended by CR LF, or MaxSize bytes without one. Bytes received beyond
// the line go to the channel's cache for the next read.
class TDnTcpLineRequest : public TDnTcpRequest {
 public:
  TDnTcpLineRequest(TDnTcpChannel* Channel, void* Key, IDnTcpLineHandler* Handler,
                    uint32_t MaxSize);

  void Execute() override;
  bool IsComplete() override;
  void ReExecute() override { Execute(); }
  TDnIORequestType RequestType() const override { return TDnIORequestType::rtRead; }
  void CallHandler(TDnThreadContext* Context) override;
  void SetTransferred(uint32_t Transferred) override;

 private:
  TDnBufferPart FWSABuf;
  uint32_t FRead = 0;
  uint32_t FToRead;
  uint32_t FWasRead = 0;
  IDnTcpLineHandler* FHandler;
  uint32_t FMaxSize;
  std::string FRecv;
  bool FEolFound = false;
};

// Sends a buffer, a string copy, a stream (from its position to its end) or the bytes
// of a data queue. Streams and queues go in chunks of at most 8,192 bytes through one
// reused buffer.
class TDnTcpWriteRequest : public TDnTcpRequest {
 public:
  static constexpr uint32_t kChunkSize = 8192;

  // Buf stays valid (kept by the caller) until the handler has run.
  TDnTcpWriteRequest(TDnTcpChannel* Channel, void* Key, IDnTcpWriteHandler* Handler,
                     const uint8_t* Buf, uint32_t BufSize);
  // Sends from its own copy of Buf.
  TDnTcpWriteRequest(TDnTcpChannel* Channel, void* Key, IDnTcpWriteHandler* Handler,
                     const std::string& Buf);
  // Owns Stream.
  TDnTcpWriteRequest(TDnTcpChannel* Channel, void* Key, IDnTcpWriteHandler* Handler,
                     std::unique_ptr<std::istream> Stream);
  // Sends Queue's bytes, deleting each sent byte from its front; the queue is not
  // owned and must outlive the request.
  TDnTcpWriteRequest(TDnTcpChannel* Channel, void* Key, IDnTcpWriteHandler* Handler,
                     TDnDataQueue* Queue);

  void Execute() override;
  bool IsComplete() override;
  void ReExecute() override { Execute(); }
  TDnIORequestType RequestType() const override { return TDnIORequestType::rtWrite; }
  // DoWrite reports the bytes of its buffer (for a queue write: of the last chunk)
  // sent in all, not only the last send's, so that a caller which drops what was
  // sent never sends a byte twice.
  void CallHandler(TDnThreadContext* Context) override;
  void SetTransferred(uint32_t Transferred) override;

 private:
  // Fills the chunk buffer from the stream or the queue; false when nothing is left.
  bool NextChunk();

  TDnBufferPart FWSABuf;
  uint32_t FWritten = 0;
  uint64_t FTotalWritten = 0;
  uint32_t FToWrite = 0;
  IDnTcpWriteHandler* FHandler;
  std::string FTempStorage;
  std::unique_ptr<std::istream> FStream;
  TDnDataQueue* FDataQueue = nullptr;
};

// Closes the channel's socket (both kinds at once when started); a graceful close is
// started by the channel only after the reads, writes and connect in progress.
class TDnTcpCloseRequest : public TDnTcpRequest {
 public:
  TDnTcpCloseRequest(TDnTcpChannel* Channel, void* Key, IDnTcpCloseHandler* Handler, bool Brutal);

  void Execute() override;
  bool IsComplete() override { return true; }
  void ReExecute() override { Execute(); }
  TDnIORequestType RequestType() const override {
    return FBrutal ? TDnIORequestType::rtBrutalClose : TDnIORequestType::rtClose;
  }
  // The handler, then the channel's unstarted requests are dropped and the reactor
  // gives back its reference.
  void CallHandler(TDnThreadContext* Context) override;
  void SetTransferred(uint32_t Transferred) override { FTransferred = Transferred; }

 private:
  IDnTcpCloseHandler* FHandler;
  bool FBrutal;
  uint32_t FTransferred = 0;
};

}  // namespace orv
