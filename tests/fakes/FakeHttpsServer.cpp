/*
 * Implements the generic fake HTTPS server. The TLS test server calls Serve once per accepted
 * connection. Serve reads one request, records it under FLock, asks the handler for a reply, then
 * acts on the reply's kind. Silent and PartialThenSilent replies park the connection thread on
 * FReleased until EndSilences. Held replies wait for EndSilences or ReleaseHeld. Both flags stay
 * set, so later replies of those kinds do not wait. TTrustTestRoot swaps TlsCaFile for the test
 * root for one scope.
 */
#include "fakes/FakeHttpsServer.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/IniUtils.h"
#include "core/MiscUtils.h"
#include "fakes/TestCertificates.h"
#include "fakes/TlsTestServer.h"

namespace orv::test {

namespace {

std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Text;
}

std::string Trimmed(const std::string& Text) {
  const size_t First = Text.find_first_not_of(" \t");
  if (First == std::string::npos) return {};
  return Text.substr(First, Text.find_last_not_of(" \t") - First + 1);
}

// Statuses not listed get the word "Status", e.g. 400 gives the line "400 Status".
const char* Reason(int Status) {
  switch (Status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Reads one request: the head up to the blank line, then Content-Length bytes of body.
bool ReadRequest(TTlsServerConnection& Connection, TFakeHttpRequest& Request) {
  // Reads until the blank line; an empty read (client gone) gives false, and nothing is recorded.
  std::string Data;
  size_t HeadEnd;
  while ((HeadEnd = Data.find("\r\n\r\n")) == std::string::npos) {
    const std::string More = Connection.ReadSome();
    if (More.empty()) return false;
    Data += More;
  }
  const std::string Head = Data.substr(0, HeadEnd);
  std::string Rest = Data.substr(HeadEnd + 4);
  size_t LineEnd = Head.find("\r\n");
  const std::string RequestLine = Head.substr(0, LineEnd);
  const size_t Space1 = RequestLine.find(' ');
  const size_t Space2 = RequestLine.find(' ', Space1 + 1);
  // A request line without two spaces, e.g. "GET /x", counts as no request.
  if (Space1 == std::string::npos || Space2 == std::string::npos) return false;
  Request.Method = RequestLine.substr(0, Space1);
  Request.Target = RequestLine.substr(Space1 + 1, Space2 - Space1 - 1);
  const size_t QueryAt = Request.Target.find('?');
  Request.Path = Request.Target.substr(0, QueryAt);
  if (QueryAt != std::string::npos) Request.Query = Request.Target.substr(QueryAt + 1);
  size_t ContentLength = 0;
  // Walks each CRLF-separated line after the request line; the last line has no CRLF and runs to
  // the end of the head. Headers keep their sent case and order, duplicates included.
  while (LineEnd != std::string::npos) {
    const size_t Next = Head.find("\r\n", LineEnd + 2);
    const std::string Line = Head.substr(
        LineEnd + 2, Next == std::string::npos ? std::string::npos : Next - LineEnd - 2);
    LineEnd = Next;
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    const std::string Name = Line.substr(0, Colon);
    const std::string Value = Trimmed(Line.substr(Colon + 1));
    Request.Headers.emplace_back(Name, Value);
    if (Lower(Name) == "content-length") ContentLength = std::stoul(Value);
  }
  if (Rest.size() < ContentLength) {
    std::string Tail;
    if (!Connection.ReadExactly(ContentLength - Rest.size(), Tail)) return false;
    Rest += Tail;
  }
  // The body is cut to exactly Content-Length, so extra bytes are dropped; with no Content-Length
  // the body is empty.
  Request.Body = Rest.substr(0, ContentLength);
  return true;
}

// LengthLine is inserted as given, so Stream passes "" to send no length and lets the close end
// the body. Every head ends with Connection: close.
std::string HeadOf(const TFakeHttpReply& Reply, const std::string& LengthLine) {
  std::string Head =
      "HTTP/1.1 " + std::to_string(Reply.Status) + " " + Reason(Reply.Status) + "\r\n";
  if (!Reply.ContentType.empty()) Head += "Content-Type: " + Reply.ContentType + "\r\n";
  for (const auto& [Name, Value] : Reply.Headers) Head += Name + ": " + Value + "\r\n";
  return Head + LengthLine + "Connection: close\r\n\r\n";
}

}  // namespace

std::string TFakeHttpRequest::Header(const std::string& Name) const {
  for (const auto& [Key, Value] : Headers)
    if (Lower(Key) == Lower(Name)) return Value;
  return {};
}

bool TFakeHttpRequest::HasHeader(const std::string& Name) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& Field) { return Lower(Field.first) == Lower(Name); });
}

