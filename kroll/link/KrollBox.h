#pragma once
// TKrollBox: the client of the Kroll pharmacy system's TLS API. One box holds one TLS
// connection through a TDnTlsBox it owns. Each request goes out as one frame (a 4-byte
// little-endian length, then an encoded TMessageWrapper); answers are matched to their
// requests by message id, created by name through the message registry and either
// handed to a blocked sender or reported through the events.
//
// Deadlines: BlockingConnect and SendAndGetResponse wait at most Timeout milliseconds;
// then the connection is closed brutally and EKroll(10060) is raised, so a silent
// server cannot stall the caller. The next call on the box waits (at most
// kKrollAbortCloseWaitMs) until that close is done, then connects afresh (a
// BlockingConnect) or raises EKroll(300).
//
// Frames: a length below 0 or above kKrollMaxFrameSize fails the connection: pending
// requests get -1. A frame that would decode to more elements than the decode bound
// allows (cProtoMessage.h) fails its request like any answer that does not decode.
//
// Threads: BlockingConnect, SendAndGetResponse, SendRequest, PingAsync, PingBlocking and
// SendBadRequest may be called from any thread, several at once. The TLS events run on
// the engine's threads; OnAnswer, OnAnswerFailed and the "received" log line fire with
// the box's guard held, so their handlers must not wait for another answer of the same
// box. The owner frees a box only when no call on it is in progress; freeing closes the
// connection. A sender waiting for its answer spins for a moment before it sleeps
// (platform/SpinWait.h): a quick answer then costs no wake-up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kroll/link/cProtoMessage.h"
#include "platform/Event.h"

namespace orv {

class TDnTlsBox;
class TDnTlsChannel;
class TKrollBox;

// The largest frame accepted from the peer; far above any answer.
inline constexpr int32_t kKrollMaxFrameSize = 64 * 1024 * 1024;
inline constexpr int32_t kKrollDefaultPort = 38332;
inline constexpr int32_t kKrollNotConnected = 300;
inline constexpr int32_t kKrollParserFailed = -1;
inline constexpr int32_t kKrollTimedOut = 10060;
// How long a call waits for the close that a passed deadline started.
inline constexpr uint32_t kKrollAbortCloseWaitMs = 5000;

struct KrollErrorInfo {
  int32_t Code;
  const char* Msg;
};

// The Msg of the first error-table row with Code, else "Unknown error".
std::string KrollErrorText(int32_t Code);

// One frame (length prefix and encoded wrapper) carrying Content as MessageName Name,
// with a new message id (a braced upper-case GUID), which is returned in MessageId.
std::string WrapKrollMessage(const std::string& Name, const TBytes& Content,
                             std::string& MessageId);

class EKroll : public std::runtime_error {
 public:
  // The text by the code: -1 the parser text, codes outside 100..300 the socket error
  // text, the rest the error table's.
  explicit EKroll(int32_t Code);
  EKroll(int32_t Code, const std::string& Msg);
  int32_t Code() const { return FCode; }

 private:
  int32_t FCode;
};

using TKrollBoxConnectedEvent = std::function<void(TKrollBox* Box)>;
using TKrollBoxDisconnectedEvent = std::function<void(TKrollBox* Box, int32_t ErrorCode)>;
// The handler owns Answer.
using TKrollBoxAnswerEvent = std::function<void(TKrollBox* Box, std::unique_ptr<TProtoMessage> Answer)>;
using TKrollBoxAnswerFailedEvent =
    std::function<void(TKrollBox* Box, int32_t ErrorCode, const std::string& ErrorMsg)>;
using TKrollBoxLogEvent = std::function<void(TKrollBox* Box, const std::string& Msg)>;

class TKrollBox {
 public:
  TKrollBox();
  // Closes the connection (brutally) and frees every pending request.
  ~TKrollBox();
  TKrollBox(const TKrollBox&) = delete;
  TKrollBox& operator=(const TKrollBox&) = delete;

  // Root certificate (raises "No root certificate" when missing), client key, its pass
  // phrase and client certificate; the files are read when the connection opens.
  void InstallCerts(const std::string& RootPath, const std::string& PrivateKeyPath,
                    const std::string& PrivateKeyPassword, const std::string& PublicKeyPath);

