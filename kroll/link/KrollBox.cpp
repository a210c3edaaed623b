/*
 * Implements the Kroll TLS client box. Each request is wrapped in a TMessageWrapper with a fresh
 * braced id, given a length prefix, written on the current channel and recorded in FRequests under
 * FGuard. Engine callbacks cut incoming data into frames and decode each one. They find the
 * request by id and either signal a blocked sender or fire OnAnswer or OnAnswerFailed. Connect,
 * error and close events update FActive and FTlsChannel under the guard, fail pending requests and
 * set FBlockingConnectEvent. A passed deadline closes the channel brutally through
 * AbortConnection, and the next call first waits in AwaitAbortedClose.
 */
#include "kroll/link/KrollBox.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <optional>

#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "kroll/iocpengine/DnRtl.h"
#include "kroll/iocpengine/DnTlsBox.h"
#include "kroll/link/ErrorResponse.h"
#include "kroll/link/MessageWrapper.h"
#include "kroll/link/PingRequest.h"
#include "platform/SocketErrors.h"
#include "platform/SpinWait.h"

namespace orv {

namespace {

// Searched in order by KrollErrorText; the first row whose Code matches supplies the text.
constexpr KrollErrorInfo kKrollErrors[] = {
    {100, "Cannot Deserialize Message"},
    {101, "Cannot Deserialize Message Content"},
    {102, "Cannot Serialize Message Content"},
    {103, "Cannot Serialize Message"},
    {104, "Object Type For Message Not Found"},
    {118, "Message Name and Version Not Supported"},
    {120, "Message Name and Version Not Supported"},
    {121, "Message Originator Not Specified In Request"},
    {142, "Message Wrapper Bytes Not Specified In Request"},
    {200, "Cannot Process Message.  See Description for Explanation"},
    {201, "Message Originator Authentication Failed"},
    {202, "Message Originator Not Authorized For Message Name"},
    {300, "Kroll box is not connected"},
};

// A code inside 100..300 that has no row, such as 150, gives "Unknown error"; 10060 (the timeout
// code) falls outside the range and gets the socket error text.
std::string EKrollText(int32_t Code) {
  if (Code == kKrollParserFailed) return "Protobuf parser failed.";
  if (Code < 100 || Code > 300) return SocketErrorText(static_cast<uint32_t>(Code));
  return KrollErrorText(Code);
}

// A dotted IPv4 literal that is neither 0.0.0.0 nor the broadcast address.
bool ParseIpv4(const std::string& Text) {
  in_addr Address{};
  // inet_pton returns 1 only for a full dotted quad, so "10.0.0" or a host name fails here.
  if (inet_pton(AF_INET, Text.c_str(), &Address) != 1) return false;
  // INADDR_NONE is the all-ones address 255.255.255.255.
  return Address.s_addr != 0 && Address.s_addr != INADDR_NONE;
}

bool ParsePort(const std::string& Text, int32_t& Port) {
  // Only decimal digits, at most six, so std::stoi cannot overflow; "+80" and "8 0" fail, "080"
  // gives 80, and "0" or "65536" fail the range check.
  if (Text.empty() || Text.size() > 6) return false;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
  }
  const int32_t Value = std::stoi(Text);
  if (Value < 1 || Value > 65535) return false;
  Port = Value;
  return true;
}

// "{GUID}", the registry form of a new GUID.
std::string NewMessageId() {
  std::string Id(1, '{');
  Id += NewGuidString();
  Id += '}';
  return Id;
}

// The ping always carries Value "Value" and the 10 bytes of "ValueBytes", so the log line reads
// imagebytes=10.
std::unique_ptr<TPingRequest> MakePing() {
  auto Ping = std::make_unique<TPingRequest>();
  Ping->Value = "Value";
  const std::string Bytes = "ValueBytes";
  Ping->ValueBytes.assign(Bytes.begin(), Bytes.end());
  return Ping;
}

}  // namespace

// One outstanding request: its id is matched against answers, and it holds the answer or the error
// code and the event a blocked sender waits on. FDone lets the spin phase poll without touching
// the event.
struct TKrollBox::TKrollRequest {
  explicit TKrollRequest(std::string MsgId) : FId(std::move(MsgId)) {}
  void Signal(std::unique_ptr<TProtoMessage> Response) {
    // The response is stored before the release store of FDone, so a waiter that sees FDone
    // through its acquire load also sees FResponse; the event then wakes a waiter that is already
    // asleep.
    FResponse = std::move(Response);
    FDone.store(true, std::memory_order_release);
    FEvent.Set();
  }

