#include "api/ViewerBackend.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include "api/AdminApi.h"
#include "api/AdminLogins.h"
#include "api/CertManager.h"
#include "api/HttpConnections.h"
#include "api/RequestPeer.h"
#include "api/ViewerRoutes.h"
#include "core/ActivityTracker.h"
#include "core/AppVersion.h"
#include "core/DataModel.h"
#include "core/JsonText.h"
#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/SettingsRecord.h"
#include "intake/WorkerQueue.h"
#include "platform/OpenFileLimit.h"
#include "platform/Thread.h"
#include "recognition/InferenceQueue.h"
#include "recognition/LlamaHealthMonitor.h"
#include "recognition/TavikBackend.h"
#include "store/DbProxy.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

TSettingsRecord<TViewerWebSettings> GSettings;

using TClock = std::chrono::steady_clock;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

bool StartsWith(const std::string& Text, const char* Prefix) { return Text.rfind(Prefix, 0) == 0; }

bool IsQuietPath(const std::string& Path) {
  static const char* const kQuiet[] = {"/activity",
                                       "/seq",
                                       "/health",
                                       "/getthumbnail",
                                       "/admin/stats",
                                       "/admin/inference/queue",
                                       "/admin/control/status",
                                       "/admin/log/tail"};
  const std::string Key = LowerAscii(Path);
  return std::any_of(std::begin(kQuiet), std::end(kQuiet),
                     [&](const char* Item) { return Key == Item; });
}

std::string MimeTypeForExtension(const std::string& Extension) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".map", "application/json"}, {".json", "application/json"}, {".html", "text/html"},
      {".htm", "text/html"},        {".css", "text/css"},          {".wasm", "application/wasm"},
      {".ttf", "font/ttf"},         {".otf", "font/otf"},          {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"}};
  for (const auto& [Ext, Type] : kTypes)
    if (Extension == Ext) return Type;
  return "application/octet-stream";
}

// Text from the request as the log may show it: every control character (line breaks
// included) and DEL written as \xHH, so a request cannot add or forge log lines.
std::string LogSafe(std::string_view Text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(Text.size());
  for (unsigned char C : Text) {
    if (C < 0x20 || C == 0x7F) {
      Out += "\\x";
      Out += kHex[C >> 4];
      Out += kHex[C & 15];
    } else {
      Out += static_cast<char>(C);
    }
  }
  return Out;
}

// A text from the request (path, header value, method) as a log line shows it: made
// LogSafe and then cut to at most kLoggedBytes bytes, never inside a UTF-8 character or an
// escape, with a note of the whole length. A line stays short whatever the request sent.
constexpr size_t kLoggedBytes = 256;
std::string LoggedText(std::string_view Text) {
  std::string Out;
  size_t At = 0;
  while (At < Text.size()) {
    // One piece: a control escaped, or a byte with the continuation bytes of its character
    // (at most three: a longer run is no character, and is cut in pieces of four).
    size_t End = At + 1;
    const auto Byte = static_cast<unsigned char>(Text[At]);
    if (Byte >= 0x20 && Byte != 0x7F) {
      while (End < Text.size() && End - At < 4 &&
             (static_cast<unsigned char>(Text[End]) & 0xC0) == 0x80)
        ++End;
    }
    const std::string Piece = LogSafe(Text.substr(At, End - At));
    if (Out.size() + Piece.size() > kLoggedBytes) break;
    Out += Piece;
    At = End;
  }
  if (At < Text.size()) Out += Format("... (%d bytes in all)", Text.size());
  return Out;
}

// Lines that a sender pays little for are bounded: per peer address, and for all addresses
// together. They are the lines for a request from another machine that carries no valid
// token, whatever its answer, and for an error answer given before any body was read.
constexpr size_t kLinesPerAddress = 30;
constexpr size_t kLinesForAllAddresses = 600;
constexpr size_t kFollowedAddresses = 1024;

std::string ViewerErrorJson(const std::string& Message) {
  nlohmann::ordered_json Object = nlohmann::ordered_json::object();
  Object["Error"] = Message;
  return ToAsciiJson(Object);
}

class ERequestFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ETooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request that announces a body above its path's limit; it is answered before anything
// of that body is read.
bool DeclaredTooLarge(const httplib::Request& Req) {
  if (!Req.has_header("Content-Length")) return false;
  const std::string Text = Req.get_header_value("Content-Length");
  char* End = nullptr;
  errno = 0;
  const unsigned long long Length = std::strtoull(Text.c_str(), &End, 10);
  return errno == ERANGE || Length > RequestBodyLimit(Req.path);
}

bool ChangesState(const std::string& Method) {
  return Method == "POST" || Method == "PUT" || Method == "PATCH" || Method == "DELETE";
}

// One request on its way through the handler.
class TRequest {
 public:
  TRequest(const httplib::Request& Req, httplib::Response& Res,
           const httplib::ContentReader* Reader, TGuardedHttpServer& Server,
           TLogRateLimit& BoundedLines)
      : FReq(Req),
        FRes(Res),
        FReader(Reader),
        FServer(Server),
        FBoundedLines(BoundedLines),
        FStart(TClock::now()),
        FSettings(GetViewerWebSettings()),
        FPeer(TPeer::FromRequest(Req.remote_addr, Req.get_header_value("Host"),
                                 Req.get_header_value_count("Host"))),
        FTokenless(!FPeer.IsThisMachine() &&
                   !IsAccessTokenValid(Req.get_header_value("X-Access-Token")) &&
                   !IsAdminTokenValid(Req.get_header_value("X-Admin-Token"))) {}

  // Answers the request. With CheckOnly (a request that waits for "100 Continue" before
  // it sends its body), only a request refused before its body is answered; returns
  // whether the request was answered.
  bool Run(bool CheckOnly = false) {
    bool Answered = true;
    try {
      if (!AnswerBeforeBody()) {
        if (CheckOnly) {
          Answered = false;
        } else {
          ReadBody(FReq.method == "POST");
          if (FReq.method == "GET")
            HandleGet();
          else
            HandlePost();
        }
      }
    } catch (const ETooLarge& Error) {
      Answer(413, kJsonType, ViewerErrorJson(Error.what()), "Error: " + LogSafe(Error.what()));
    } catch (const EConvertError& Error) {
      // The message quotes the refused value, which may be a patient's data.
      Answer(503, kJsonType, ViewerErrorJson(Error.what()),
             LogDebugOn() ? "Error: " + LogSafe(Error.what())
                          : "Error: a request value of the wrong kind (shown with [log] verbose)");
    } catch (const std::exception& Error) {
      const std::string Message = Error.what();
      Answer(503, kJsonType, ViewerErrorJson(Message), "Error: " + LogSafe(Message));
    }
    // A body left unread would be taken for the next request: the connection ends.
    if (Answered && !FBodyRead && HasBody()) FRes.set_header("Connection", "close");
    return Answered;
  }

 private:
  const std::string& Path() const { return FReq.path; }

  bool HasBody() const {
    if (FReq.has_header("Transfer-Encoding")) return true;
    return FReq.has_header("Content-Length") && FReq.get_header_value("Content-Length") != "0";
  }

  // The common headers, then every refusal that needs nothing of the body: the preflight
  // (answered), a foreign origin, a body above the limit, the access gate, a method not
  // served, an administration route without its tokens, a POST path that no route takes;
  // and "/access/logout", which ignores its body. True when the request has been answered.
  bool AnswerBeforeBody() {
    SetCommonHeaders();
    const std::string& Method = FReq.method;
    if (Method == "OPTIONS") {
      FRes.status = 200;
      LogAccess(200, 0, "OPTIONS preflight");
      return true;
    }
    if (ChangesState(Method) && IsForeignOrigin()) {
      Answer(403, kJsonType, R"({"error":"Cross-origin request refused"})",
             "Cross-origin request refused: Origin " + LoggedText(FReq.get_header_value("Origin")) +
                 " is neither this server nor listed in [viewer_web] cors_origins");
      return true;
    }
    if (DeclaredTooLarge(FReq)) throw ETooLarge("Request body too large");
    if (!PassesGate()) {
      Refuse();
      return true;
    }
    if (Method != "GET" && Method != "POST") {
      // Nothing else is served here; the answer carries no body of its own.
      FRes.status = 405;
      FRes.set_header("Allow", "GET, POST, OPTIONS");
      return true;
    }
    return Method == "POST" && AnswerFromHead();
  }

