/*
 * Implements the fake gateway. Each node is a TLS test server whose handler reads one HTTP
 * request, records it under FLock and answers from the shared manifest and artifact tables. Offer,
 * SetEntry and SetManifest fill those tables. The manifest reply is the SetManifest object when
 * one was given, otherwise {"bundles": ...} built from the per-kind entries. Recording a request
 * notifies FChanged, which is what wakes WaitFor. The node's mode and the reply data are read
 * under the lock, but the reply is written after the lock is released, so a slow write does not
 * block other nodes or test calls.
 */
#include "fakes/FakeGateway.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "TestSupport.h"
#include "fakes/TestCertificates.h"
#include "fakes/TlsTestServer.h"

namespace orv::test {

namespace {

// Each digest byte becomes two lowercase hex digits, high nibble first, so SHA-256 yields 64
// characters; e.g. byte 0xA7 gives "a7". Lowercase matches the key the artifact route builds with
// Lower.
std::string Sha256Hex(const std::string& Bytes) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  EVP_Digest(Bytes.data(), Bytes.size(), Digest, &Length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string Hex;
  for (unsigned int Index = 0; Index < Length; ++Index) {
    Hex += kHex[Digest[Index] >> 4];
    Hex += kHex[Digest[Index] & 0x0F];
  }
  return Hex;
}

std::string Lower(std::string Text) {
  for (char& C : Text) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Text;
}

// Strips leading spaces and tabs, and trailing spaces, tabs and carriage returns; an all-blank
// value gives an empty string.
std::string Trim(const std::string& Text) {
  const size_t First = Text.find_first_not_of(" \t");
  if (First == std::string::npos) return {};
  return Text.substr(First, Text.find_last_not_of(" \t\r") - First + 1);
}

// Only 200 and 404 get their own reason text; any other status, such as the 500 of Error500 mode,
// is labelled Internal Server Error.
std::string StatusLine(int Status) {
  switch (Status) {
    case 200:
      return "200 OK";
    case 404:
      return "404 Not Found";
    default:
      return std::to_string(Status) + " Internal Server Error";
  }
}

// Every reply closes the connection, so one connection carries one request; Length is what the
// client expects to read before the close.
std::string Head(int Status, const std::string& ContentType, size_t Length) {
  return "HTTP/1.1 " + StatusLine(Status) + "\r\nContent-Type: " + ContentType +
         "\r\nContent-Length: " + std::to_string(Length) + "\r\nConnection: close\r\n\r\n";
}

// Reads one request; false when the client sent none.
bool ReadRequest(TTlsServerConnection& Connection, TFakeGatewayRequest& Request) {
  // Collects TLS reads until the blank line that ends the head. An empty read (client gone) or a
  // head still unfinished past 64 KiB gives false, and the caller then records nothing.
  std::string Data;
  size_t HeadEnd;
  while ((HeadEnd = Data.find("\r\n\r\n")) == std::string::npos) {
    const std::string Piece = Connection.ReadSome();
    if (Piece.empty() || Data.size() > 65536) return false;
    Data += Piece;
  }
  const std::string HeadText = Data.substr(0, HeadEnd);
  // Bytes read past the head are the start of the body and are kept.
  std::string Body = Data.substr(HeadEnd + 4);
  const size_t LineEnd = HeadText.find("\r\n");
  const std::string RequestLine = HeadText.substr(0, LineEnd);
  const size_t Space1 = RequestLine.find(' ');
  const size_t Space2 = RequestLine.find(' ', Space1 + 1);
  Request.Method = RequestLine.substr(0, Space1);
  // The target is split at the first '?': "/api/v1/artifact/AB?x=1" gives Path
  // "/api/v1/artifact/AB" and Query "x=1".
  const std::string Target = RequestLine.substr(Space1 + 1, Space2 - Space1 - 1);
  const size_t Mark = Target.find('?');
  Request.Path = Target.substr(0, Mark);
  Request.Query = Mark == std::string::npos ? "" : Target.substr(Mark + 1);
  size_t ContentLength = 0;
  size_t Position = LineEnd == std::string::npos ? HeadText.size() : LineEnd + 2;
  while (Position < HeadText.size()) {
    size_t End = HeadText.find("\r\n", Position);
    if (End == std::string::npos) End = HeadText.size();
    const std::string Line = HeadText.substr(Position, End - Position);
    Position = End + 2;
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    // Names are compared in lowercase, so "AUTHORIZATION" also fills Request.Authorization; a
    // repeated header keeps its last value.
    const std::string Name = Lower(Trim(Line.substr(0, Colon)));
    const std::string Value = Trim(Line.substr(Colon + 1));
    if (Name == "authorization") Request.Authorization = Value;
    if (Name == "content-length") ContentLength = std::stoul(Value);
  }
  // When the head's reads did not already bring the whole body, exactly the missing count is read;
  // a short read fails the request.
  if (Body.size() < ContentLength) {
    std::string Rest;
    if (!Connection.ReadExactly(ContentLength - Body.size(), Rest)) return false;
    Body += Rest;
  }
  Request.Body = Body;
  return true;
}

}  // namespace

// FModes is sized before any node starts, so every index exists before a connection can arrive.
// Each handler captures its index, so Serve can record the node and apply that node's mode.
TFakeGateway::TFakeGateway(int NodeCount)
    : FModes(static_cast<size_t>(NodeCount), TGatewayNodeMode::Normal) {
  const TTestCertificates& Certificates = SharedTestCertificates();
  for (int Index = 0; Index < NodeCount; ++Index) {
    FNodes.push_back(std::make_unique<TTlsTestServer>(
        TTlsServerOptions{Certificates.ServerCert, Certificates.ServerKey, ""},
        [this, Index](TTlsServerConnection& Connection) { Serve(Index, Connection); }));
  }
  // No node here listens on this port, so ClosedNodeUrl gives a connection that is refused.
  FClosedUrl = "https://127.0.0.1:" + std::to_string(FreeTcpPort());
}

TFakeGateway::~TFakeGateway() {
  // Raised before the nodes are cleared, so artifact loops still writing stop between pieces.
  FStopping.store(true);
  FNodes.clear();
}

std::string TFakeGateway::NodeUrl(int Index) const {
  // .at throws std::out_of_range for an index outside 0..NodeCount-1.
  return "https://127.0.0.1:" + std::to_string(FNodes.at(static_cast<size_t>(Index))->Port());
}

std::string TFakeGateway::Offer(const std::string& Kind, const std::string& Version,
                                std::string Bytes, const std::string& Notes, TArtifactMode Mode) {
  // The hash is taken before Bytes is moved into the shared buffer. Replies copy only the pointer,
  // so an artifact being sent stays alive even if a later Offer replaces it.
  const std::string Hash = Sha256Hex(Bytes);
  const size_t Size = Bytes.size();
  auto Shared = std::make_shared<const std::string>(std::move(Bytes));
  std::lock_guard Lock(FLock);
  // Every offer lists the same fixed signature text; only version, hash, size and notes vary.
  // Offering a kind again replaces its entry.
  FBundles[Kind] = {{"version", Version},
                    {"sha256", Hash},
                    {"signature", "c2lnbmF0dXJl"},
                    {"size", Size},
                    {"notes", Notes}};
  // Keyed by hash, and nothing here removes entries, so earlier artifacts stay servable after
  // their kind moves on. The same bytes offered again take the new Mode.
  FArtifacts[Hash] = {std::move(Shared), Mode};
  return Hash;
}

// Replaces the entry as given without touching FArtifacts, so an entry can name a hash or size
// that no artifact matches.
void TFakeGateway::SetEntry(const std::string& Kind, const nlohmann::ordered_json& Entry) {
  std::lock_guard Lock(FLock);
  FBundles[Kind] = Entry;
}

void TFakeGateway::SetManifest(const nlohmann::ordered_json& Manifest) {
  std::lock_guard Lock(FLock);
  // Once set, this object answers every manifest request and FBundles is no longer used; nothing
  // here clears it.
  FManifest = std::make_unique<nlohmann::ordered_json>(Manifest);
}

void TFakeGateway::SetNodeMode(int Index, TGatewayNodeMode Mode) {
  std::lock_guard Lock(FLock);
  FModes.at(static_cast<size_t>(Index)) = Mode;
}

std::vector<TFakeGatewayRequest> TFakeGateway::Requests() const {
  std::lock_guard Lock(FLock);
  return FRequests;
}

std::vector<TFakeGatewayRequest> TFakeGateway::RequestsTo(const std::string& PathStart) const {
  std::vector<TFakeGatewayRequest> Found;
  for (const TFakeGatewayRequest& Request : Requests()) {
    if (Request.Path.starts_with(PathStart)) Found.push_back(Request);
  }
  return Found;
}

std::vector<nlohmann::ordered_json> TFakeGateway::SiteReports() const {
  std::vector<nlohmann::ordered_json> Reports;
  for (const TFakeGatewayRequest& Request : RequestsTo("/api/v1/site/report"))
    Reports.push_back(nlohmann::ordered_json::parse(Request.Body, nullptr, false));
  return Reports;
}

bool TFakeGateway::WaitFor(
    const std::function<bool(const std::vector<TFakeGatewayRequest>&)>& Condition,
    std::chrono::milliseconds Timeout) const {
  std::unique_lock Lock(FLock);
  // The predicate runs under FLock, once at the start and on each notification from Serve. It must
  // not call methods that take FLock, such as Requests(), or the thread deadlocks. The result is
  // false when the timeout passes with the condition still false.
  return FChanged.wait_for(Lock, Timeout, [&] { return Condition(FRequests); });
}

void TFakeGateway::Serve(int Node, TTlsServerConnection& Connection) {
  TFakeGatewayRequest Request;
  // A connection that sends no complete request is neither recorded nor answered.
  if (!ReadRequest(Connection, Request)) return;
  Request.Node = Node;
  TGatewayNodeMode Mode;
  std::string Reply = "{}";
  int Status = 200;
  TArtifact Artifact;
  bool IsArtifact = false;
  {
    std::lock_guard Lock(FLock);
    // Recorded and notified before the reply, so a waiting test may resume while the reply is
    // still being written.
    FRequests.push_back(Request);
    FChanged.notify_all();
    Mode = FModes[static_cast<size_t>(Node)];
    if (Request.Path == "/api/v1/site/manifest") {
      Reply = FManifest ? FManifest->dump() : nlohmann::ordered_json{{"bundles", FBundles}}.dump();
    } else if (Request.Path.starts_with("/api/v1/artifact/")) {
      // Drops the 17-character "/api/v1/artifact/" prefix and lowercases the rest, so an uppercase
      // hash still finds the lowercase key Offer stored.
      const auto Found = FArtifacts.find(Lower(Request.Path.substr(17)));
      if (Found == FArtifacts.end()) {
        Status = 404;
      } else {
        IsArtifact = true;
        Artifact = Found->second;
      }
    } else if (Request.Path != "/api/v1/site/report") {
      Status = 404;
    }
  }
  // The node's mode overrides routing: Error500 and NotJson send their fixed body for any path,
  // after the request has been recorded.
  if (Mode == TGatewayNodeMode::Error500) {
    Connection.Write(Head(500, "application/json", 2) + "{}");
  } else if (Mode == TGatewayNodeMode::NotJson) {
    Connection.Write(Head(200, "text/html", 20) + "<html>gateway</html>");
  } else if (!IsArtifact) {
    if (Status != 200) Reply = "{\"error\":\"not found\"}";
    Connection.Write(Head(Status, "application/json", Reply.size()) + Reply);
  } else if (Artifact.Mode == TArtifactMode::Slow) {
    // Declares the whole artifact, then sends it a byte at a time until the client leaves.
    const std::string& Bytes = *Artifact.Bytes;
    Connection.Write(Head(200, "application/octet-stream", Bytes.size()));
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Sends all but the last byte, so the client never gets the declared length. The loop also
    // ends after 60 seconds, on shutdown or on a failed write. E.g. a 4-byte artifact sends bytes
    // 0 to 2, 50 ms apart.
    for (size_t Sent = 0; Sent + 1 < Bytes.size() && !FStopping.load() &&
                          std::chrono::steady_clock::now() < Deadline;
         ++Sent) {
      if (!Connection.Write(Bytes.substr(Sent, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return;
  } else {
    const std::string& Bytes = *Artifact.Bytes;
    const bool Extra = Artifact.Mode == TArtifactMode::ExtraByte;
    // ExtraByte declares one byte more and appends "!" after the artifact, so the body is one byte
    // longer than the manifest size.
    if (!Connection.Write(Head(200, "application/octet-stream", Bytes.size() + (Extra ? 1 : 0))))
      return;
    // Writing in 1 MiB pieces lets shutdown stop a large artifact between writes.
    constexpr size_t kChunk = 1 << 20;
    for (size_t Sent = 0; Sent < Bytes.size(); Sent += kChunk) {
      std::string Piece = Bytes.substr(Sent, kChunk);
      // WrongBytes flips bits in the first byte only, which keeps the length right but breaks the
      // hash. An empty artifact has no pieces and is sent unchanged.
      if (Sent == 0 && Artifact.Mode == TArtifactMode::WrongBytes)
        Piece[0] = static_cast<char>(Piece[0] ^ 0x5A);
      if (FStopping.load() || !Connection.Write(Piece)) return;
    }
    if (Extra && !Connection.Write("!")) return;
  }
  Connection.CloseNotify();
}

}  // namespace orv::test