  // Waits at most TimeoutMs for Signal; true when it came. A blocked sender first
  // spins a little, since an answer over a fast link often comes before a sleeping
  // thread would even have been woken.
  bool Wait(uint32_t TimeoutMs) {
    // With TimeoutMs 0 the spin is skipped and only the event is asked.
    if (TimeoutMs != 0 &&
        SpinUntil(kAnswerSpin, [this] { return FDone.load(std::memory_order_acquire); })) {
      return true;
    }
    return FEvent.WaitFor(TimeoutMs) == TWaitResult::Signaled;
  }

  static constexpr std::chrono::microseconds kAnswerSpin{50};

  std::string FId;
  std::atomic<bool> FDone{false};
  TEvent FEvent{false};
  std::unique_ptr<TProtoMessage> FResponse;
  // True for SendAndGetResponse: the answer goes to the waiter, which removes the entry itself.
  // False entries are removed by HandleFrame, and their answers go to the events.
  bool FBlocking = false;
  // Non-zero when the request ended without an answer: the connection's failure code, 300, or -1
  // when the answer did not decode.
  int32_t FErrorCode = 0;
};

std::string KrollErrorText(int32_t Code) {
  for (const KrollErrorInfo& Info : kKrollErrors) {
    if (Info.Code == Code) return Info.Msg;
  }
  return "Unknown error";
}

std::string WrapKrollMessage(const std::string& Name, const TBytes& Content,
                             std::string& MessageId) {
  TMessageWrapper Wrapper;
  Wrapper.MessageId = NewMessageId();
  Wrapper.MessageName = Name;
  Wrapper.MessageVersion = "1.0";
  Wrapper.MessageContent = Content;
  Wrapper.MessageOriginator = "brisq";
  const TBytes Encoded = Wrapper.Encode();
  // Assigned only after Encode returned, so an encode that throws leaves the caller's MessageId as
  // it was.
  MessageId = Wrapper.MessageId;
  std::string Frame = PackInt32(static_cast<int32_t>(Encoded.size()));
  Frame.append(Encoded.begin(), Encoded.end());
  return Frame;
}

EKroll::EKroll(int32_t Code) : std::runtime_error(EKrollText(Code)), FCode(Code) {}

EKroll::EKroll(int32_t Code, const std::string& Msg) : std::runtime_error(Msg), FCode(Code) {}

// All four engine events are routed to this box's handlers, which run on engine threads; the
// timeout is copied so TLS I/O uses the same deadline.
TKrollBox::TKrollBox() : FTlsClient(std::make_unique<TDnTlsBox>()) {
  FTlsClient->SetTimeoutIO(FTimeOut);
  FTlsClient->SetOnData([this](TDnTlsBox*, TDnTlsChannel* Channel) { TlsDataAvailable(Channel); });
  FTlsClient->SetOnClose([this](TDnTlsBox*, TDnTlsChannel* Channel) { TlsClosed(Channel); });
  FTlsClient->SetOnError(
      [this](TDnTlsBox*, TDnTlsChannel* Channel, int32_t Code) { TlsError(Channel, Code); });
  FTlsClient->SetOnConnected([this](TDnTlsBox*, TDnTlsChannel* Channel) { TlsConnected(Channel); });
}

TKrollBox::~TKrollBox() {
  // Closing the TLS box closes the open channel brutally; its close event still arrives
  // here and wakes nobody, since no call is in progress.
  FTlsClient->SetActive(false);
  {
    std::lock_guard Guard(FGuard);
    // Cleared under the guard so that any event still being handled finds no current channel and
    // returns early.
    FTlsChannel = nullptr;
  }
  FTlsClient.reset();
}

void TKrollBox::InstallCerts(const std::string& RootPath, const std::string& PrivateKeyPath,
                             const std::string& PrivateKeyPassword,
                             const std::string& PublicKeyPath) {
  FTlsClient->LoadRootCert(RootPath);
  FTlsClient->LoadCert(PrivateKeyPath, PublicKeyPath, PrivateKeyPassword);
}