  // Only a login or a route that a valid token opened reads a body: a sender without a
  // token never has the server hold what it sends, nor anyone a body that no route takes.
  bool AnswerFromHead() {
    const std::string& P = Path();
    if (P == "/access/logout") {
      HandlePost();
      return true;
    }
    if (P != "/access/login" && !StartsWith(P, "/admin/") && !IsViewerRoute(P))
      throw ERequestFailed("Path not found");
    if (!StartsWith(P, "/admin/")) return false;
    const std::optional<TAdminAnswer> Refusal = AdminTokenRefusal(
        P, FReq.get_header_value("X-Admin-Token"), FReq.get_header_value("X-Prompt-Token"));
    if (!Refusal) return false;
    Answer(Refusal->Status, kJsonType, Refusal->Response, "Admin: " + LoggedText(P));
    return true;
  }

  // The server's own origin is the listener's scheme with the request's own Host. A page
  // of another origin (its "Origin" is sent by the browser and cannot be forged by it) may
  // change nothing unless [viewer_web] cors_origins lists it; "null" (a sandboxed page, a
  // local file) is foreign always.
  bool IsForeignOrigin() const {
    const size_t Count = FReq.get_header_value_count("Origin");
    if (Count == 0) return false;
    if (Count > 1) return true;
    const std::string Origin = LowerAscii(TrimBlanks(FReq.get_header_value("Origin")));
    if (Origin == "null") return true;
    const std::string Host = FReq.get_header_value("Host");
    if (!Host.empty() && FReq.get_header_value_count("Host") == 1 &&
        Origin == (FServer.IsSecure() ? "https://" : "http://") + LowerAscii(Host))
      return false;
    return std::none_of(FSettings.CorsOrigins.begin(), FSettings.CorsOrigins.end(),
                        [&](const std::string& Listed) {
                          return LowerAscii(TrimBlanks(Listed)) == Origin;
                        });
  }

  void SetCommonHeaders() {
    const std::string Origin = FReq.get_header_value("Origin");
    if (!FSettings.CorsOrigins.empty()) {
      if (!Origin.empty() && std::find(FSettings.CorsOrigins.begin(), FSettings.CorsOrigins.end(),
                                       Origin) != FSettings.CorsOrigins.end()) {
        FRes.set_header("Access-Control-Allow-Origin", Origin);
      }
      FRes.set_header("Vary", "Origin");
    }
    FRes.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    FRes.set_header("Access-Control-Allow-Headers",
                    "Content-Type, X-Admin-Token, X-Api-Key, X-Access-Token, X-Prompt-Token");
    FRes.set_header("Cross-Origin-Opener-Policy", "same-origin");
    FRes.set_header("Cross-Origin-Embedder-Policy", "require-corp");
  }

  // The body as it arrives, kept (when Keep) up to the path's limit; a larger chunked one
  // is refused here (a declared length above that never gets this far).
  void ReadBody(bool Keep) {
    // Without a length or chunks a request has no body; reading on would wait for the
    // peer to close.
    if (!FReader || !HasBody()) {
      FBodyRead = !HasBody();
      return;
    }
    const size_t Limit = RequestBodyLimit(Path());
    // The connection gives the body no more than its limit and room for chunk framing.
    FServer.LimitBody(FReq, Limit + Limit / 4 + 16 * 1024);
    size_t Seen = 0;
    const bool Complete = (*FReader)([&](const char* Data, size_t Length) {
      Seen += Length;
      if (Seen > Limit) return false;
      if (Keep) FBody.append(Data, Length);
      return true;
    });
    FBodyRead = Complete;
    FBodyTaken = Seen > 0;
    if (Seen > Limit || FRes.status == 413) {
      std::string().swap(FBody);
      throw ETooLarge("Request body too large");
    }
    if (!Complete) throw ERequestFailed("Request body could not be read");
  }