std::string TFakeHttpRequest::BasicCredentials() const {
  const std::string Value = Header("Authorization");
  // Needs the exact, case-sensitive prefix "Basic ". A missing header or text that fails Base64
  // decoding gives an empty string.
  if (Value.rfind("Basic ", 0) != 0) return {};
  TBytes Decoded;
  if (!Base64Decode(Value.substr(6), Decoded)) return {};
  return std::string(Decoded.begin(), Decoded.end());
}

// Keeps the Answer kind and the default application/json type; Text reuses it and replaces only
// the type.
TFakeHttpReply TFakeHttpReply::Json(int Status, const std::string& Body) {
  TFakeHttpReply Reply;
  Reply.Status = Status;
  Reply.Body = Body;
  return Reply;
}

TFakeHttpReply TFakeHttpReply::Text(int Status, const std::string& Body,
                                    const std::string& ContentType) {
  TFakeHttpReply Reply = Json(Status, Body);
  Reply.ContentType = ContentType;
  return Reply;
}

TFakeHttpReply TFakeHttpReply::Silent() {
  TFakeHttpReply Reply;
  Reply.Kind = TKind::Silent;
  return Reply;
}

TFakeHttpReply TFakeHttpReply::PartialThenSilent(const std::string& Body) {
  TFakeHttpReply Reply;
  Reply.Kind = TKind::PartialThenSilent;
  Reply.Body = Body;
  return Reply;
}

TFakeHttpReply TFakeHttpReply::Stream(size_t Bytes) {
  TFakeHttpReply Reply;
  Reply.Kind = TKind::Stream;
  Reply.ContentType = "application/octet-stream";
  Reply.StreamBytes = Bytes;
  return Reply;
}

TFakeHttpReply TFakeHttpReply::Held(std::function<TFakeHttpReply()> Then) {
  TFakeHttpReply Reply;
  Reply.Kind = TKind::Held;
  Reply.Then = std::move(Then);
  return Reply;
}

// Untrusted swaps both the certificate and its key for the other root's pair, so the two still
// match.
TFakeHttpsServer::TFakeHttpsServer(THandler Handler, bool Untrusted)
    : FHandler(std::move(Handler)) {
  const TTestCertificates& Certificates = SharedTestCertificates();
  TTlsServerOptions Options;
  Options.CertFile = Untrusted ? Certificates.OtherServerCert : Certificates.ServerCert;
  Options.KeyFile = Untrusted ? Certificates.OtherServerKey : Certificates.ServerKey;
  FServer = std::make_unique<TTlsTestServer>(
      Options, [this](TTlsServerConnection& Connection) { Serve(Connection); });
}

TFakeHttpsServer::~TFakeHttpsServer() {
  // Silences are ended before the server is reset, so parked connection threads can return. Held
  // requests also wake through FSilenceOver and return without an answer.
  EndSilences();
  FServer.reset();
}

uint16_t TFakeHttpsServer::Port() const { return FServer->Port(); }

std::string TFakeHttpsServer::BaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(Port());
}

