/*
 * Runs a TLS test server whose per-connection Serve loop reads length-prefixed frames, records
 * each one, and writes back the responder's answer or a pong, bent by the chosen misbehaviour.
 * Test settings (misbehaviour, held answers, stop-after name) and the frame record share FLock,
 * and each frame reads the settings once under it, so a change applies from the next frame. Stop
 * and Start can be repeated: Stop folds the halted server's connection counts into running totals,
 * and Start rebinds the same port.
 */
#include "fakes/FakeKrollServer.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Pat_Unit.h"
#include "kroll/iocpengine/DnRtl.h"
#include "kroll/link/MessageWrapper.h"
#include "kroll/link/PingRequest.h"
#include "kroll/link/PingResponse.h"

namespace orv::test {

namespace {

// Far above any request the client sends; a longer header ends the connection.
constexpr int32_t kMaxRequestFrame = 16 * 1024 * 1024;

// The four header bytes are little-endian: 10 00 00 00 gives 16, and a set top bit in the last
// byte makes a negative length, which Serve rejects.
int32_t ReadLength(const std::string& Header) {
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Header.data());
  return static_cast<int32_t>(static_cast<uint32_t>(Bytes[0]) |
                              static_cast<uint32_t>(Bytes[1]) << 8 |
                              static_cast<uint32_t>(Bytes[2]) << 16 |
                              static_cast<uint32_t>(Bytes[3]) << 24);
}

}  // namespace

std::string MakeKrollFrame(const TBytes& Body) {
  std::string Frame = PackInt32(static_cast<int32_t>(Body.size()));
  Frame.append(Body.begin(), Body.end());
  return Frame;
}

TFakeKrollServer::TFakeKrollServer(const TTestCertificates& Certificates) {
  FOptions.CertFile = Certificates.ServerCert;
  FOptions.KeyFile = Certificates.ServerKey;
  FOptions.ClientCaFile = Certificates.RootCert;
  Start();
}

TFakeKrollServer::~TFakeKrollServer() { FServer.reset(); }

