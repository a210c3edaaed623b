#pragma once
// The component through which the engine's user reads, writes and closes on channels,
// and receives the outcome as events.
//
// Operations may be called from any thread; they make the request (with the requestor
// as its handler) and hand it to the channel, whose lock serialises the start. While
// the requestor is off they do nothing and report nothing. Events run on a reactor
// worker through the executor; a std::exception an event raises is logged through
// PostLogMessage and goes no further, anything else propagates. Events are set while
// the requestor is off.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "kroll/iocpengine/DnTcpAbstractRequestor.h"
#include "kroll/iocpengine/DnTcpRequests.h"

namespace orv {

class TDnTcpChannel;

using TDnTcpRead = std::function<void(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                                      uint8_t* Buf, uint32_t BufSize)>;
using TDnTcpWrite = std::function<void(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                                       const uint8_t* Buf, uint32_t BufSize)>;
using TDnTcpWriteStream = std::function<void(TDnThreadContext* Context, TDnTcpChannel* Channel,
                                             void* Key, std::istream* Stream)>;
using TDnTcpClose =
    std::function<void(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key)>;
using TDnTcpError = std::function<void(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                                       uint32_t ErrorCode)>;
using TDnTcpLine = std::function<void(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                                      const std::string& ReceivedLine, bool EolFound)>;
using TDnTcpClientClose = TDnTcpClose;

class TDnTcpRequestor : public TDnTcpAbstractRequestor,
                        public IDnTcpLineHandler,
                        public IDnTcpCloseHandler,
                        public IDnTcpWriteHandler,
                        public IDnTcpReadHandler {
 public:
  TDnTcpRequestor() = default;
  ~TDnTcpRequestor() override { SetActive(false); }

  void SetOnRead(TDnTcpRead Value) { FOnRead = std::move(Value); }
  void SetOnWrite(TDnTcpWrite Value) { FOnWrite = std::move(Value); }
  void SetOnWriteStream(TDnTcpWriteStream Value) { FOnWriteStream = std::move(Value); }
  void SetOnClose(TDnTcpClose Value) { FOnClose = std::move(Value); }
  void SetOnError(TDnTcpError Value) { FOnError = std::move(Value); }
  void SetOnLineRead(TDnTcpLine Value) { FOnLineRead = std::move(Value); }
  void SetOnClientClose(TDnTcpClientClose Value) { FOnClientClose = std::move(Value); }

  // Fills Buf (BufSize bytes; kept valid by the caller until the event).
  void Read(TDnTcpChannel* Channel, void* Key, uint8_t* Buf, uint32_t BufSize);
  // Fills a buffer of its own of Size bytes.
  void ReadString(TDnTcpChannel* Channel, void* Key, uint32_t Size);
  // Finished by the first transfer of at most MaxSize bytes into Buf.
  void RawRead(TDnTcpChannel* Channel, void* Key, uint8_t* Buf, uint32_t MaxSize);
  // One line ended by CR LF, or MaxSize bytes.
  void ReadLine(TDnTcpChannel* Channel, void* Key, uint32_t MaxSize);
  // Buf stays valid until the event has run.
  void Write(TDnTcpChannel* Channel, void* Key, const uint8_t* Buf, uint32_t BufSize);
  // Sends from its own copy of Buf.
  void WriteString(TDnTcpChannel* Channel, void* Key, const std::string& Buf);
  // Takes Stream and sends it from its position to its end.
  void WriteStream(TDnTcpChannel* Channel, void* Key, std::unique_ptr<std::istream> Stream);
  void Close(TDnTcpChannel* Channel, void* Key, bool Brutal);

  // Handler operations, mapped to the events.
  void DoRead(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key, uint8_t* Buf,
              uint32_t BufSize) override;
  void DoReadError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                   uint32_t ErrorCode) override;
  void DoReadClose(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key) override;
  void DoLine(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
              const std::string& ReceivedLine, bool EolFound) override;
  void DoLineError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                   uint32_t ErrorCode) override;
  void DoLineClose(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key) override;
  void DoWrite(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key, const uint8_t* Buf,
               uint32_t BufSize) override;
  void DoWriteError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                    uint32_t ErrorCode) override;
  void DoWriteStream(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                     std::istream* Stream) override;
  // Closes the channel's socket (even without OnClose), then fires OnClose.
  void DoClose(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key) override;
  void DoCloseError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                    uint32_t ErrorCode) override;

 private:
  void Run(TDnTcpChannel* Channel, TDnTcpRequest* Request);
  template <typename TEvent, typename... TArgs>
  void Fire(const TEvent& Event, TArgs&&... Args);

  TDnTcpRead FOnRead;
  TDnTcpWrite FOnWrite;
  TDnTcpWriteStream FOnWriteStream;
  TDnTcpClose FOnClose;
  TDnTcpError FOnError;
  TDnTcpLine FOnLineRead;
  TDnTcpClientClose FOnClientClose;
};

}  // namespace orv