bool TKrollBox::ParseHost(const std::string& Text, int32_t DefaultPort, std::string& HostName,
                          int32_t& Port) {
  const size_t Colon = Text.find(':');
  if (Colon != std::string::npos) {
    const std::string Host = Text.substr(0, Colon);
    int32_t Parsed = 0;
    if (!ParseIpv4(Host) || !ParsePort(Text.substr(Colon + 1), Parsed)) return false;
    HostName = Host;
    Port = Parsed;
    return true;
  }
  if (!ParseIpv4(Text)) return false;
  HostName = Text;
  Port = DefaultPort;
  return true;
}

void TKrollBox::SetHost(const std::string& Value) {
  FHost = Value;
  std::string Name;
  int32_t Port = 0;
  if (!ParseHost(Value, kKrollDefaultPort, Name, Port)) throw std::runtime_error("Bad server address");
  FHostName = Name;
  FHostPort = Port;
}

bool TKrollBox::Active() const { return FActive.load(); }

void TKrollBox::SetActive(bool Value) {
  // Acts only on a change. Going inactive closes gracefully, and FActive stays true until
  // TlsClosed clears it.
  if (Value && !FActive.load()) {
    Connect();
  } else if (!Value && FActive.load()) {
    Disconnect();
  }
}

void TKrollBox::SetTimeout(int32_t Value) {
  FTimeOut = Value;
  FTlsClient->SetTimeoutIO(Value);
}

void TKrollBox::Log(const std::string& Text) {
  if (!FOnLog) return;
  // Exceptions from the log handler are swallowed, so logging never breaks a send or an engine
  // callback.
  try {
    FOnLog(this, Text);
  } catch (...) {
  }
}

void TKrollBox::Connect() {
  try {
    FTlsClient->SetActive(true);
  } catch (const EDnSslException& Error) {
    // A half-opened TLS box would take the next connect for a running one: it is
    // closed, so that connect opens it again and meets the same failure at once.
    FTlsClient->SetActive(false);
    throw EKroll(kKrollNotConnected, Format("Kroll TLS set-up failed: %s", Error.Reason()));
  } catch (...) {
    FTlsClient->SetActive(false);
    throw;
  }
  // The channel is made only once the TLS box is active. FActive turns true here, before the
  // handshake ends; TlsConnected sets it again, and TlsError or TlsClosed clear it.
  TDnTlsChannel* Channel =
      FTlsClient->MakeChannel(FHostName, static_cast<uint16_t>(FHostPort));
  {
    std::lock_guard Guard(FGuard);
    FTlsChannel = Channel;
    FActive = true;
  }
  // Connect runs outside the guard, and by then the channel is already current, so its events are
  // not ignored.
  FTlsClient->Connect(Channel);
}

void TKrollBox::Disconnect() {
  std::lock_guard Guard(FGuard);
  // A graceful close: the channel stays current until TlsClosed drops it.
  if (FTlsChannel != nullptr) FTlsClient->Close(FTlsChannel, false);
}

void TKrollBox::AbortConnection() {
  std::lock_guard Guard(FGuard);
  if (FTlsChannel == nullptr) return;
  // Recording the channel tells AwaitAbortedClose that a close is outstanding. FAbortDone is reset
  // before Close, so the set done by DropChannel in the close report cannot be lost.
  FAbortedChannel = FTlsChannel;
  FAbortDone.Reset();
  FTlsClient->Close(FTlsChannel, true);
}

void TKrollBox::AwaitAbortedClose() {
  {
    std::lock_guard Guard(FGuard);
    // Nothing was aborted, so the call goes ahead at once.
    if (FAbortedChannel == nullptr) return;
  }
  // The wait runs without the guard, so the engine thread's TlsClosed can take it and set
  // FAbortDone through DropChannel.
  FAbortDone.WaitFor(kKrollAbortCloseWaitMs);
  std::lock_guard Guard(FGuard);
  if (FAbortedChannel == nullptr) return;
  // The engine did not report the close in time: the channel is left to it (it still
  // frees it) and its late events no longer reach this box.
  if (FTlsChannel == FAbortedChannel) {
    FActive = false;
    DropChannel();
    FailPendingRequests(kKrollNotConnected);
  }
  FAbortedChannel = nullptr;
  FAbortDone.Set();
}

void TKrollBox::DropChannel() {
  if (FTlsChannel != nullptr && FTlsChannel == FAbortedChannel) {
    FAbortedChannel = nullptr;
    FAbortDone.Set();
  }
  FTlsChannel = nullptr;
}