  bool PassesGate() {
    FCodeSet = IsAccessGateEnabled();
    if (!FCodeSet && FPeer.IsThisMachine()) return true;
    const std::string& P = Path();
    const bool Open = StartsWith(P, "/access/") || StartsWith(P, "/admin/") ||
                      (FReq.method == "GET" && P != "/seq" && P != "/activity" && P != "/queue");
    return Open || (FCodeSet && IsAccessTokenValid(FReq.get_header_value("X-Access-Token")));
  }

  void Refuse() {
    std::string Note = "Access gate blocked: " + LoggedText(Path());
    if (!FCodeSet) Note += " (no access code is configured; only this machine is served)";
    Answer(401, kJsonType, R"({"error":"Unauthorized"})", Note);
  }

  void HandleGet() {
    const std::string& P = Path();
    if (FSettings.Verbose && MayWriteLine(FTokenless))
      LogFmt("[HTTP] %s - GET %s", FReq.remote_addr, LoggedText(P));
    if (P == "/health") {
      const TLlamaHealthSnapshot Snapshot = GetHealthSnapshot();
      const char* Status = !GetInferenceQueue()                           ? "unavailable"
                           : (!BackendConfigured() || Snapshot.Reachable) ? "ok"
                                                                          : "degraded";
      Answer(200, kJsonType,
             Format("{\"status\":\"%s\",\"llm_reachable\":%s}", Status,
                    Snapshot.Reachable ? "true" : "false"),
             "health");
    } else if (P == "/version") {
      Answer(200, kJsonType, Format("{\"version\":\"%s\"}", GetAppVersion()), "version");
    } else if (P == "/access/status") {
      const bool Required = IsAccessGateEnabled() || !FPeer.IsThisMachine();
      Answer(200, kJsonType, Format("{\"required\":%s}", Required ? "true" : "false"),
             "access/status");
    } else if (P == "/seq") {
      TDatabaseModel* Store = DatabaseModel();
      if (!Store) throw ERequestFailed("Database not available");
      Answer(200, kJsonType, Format("{\"seq\":%d}", Store->GetSeq()), "seq");
    } else if (P == "/activity") {
      Answer(200, kJsonType, ActivityJSON(), "activity");
    } else if (P == "/queue") {
      const auto Queue = GetIntakeQueue();
      Answer(200, kJsonType,
             Queue ? Format("{\"items\":%s,\"total\":%d,\"ready\":%d,\"max_size\":%d}",
                            Queue->GetQueueJSON(), Queue->GetTotalCount(), Queue->GetQueueSize(),
                            Queue->MaxQueueSize())
                   : std::string(R"({"items":[],"total":0,"ready":0,"max_size":0})"),
             "queue");
    } else if (!FSettings.Root.empty()) {
      ServeFile();
    } else {
      Answer(200, kTextType, "Hello", "API endpoint");
    }
  }

  void HandlePost() {
    const std::string& P = Path();
    if (P == "/access/login") {
      const std::string Reply = AccessLogin(FBody, FPeer);
      Answer(Reply.find("\"error\"") != std::string::npos ? 401 : 200, kJsonType, Reply,
             "access/login");
    } else if (P == "/access/logout") {
      Answer(200, kJsonType, AccessLogout(FReq.get_header_value("X-Access-Token")),
             "access/logout");
    } else if (StartsWith(P, "/admin/")) {
      const TAdminAnswer Reply =
          HandleAdminRequest(P, FBody, FReq.get_header_value("X-Admin-Token"),
                             FReq.get_header_value("X-Prompt-Token"), FPeer, false);
      // A failure's line is one more that the peer's request writes, bounded as its access
      // line is.
      if (!Reply.Failure.empty() && MayWriteLine(IsBounded(Reply.Status)))
        LogFmt("Admin API error on %s: %s", LoggedText(P), Reply.Failure);
      Answer(Reply.Status, kJsonType, Reply.Response, "Admin: " + LoggedText(P));
    } else {
      const nlohmann::ordered_json Request = ParseJsonText(FBody);
      if (Request.is_discarded()) throw ERequestFailed("Invalid JSON request body");
      if (!Request.is_object()) throw ERequestFailed("JSON request body is not an object");
      FBody.clear();
      Answer(200, kJsonType, ToAsciiJson(RunViewerRoute(P, Request)), "API: " + LoggedText(P));
    }
  }