  // "a.b.c.d" or "a.b.c.d:port" (port 1..65535); raises "Bad server address"
  // otherwise, keeping the new text but the old address.
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& Value);
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& Value) { FHostName = Value; }
  int32_t HostPort() const { return FHostPort; }

  bool Active() const;
  void SetActive(bool Value);
  // Milliseconds each blocking wait lasts at most; also copied to the TLS box.
  int32_t Timeout() const { return FTimeOut; }
  void SetTimeout(int32_t Value);
  const std::string& PackageName() const { return FPackageName; }
  void SetPackageName(const std::string& Value) { FPackageName = Value; }

  void SetOnConnected(TKrollBoxConnectedEvent Value) { FOnConnected = std::move(Value); }
  void SetOnDisconnected(TKrollBoxDisconnectedEvent Value) { FOnDisconnected = std::move(Value); }
  void SetOnAnswer(TKrollBoxAnswerEvent Value) { FOnAnswer = std::move(Value); }
  void SetOnAnswerFailed(TKrollBoxAnswerFailedEvent Value) { FOnAnswerFailed = std::move(Value); }
  void SetOnLog(TKrollBoxLogEvent Value) { FOnLog = std::move(Value); }

  // Connects and waits for the handshake; 1, or EKroll(300) when it failed. A TLS
  // set-up that OpenSSL refuses (key, pass phrase, certificate, root) raises at once
  // EKroll(300, "Kroll TLS set-up failed: <OpenSSL's reason>") and leaves the box
  // closed, so the next call tries again.
  int32_t BlockingConnect();
  // Sends R and waits for its answer, which the caller owns. EKroll on any failure,
  // with the peer's number and text for an ErrorResponse. Sent, when given, is set to
  // true as R's frame is handed to the connection, from where the peer may have it, and
  // is left alone when the call fails before (no connection, R does not encode).
  std::unique_ptr<TProtoMessage> SendAndGetResponse(const TProtoMessage& R,
                                                    bool* Sent = nullptr);
  // Sends R; its answer arrives through OnAnswer or OnAnswerFailed.
  void SendRequest(std::unique_ptr<TProtoMessage> R);
  void PingAsync();
  std::unique_ptr<TProtoMessage> PingBlocking();
  // One frame named "BadRequest" with no content; nothing waits for its answer.
  void SendBadRequest();

  // A host name's first IPv4 address as text; empty when it does not resolve.
  static std::string transtoip(const std::string& phost);

  // Splits Text into an IPv4 address and a port (DefaultPort without a colon).
  static bool ParseHost(const std::string& Text, int32_t DefaultPort, std::string& HostName,
                        int32_t& Port);

 private:
  struct TKrollRequest;

  void Log(const std::string& Text);
  void Connect();
  void Disconnect();
  // Writes Frame and records its request under the guard; null when inactive. Sent as
  // for SendAndGetResponse.
  TKrollRequest* SendFrame(const TProtoMessage& R, bool Blocking, bool* Sent = nullptr);
  // The brutal close after a deadline passed; the channel stays current until the
  // engine reports it closed.
  void AbortConnection();
  // After AbortConnection: waits (bounded) until the engine reported the close, so the
  // next call connects afresh instead of using the closing channel; past the bound the
  // channel is given up here.
  void AwaitAbortedClose();
  // Clears the current channel (it is closing or failed); guard held.
  void DropChannel();
  bool HasCompleteFrame(TDnTlsChannel* Channel);
  void TlsDataAvailable(TDnTlsChannel* Channel);
  void HandleFrame(const TBytes& Frame);
  void TlsConnected(TDnTlsChannel* Channel);
  void TlsError(TDnTlsChannel* Channel, int32_t ErrorCode);
  void TlsClosed(TDnTlsChannel* Channel);
  // Marks every request without answer or error with Code and wakes it; guard held.
  void FailPendingRequests(int32_t Code);

  std::unique_ptr<TDnTlsBox> FTlsClient;
  // The current channel; guarded by FGuard. Cleared when the engine reports it closed
  // or failed, so nothing touches a channel the engine is about to free.
  TDnTlsChannel* FTlsChannel = nullptr;
  TKrollBoxConnectedEvent FOnConnected;
  TKrollBoxDisconnectedEvent FOnDisconnected;
  TKrollBoxAnswerEvent FOnAnswer;
  TKrollBoxAnswerFailedEvent FOnAnswerFailed;
  std::recursive_mutex FGuard;
  TKrollBoxLogEvent FOnLog;
  std::atomic<bool> FActive{false};
  std::string FHost;
  std::string FHostName;
  int32_t FHostPort = 0;
  int32_t FTimeOut = 300000;
  std::string FPackageName;
  std::vector<std::unique_ptr<TKrollRequest>> FRequests;
  TEvent FBlockingConnectEvent{false};
  // The channel a deadline closed, until the engine reports the close (then
  // FAbortDone is set); guarded by FGuard.
  TDnTlsChannel* FAbortedChannel = nullptr;
  TEvent FAbortDone{true, true};
};

}  // namespace orv