int32_t TKrollBox::BlockingConnect() {
  AwaitAbortedClose();
  {
    // The failure of an earlier channel sets the connect event with the guard held,
    // before the channel is let go: a reset under the guard comes after it, so a late
    // signal of that channel never ends the wait for this connect.
    std::lock_guard Guard(FGuard);
    // Already connected: returns 1 without a new handshake.
    if (FActive.load()) return 1;
    FBlockingConnectEvent.Reset();
  }
  SetActive(true);
  // A negative Timeout is clamped to 0. The event is set by TlsConnected on success and by
  // TlsError or TlsClosed on failure, so FActive, checked afterwards, tells which one happened.
  if (FBlockingConnectEvent.WaitFor(static_cast<uint32_t>(std::max(FTimeOut, 0))) ==
      TWaitResult::Timeout) {
    // The handshake is closed brutally, so the next call waits for that close and then connects
    // afresh.
    AbortConnection();
    throw EKroll(kKrollTimedOut);
  }
  if (!FActive.load()) throw EKroll(kKrollNotConnected);
  return 1;
}

TKrollBox::TKrollRequest* TKrollBox::SendFrame(const TProtoMessage& R, bool Blocking, bool* Sent) {
  std::lock_guard Guard(FGuard);
  if (!FActive.load() || FTlsChannel == nullptr) return nullptr;
  std::string Id;
  // Encoding runs under the guard; if it throws, nothing is recorded and *Sent stays unset.
  const std::string Frame = WrapKrollMessage(R.NameOfProtoMessage(), R.Encode(), Id);
  // Set before the write: a write that fails part-way may still have reached the peer.
  if (Sent != nullptr) *Sent = true;
  FTlsClient->Write(FTlsChannel, Frame);
  // The entry is recorded while the guard is still held (the mutex is recursive), and HandleFrame
  // needs that guard, so an answer cannot be looked up before its request exists.
  auto Request = std::make_unique<TKrollRequest>(Id);
  Request->FBlocking = Blocking;
  FRequests.push_back(std::move(Request));
  return FRequests.back().get();
}

std::unique_ptr<TProtoMessage> TKrollBox::SendAndGetResponse(const TProtoMessage& R, bool* Sent) {
  AwaitAbortedClose();
  if (!FActive.load()) throw EKroll(kKrollNotConnected);
  // SendFrame returns null when the connection dropped between the check above and taking the
  // guard.
  TKrollRequest* Request = SendFrame(R, true, Sent);
  if (Request == nullptr) throw EKroll(kKrollNotConnected);
  const bool Answered = Request->Wait(static_cast<uint32_t>(std::max(FTimeOut, 0)));
  std::unique_ptr<TProtoMessage> Answer;
  int32_t ErrorCode = 0;
  {
    // The engine thread that answered still holds the guard for a moment.
    LockSpinning(FGuard, TKrollRequest::kAnswerSpin);
    std::lock_guard Guard(FGuard, std::adopt_lock);
    Answer = std::move(Request->FResponse);
    ErrorCode = Request->FErrorCode;
    // The entry is removed on every outcome, timeout included; an answer that arrives later finds
    // no id and is logged and skipped.
    std::erase_if(FRequests, [Request](const auto& Item) { return Item.get() == Request; });
  }
  if (!Answered) {
    AbortConnection();
    throw EKroll(kKrollTimedOut);
  }
  if (ErrorCode != 0) throw EKroll(ErrorCode);
  // A blocked sender receives an ErrorResponse as an ordinary answer, and it is turned into EKroll
  // here.
  if (auto* Error = dynamic_cast<TErrorResponse*>(Answer.get())) {
    throw EKroll(Error->ErrorNumber, Error->ErrorMessage);
  }
  return Answer;
}

void TKrollBox::SendRequest(std::unique_ptr<TProtoMessage> R) {
  AwaitAbortedClose();
  // R is destroyed when this returns; only its frame stays on the wire, and the entry is matched
  // by id.
  if (SendFrame(*R, false) == nullptr) throw EKroll(kKrollNotConnected);
}

void TKrollBox::PingAsync() {
  auto Ping = MakePing();
  Log("Kroll: sending PingRequest value " + Ping->Value +
      ", imagebytes=" + std::to_string(Ping->ValueBytes.size()));
  SendRequest(std::move(Ping));
}