int TFakeHttpsServer::Connections() const { return FServer->Accepted(); }

std::vector<TFakeHttpRequest> TFakeHttpsServer::Requests() const {
  std::lock_guard Guard(FLock);
  return FRequests;
}

void TFakeHttpsServer::EndSilences() {
  std::lock_guard Guard(FLock);
  // Stays true, so every later Silent or PartialThenSilent reply returns at once.
  FSilenceOver = true;
  FReleased.notify_all();
}

int TFakeHttpsServer::HeldRequests() const {
  std::lock_guard Guard(FLock);
  return FHeld;
}

void TFakeHttpsServer::ReleaseHeld() {
  std::lock_guard Guard(FLock);
  // Stays true like FSilenceOver, so later held requests go straight to the client check.
  FHoldOver = true;
  FReleased.notify_all();
}

void TFakeHttpsServer::Serve(TTlsServerConnection& Connection) {
  TFakeHttpRequest Request;
  if (!ReadRequest(Connection, Request)) return;
  {
    std::lock_guard Guard(FLock);
    FRequests.push_back(Request);
  }
  // Called outside FLock, so the handler may call Requests() or take its own locks without
  // deadlocking.
  const TFakeHttpReply Reply = FHandler(Request);
  auto WaitForRelease = [this] {
    std::unique_lock Guard(FLock);
    FReleased.wait(Guard, [this] { return FSilenceOver; });
  };
  auto Send = [&Connection](const TFakeHttpReply& Answer) {
    Connection.Write(
        HeadOf(Answer, "Content-Length: " + std::to_string(Answer.Body.size()) + "\r\n") +
        Answer.Body);
    Connection.CloseNotify();
  };
  switch (Reply.Kind) {
    case TFakeHttpReply::TKind::Held: {
      {
        std::unique_lock Guard(FLock);
        ++FHeld;
        // FHeld counts this request while it waits, so a test can see through HeldRequests that
        // the client is blocked. If EndSilences was called, the request is dropped without calling
        // Then.
        FReleased.wait(Guard, [this] { return FHoldOver || FSilenceOver; });
        --FHeld;
        if (FSilenceOver) return;
      }
      // A client that gave up never had its request handled.
      if (Connection.PeerGone()) return;
      Send(Reply.Then());
      return;
    }
    case TFakeHttpReply::TKind::Silent:
      WaitForRelease();
      return;
    case TFakeHttpReply::TKind::PartialThenSilent:
      // Announces 1000000 bytes but sends only Body, so the client waits mid-body until
      // EndSilences lets this thread return.
      Connection.Write(HeadOf(Reply, "Content-Length: 1000000\r\n") + Reply.Body);
      WaitForRelease();
      return;
    case TFakeHttpReply::TKind::Stream: {
      if (!Connection.Write(HeadOf(Reply, ""))) return;
      // Sends StreamBytes of 'x' in 1 MiB pieces with no Content-Length; e.g. 2.5 MiB goes as 1, 1
      // and 0.5 MiB, then close_notify ends the body. A failed write stops without close_notify.
      const std::string Chunk(1024 * 1024, 'x');
      for (size_t Sent = 0; Sent < Reply.StreamBytes; Sent += Chunk.size())
        if (!Connection.Write(Chunk.substr(0, std::min(Chunk.size(), Reply.StreamBytes - Sent))))
          return;
      Connection.CloseNotify();
      return;
    }
    case TFakeHttpReply::TKind::Answer:
      Send(Reply);
      return;
  }
}

// FPrevious is captured in the initialiser before the test root is set, so the destructor restores
// the setting that was in force before.
TTrustTestRoot::TTrustTestRoot() : FPrevious(TlsCaFile()) {
  SetTlsCaFile(SharedTestCertificates().RootCert);
}

TTrustTestRoot::~TTrustTestRoot() { SetTlsCaFile(FPrevious); }

}  // namespace orv::test
