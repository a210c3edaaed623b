#pragma once
// A fake Kroll pharmacy server for the link's tests: TLS on 127.0.0.1 (a
// TTlsTestServer with certificates made at test time), the real framing (a 4-byte
// little-endian length, then a MessageWrapper) and answers from a
// TFakeKrollResponder's tables. Pings are answered here with a PingResponse echoing
// the request. Every request frame is recorded.
//
// A test may make it misbehave (SetMisbehaviour) or hold answers back and send them
// all in one write, in arrival or reverse order (HoldAnswers), to test joined frames
// and answers out of order. It may take the pharmacy's Kroll down and bring it back on
// the same port, as a restart does (Stop, Start), also right after a given answer
// (StopAfterAnswering); the responder's tables and the records outlive a restart.
//
// Thread-safe: settings and records may be used while connections are served; Stop and
// Start are for the test's own thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/FakeKrollResponder.h"
#include "fakes/TestCertificates.h"
#include "fakes/TlsTestServer.h"

namespace orv::test {

enum class TFakeKrollMisbehaviour {
  None,
  Silent,              // reads requests, never answers
  SilentOnce,          // leaves the next request unanswered, then answers as None
  Drop,                // resets the connection when a request arrives
  UnknownName,         // the answer's MessageName is registered nowhere
  UndecodableContent,  // the answer's content is no valid message
  UndecodableWrapper,  // the answer frame's bytes are no wrapper
  SplitFrame,          // each answer frame in two writes, a moment apart
  ZeroFrameFirst,      // a frame of length 0 before each answer
  NegativeLength,      // a frame header of length -1 instead of the answer
  HugeLength,          // a frame header of 64 MiB + 1 instead of the answer
  ElementFlood,        // a SearchPatResponse of empty records holding more than the
                       // decode bound, 2 bytes each on the wire
};

// One request frame as received.
struct TFakeKrollFrame {
  std::string MessageId;
  std::string MessageName;
  std::string MessageVersion;
  std::string MessageOriginator;
  TBytes Content;
};

class TFakeKrollServer {
 public:
  // Listens at once with Certificates' server certificate; client certificates are
  // asked for and checked against its root.
  explicit TFakeKrollServer(const TTestCertificates& Certificates);
  ~TFakeKrollServer();
  TFakeKrollServer(const TFakeKrollServer&) = delete;
  TFakeKrollServer& operator=(const TFakeKrollServer&) = delete;

  uint16_t Port() const;
  // "127.0.0.1:<port>".
  std::string Address() const;
  TFakeKrollResponder& Responder() { return FResponder; }

  void SetMisbehaviour(TFakeKrollMisbehaviour Value);
  // Down: the port refuses connections and every open connection is cut; returns once
  // every session has ended. Nothing when it is down already.
  void Stop();
  // Up again on the same port (also after StopAfterAnswering took it down); nothing when
  // it is up.
  void Start();
  bool Listening() const;
  // The next answer to a request named MessageName (a request's NameOfProtoMessage) is
  // written, and then the server goes down at once as by Stop, before it reads anything
  // more; Start brings it back.
  void StopAfterAnswering(const std::string& MessageName);
  // The next Count answers are held until the Count-th request arrived, then written in
  // one TLS write (last first when Reversed).
  void HoldAnswers(int Count, bool Reversed);

  std::vector<TFakeKrollFrame> Frames() const;
  // The received request frames named MessageName.
  size_t FramesNamed(const std::string& MessageName) const;
  // Waits (bounded) until at least Count request frames arrived.
  bool WaitForFrames(size_t Count);
  // Over every run since the object was made.
  int Connections() const;
  int SessionsEnded() const;
  // The client certificate's common name of the last connection.
  std::string LastPeerCommonName() const;

 private:
  void Serve(TTlsServerConnection& Connection);
  // The answer frame for one request wrapper; empty when none is sent.
  std::string AnswerFrame(const TBytes& Wrapper, TFakeKrollMisbehaviour Mode);

  TFakeKrollResponder FResponder;
  TTlsServerOptions FOptions;
  uint16_t FPort = 0;
  // Counts of the runs before the current one.
  int FEarlierConnections = 0;
  int FEarlierSessionsEnded = 0;
  mutable std::mutex FLock;
  std::string FStopAfter;
  std::condition_variable FFramesChanged;
  TFakeKrollMisbehaviour FMode = TFakeKrollMisbehaviour::None;
  int FHoldCount = 0;
  bool FHoldReversed = false;
  std::vector<TFakeKrollFrame> FFrames;
  std::string FPeerCommonName;
  std::unique_ptr<TTlsTestServer> FServer;
};

// One frame: the length as 4 bytes little-endian, then Body.
std::string MakeKrollFrame(const TBytes& Body);

}  // namespace orv::test