std::unique_ptr<TProtoMessage> TKrollBox::PingBlocking() {
  auto Ping = MakePing();
  Log("Kroll: sending PingRequest value " + Ping->Value +
      ", imagebytes=" + std::to_string(Ping->ValueBytes.size()));
  return SendAndGetResponse(*Ping);
}

// Not recorded in FRequests, so any answer to it is logged as unmatched by HandleFrame.
void TKrollBox::SendBadRequest() {
  Log("Kroll: sending empty (bad) message");
  TMessageWrapper Wrapper;
  Wrapper.MessageId = NewMessageId();
  Wrapper.MessageName = "BadRequest";
  Wrapper.MessageVersion = "2.0";
  Wrapper.MessageOriginator = "brisq";
  const TBytes Encoded = Wrapper.Encode();
  std::string Frame = PackInt32(static_cast<int32_t>(Encoded.size()));
  Frame.append(Encoded.begin(), Encoded.end());
  // The channel pointer is read under the guard only for as long as the write takes.
  std::lock_guard Guard(FGuard);
  if (FTlsChannel == nullptr) throw EKroll(kKrollNotConnected);
  FTlsClient->Write(FTlsChannel, Frame);
}

std::string TKrollBox::transtoip(const std::string& phost) {
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  addrinfo* Found = nullptr;
  // Takes only the first IPv4 result; any resolver failure yields an empty string.
  if (getaddrinfo(phost.c_str(), nullptr, &Hints, &Found) != 0 || Found == nullptr) return "";
  char Text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(Found->ai_addr)->sin_addr, Text, sizeof Text);
  freeaddrinfo(Found);
  return Text;
}

void TKrollBox::TlsDataAvailable(TDnTlsChannel* Channel) {
  Log("TLS: data available");
  std::vector<TBytes> Frames;
  bool Broken = false;
  {
    // Frames are cut out under the channel's own TLS guard and handled after it is released, so
    // handlers never run while holding it.
    std::lock_guard ChannelGuard(Channel->TlsGuard());
    TDnDataQueue& Queue = Channel->IncomingAppData();
    while (Queue.Size() >= 4) {
      const uint8_t* Head = Queue.Memory();
      // Little-endian: the bytes 10 00 00 00 give 16. With 10 bytes queued and a length of 16, the
      // loop stops and the partial frame waits for more data.
      const int32_t Length = static_cast<int32_t>(
          static_cast<uint32_t>(Head[0]) | static_cast<uint32_t>(Head[1]) << 8 |
          static_cast<uint32_t>(Head[2]) << 16 | static_cast<uint32_t>(Head[3]) << 24);
      if (Length < 0 || Length > kKrollMaxFrameSize) {
        Broken = true;
        // An out-of-range length leaves no way to find the next frame boundary, so the whole queue
        // is thrown away.
        Queue.Clear();
        break;
      }
      if (Queue.Size() - 4 < Length) break;
      Queue.Delete(4);
      Frames.emplace_back(Queue.Memory(), Queue.Memory() + Length);
      Queue.Delete(Length);
    }
  }
  for (const TBytes& Frame : Frames) {
    try {
      // A frame that throws is logged, and the frames after it are still handled.
      HandleFrame(Frame);
    } catch (const std::exception& Error) {
      Log(Error.what());
    }
  }
  if (Broken) {
    Log("Kroll: bad frame length, closing the connection");
    std::lock_guard Guard(FGuard);
    FailPendingRequests(kKrollParserFailed);
    // Pending requests fail with -1; the channel is closed brutally only if it is still the
    // current one.
    if (FTlsChannel == Channel) FTlsClient->Close(Channel, true);
  }
}