void TFakeKrollServer::Stop() {
  if (!FServer) return;
  FServer->Halt();
  // The cut sessions end at once; the counts are read once they all did.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to ten seconds for every accepted session to end, so the totals added below are not
  // short by sessions still closing.
  while (FServer->SessionsEnded() < FServer->Accepted() &&
         std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  FEarlierConnections += FServer->Accepted();
  FEarlierSessionsEnded += FServer->SessionsEnded();
  FServer.reset();
}

void TFakeKrollServer::Start() {
  if (FServer && !FServer->Halted()) return;
  // Stop first folds a halted server's counts into the totals; FPort, set from the previous bind,
  // then asks for the same port so the client can reconnect to it.
  Stop();
  TTlsServerOptions Options = FOptions;
  Options.Port = FPort;
  FServer = std::make_unique<TTlsTestServer>(
      Options, [this](TTlsServerConnection& Connection) { Serve(Connection); });
  FPort = FServer->Port();
}

bool TFakeKrollServer::Listening() const { return FServer && !FServer->Halted(); }

void TFakeKrollServer::StopAfterAnswering(const std::string& MessageName) {
  std::lock_guard Guard(FLock);
  FStopAfter = MessageName;
}

uint16_t TFakeKrollServer::Port() const { return FPort; }

std::string TFakeKrollServer::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

void TFakeKrollServer::SetMisbehaviour(TFakeKrollMisbehaviour Value) {
  std::lock_guard Guard(FLock);
  FMode = Value;
}

void TFakeKrollServer::HoldAnswers(int Count, bool Reversed) {
  std::lock_guard Guard(FLock);
  FHoldCount = Count;
  FHoldReversed = Reversed;
}

std::vector<TFakeKrollFrame> TFakeKrollServer::Frames() const {
  std::lock_guard Guard(FLock);
  return FFrames;
}

size_t TFakeKrollServer::FramesNamed(const std::string& MessageName) const {
  std::lock_guard Guard(FLock);
  return static_cast<size_t>(std::count_if(FFrames.begin(), FFrames.end(), [&](const auto& Frame) {
    return Frame.MessageName == MessageName;
  }));
}

bool TFakeKrollServer::WaitForFrames(size_t Count) {
  std::unique_lock Guard(FLock);
  // Serve notifies after recording each frame; false when Count frames have not arrived within ten
  // seconds.
  return FFramesChanged.wait_for(Guard, std::chrono::seconds(10),
                                 [&] { return FFrames.size() >= Count; });
}

// Counts from stopped servers plus the current one's, so the totals survive Stop and Start.
int TFakeKrollServer::Connections() const {
  return FEarlierConnections + (FServer ? FServer->Accepted() : 0);
}

int TFakeKrollServer::SessionsEnded() const {
  return FEarlierSessionsEnded + (FServer ? FServer->SessionsEnded() : 0);
}

std::string TFakeKrollServer::LastPeerCommonName() const {
  std::lock_guard Guard(FLock);
  return FPeerCommonName;
}

std::string TFakeKrollServer::AnswerFrame(const TBytes& Wrapper, TFakeKrollMisbehaviour Mode) {
  TMessageWrapper In;
  In.Decode(Wrapper);
  TMessageWrapper Out;
  // Pings are answered here with their value echoed, never reaching the responder or its record.
  if (In.MessageName == "PingRequest") {
    TPingRequest Ping;
    Ping.Decode(In.MessageContent);
    TPingResponse Pong;
    Pong.Value = Ping.Value;
    Pong.ValueBytes = Ping.ValueBytes;
    Out.MessageId = In.MessageId;
    Out.MessageName = Pong.NameOfProtoMessage();
    Out.MessageVersion = In.MessageVersion;
    Out.MessageContent = Pong.Encode();
    Out.IsResponse = true;
  } else {
    // The responder's answer is decoded back into a wrapper so a misbehaviour can change its name
    // or content before it is re-encoded.
    Out.Decode(FResponder.Answer(Wrapper));
  }
  switch (Mode) {
    case TFakeKrollMisbehaviour::UnknownName:
      Out.MessageName = "NoSuchKrollResponse";
      break;
    case TFakeKrollMisbehaviour::UndecodableContent:
      // A field of wire type 3, which the codec refuses.
      Out.MessageContent = {0x0B, 0x0B};
      break;
    case TFakeKrollMisbehaviour::UndecodableWrapper:
      // Bytes that are no wrapper, then the real answer: the stream goes on.
      return MakeKrollFrame({0x0B, 0x0B, 0x0B}) + MakeKrollFrame(Out.Encode());
    case TFakeKrollMisbehaviour::ZeroFrameFirst:
      return MakeKrollFrame({}) + MakeKrollFrame(Out.Encode());
    case TFakeKrollMisbehaviour::NegativeLength:
      return PackInt32(-1) + "abcd";
    case TFakeKrollMisbehaviour::HugeLength:
      return PackInt32(64 * 1024 * 1024 + 1) + "abcd";
    case TFakeKrollMisbehaviour::ElementFlood: {
      // Field 1 (SearchResults) with an empty record, over and over: each two bytes
      // would make a whole TPat, together more than the bound allows.
      const size_t Records = kProtoDecodeMemoryBound / sizeof(TPat) + 1;
      Out.MessageName = "SearchPatResponse";
      Out.MessageContent.clear();
      Out.MessageContent.reserve(2 * Records);
      for (size_t Index = 0; Index < Records; ++Index) {
        Out.MessageContent.push_back(0x0A);
        Out.MessageContent.push_back(0x00);
      }
      break;
    }
    default:
      break;
  }
  return MakeKrollFrame(Out.Encode());
}

void TFakeKrollServer::Serve(TTlsServerConnection& Connection) {
  {
    std::lock_guard Guard(FLock);
    // Only the latest connection's peer name is kept.
    FPeerCommonName = Connection.PeerCommonName();
  }
  // Held answers belong to this connection; a hold started on one connection is not finished by
  // frames on another.
  std::vector<std::string> Held;
  for (;;) {
    std::string Header;
    if (!Connection.ReadExactly(4, Header)) return;
    const int32_t Length = ReadLength(Header);
    if (Length < 0 || Length > kMaxRequestFrame) {
      Connection.Reset();
      return;
    }
    std::string Body;
    if (!Connection.ReadExactly(static_cast<size_t>(Length), Body)) return;
    const TBytes Wrapper(Body.begin(), Body.end());

    TFakeKrollMisbehaviour Mode;
    int HoldCount = 0;
    bool HoldReversed = false;
    bool StopAfter = false;
    {
      std::lock_guard Guard(FLock);
      TFakeKrollFrame Frame;
      try {
        TMessageWrapper In;
        In.Decode(Wrapper);
        Frame = {In.MessageId, In.MessageName, In.MessageVersion, In.MessageOriginator,
                 In.MessageContent};
      } catch (const std::exception&) {
        // A wrapper that does not decode is still recorded, with only its raw bytes and empty
        // names; AnswerFrame then throws on it and the connection is reset.
        Frame.Content = Wrapper;
      }
      // The stop-after name is one-shot: it is cleared when the first matching frame arrives.
      if (!FStopAfter.empty() && Frame.MessageName == FStopAfter) {
        StopAfter = true;
        FStopAfter.clear();
      }
      FFrames.push_back(std::move(Frame));
      Mode = FMode;
      // SilentOnce swallows exactly one frame and then reverts to answering normally; Silent
      // swallows every frame until it is changed.
      if (FMode == TFakeKrollMisbehaviour::SilentOnce) FMode = TFakeKrollMisbehaviour::None;
      HoldCount = FHoldCount;
      HoldReversed = FHoldReversed;
    }
    FFramesChanged.notify_all();

    if (Mode == TFakeKrollMisbehaviour::Silent || Mode == TFakeKrollMisbehaviour::SilentOnce) continue;
    if (Mode == TFakeKrollMisbehaviour::Drop) {
      Connection.Reset();
      return;
    }
    std::string Answer;
    try {
      Answer = AnswerFrame(Wrapper, Mode);
    } catch (const std::exception&) {
      // A request whose wrapper does not decode ends the connection.
      Connection.Reset();
      return;
    }
    // Answers pile up until HoldCount of them exist, then go out together in one write, reversed
    // when asked, and clearing FHoldCount makes later frames answered one by one; with HoldCount 3
    // the third request releases answers one, two and three.
    if (HoldCount > 0) {
      Held.push_back(std::move(Answer));
      if (static_cast<int>(Held.size()) < HoldCount) continue;
      if (HoldReversed) std::reverse(Held.begin(), Held.end());
      std::string Joined;
      for (const std::string& Item : Held) Joined += Item;
      Held.clear();
      {
        std::lock_guard Guard(FLock);
        FHoldCount = 0;
      }
      if (!Connection.Write(Joined)) return;
      continue;
    }
    if (Mode == TFakeKrollMisbehaviour::SplitFrame) {
      // Three writes with a pause: for a 100-byte answer, bytes 0 to 1, then 2 to 51, then 52 to
      // 99.
      const size_t Half = Answer.size() / 2;
      if (!Connection.Write(Answer.substr(0, 2)) || !Connection.Write(Answer.substr(2, Half))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!Connection.Write(Answer.substr(2 + Half))) return;
      continue;
    }
    if (!Connection.Write(Answer)) return;
    // Halting after the answer is written lets the client read it first; only this plain write
    // path checks StopAfter.
    if (StopAfter) {
      Connection.HaltServer();
      return;
    }
  }
}

}  // namespace orv::test