  void ServeFile() {
    const std::string& P = Path();
    if (P.find('\0') != std::string::npos) return Forbidden();
    std::error_code Error;
    const fs::path Root = fs::weakly_canonical(fs::absolute(FSettings.Root, Error), Error);
    std::string Relative = P;
    if (!Relative.empty() && Relative.front() == '/') Relative.erase(0, 1);
    if (Relative.empty()) Relative = "index.html";
    // Symbolic links resolved: the file must lie inside the root as it really is.
    const fs::path File = fs::weakly_canonical(Root / Relative, Error);
    if (Error || !InsideRoot(Root, File)) return Forbidden();
    if (!fs::is_regular_file(File, Error)) {
      Answer(404, kTextType, "Not found", "File not found: " + LoggedText(File.string()));
      return;
    }
    std::ifstream In(File, std::ios::binary);
    std::string Content((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    if (!In.good() && !In.eof()) throw ERequestFailed("File could not be read");
    const std::string Extension = LowerAscii(File.extension().string());
    std::string Type = MimeTypeForExtension(Extension);
    static const char* const kTextual[] = {".html", ".js", ".mjs", ".css", ".json", ".svg"};
    static const char* const kNoCache[] = {".html", ".js", ".mjs", ".wasm", ".json"};
    const auto Listed = [&](const auto& List) {
      return std::any_of(std::begin(List), std::end(List),
                         [&](const char* Item) { return Extension == Item; });
    };
    if (Listed(kTextual)) Type += "; charset=utf-8";
    FRes.set_header("Cache-Control", Listed(kNoCache) ? "no-cache" : "public, max-age=3600");
    const std::string Note = Format("file: %s (%s)", LoggedText(File.filename().string()), Type);
    Answer(200, Type, std::move(Content), Note);
  }

  static bool InsideRoot(const fs::path& Root, const fs::path& File) {
    auto R = Root.begin(), F = File.begin();
    for (; R != Root.end(); ++R, ++F) {
      if (R->empty()) continue;  // the trailing separator of a root given with one
      if (F == File.end() || *R != *F) return false;
    }
    return true;
  }

  void Forbidden() {
    FRes.status = 403;
    FRes.set_content("Forbidden", kTextType);
    if (!MayWriteLine(IsBounded(403))) return;
    const std::string P = LoggedText(Path());
    LogFmt("[HTTP] %s - \"%s %s\" 403 - Blocked path traversal attempt: %s", FReq.remote_addr,
           LoggedText(FReq.method), P, P);
  }

  void Answer(int Status, const std::string& Type, std::string Body, const std::string& Note) {
    const size_t Bytes = Body.size();
    FRes.status = Status;
    FRes.set_content(std::move(Body), Type.c_str());
    LogAccess(Status, Bytes, Note);
  }

  void LogAccess(int Status, size_t Bytes, const std::string& Note) {
    if (Status >= 200 && Status <= 399 && IsQuietPath(Path()) && !FSettings.Verbose) {
      MayWriteLine(false);  // no line of its own; the counts of passed windows still go out
      return;
    }
    if (!MayWriteLine(IsBounded(Status))) return;
    const long long Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - FStart).count();
    std::string Line = Format("[HTTP] %s - \"%s %s\" %d %d bytes (%d ms)", FReq.remote_addr,
                              LoggedText(FReq.method), LoggedText(Path()), Status,
                              static_cast<long long>(Bytes), Ms);
    if (!Note.empty()) Line += " - " + Note;
    Log(Line);
  }

  // An answer that hands out a token: a successful login or prompt unlock.
  bool HandsOutToken(int Status) const {
    const std::string& P = Path();
    return Status == 200 && FReq.method == "POST" &&
           (P == "/access/login" || P == "/admin/login" || P == "/admin/prompts/unlock");
  }

  // Whether the line for an answer of Status counts against the bounds.
  bool IsBounded(int Status) const {
    if (FTokenless) return !HandsOutToken(Status);
    return Status >= 400 && !FBodyTaken;
  }

  // Whether a line may be written now; a Bounded one counts against its address's lines
  // of the minute and those of all addresses. First writes the counts of the windows that
  // have passed with lines left out.
  bool MayWriteLine(bool Bounded) {
    std::vector<TLogRateLimit::TLeftOut> Ended;
    bool Write = true;
    if (Bounded)
      Write = FBoundedLines.Admit(FReq.remote_addr, Ended);
    else
      Ended = FBoundedLines.TakeEnded();
    for (const TLogRateLimit::TLeftOut& LeftOut : Ended) {
      if (LeftOut.AllSources) {
        LogFmt(
            "[HTTP] %d more answers not logged: the bound of %d a minute for all addresses "
            "together was reached",
            static_cast<long long>(LeftOut.Count), static_cast<long long>(kLinesForAllAddresses));
        continue;
      }
      LogFmt(
          "[HTTP] %s - %d more error answers not logged: at most %d a minute are for one "
          "address",
          LeftOut.Key, static_cast<long long>(LeftOut.Count),
          static_cast<long long>(kLinesPerAddress));
    }
    return Write;
  }

  const httplib::Request& FReq;
  httplib::Response& FRes;
  const httplib::ContentReader* FReader;
  TGuardedHttpServer& FServer;
  TLogRateLimit& FBoundedLines;
  TClock::time_point FStart;
  TViewerWebSettings FSettings;
  TPeer FPeer;
  // Judged once, from the head: a peer that is not this machine and carries no valid
  // access or administration token, whose lines are all bounded.
  const bool FTokenless;
  bool FCodeSet = false;
  bool FBodyRead = false;
  // Some of a body was read: its sender paid for more than a head.
  bool FBodyTaken = false;
  std::string FBody;
};

bool HandleRequest(const httplib::Request& Req, httplib::Response& Res,
                   const httplib::ContentReader* Reader, TGuardedHttpServer& Server,
                   TLogRateLimit& BoundedLines, bool CheckOnly = false) {
  try {
    const bool Answered = TRequest(Req, Res, Reader, Server, BoundedLines).Run(CheckOnly);
    // The request goes on to the handler, which sets the headers again.
    if (!Answered) Res.headers.clear();
    return Answered;
  } catch (...) {
    // Nothing may escape into the server library's connection thread.
    Res.status = 500;
    Res.set_header("Connection", "close");
    return true;
  }
}

// BoundedLines is shared by the listeners and outlives them.
void InstallHandler(TGuardedHttpServer& Server, TLogRateLimit& BoundedLines) {
  const auto Plain = [&Server, &BoundedLines](const httplib::Request& Req, httplib::Response& Res) {
    HandleRequest(Req, Res, nullptr, Server, BoundedLines);
  };
  const auto WithBody = [&Server, &BoundedLines](const httplib::Request& Req,
                                                 httplib::Response& Res,
                                                 const httplib::ContentReader& Reader) {
    HandleRequest(Req, Res, &Reader, Server, BoundedLines);
  };
  Server.set_pre_routing_handler(
      [&Server, &BoundedLines](const httplib::Request& Req, httplib::Response& Res) {
        if (!DeclaredTooLarge(Req)) return httplib::Server::HandlerResponse::Unhandled;
        HandleRequest(Req, Res, nullptr, Server, BoundedLines);
        return httplib::Server::HandlerResponse::Handled;
      });
  // A client that waits for "100 Continue" gets a refusal instead, and never sends the
  // body.
  Server.set_expect_100_continue_handler(
      [&Server, &BoundedLines](const httplib::Request& Req, httplib::Response& Res) {
        return HandleRequest(Req, Res, nullptr, Server, BoundedLines, true) ? Res.status : 100;
      });
  Server.Get(".*", Plain);
  Server.Options(".*", Plain);
  Server.Post(".*", WithBody);
  Server.Put(".*", WithBody);
  Server.Patch(".*", WithBody);
  Server.Delete(".*", WithBody);
  Server.set_payload_max_length(RequestBodyLimit("/upload"));
  // The library's default also sets SO_REUSEPORT, which would let a second instance share
  // the port silently; a port in use must fail the start instead.
  Server.set_socket_options([](socket_t Sock) {
    int Yes = 1;
    setsockopt(Sock, SOL_SOCKET, SO_REUSEADDR, &Yes, sizeof Yes);
  });
}

// The key file's pass phrase, read when OpenSSL loads the key.
int GetKeyPassword(char* Buffer, int Size, int, void*) {
  const std::string Password = GetViewerWebSettings().KeyPassword;
  if (Size <= 0 || static_cast<size_t>(Size) < Password.size() + 1) return 0;
  std::memcpy(Buffer, Password.data(), Password.size());
  Buffer[Password.size()] = '\0';
  return static_cast<int>(Password.size());
}

void Bind(TGuardedHttpServer& Server, int Port) {
  if (!Server.BindToPort("0.0.0.0", Port)) {
    throw std::runtime_error(
        Format("Could not bind socket. Address already in use or not permitted (port %d)", Port));
  }
}

// The connection cap of each listener: as many connections as the open-file limit holds
// besides the service's own files, shared evenly by the HTTP and HTTPS listeners.
size_t ListenerCap(bool Tls) {
  const uint64_t OpenFiles = GetOpenFileLimits().Soft;
  const size_t Cap = TGuardedHttpServer::ConnectionCapFor(OpenFiles, Tls ? 2 : 1);
  if (Cap < TGuardedHttpServer::kMaxConnections) {
    LogFmt("Open-file limit %d: at most %d connections on each HTTP port, %d of them kept for "
           "this machine",
           OpenFiles, Cap, TGuardedHttpServer::kLoopbackReserve);
  }
  return Cap;
}

void StartListening(httplib::Server& Server, std::thread& Thread) {
  Thread = std::thread([&Server] { RunThreadBody([&Server] { Server.listen_after_bind(); }); });
  // A stop before the listener runs would be lost; wait until it accepts.
  while (!Server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TViewerWebSettings GetViewerWebSettings() {
  return GSettings.Get();
}

void SetViewerWebSettings(const TViewerWebSettings& Settings) {
  GSettings.Set(Settings);
}

size_t RequestBodyLimit(const std::string& Path) {
  constexpr size_t kDefaultLimit = 1024 * 1024;
  constexpr size_t kLoginLimit = 16 * 1024;
  if (Path == "/upload" || Path == "/insert") return Base64TextLimit(kMaxUploadBytes) + 64 * 1024;
  if (Path == "/admin/login" || Path == "/access/login" || Path == "/admin/prompts/unlock")
    return kLoginLimit;
  return kDefaultLimit;
}

void UpdateViewerWebSettings(const std::function<void(TViewerWebSettings&)>& Change) {
  GSettings.Update(Change);
}

struct TViewerBackend::TImpl {
  struct TFreeContext {
    void operator()(SSL_CTX* Ctx) const { SSL_CTX_free(Ctx); }
  };
  explicit TImpl(size_t MaxConnections) : Http(nullptr, MaxConnections) {}

  // Before the servers, so that it outlives their connection threads.
  TLogRateLimit BoundedLines{kLinesPerAddress, kLinesForAllAddresses, std::chrono::minutes(1),
                             kFollowedAddresses,
                             Format("(addresses beyond the first %d)", kFollowedAddresses)};
  TGuardedHttpServer Http;
  std::unique_ptr<SSL_CTX, TFreeContext> TlsContext;
  std::unique_ptr<TGuardedHttpServer> Https;
  std::thread HttpThread, HttpsThread;
  int Port = 0;
  int SecurePort = 0;

  void Stop() {
    if (Https) Https->Shutdown();
    if (HttpsThread.joinable()) HttpsThread.join();
    Http.Shutdown();
    if (HttpThread.joinable()) HttpThread.join();
  }
};

TViewerBackend::TViewerBackend() {
  const TViewerWebSettings Settings = GetViewerWebSettings();
  std::string Cert, Key;
  bool Tls = false;
  if (Settings.Tls) {
    try {
      Cert = Settings.CertFile;
      Key = Settings.KeyFile;
      EnsureServerCertificate(Cert, Key);
      // A pair the server could not load would fail the whole start: serve HTTP instead.
      if (const std::string Problem = CertificatePairProblem(Cert, Key, Settings.KeyPassword);
          !Problem.empty())
        throw std::runtime_error(Problem);
      Tls = true;
    } catch (const std::exception& Error) {
      LogFmt("TLS setup failed (%s); serving HTTP only on port %d", Error.what(), Settings.Port);
    }
  } else {
    LogFmt("Running on port %d", Settings.Port);
  }
  FImpl = std::make_unique<TImpl>(ListenerCap(Tls));
  FImpl->Port = Settings.Port;
  if (!IsAccessGateEnabled()) {
    Log("Access gate: no [access] code is set; the viewer API serves only this machine until "
        "[access] code is set");
  }

  InstallHandler(FImpl->Http, FImpl->BoundedLines);
  Bind(FImpl->Http, Settings.Port);
  StartListening(FImpl->Http, FImpl->HttpThread);
  if (!Tls) return;
  try {
    ERR_clear_error();
    FImpl->TlsContext.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* Ctx = FImpl->TlsContext.get();
    if (!Ctx ||
        SSL_CTX_set_min_proto_version(Ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(Ctx, TLS1_2_VERSION) != 1) {
      throw std::runtime_error("Could not set up TLS: " + OpenSslErrorText());
    }
    SSL_CTX_set_options(Ctx, SSL_OP_NO_COMPRESSION |
                                 SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_CTX_set_default_passwd_cb(Ctx, GetKeyPassword);
    if (SSL_CTX_use_certificate_chain_file(Ctx, Cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(Ctx, Key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(Ctx) != 1 ||
        SSL_CTX_load_verify_locations(Ctx, Cert.c_str(), nullptr) != 1) {
      throw std::runtime_error(Format("Could not load the TLS certificate %s or key %s: %s", Cert,
                                      Key, OpenSslErrorText()));
    }
    // One address holds no more connections over both ports than over one.
    FImpl->Https =
        std::make_unique<TGuardedHttpServer>(Ctx, FImpl->Http.MaxConnections(), &FImpl->Http);
    InstallHandler(*FImpl->Https, FImpl->BoundedLines);
    try {
      Bind(*FImpl->Https, Settings.HttpsPort);
    } catch (const std::exception& Error) {
      // HTTP keeps serving, so that the settings can still be mended from the network.
      LogFmt("TLS setup failed (%s); serving HTTP only on port %d", Error.what(), Settings.Port);
      FImpl->Https.reset();
      FImpl->TlsContext.reset();
      return;
    }
    StartListening(*FImpl->Https, FImpl->HttpsThread);
    FImpl->SecurePort = Settings.HttpsPort;
    LogFmt("Running on HTTP port %d and HTTPS port %d", Settings.Port, Settings.HttpsPort);
  } catch (...) {
    FImpl->Stop();
    throw;
  }
}

TViewerBackend::~TViewerBackend() { FImpl->Stop(); }

int TViewerBackend::HttpPort() const { return FImpl->Port; }

int TViewerBackend::HttpsPort() const { return FImpl->SecurePort; }

}  // namespace orv