void TKrollBox::HandleFrame(const TBytes& Frame) {
  // The envelope and its content share one decode budget: one frame never makes more
  // elements than the bound allows, whatever it holds.
  std::optional<TProtoDecodeScope> FrameBudget(std::in_place);
  TMessageWrapper Wrapper;
  // A wrapper that does not decode throws out to TlsDataAvailable before any request is touched,
  // so its request stays pending until its deadline.
  Wrapper.Decode(Frame);
  std::lock_guard Guard(FGuard);
  auto Found = std::find_if(FRequests.begin(), FRequests.end(),
                            [&](const auto& Item) { return Item->FId == Wrapper.MessageId; });
  if (Found == FRequests.end()) {
    Log("Cant find original request. Skipping request " + Wrapper.MessageId);
    return;
  }
  TKrollRequest* Request = Found->get();
  try {
    std::unique_ptr<TProtoMessage> Answer =
        CreateProtoMessageByName(Wrapper.MessageName, FPackageName);
    if (!Answer) throw std::runtime_error("Unknown message " + Wrapper.MessageName);
    Answer->Decode(Wrapper.MessageContent);
    // The budget is released once the content is decoded, before the handlers run.
    FrameBudget.reset();
    Log("Kroll: received" + Answer->NameOfProtoMessage());
    if (Request->FBlocking) {
      Request->Signal(std::move(Answer));
    } else if (auto* Error = dynamic_cast<TErrorResponse*>(Answer.get())) {
      if (FOnAnswerFailed) {
        try {
          FOnAnswerFailed(this, Error->ErrorNumber, Error->ErrorMessage);
        } catch (...) {
        }
      }
    } else if (FOnAnswer) {
      try {
        FOnAnswer(this, std::move(Answer));
      } catch (...) {
      }
    }
  } catch (const std::exception& Error) {
    // Content that fails to decode gives a blocked sender error -1; for an unblocked request it
    // goes to OnAnswerFailed with -1 and the exception text.
    if (Request->FBlocking) {
      Request->FErrorCode = kKrollParserFailed;
      Request->Signal(nullptr);
    } else if (FOnAnswerFailed) {
      try {
        FOnAnswerFailed(this, kKrollParserFailed, Error.what());
      } catch (...) {
      }
    }
  }
  // Unblocked entries are removed once handled; blocked ones are left for their sender to remove.
  if (!Request->FBlocking) FRequests.erase(Found);
}

void TKrollBox::TlsConnected(TDnTlsChannel* Channel) {
  {
    std::lock_guard Guard(FGuard);
    // Events of a channel that is no longer current are ignored.
    if (Channel != FTlsChannel) return;
  }
  FActive = true;
  Log("TLS: connected");
  if (FOnConnected) {
    try {
      FOnConnected(this);
    } catch (...) {
    }
  }
  // Set after OnConnected, so BlockingConnect returns only once the handler has run.
  FBlockingConnectEvent.Set();
}

// OnDisconnected gets the engine's code outside the guard; then the channel is closed and dropped,
// pending requests get that code and a waiting connect is woken.
void TKrollBox::TlsError(TDnTlsChannel* Channel, int32_t ErrorCode) {
  Log("TLS: connection error " + std::to_string(ErrorCode));
  {
    // A later error of the same failure, or one of an earlier channel, changes nothing.
    std::lock_guard Guard(FGuard);
    if (Channel != FTlsChannel) return;
  }
  if (FOnDisconnected) {
    try {
      FOnDisconnected(this, ErrorCode);
    } catch (...) {
    }
  }
  {
    std::lock_guard Guard(FGuard);
    FActive = false;
    FTlsClient->Close(Channel, true);
    // The engine frees the channel once it is closed; it is not used again.
    DropChannel();
    FailPendingRequests(ErrorCode);
    FBlockingConnectEvent.Set();
  }
}

void TKrollBox::TlsClosed(TDnTlsChannel* Channel) {
  Log("TLS: connection closed");
  {
    std::lock_guard Guard(FGuard);
    if (Channel != FTlsChannel) return;
  }
  // Fires only while the box counts as active, which includes a graceful close started by
  // SetActive(false).
  if (FActive.load() && FOnDisconnected) {
    try {
      FOnDisconnected(this, 0);
    } catch (...) {
    }
  }
  {
    std::lock_guard Guard(FGuard);
    FActive = false;
    DropChannel();
    FailPendingRequests(kKrollNotConnected);
    FBlockingConnectEvent.Set();
  }
}

// Example: with two entries where one already has a response, only the other gets Code and is
// signalled. The mutex is recursive, so callers that already hold the guard can call it.
void TKrollBox::FailPendingRequests(int32_t Code) {
  std::lock_guard Guard(FGuard);
  for (const auto& Request : FRequests) {
    if (Request->FResponse == nullptr && Request->FErrorCode == 0) {
      Request->FErrorCode = Code;
      Request->Signal(nullptr);
    }
  }
}

}  // namespace orv
