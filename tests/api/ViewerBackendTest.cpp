/*
 * Runs a real TViewerBackend and talks to it over raw sockets, one connection per request. Each
 * test checks status, body, headers and the lines written to the log. The fixture builds a web
 * root holding files, a folder that differs only in case and links pointing in and out. Settings,
 * access code and admin access are process-wide, so the fixture resets them after each test. Rows
 * that need another machine send from this host's own non-loopback address and are skipped when it
 * has none.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "api/AdminApi.h"
#include "api/CertManager.h"
#include "api/ViewerBackend.h"
#include "core/IniUtils.h"
#include "core/StrFormat.h"
#include "fakes/TestCertificates.h"
#include "intake/WorkerQueue.h"
#include "platform/Event.h"
#include "platform/ProcessRunner.h"
#include "recognition/InferenceQueue.h"
#include "recognition/TavikBackend.h"
#include "store/DbProxy.h"
#include "store/DbSqlite.h"
#include "api/ViewerRoutes.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Status stays 0 when bind, connect or reading fails, or when no blank line ends the head. The TLS
// tests read 0 as no answer on a port.
struct TReply {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names lower-cased
  std::string Body;
  // Everything received, kept for failure messages and for checking that no "100 Continue"
  // arrived.
  std::string Raw;
  // Returns "" for an absent header. Has tells absent from empty, which the CORS test needs.
  std::string Header(const std::string& Name) const {
    auto Found = Headers.find(Name);
    return Found == Headers.end() ? "" : Found->second;
  }
  bool Has(const std::string& Name) const { return Headers.count(Name) > 0; }
};

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string Text) {
  for (char& C : Text) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Text;
}

// One raw HTTP/1.1 exchange on a connection of its own: the request goes out as it is (the
// path unchanged, "Connection: close" added), then everything is read until the close.
// Source, when given, is the local address it comes from (any of 127.0.0.0/8 for Host
// 127.0.0.1).
TReply Exchange(const std::string& Host, int Port, const std::string& Method,
                const std::string& Path, const std::string& Body = "",
                const std::vector<std::string>& Headers = {}, bool SendBody = true,
                const std::string& Source = "") {
  TReply Reply;
  const int Sock = socket(AF_INET, SOCK_STREAM, 0);
  if (!Source.empty()) {
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    inet_pton(AF_INET, Source.c_str(), &Local.sin_addr);
    if (bind(Sock, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0) {
      close(Sock);
      return Reply;
    }
  }
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  inet_pton(AF_INET, Host.c_str(), &Address.sin_addr);
  if (connect(Sock, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    close(Sock);
    return Reply;
  }
  // The 20-second timeout bounds a server that never closes. recv then fails and the loop keeps
  // what arrived.
  timeval Timeout{20, 0};
  setsockopt(Sock, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
  // A "Host" among Headers replaces the one named after the address.
  bool HasHost = false;
  // Names are matched without case by lowering each line and testing its prefix.
  for (const auto& Header : Headers) HasHost = HasHost || Lower(Header).rfind("host:", 0) == 0;
  // "Connection: close" makes the server end the connection after one answer, which lets the read
  // loop stop when recv returns 0.
  std::string Text = Method + " " + Path + " HTTP/1.1\r\n" +
                     (HasHost ? "" : "Host: " + Host + "\r\n") + "Connection: close\r\n";
  for (const auto& Header : Headers) Text += Header + "\r\n";
  // A length is added only for POST and PUT, and only when the caller named neither Content-Length
  // nor Transfer-Encoding. Callers passing SendBody false give their own length for a body that
  // never comes, so any answer must come from the head alone.
  if (Method == "POST" || Method == "PUT") {
    bool HasLength = false;
    for (const auto& Header : Headers)
      HasLength = HasLength || Lower(Header).rfind("content-length:", 0) == 0 ||
                  Lower(Header).rfind("transfer-encoding:", 0) == 0;
    if (!HasLength) Text += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
  }
  Text += "\r\n";
  if (SendBody) Text += Body;
  // The write side stays open: the server library takes a half-closed connection for a
  // gone peer and answers nothing.
  send(Sock, Text.data(), Text.size(), MSG_NOSIGNAL);
  char Buffer[65536];
  for (;;) {
    // Stops on close (0) or on an error or timeout (-1).
    const ssize_t Got = recv(Sock, Buffer, sizeof Buffer, 0);
    if (Got <= 0) break;
    Reply.Raw.append(Buffer, static_cast<size_t>(Got));
  }
  close(Sock);
  const size_t End = Reply.Raw.find("\r\n\r\n");
  if (End == std::string::npos) return Reply;
  // "HTTP/1.1 " is nine bytes, so bytes 9 to 11 hold the code: "HTTP/1.1 413 ..." gives 413.
  Reply.Status = std::atoi(Reply.Raw.substr(9, 3).c_str());
  // Headers start after the status line and run up to the blank line found above.
  size_t Line = Reply.Raw.find("\r\n") + 2;
  while (Line < End) {
    const size_t Next = Reply.Raw.find("\r\n", Line);
    const std::string Header = Reply.Raw.substr(Line, Next - Line);
    const size_t Colon = Header.find(':');
    if (Colon != std::string::npos) {
      // The byte after the colon is dropped as the single space. A repeated name keeps its last
      // value.
      Reply.Headers[Lower(Header.substr(0, Colon))] =
          std::string(Header.substr(Colon + 1).erase(0, 1));
    }
    Line = Next + 2;
  }
  // Taken as received, with no chunk decoding.
  Reply.Body = Reply.Raw.substr(End + 4);
  return Reply;
}

// Body as chunks of at most Piece bytes, ended by the last chunk.
std::string Chunked(const std::string& Body, size_t Piece) {
  std::string Out;
  // Sizes are hex. Chunked of 16384 bytes in 1000-byte pieces gives sixteen "3e8" chunks, one
  // "180" chunk of 384 bytes, then the "0" chunk.
  for (size_t At = 0; At < Body.size(); At += Piece) {
    const std::string Part = Body.substr(At, Piece);
    char Size[32];
    std::snprintf(Size, sizeof Size, "%zx\r\n", Part.size());
    Out += Size + Part + "\r\n";
  }
  return Out + "0\r\n\r\n";
}

// Set with SetAccessCode and sent to /access/login to obtain a token.
constexpr const char* kAccessCode = "open-sesame";
// A small file the upload takes: "%PDF-1.4\n%%EOF\n" in Base64.
constexpr const char* kPdfBase64 = "JVBERi0xLjQKJSVFT0YK";

}  // namespace

// The suite bears the server's name; its fixture lives apart from the class it tests.
namespace suite {

// Dir is declared before Server, so on teardown the server is destroyed before its root directory
// is removed.
class TViewerBackend : public ::testing::Test {
 protected:
  // web/ is the root. secret.txt lies beside it, and WEB differs from it only in case, so a lookup
  // that ignored case or left the root would show. out-link leads out of the root, folder-link
  // into WEB and in-link.html stays inside.
  void SetUp() override {
    const fs::path Base = Dir.Path();
    fs::create_directories(Base / "web" / "sub");
    fs::create_directories(Base / "WEB");
    test::WriteTextFile((Base / "web" / "index.html").string(), "<html>index</html>");
    test::WriteTextFile((Base / "web" / "app.js").string(), "console.log(1);");
    test::WriteTextFile((Base / "web" / "logo.png").string(),
                        std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    test::WriteTextFile((Base / "web" / "page.htm").string(), "<p>htm</p>");
    test::WriteTextFile((Base / "web" / "data.json").string(), "{}");
    test::WriteTextFile((Base / "web" / "font.woff2").string(), "wOF2");
    test::WriteTextFile((Base / "web" / "style.css").string(), "p{}");
    test::WriteTextFile((Base / "web" / "README").string(), "plain");
    test::WriteTextFile((Base / "secret.txt").string(), "top secret");
    test::WriteTextFile((Base / "WEB" / "secret.txt").string(), "case secret");
    // A relative target resolves from web/, so it names the secret.txt outside the root.
    fs::create_symlink("../secret.txt", Base / "web" / "out-link");
    fs::create_symlink(Base / "WEB", Base / "web" / "folder-link");
    fs::create_symlink("index.html", Base / "web" / "in-link.html");
    Settings.Root = (Base / "web").string();
    // Free when asked. The server binds it in Start.
    Settings.Port = test::FreeTcpPort();
    Settings.CorsOrigins = {"https://viewer.example"};
  }
  // Leaves no access code, admin state or web settings for the next test.
  void TearDown() override {
    SetAccessCode("");
    ResetAdminAccess();
    SetViewerWebSettings(TViewerWebSettings{});
  }
  // Settings go first because the server reads them when built. make_unique builds the new server
  // before releasing the old one, so a restart on the same port needs Server.reset() first.
  void Start() {
    SetViewerWebSettings(Settings);
    Server = std::make_unique<orv::TViewerBackend>();
  }
  TReply Local(const std::string& Method, const std::string& Path, const std::string& Body = "",
               const std::vector<std::string>& Headers = {}) {
    return Exchange("127.0.0.1", Settings.Port, Method, Path, Body, Headers);
  }

  test::TTempDir Dir;
  TViewerWebSettings Settings;
  std::unique_ptr<orv::TViewerBackend> Server;
};

TEST_F(TViewerBackend, AccessGateAndThisMachineOnlyRuleAsOneTable) {
  test::TTempDir StoreDir;
  // A published store lets /seq, /queue and /activity answer 200 wherever the gate lets them
  // through.
  test::PublishSqliteStore(StoreDir.File("gate.db"), "gate-key");
  const std::string Outside = test::OwnOutsideAddress();
  // Captured before Start so the startup warning is counted.
  test::TLogCapture Log;
  Start();
  EXPECT_EQ(
      Log.CountContaining("the viewer API serves only this machine until [access] code is set"),
      1u);
  // Here sends from 127.0.0.1. Away sends from the outside address, which the server takes for
  // another machine.
  enum TPeer { Here, Away };
  struct TCase {
    bool Code;
    TPeer Peer;
    std::string Method, Path, Body, Token;
    int Status;
    std::string Contains;
  } Cases[] = {
      // No access code: this machine is served as if there were no gate...
      {false, Here, "GET", "/seq", "", "", 200, R"({"seq":)"},
      {false, Here, "GET", "/access/status", "", "", 200, R"({"required":false})"},
      {false, Here, "POST", "/nosuch", "{}", "", 503, R"({"Error":"Path not found"})"},
      {false, Here, "POST", "/data", "", "", 503, R"({"Error":"Invalid JSON request body"})"},
      {false, Here, "POST", "/data", "[1]", "", 503,
       R"({"Error":"JSON request body is not an object"})"},
      {false, Here, "POST", "/getreconcileaccuracy", "", "", 503,
       R"({"Error":"Invalid JSON request body"})"},
      {false, Here, "PUT", "/data", "x", "", 405, ""},
      // ...and every other machine meets the gate, with no token to be had.
      {false, Away, "GET", "/seq", "", "", 401, R"({"error":"Unauthorized"})"},
      {false, Away, "GET", "/queue", "", "", 401, R"({"error":"Unauthorized"})"},
      {false, Away, "GET", "/activity", "", "", 401, R"({"error":"Unauthorized"})"},
      {false, Away, "POST", "/data", "{}", "", 401, R"({"error":"Unauthorized"})"},
      {false, Away, "POST", "/data", "{}", "good-token", 401, R"({"error":"Unauthorized"})"},
      {false, Away, "PUT", "/data", "", "", 401, R"({"error":"Unauthorized"})"},
      {false, Away, "GET", "/access/status", "", "", 200, R"({"required":true})"},
      {false, Away, "GET", "/health", "", "", 200,
       R"({"status":"unavailable","llm_reachable":false})"},
      {false, Away, "GET", "/", "", "", 200, "<html>index</html>"},
      {false, Away, "OPTIONS", "/data", "", "", 200, ""},
      {false, Away, "POST", "/admin/config/get", "{}", "", 401, R"({"error":"Unauthorized"})"},
      {false, Away, "POST", "/access/login", R"({"code":"x"})", "", 401, R"("error")"},
      // An access code: the gate for everybody, tokens open it.
      {true, Here, "GET", "/", "", "", 200, "<html>index</html>"},
      {true, Here, "GET", "/health", "", "", 200, R"("status")"},
      {true, Here, "GET", "/version", "", "", 200, R"({"version":")"},
      {true, Here, "GET", "/access/status", "", "", 200, R"({"required":true})"},
      {true, Here, "GET", "/seq", "", "", 401, R"({"error":"Unauthorized"})"},
      {true, Here, "GET", "/seq", "", "bad-token", 401, R"({"error":"Unauthorized"})"},
      {true, Here, "GET", "/seq", "", "good-token", 200, R"({"seq":)"},
      {true, Here, "GET", "/queue", "", "good-token", 200,
       R"({"items":[],"total":0,"ready":0,"max_size":0})"},
      {true, Here, "GET", "/activity", "", "good-token", 200, R"({"scanning":)"},
      {true, Here, "GET", "/SEQ", "", "", 404, "Not found"},
      {true, Here, "POST", "/data", "{}", "", 401, R"({"error":"Unauthorized"})"},
      {true, Here, "POST", "/data", "", "good-token", 503,
       R"({"Error":"Invalid JSON request body"})"},
      {true, Here, "POST", "/access/login", R"({"code":"x"})", "", 401, R"("error")"},
      {true, Here, "POST", "/access/logout", "", "", 200, "{}"},
      {true, Here, "OPTIONS", "/seq", "", "", 200, ""},
      {true, Here, "PUT", "/x", "", "", 401, R"({"error":"Unauthorized"})"},
      {true, Here, "PUT", "/x", "", "good-token", 405, ""},
      {true, Away, "GET", "/seq", "", "good-token", 200, R"({"seq":)"},
      {true, Away, "POST", "/data", "{}", "", 401, R"({"error":"Unauthorized"})"},
  };
  // A token as the viewer gets one: logged in with the access code.
  SetAccessCode(kAccessCode);
  // The code is set so this login succeeds. Its one token is reused by every row, including rows
  // after the code was cleared and set again, and it still opens them.
  const TReply Login =
      Local("POST", "/access/login", std::string(R"({"code":")") + kAccessCode + "\"}");
  ASSERT_EQ(Login.Status, 200) << Login.Raw;
  const std::string Token = nlohmann::json::parse(Login.Body).at("token");
  for (const auto& Case : Cases) {
    // Without an outside address the Away rows are skipped, and the test ends skipped below.
    if (Case.Peer == Away && Outside.empty()) continue;
    SCOPED_TRACE(Case.Method + " " + Case.Path + (Case.Code ? " with a code" : " without a code") +
                 (Case.Peer == Away ? " from another machine" : " from this machine") +
                 " token=" + Case.Token);
    SetAccessCode(Case.Code ? kAccessCode : "");
    std::vector<std::string> Headers;
    if (!Case.Token.empty())
      Headers.push_back("X-Access-Token: " + (Case.Token == "good-token" ? Token : Case.Token));
    const TReply Reply = Exchange(Case.Peer == Here ? "127.0.0.1" : Outside, Settings.Port,
                                  Case.Method, Case.Path, Case.Body, Headers);
    EXPECT_EQ(Reply.Status, Case.Status) << Reply.Raw;
    if (Case.Contains.empty()) {
      EXPECT_EQ(Reply.Body, "");
    } else {
      EXPECT_NE(Reply.Body.find(Case.Contains), std::string::npos) << Reply.Body;
    }
    // These come on every answer, the gate's 401 and 405 included.
    EXPECT_EQ(Reply.Header("access-control-allow-methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(Reply.Header("cross-origin-opener-policy"), "same-origin");
    if (Reply.Status == 401) {
      EXPECT_EQ(Reply.Header("content-type"), "application/json; charset=utf-8");
      // {"error":"Unauthorized"} is 24 bytes, the size each 401 access line reports.
      EXPECT_GE(Log.CountContaining("\" 401 24 bytes ("), 1u);
    }
  }
  // Logged out, the token opens nothing.
  SetAccessCode(kAccessCode);
  // Logout ends the token, so the same header then gets 401.
  EXPECT_EQ(Local("POST", "/access/logout", "", {"X-Access-Token: " + Token}).Status, 200);
  EXPECT_EQ(Local("GET", "/seq", "", {"X-Access-Token: " + Token}).Status, 401);
  if (Outside.empty())
    GTEST_SKIP() << "no address but loopback: the other-machine rows were left out";
  // This line comes only from Away rows, hence after the skip.
  EXPECT_GE(Log.CountContaining(" - Access gate blocked: /data (no access code is configured; only "
                                "this machine is served)"),
            1u)
      << Log.Text();
}

TEST_F(TViewerBackend, AdminPathsReachTheAdministrationFrontWithThePeerAddress) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  // No lock-out from an earlier test carries over.
  ResetAdminAccess();
  Start();
  // Failed logins lock out the address they came from, which the front knows only from
  // the peer address the server hands it: the other machine is locked out, this one not.
  const std::string Wrong = R"({"password":"not-the-password"})";
  // Five failures are enough: the sixth answer is the lock-out message, not the password check.
  for (int Attempt = 0; Attempt < 5; ++Attempt)
    Exchange(Outside, Settings.Port, "POST", "/admin/login", Wrong);
  const TReply Away = Exchange(Outside, Settings.Port, "POST", "/admin/login", Wrong);
  EXPECT_EQ(Away.Status, 401) << Away.Raw;
  EXPECT_NE(Away.Body.find("Too many failed logins"), std::string::npos) << Away.Body;
  const TReply Here = Local("POST", "/admin/login", Wrong);
  EXPECT_EQ(Here.Status, 401) << Here.Raw;
  EXPECT_EQ(Here.Body, R"({"error":"Invalid password"})");
}

TEST_F(TViewerBackend, FailedLoginsUnderAnotherHostNameLeaveThisMachineLoggingIn) {
  ResetAdminAccess();
  SetAdminPassword("Rebinding-Pass-9");
  SetAccessCode(kAccessCode);
  Start();
  // A page on a name that resolves to 127.0.0.1 guesses six times at each login.
  const std::vector<std::string> Rebound = {"Host: evil.test"};
  for (int Attempt = 0; Attempt < 6; ++Attempt) {
    Local("POST", "/admin/login", R"({"password":"guess"})", Rebound);
    Local("POST", "/access/login", R"({"code":"guess"})", Rebound);
  }
  // One body carries both fields, so it fits either route. Both routes are locked for that key.
  for (const char* Path : {"/admin/login", "/access/login"}) {
    SCOPED_TRACE(Path);
    const TReply Locked = Local("POST", Path, R"({"password":"x","code":"x"})", Rebound);
    EXPECT_EQ(Locked.Status, 401) << Locked.Raw;
    EXPECT_EQ(Locked.Body, R"({"error":"Too many failed logins; try again in 5 minutes"})");
  }
  // Without that header the same peer uses its own key and still logs in to both.
  const TReply Admin = Local("POST", "/admin/login", R"({"password":"Rebinding-Pass-9"})");
  EXPECT_EQ(Admin.Status, 200) << Admin.Raw;
  EXPECT_NE(Admin.Body.find("\"token\""), std::string::npos);
  const TReply Access =
      Local("POST", "/access/login", std::string(R"({"code":")") + kAccessCode + "\"}");
  EXPECT_EQ(Access.Status, 200) << Access.Raw;
  EXPECT_NE(Access.Body.find("\"token\""), std::string::npos);
}

TEST_F(TViewerBackend, CorsAnswersOnlyListedOriginsAndNeverAWildcard) {
  Start();
  struct {
    std::string Origin;
    std::string Allowed;
  } Cases[] = {
      {"https://viewer.example", "https://viewer.example"}, {"https://evil.example", ""}, {"", ""}};
  // Only the listed origin is echoed. Any other origin, or none, gets no Allow-Origin header,
  // while Vary: Origin comes on every answer while a list is set.
  for (const auto& Case : Cases) {
    for (const char* Method : {"OPTIONS", "GET"}) {
      SCOPED_TRACE(std::string(Method) + " from " + Case.Origin);
      std::vector<std::string> Headers;
      if (!Case.Origin.empty()) Headers.push_back("Origin: " + Case.Origin);
      const TReply Reply = Local(Method, "/version", "", Headers);
      EXPECT_EQ(Reply.Status, 200);
      EXPECT_EQ(Reply.Header("access-control-allow-origin"), Case.Allowed);
      EXPECT_EQ(Reply.Has("access-control-allow-origin"), !Case.Allowed.empty());
      EXPECT_EQ(Reply.Header("vary"), "Origin");
      EXPECT_EQ(Reply.Header("access-control-allow-headers"),
                "Content-Type, X-Admin-Token, X-Api-Key, X-Access-Token, X-Prompt-Token");
      EXPECT_EQ(Reply.Header("cross-origin-embedder-policy"), "require-corp");
    }
  }
  // With the list empty, neither header is sent whatever Origin is named.
  Server.reset();
  Settings.CorsOrigins.clear();
  Start();
  const TReply Reply = Local("GET", "/version", "", {"Origin: https://viewer.example"});
  EXPECT_FALSE(Reply.Has("access-control-allow-origin"));
  EXPECT_FALSE(Reply.Has("vary"));
}

TEST_F(TViewerBackend, StaticFilesStayInsideTheRealRootWithTheirTypesAndCaching) {
  test::TLogCapture Log;
  Start();
  // The root with links resolved, as the server names files in its not-found notes.
  const std::string Root = fs::canonical(Settings.Root).string();
  struct {
    std::string Path;
    int Status;
    std::string Type, Cache, Body;
  } Cases[] = {
      {"/", 200, "text/html; charset=utf-8", "no-cache", "<html>index</html>"},
      {"/index.html", 200, "text/html; charset=utf-8", "no-cache", "<html>index</html>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "no-cache", "console.log(1);"},
      {"/logo.png", 200, "image/png", "public, max-age=3600",
       std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
      {"/page.htm", 200, "text/html", "public, max-age=3600", "<p>htm</p>"},
      {"/data.json", 200, "application/json; charset=utf-8", "no-cache", "{}"},
      {"/style.css", 200, "text/css; charset=utf-8", "public, max-age=3600", "p{}"},
      {"/font.woff2", 200, "font/woff2", "public, max-age=3600", "wOF2"},
      {"/README", 200, "application/octet-stream", "public, max-age=3600", "plain"},
      {"/in-link.html", 200, "text/html; charset=utf-8", "no-cache", "<html>index</html>"},
      {"/APP.JS", 404, "text/plain; charset=utf-8", "", "Not found"},
      {"/sub", 404, "text/plain; charset=utf-8", "", "Not found"},
      {"/missing.txt", 404, "text/plain; charset=utf-8", "", "Not found"},
      {"/../secret.txt", 403, "text/plain; charset=utf-8", "", "Forbidden"},
      {"/%2e%2e/secret.txt", 403, "text/plain; charset=utf-8", "", "Forbidden"},
      {"/../WEB/secret.txt", 403, "text/plain; charset=utf-8", "", "Forbidden"},
      {"/out-link", 403, "text/plain; charset=utf-8", "", "Forbidden"},
      {"/folder-link/secret.txt", 403, "text/plain; charset=utf-8", "", "Forbidden"},
      {"//etc/passwd", 403, "text/plain; charset=utf-8", "", "Forbidden"},
      {"/index.html%00.png", 403, "text/plain; charset=utf-8", "", "Forbidden"},
  };
  // .html, .js and .json get no-cache, and other types an hour. .htm gets text/html without a
  // charset, and an unknown type gets octet-stream. A folder, a case mismatch or a missing file
  // gets 404. Every way out, such as encoded dots, links leading outside or into WEB, a double
  // slash or an encoded NUL, gets 403.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Path);
    const TReply Reply = Local("GET", Case.Path);
    EXPECT_EQ(Reply.Status, Case.Status) << Reply.Raw;
    EXPECT_EQ(Reply.Body, Case.Body);
    EXPECT_EQ(Reply.Header("content-type"), Case.Type);
    EXPECT_EQ(Reply.Header("cache-control"), Case.Cache);
  }
  EXPECT_TRUE(
      Log.Has("[HTTP] 127.0.0.1 - \"GET /../secret.txt\" 403 - Blocked path traversal attempt: "
              "/../secret.txt"))
      << Log.Text();
  EXPECT_TRUE(Log.Has(
      "[HTTP] 127.0.0.1 - \"GET /index.html\\x00.png\" 403 - Blocked path traversal attempt: "
      "/index.html\\x00.png"));
  // Seven 403 rows, one blocked line each.
  EXPECT_EQ(Log.CountContaining("Blocked path traversal attempt"), 7u);
  // "console.log(1);" is 15 bytes and "Not found" is 9.
  EXPECT_GE(Log.CountContaining("\"GET /app.js\" 200 15 bytes ("), 1u);
  EXPECT_GE(Log.CountContaining(" - file: app.js (text/javascript; charset=utf-8)"), 1u);
  EXPECT_GE(Log.CountContaining("\"GET /missing.txt\" 404 9 bytes ("), 1u);
  EXPECT_GE(Log.CountContaining(" - File not found: " + Root + "/missing.txt"), 1u) << Log.Text();

  // With no root, the restarted server answers this GET with a plain Hello, not the file.
  Server.reset();
  Settings.Root.clear();
  Start();
  const TReply Hello = Local("GET", "/app.js");
  EXPECT_EQ(Hello.Status, 200);
  EXPECT_EQ(Hello.Body, "Hello");
  EXPECT_EQ(Hello.Header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(TViewerBackend, ARefusedPathIsLoggedWithAtMost256BytesOfIt) {
  Start();
  // Texts sent percent-encoded, and as the log shows them: never cut inside a character or
  // an escape.
  const auto Repeated = [](const std::string& Text, int Times) {
    std::string Out;
    for (int Index = 0; Index < Times; ++Index) Out += Text;
    return Out;
  };
  // Paths are cut at 256 bytes of their logged form, escapes counted at logged length, while the
  // total counts decoded bytes. For %01%C3%A9: "/../a" is 5 bytes and each pair logs as 6 (\x01 4,
  // é 2). 41 pairs reach 251, one more \x01 reaches 255, and the next é would pass 256. The total
  // is 5 + 100 × 3 = 305.
  struct {
    std::string Path, Logged;
  } Cases[] = {
      {"/../" + std::string(252, 'a'), "/../" + std::string(252, 'a')},
      {"/../" + std::string(5000, 'b'), "/../" + std::string(252, 'b') + "... (5004 bytes in all)"},
      {"/../" + Repeated("%C3%A9", 300),
       "/../" + Repeated("\xC3\xA9", 126) + "... (604 bytes in all)"},
      {"/../a" + Repeated("%F0%9F%98%80", 300),
       "/../a" + Repeated("\xF0\x9F\x98\x80", 62) + "... (1205 bytes in all)"},
      {"/../a" + Repeated("%01", 300), "/../a" + Repeated("\\x01", 62) + "... (305 bytes in all)"},
      {"/../a" + Repeated("%01%C3%A9", 100),
       "/../a" + Repeated("\\x01\xC3\xA9", 41) + "\\x01... (305 bytes in all)"},
  };
  // For the emoji row, 5 + 62 × 4 = 253, and a 63rd emoji would reach 257.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Logged.substr(0, 20));
    // A capture per row, so each check sees only its own request.
    test::TLogCapture Log;
    EXPECT_EQ(Local("GET", Case.Path).Status, 403);
    EXPECT_TRUE(Log.Has("[HTTP] 127.0.0.1 - \"GET " + Case.Logged +
                        "\" 403 - Blocked path traversal attempt: " + Case.Logged))
        << Log.Text().substr(0, 2000);
  }
}

TEST_F(TViewerBackend, LongPathsAndHeadersAreLoggedCutWithTheirLength) {
  test::TLogCapture Log;
  Start();
  std::string Controls;
  for (int Index = 0; Index < 2700; ++Index) Controls += "%01";  // a target of 8 KB
  std::string Escaped;
  for (int Index = 0; Index < 62; ++Index) Escaped += "\\x01";
  // Decoded, the path is 7 + 2700 = 2707 bytes. Logged, each \x01 takes 4, so 62 fit in 255 and a
  // 63rd would pass 256.
  const std::string Cut = "/admin/" + Escaped + "... (2707 bytes in all)";
  // No admin token, so 401. Both the access line and the admin note carry the cut path.
  EXPECT_EQ(Local("POST", "/admin/" + Controls, "{}").Status, 401);
  EXPECT_EQ(Log.CountContaining("[HTTP] 127.0.0.1 - \"POST " + Cut + "\" 401 24 bytes ("), 1u)
      << Log.Text().substr(0, 3000);
  EXPECT_EQ(Log.CountContaining(" - Admin: " + Cut), 1u);

  std::string Deep;
  for (int Index = 0; Index < 1500; ++Index) Deep += "/a";
  // 1500 "/a" make 3000 plain bytes, cut at exactly 256.
  EXPECT_EQ(Local("GET", Deep).Status, 404);
  EXPECT_EQ(Log.CountContaining("\"GET " + Deep.substr(0, 256) + "... (3000 bytes in all)\" 404 "),
            1u);
  // The not-found note's file path under the root is longer still and must end cut as well.
  for (const std::string& Line : Log.Lines()) {
    if (Line.find(" - File not found: ") == std::string::npos) continue;
    EXPECT_NE(Line.find(" bytes in all)", Line.size() - 20), std::string::npos)
        << "the file's path in the note is cut too: " << Line.substr(0, 200);
  }

  // 8 + 5000 + 8 = 5016 bytes. Neither listed nor this server, the origin is refused with 403.
  const std::string Origin = "https://" + std::string(5000, 'o') + ".example";
  EXPECT_EQ(Local("POST", "/data", "{}", {"Origin: " + Origin}).Status, 403);
  EXPECT_EQ(Log.CountContaining("Cross-origin request refused: Origin " + Origin.substr(0, 256) +
                                "... (5016 bytes in all) is neither this server"),
            1u);
  // With every long value cut, no line reaches 700 bytes.
  for (const std::string& Line : Log.Lines()) EXPECT_LT(Line.size(), 700u) << Line.substr(0, 200);
}

TEST_F(TViewerBackend, ErrorLinesAnsweredBeforeABodyAreBoundedPerAddressAndMinute) {
  const std::string Outside = test::OwnOutsideAddress();
  test::TLogCapture Log;
  Start();
  // 40 refusals from one address, of two kinds: 30 lines are written.
  for (int Index = 0; Index < 25; ++Index)
    EXPECT_EQ(Local("POST", "/admin/config/get", "{}").Status, 401);
  for (int Index = 0; Index < 15; ++Index) EXPECT_EQ(Local("GET", "/../secret.txt").Status, 403);
  // The 25 admin refusals fit under the 30, so only 5 of the 15 traversal refusals are written.
  EXPECT_EQ(Log.CountContaining("[HTTP] 127.0.0.1 - \"POST /admin/config/get\" 401 "), 25u);
  EXPECT_EQ(Log.CountContaining("[HTTP] 127.0.0.1 - \"GET /../secret.txt\" 403 - Blocked"), 5u);
  // Successful answers and errors after a body was read are logged as before.
  for (int Index = 0; Index < 35; ++Index) EXPECT_EQ(Local("GET", "/version").Status, 200);
  for (int Index = 0; Index < 5; ++Index) EXPECT_EQ(Local("POST", "/data", "[1]").Status, 503);
  EXPECT_EQ(Log.CountContaining("[HTTP] 127.0.0.1 - \"GET /version\" 200 "), 35u);
  EXPECT_EQ(Log.CountContaining("[HTTP] 127.0.0.1 - \"POST /data\" 503 "), 5u) << Log.Text();
  EXPECT_EQ(Log.CountContaining("more error answers not logged"), 0u)
      << "the count is written once the minute has passed";
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback: another address was left out";
  for (int Index = 0; Index < 5; ++Index)
    EXPECT_EQ(Exchange(Outside, Settings.Port, "POST", "/admin/config/get", "{}").Status, 401);
  EXPECT_EQ(Log.CountContaining("[HTTP] " + Outside + " - \"POST /admin/config/get\" 401 "), 5u)
      << "another address is not silenced";
}

TEST_F(TViewerBackend, LinesForAnotherMachineWithoutATokenAreBoundedPerAddress) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  const std::string Password = "Line-Bound-Pass-7";
  const std::string AccessCodeBody = std::string(R"({"code":")") + kAccessCode + "\"}";
  const std::string PasswordBody = R"({"password":")" + Password + "\"}";
  enum TToken { None, Access, Admin, Unknown };
  struct {
    std::string Name, Method, Path, Body;
    TToken Token;
    bool Verbose;
    int Status;
    size_t Lines;  // written of 35 requests
  } Cases[] = {
      {"a GET answered", "GET", "/version", "", None, false, 200, 30},
      {"a static file", "GET", "/app.js", "", None, false, 200, 30},
      {"a missing file", "GET", "/missing.txt", "", None, false, 404, 30},
      {"a GET with verbose on, two lines each", "GET", "/version", "", None, true, 200, 30},
      {"a preflight", "OPTIONS", "/data", "", None, false, 200, 30},
      {"failed access logins, the lock-out's among them", "POST", "/access/login",
       R"({"code":"guess"})", None, false, 401, 30},
      {"failed administration logins", "POST", "/admin/login", R"({"password":"guess"})", None,
       false, 401, 30},
      {"a login body that is no object", "POST", "/access/login", "[1]", None, false, 503, 30},
      {"a logout", "POST", "/access/logout", "", None, false, 200, 30},
      {"an access token that is not valid", "GET", "/version", "", Unknown, false, 200, 30},
      // A valid token, or an answer that hands one out, is logged as ever.
      {"an access token", "GET", "/version", "", Access, false, 200, 35},
      {"an administration token", "GET", "/version", "", Admin, true, 200, 70},
      {"successful access logins", "POST", "/access/login", AccessCodeBody, None, false, 200, 35},
      {"successful administration logins", "POST", "/admin/login", PasswordBody, None, false, 200,
       35},
  };
  // Without a valid token, every kind of request stops at 30 lines, even with verbose writing two
  // per request, so the bound counts lines. A valid token, or a login that hands one out, lifts
  // it: 35 lines, or 70 with verbose.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new server for each: a fresh minute for the address.
    Server.reset();
    // Password and code are set again on fresh admin access, so lock-outs from failed-login rows
    // stay in their own row.
    ResetAdminAccess();
    SetAdminPassword(Password);
    SetAccessCode(kAccessCode);
    Settings.Verbose = Case.Verbose;
    Start();
    std::vector<std::string> Headers;
    if (Case.Token == Access) {
      const TReply Login = Local("POST", "/access/login", AccessCodeBody);
      Headers.push_back("X-Access-Token: " +
                        nlohmann::json::parse(Login.Body).at("token").get<std::string>());
    } else if (Case.Token == Admin) {
      const TReply Login = Local("POST", "/admin/login", PasswordBody);
      Headers.push_back("X-Admin-Token: " +
                        nlohmann::json::parse(Login.Body).at("token").get<std::string>());
    } else if (Case.Token == Unknown) {
      Headers.push_back("X-Access-Token: 00000000-0000-0000-0000-000000000000");
    }
    test::TLogCapture Log;
    for (int Request = 0; Request < 35; ++Request)
      EXPECT_EQ(Exchange(Outside, Settings.Port, Case.Method, Case.Path, Case.Body, Headers).Status,
                Case.Status);
    EXPECT_EQ(Log.CountContaining("[HTTP] " + Outside + " - "), Case.Lines)
        << Log.Text().substr(0, 3000);
  }
}

// A route's failure is written on a line of its own beside the access line: for a peer from
// another machine without a token, both count against the address's lines of the minute.
TEST_F(TViewerBackend, ARouteFailureForAnotherMachineWithoutATokenIsBoundedWithItsAccessLine) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  SetAdminPassword("Line-Bound-Pass-7");
  Start();
  test::TLogCapture Log;
  for (int Request = 0; Request < 35; ++Request)
    EXPECT_EQ(Exchange(Outside, Settings.Port, "POST", "/admin/login", "[1]").Status, 500);
  // Error lines and access lines draw on the same 30, so whatever their mix they add up to 30.
  const size_t Failures = Log.CountContaining("Admin API error on /admin/login: ");
  EXPECT_GE(Failures, 1u) << "the failure is still told";
  EXPECT_EQ(Failures + Log.CountContaining("[HTTP] " + Outside + " - "), 30u)
      << Log.Text().substr(0, 3000);
  // From this machine every failure is written, as ever.
  test::TLogCapture LocalLog;
  for (int Request = 0; Request < 35; ++Request)
    EXPECT_EQ(Local("POST", "/admin/login", "[1]").Status, 500);
  EXPECT_EQ(LocalLog.CountContaining("Admin API error on /admin/login: "), 35u);
}

TEST_F(TViewerBackend, LinesForAllOtherAddressesTogetherAreBounded) {
  test::TLogCapture Log;
  Start();
  // 21 loopback addresses under another host name (not this machine) ask 30 times each.
  for (int Source = 2; Source <= 22; ++Source) {
    for (int Request = 0; Request < 30; ++Request) {
      EXPECT_EQ(Exchange("127.0.0.1", Settings.Port, "GET", "/version", "",
                         {"Host: viewer.example"}, true, "127.0.3." + std::to_string(Source))
                    .Status,
                200);
    }
  }
  EXPECT_EQ(Log.CountContaining("\"GET /version\" 200 "), 600u);
  EXPECT_EQ(Log.CountContaining("[HTTP] 127.0.3.2 - "), 30u);
  EXPECT_EQ(Log.CountContaining("[HTTP] 127.0.3.22 - "), 0u)
      << "the bound for all addresses was reached before this one's own";
  // This machine is logged as ever.
  EXPECT_EQ(Local("GET", "/version").Status, 200);
  EXPECT_EQ(Log.CountContaining("[HTTP] 127.0.0.1 - \"GET /version\" 200 "), 1u);
}

TEST_F(TViewerBackend, AccessLogKeepsPollingQuietEscapesControlsAndRefusesHugeBodies) {
  // No store, so routes that need one answer 503.
  PublishDatabaseModel(nullptr);
  Settings.Root.clear();
  test::TLogCapture Log;
  Start();
  EXPECT_EQ(Local("GET", "/seq").Status, 503) << "no store is open";
  EXPECT_EQ(Local("GET", "/activity").Status, 200);
  EXPECT_EQ(Local("GET", "/Activity").Status, 200);
  EXPECT_EQ(Local("GET", "/version").Status, 200);
  EXPECT_EQ(Log.CountContaining("\"GET /activity\""), 0u)
      << "a quiet path that succeeds is not logged";
  EXPECT_EQ(Log.CountContaining("\"GET /Activity\""), 0u) << "quiet paths compare without case";
  EXPECT_EQ(Log.CountContaining("\"GET /version\" 200 19 bytes ("), 1u) << Log.Text();
  EXPECT_EQ(Log.CountContaining("\"GET /seq\" 503 "), 1u) << "a failing one is";
  EXPECT_EQ(Log.CountContaining(" - Error: Database not available"), 1u);
  // A value of the wrong kind: the answer names it, the log leaves it out.
  const auto Wrong = Local("POST", "/update", R"({"DocumentID":"d1","Name":["Jane Doe"]})");
  EXPECT_EQ(Wrong.Status, 503);
  EXPECT_NE(Wrong.Body.find("Jane Doe"), std::string::npos) << Wrong.Body;
  EXPECT_EQ(Log.CountContaining("Jane Doe"), 0u) << Log.Text();
  EXPECT_EQ(Log.CountContaining(" - Error: a request value of the wrong kind"), 1u) << Log.Text();

  // With no root, any GET gets the 5-byte Hello. ESC, backspace, DEL and tab in the path are
  // logged as \x escapes.
  EXPECT_EQ(Local("GET", "/a%1B[2J%08%7Fb%09c").Status, 200);
  EXPECT_EQ(Log.CountContaining("\"GET /a\\x1B[2J\\x08\\x7Fb\\x09c\" 200 5 bytes ("), 1u)
      << Log.Text();

  // A body above the limit is answered before it is read.
  const TReply Huge =
      Exchange("127.0.0.1", Settings.Port, "POST", "/data", "",
               {"Content-Length: " + std::to_string(RequestBodyLimit("/data") + 1)}, false);
  // One byte over the limit and never sent, so the 413 comes from the head. It still carries the
  // method header.
  EXPECT_EQ(Huge.Status, 413) << Huge.Raw;
  EXPECT_EQ(Huge.Body, R"({"Error":"Request body too large"})");
  EXPECT_EQ(Huge.Header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(Log.CountContaining("\"POST /data\" 413 "), 1u);
  EXPECT_EQ(Local("POST", "/data", "{}").Status, 503) << "the server still answers";

  // With verbose on, a quiet path gets a request line on arrival as well as its access line.
  Server.reset();
  Settings.Verbose = true;
  Start();
  EXPECT_EQ(Local("GET", "/activity").Status, 200);
  EXPECT_TRUE(Log.Has("[HTTP] 127.0.0.1 - GET /activity"));
  EXPECT_EQ(Log.CountContaining("\"GET /activity\" 200 "), 1u)
      << "verbose logs the quiet paths too";
}

TEST_F(TViewerBackend, HealthAndQueueAnswerFromWhatTheServicePublished) {
  Start();
  TEvent Shutdown(true);  // outlives the queue, which the restore below frees
  // Runs before Shutdown is destroyed, since it is declared later. It leaves no queues and no
  // model server URL published.
  struct TRestore {
    ~TRestore() {
      SetInferenceQueue(nullptr);
      ClearIntakeQueue();
      SetBackendUrl("");
    }
  } Restore;
  SetBackendUrl("");
  // No inference queue published, so the status is unavailable.
  EXPECT_EQ(Local("GET", "/health").Body, R"({"status":"unavailable","llm_reachable":false})");
  EXPECT_EQ(Local("GET", "/queue").Body, R"({"items":[],"total":0,"ready":0,"max_size":0})");

  // With an inference queue, the status follows the model server: ok with none set, degraded once
  // a URL is set while llm_reachable stays false.
  SetInferenceQueue(std::make_shared<TInferenceQueue>(4, 1, &Shutdown));
  EXPECT_EQ(Local("GET", "/health").Body, R"({"status":"ok","llm_reachable":false})")
      << "no model server configured";
  SetBackendUrl("http://127.0.0.1:9");
  EXPECT_EQ(Local("GET", "/health").Body, R"({"status":"degraded","llm_reachable":false})");

  // Capacity 7 and one item: max_size reports the capacity, and items are the queue's own JSON.
  auto Queue = std::make_shared<TWorkerQueue>(7);
  auto Item = std::make_unique<TFaxInfo>();
  Item->SetDocumentID("doc-1");
  ASSERT_TRUE(Queue->EnqueueItem(Item));
  SetIntakeQueue(Queue);
  const TReply Reply = Local("GET", "/queue");
  EXPECT_EQ(Reply.Status, 200);
  EXPECT_EQ(Reply.Body,
            "{\"items\":" + Queue->GetQueueJSON() + ",\"total\":1,\"ready\":1,\"max_size\":7}");
  EXPECT_NE(Reply.Body.find("\"document_id\":\"doc-1\""), std::string::npos) << Reply.Body;
  EXPECT_EQ(Reply.Header("content-type"), "application/json; charset=utf-8");
}

TEST_F(TViewerBackend, HttpsSpeaksTls12OnlyWithAPassPhraseKey) {
  test::TTempDir Certs;
  const std::string Cert = Certs.File("site.crt"), Key = Certs.File("site.key");
  TProcessOptions Make;
  // A self-signed P-256 certificate whose key is encrypted, so it loads only with KeyPassword.
  Make.Args = {"/usr/bin/openssl",
               "req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:P-256",
               "-keyout",
               Key,
               "-out",
               Cert,
               "-days",
               "2",
               "-subj",
               "/CN=127.0.0.1",
               "-passout",
               "pass:hunter2"};
  Make.TimeoutMs = 30000;
  ASSERT_EQ(RunProcess(Make).ExitCode, 0);
  Settings.Tls = true;
  Settings.HttpsPort = test::FreeTcpPort();
  Settings.CertFile = Cert;
  Settings.KeyFile = Key;
  Settings.KeyPassword = "hunter2";
  test::TLogCapture Log;
  Start();
  // Reports the port actually served. The broken cases below expect 0.
  EXPECT_EQ(Server->HttpsPort(), Settings.HttpsPort);
  EXPECT_TRUE(Log.Has(
      Format("Running on HTTP port %d and HTTPS port %d", Settings.Port, Settings.HttpsPort)));
  EXPECT_TRUE(Log.Has("CertManager: using configured certificate " + Cert));

  // s_client pinned to one protocol version: exit 0 means the handshake finished.
  const auto Handshake = [&](const char* Version) {
    TProcessOptions Client;
    Client.Args = {"/usr/bin/openssl",
                   "s_client",
                   "-connect",
                   "127.0.0.1:" + std::to_string(Settings.HttpsPort),
                   Version,
                   "-brief"};
    Client.TimeoutMs = 20000;
    return RunProcess(Client);
  };
  const TProcessResult Tls12 = Handshake("-tls1_2");
  EXPECT_EQ(Tls12.ExitCode, 0) << Tls12.Output << Tls12.ErrorOutput;
  EXPECT_NE((Tls12.Output + Tls12.ErrorOutput).find("Protocol version: TLSv1.2"), std::string::npos)
      << Tls12.Output << Tls12.ErrorOutput;
  // A 1.3-only client fails, so nothing above 1.2 is offered.
  const TProcessResult Tls13 = Handshake("-tls1_3");
  EXPECT_NE(Tls13.ExitCode, 0) << Tls13.Output << Tls13.ErrorOutput;

  // -k because curl does not trust the self-signed certificate.
  TProcessOptions Curl;
  Curl.Args = {"/usr/bin/curl", "-sk", "--tlsv1.2",
               "https://127.0.0.1:" + std::to_string(Settings.HttpsPort) + "/version"};
  Curl.TimeoutMs = 20000;
  const TProcessResult Fetched = RunProcess(Curl);
  EXPECT_NE(Fetched.Output.find(R"({"version":")"), std::string::npos)
      << Fetched.Output << Fetched.ErrorOutput;
  EXPECT_EQ(Local("GET", "/version").Status, 200) << "plain HTTP goes on beside it";

  // A pair that does not load (here a wrong pass phrase, else a file that is no
  // certificate or key, or a key of another certificate) falls back to HTTP only, as a
  // missing pair does, with the reason in the log.
  const std::string OtherKey = test::SharedTestCertificates().OtherServerKey;
  const std::string NotPem = Dir.File("notes.txt");
  test::WriteTextFile(NotPem, "not a certificate\n");
  // The reasons come from PrivateKeyFileProblem and CertificateFileProblem, so the log line is
  // matched with their own text.
  const struct {
    std::string Cert, Key, Password, Reason;
  } Broken[] = {
      {Cert, Key, "wrong", PrivateKeyFileProblem(Key, "wrong")},
      {NotPem, Key, "hunter2", CertificateFileProblem(NotPem)},
      {Cert, OtherKey, "", "the key " + OtherKey + " does not belong to the certificate " + Cert},
  };
  for (const auto& Case : Broken) {
    SCOPED_TRACE(Case.Reason);
    // Stopped first so the new server can bind the same HTTP port.
    Server.reset();
    Settings.CertFile = Case.Cert;
    Settings.KeyFile = Case.Key;
    Settings.KeyPassword = Case.Password;
    ASSERT_FALSE(Case.Reason.empty());
    test::TLogCapture Broke;
    Start();
    EXPECT_EQ(Server->HttpsPort(), 0);
    EXPECT_TRUE(Broke.Has(Format("TLS setup failed (%s); serving HTTP only on port %d", Case.Reason,
                                 Settings.Port)))
        << Broke.Text();
    EXPECT_EQ(Local("GET", "/version").Status, 200);
    // Status 0: no answer on the HTTPS port after the fallback.
    EXPECT_EQ(Exchange("127.0.0.1", Settings.HttpsPort, "GET", "/version").Status, 0);
  }
}

TEST_F(TViewerBackend, TlsThatCannotBePreparedFallsBackToHttpAndABusyPortRaises) {
  Settings.Tls = true;
  Settings.HttpsPort = test::FreeTcpPort();
  // A certificate that does not exist and no key file, so the reason shows key="".
  Settings.CertFile = Dir.File("absent.crt");
  test::TLogCapture Log;
  Start();
  EXPECT_EQ(Server->HttpsPort(), 0);
  EXPECT_TRUE(Log.Has(
      Format("TLS setup failed (CertManager: configured cert_file/key_file not found (cert=\"%s\", "
             "key=\"\")); serving HTTP only on port %d",
             Settings.CertFile, Settings.Port)))
      << Log.Text();
  EXPECT_EQ(Local("GET", "/version").Status, 200);
  EXPECT_EQ(Exchange("127.0.0.1", Settings.HttpsPort, "GET", "/version").Status, 0);

  // Server still holds the HTTP port, so a second server on the same settings cannot bind it and
  // throws.
  Settings.Tls = false;
  SetViewerWebSettings(Settings);
  EXPECT_THROW(orv::TViewerBackend(), std::runtime_error) << "the port is taken";
}

TEST_F(TViewerBackend, AnHttpsPortThatCannotBeBoundLeavesHttpServing) {
  const test::TTestCertificates& Certs = test::SharedTestCertificates();
  // Holds its port for the whole test.
  test::TLoopbackListener Taken;
  // The HTTP port itself, and a port another program listens on.
  for (const int HttpsPort : {Settings.Port, static_cast<int>(Taken.Port)}) {
    SCOPED_TRACE(HttpsPort);
    Settings.Tls = true;
    Settings.HttpsPort = HttpsPort;
    Settings.CertFile = Certs.ServerCert;
    Settings.KeyFile = Certs.ServerKey;
    test::TLogCapture Log;
    Start();
    EXPECT_EQ(Server->HttpsPort(), 0);
    EXPECT_TRUE(Log.Has(Format("TLS setup failed (Could not bind socket. Address already in use "
                               "or not permitted (port %d)); serving HTTP only on port %d",
                               HttpsPort, Settings.Port)))
        << Log.Text();
    // A failed HTTPS bind is not announced in the startup line.
    EXPECT_EQ(Log.CountContaining("HTTPS port"), 0u) << "no line claims HTTPS is served";
    EXPECT_EQ(Local("GET", "/version").Status, 200);
    // Stopped each pass so the next one can bind the HTTP port again.
    Server.reset();
  }
}

TEST_F(TViewerBackend, ChangesFromAForeignOriginAreRefusedBeforeTheirBody) {
  test::TTempDir StoreDir;
  // Kept to count documents before and after.
  TSQLiteModel& Store = test::PublishSqliteStore(StoreDir.File("origin.db"), "origin-key");
  // Uploads that pass the origin check are queued for intake.
  SetIntakeQueue(std::make_shared<TWorkerQueue>(10));
  SetAdminPassword("orvan");  // the built-in one: a token for this machine only
  test::TLogCapture Log;
  Start();
  // The server's own origin, with scheme, address and port as a browser would send them.
  const std::string Own = "http://127.0.0.1:" + std::to_string(Settings.Port);
  const std::string Upload =
      std::string(R"({"Filename":"forged.pdf","Notes":"x","FileContent":")") + kPdfBase64 + "\"}";
  // A page's "simple" requests, as a browser sends them: text/plain, and its Origin.
  const auto Browser = [&](const std::string& Origin, const std::string& Path,
                           const std::string& Body, const std::string& Method = "POST") {
    // Host names the server itself, and the content type is one a browser sends without a
    // preflight.
    std::vector<std::string> Headers = {"Host: 127.0.0.1:" + std::to_string(Settings.Port),
                                        "Content-Type: text/plain;charset=UTF-8"};
    if (!Origin.empty()) Headers.push_back("Origin: " + Origin);
    return Local(Method, Path, Body, Headers);
  };
  // A document to delete, so a refused delete would show as a lower count.
  ASSERT_EQ(Local("POST", "/insert", R"({"DocumentID":"doc-keep"})").Status, 200);
  const int Stored = Store.GetDocCount("");
  const std::string Delete = R"({"DocumentID":"doc-keep"})";
  const std::string Login = R"({"password":"orvan"})";
  struct {
    std::string Origin, Method, Path, Body;
  } Refused[] = {
      {"https://evil.example", "POST", "/upload", Upload},
      {"https://evil.example", "POST", "/delete", Delete},
      {"https://evil.example", "POST", "/admin/login", Login},
      {"https://evil.example", "POST", "/resend", Delete},
      {"null", "POST", "/upload", Upload},
      {"http://127.0.0.1:1", "POST", "/upload", Upload},
      {"https://127.0.0.1:" + std::to_string(Settings.Port), "POST", "/upload", Upload},
      {"https://viewer.example.evil.example", "POST", "/upload", Upload},
      {"https://evil.example", "PUT", "/data", "{}"},
      {"https://evil.example", "DELETE", "/data", ""},
  };
  // Refused: another site, the literal "null", this address on another port, this port over https,
  // and a listed origin with a suffix added. PUT and DELETE are checked too.
  for (const auto& Case : Refused) {
    SCOPED_TRACE(Case.Method + " " + Case.Path + " from " + Case.Origin);
    const TReply Reply = Browser(Case.Origin, Case.Path, Case.Body, Case.Method);
    EXPECT_EQ(Reply.Status, 403) << Reply.Raw;
    EXPECT_EQ(Reply.Body, R"({"error":"Cross-origin request refused"})");
  }
  EXPECT_EQ(Store.GetDocCount(""), Stored) << "nothing was stored or deleted";
  // {"error":"Cross-origin request refused"} is 40 bytes, one access line per refused row.
  EXPECT_EQ(Log.CountContaining(" 403 40 bytes ("), std::size(Refused)) << Log.Text();
  // Six rows name that origin, each with one refusal note.
  EXPECT_EQ(Log.CountContaining(" - Cross-origin request refused: Origin https://evil.example is "
                                "neither this server nor listed in [viewer_web] cors_origins"),
            6u);
  // A refused body is not read: the answer comes while the body is still on its way.
  const TReply Unsent = Exchange("127.0.0.1", Settings.Port, "POST", "/upload", "",
                                 {"Origin: https://evil.example", "Content-Length: 1000"}, false);
  EXPECT_EQ(Unsent.Status, 403) << Unsent.Raw;

  // Reading stays open to every origin, and no Origin (curl, scripts) changes nothing.
  EXPECT_EQ(Browser("https://evil.example", "/version", "", "GET").Status, 200);
  // The listed origin and the server's own may change things.
  const TReply Listed = Browser("https://viewer.example", "/upload", Upload);
  EXPECT_EQ(Listed.Status, 200) << Listed.Raw;
  EXPECT_EQ(Browser(Own, "/upload", Upload).Status, 200);
  EXPECT_EQ(Browser("HTTP://127.0.0.1:" + std::to_string(Settings.Port), "/upload", Upload).Status,
            200);
  // No Origin passes too. With the listed and own origins that makes four stored uploads.
  EXPECT_EQ(Browser("", "/upload", Upload).Status, 200);
  EXPECT_EQ(Store.GetDocCount(""), Stored + 4);
  const TReply Token = Browser("https://viewer.example", "/admin/login", Login);
  EXPECT_EQ(Token.Status, 200) << Token.Raw;
  EXPECT_NE(Token.Body.find("\"token\""), std::string::npos);
  // The listed origin's delete takes the count down by one.
  EXPECT_EQ(Browser("https://viewer.example", "/delete", Delete).Status, 200);
  EXPECT_EQ(Store.GetDocCount(""), Stored + 3) << "the listed origin's delete worked";
  // The process-wide queue and store are cleared for later tests.
  ClearIntakeQueue();
  PublishDatabaseModel(nullptr);
}

TEST_F(TViewerBackend, ALoopbackPeerIsThisMachineOnlyUnderALoopbackHost) {
  test::TTempDir StoreDir;
  test::PublishSqliteStore(StoreDir.File("host.db"), "host-key");
  // The built-in password, which logs in only for a request that counts as this machine.
  SetAdminPassword("orvan");
  test::TLogCapture Log;
  Start();
  const std::string Port = std::to_string(Settings.Port);
  struct {
    std::string Host;
    bool ThisMachine;
  } Cases[] = {
      {"localhost:" + Port, true},
      {"LocalHost", true},
      {"127.0.0.1:" + Port, true},
      {"127.8.9.10", true},
      {"[::1]:" + Port, true},
      {"evil.example:" + Port, false},
      {"evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"", false},
      {"192.0.2.9:" + Port, false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE("Host: " + Case.Host);
    const std::vector<std::string> Host = {"Host: " + Case.Host};
    const TReply Seq = Local("GET", "/seq", "", Host);
    EXPECT_EQ(Seq.Status, Case.ThisMachine ? 200 : 401) << Seq.Raw;
    EXPECT_EQ(Local("GET", "/access/status", "", Host).Body,
              Case.ThisMachine ? R"({"required":false})" : R"({"required":true})");
    // Logins and failures from earlier rows do not carry over.
    ResetAdminAccess();
    const TReply Login = Local("POST", "/admin/login", R"({"password":"orvan"})", Host);
    if (Case.ThisMachine) {
      EXPECT_EQ(Login.Status, 200) << Login.Raw;
    } else {
      EXPECT_EQ(
          Login.Body,
          R"({"error":"The built-in password works only on the server itself; change it there"})");
    }
  }
  // Two Host headers name nothing.
  EXPECT_EQ(Local("GET", "/seq", "", {"Host: localhost", "Host: evil.example"}).Status, 401);

  // The routes kept for the server itself go by the same decision.
  ResetAdminAccess();
  // A valid admin token from a login on this machine. The reset below is refused anyway because
  // its Host is another name.
  const TReply Login = Local("POST", "/admin/login", R"({"password":"orvan"})");
  ASSERT_EQ(Login.Status, 200) << Login.Raw;
  const std::string Token = nlohmann::json::parse(Login.Body).at("token");
  const TReply Reset = Local("POST", "/admin/control/key/reset", "{}",
                             {"Host: rebound.example:" + Port, "X-Admin-Token: " + Token});
  EXPECT_NE(Reset.Body.find("the signing key can only be changed on the server itself"),
            std::string::npos)
      << Reset.Raw;
  EXPECT_TRUE(Log.Has("Admin: signing key reset from 127.0.0.1 refused: only on the server itself"))
      << Log.Text();
  PublishDatabaseModel(nullptr);
}

TEST_F(TViewerBackend, BodiesAreBoundedByTheirRouteAndRefusedBeforeTheyAreRead) {
  Settings.Root.clear();
  test::TLogCapture Log;
  Start();
  // Login routes take 16 KiB and the others here 1 MiB, while /upload and /insert take a Base64
  // upload plus 64 KiB. Matching is by exact path, so /Upload gets the default.
  EXPECT_EQ(RequestBodyLimit("/admin/login"), 16u * 1024);
  EXPECT_EQ(RequestBodyLimit("/access/login"), 16u * 1024);
  EXPECT_EQ(RequestBodyLimit("/admin/prompts/unlock"), 16u * 1024);
  EXPECT_EQ(RequestBodyLimit("/data"), 1024u * 1024);
  EXPECT_EQ(RequestBodyLimit("/admin/config/set"), 1024u * 1024);
  EXPECT_EQ(RequestBodyLimit("/upload"), Base64TextLimit(kMaxUploadBytes) + 64 * 1024);
  EXPECT_EQ(RequestBodyLimit("/insert"), RequestBodyLimit("/upload"));
  EXPECT_EQ(RequestBodyLimit("/Upload"), 1024u * 1024);
  // Announced above the limit: answered at once, with nothing of the body sent.
  for (const char* Path : {"/admin/login", "/access/login", "/admin/prompts/unlock", "/data",
                           "/admin/config/set", "/upload", "/insert"}) {
    SCOPED_TRACE(Path);
    // One byte over, announced and never sent: the 413 comes before any of the body.
    const TReply Reply =
        Exchange("127.0.0.1", Settings.Port, "POST", Path, "",
                 {"Content-Length: " + std::to_string(RequestBodyLimit(Path) + 1)}, false);
    EXPECT_EQ(Reply.Status, 413) << Reply.Raw;
    EXPECT_EQ(Reply.Body, R"({"Error":"Request body too large"})");
  }
  // A client that waits for "100 Continue" gets the refusal in its place.
  const TReply Waiting = Exchange("127.0.0.1", Settings.Port, "POST", "/admin/login", "",
                                  {"Content-Length: 20000", "Expect: 100-continue"}, false);
  EXPECT_EQ(Waiting.Status, 413) << Waiting.Raw;
  EXPECT_EQ(Waiting.Raw.find("100 Continue"), std::string::npos);
  // Up to the limit a body is taken, with or without chunks.
  std::string Fits = R"({"password":"wrong"})";
  // Exactly 16384 bytes, so the limit itself is allowed, in one piece or in chunks.
  Fits.resize(16 * 1024, ' ');
  EXPECT_EQ(Local("POST", "/admin/login", Fits).Body, R"({"error":"Invalid password"})");
  EXPECT_EQ(Local("POST", "/admin/login", Chunked(Fits, 1000), {"Transfer-Encoding: chunked"}).Body,
            R"({"error":"Invalid password"})");
  // Chunked past the limit: read only that far, then refused.
  for (const auto& [Path, Size] : {std::pair<std::string, size_t>{"/admin/login", 16 * 1024 + 1},
                                   {"/data", 1024 * 1024 + 1}}) {
    SCOPED_TRACE(Path);
    std::string Body = "{}";
    Body.resize(Size, ' ');
    // A chunked body has no length up front, so it can be refused only after reading one byte past
    // the limit.
    const TReply Reply = Local("POST", Path, Chunked(Body, 4096), {"Transfer-Encoding: chunked"});
    EXPECT_EQ(Reply.Status, 413) << Reply.Raw.substr(0, 300);
  }
  // Chunk framing is bounded too: a size line that never ends is cut off.
  const TReply Endless = Local("POST", "/admin/login", "1" + std::string(200 * 1024, '0'),
                               {"Transfer-Encoding: chunked"});
  // Only a success would mean the endless size line was read through.
  EXPECT_NE(Endless.Status, 200);
  EXPECT_EQ(Local("GET", "/version").Status, 200) << "the server still answers";
}

TEST_F(TViewerBackend, AdministrationRoutesDecideOnTheirTokenBeforeTheBody) {
  Settings.Root.clear();
  SetAdminPassword("Head-Check-Pass-1");
  test::TLogCapture Log;
  Start();
  // A real token for the row that carries one.
  const TReply Login = Local("POST", "/admin/login", R"({"password":"Head-Check-Pass-1"})");
  ASSERT_EQ(Login.Status, 200) << Login.Raw;
  const std::string Token = nlohmann::json::parse(Login.Body).at("token");
  const std::string Unauthorized = R"({"error":"Unauthorized"})";
  struct {
    std::string Path;
    std::vector<std::string> Headers;
    int Status;
    std::string Body;
  } Cases[] = {
      {"/admin/stats", {}, 401, Unauthorized},
      {"/admin/config/set", {"X-Admin-Token: 00000000-0000-0000-0000-000000000000"}, 401,
       Unauthorized},
      {"/admin/no/such/route", {}, 401, Unauthorized},
      {"/admin/prompts/unlock", {}, 401, Unauthorized},
      {"/admin/logout", {}, 401, Unauthorized},
      {"/admin/prompts/list", {}, 401, Unauthorized},
      {"/admin/prompts/set", {"X-Admin-Token: " + Token}, 403,
       R"({"error":"Prompt access locked"})"},
      {"/access/logout", {}, 200, "{}"},
  };
  // As large a body as the route takes, announced and never sent: the answer comes from
  // the head alone, also to a client that waits for "100 Continue" before its body.
  for (const bool Waits : {false, true}) {
    // Without a valid token, every admin path gets 401 from the head, even one that no route
    // serves. With a token, prompts/set gets 403 while prompt access is locked. /access/logout
    // answers 200 without its body.
    for (const auto& Case : Cases) {
      SCOPED_TRACE(Case.Path + (Waits ? " with Expect: 100-continue" : ""));
      std::vector<std::string> Headers = Case.Headers;
      // The route's own limit, so the length alone brings no 413.
      Headers.push_back("Content-Length: " + std::to_string(RequestBodyLimit(Case.Path)));
      if (Waits) Headers.push_back("Expect: 100-continue");
      const auto Sent = std::chrono::steady_clock::now();
      const TReply Reply =
          Exchange("127.0.0.1", Settings.Port, "POST", Case.Path, "", Headers, false);
      // Under a second, because the answer comes from the head rather than after waiting for the
      // body.
      EXPECT_LT(std::chrono::steady_clock::now() - Sent, std::chrono::seconds(1));
      EXPECT_EQ(Reply.Status, Case.Status) << Reply.Raw;
      EXPECT_EQ(Reply.Body, Case.Body);
      EXPECT_EQ(Reply.Header("content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(Reply.Raw.find("100 Continue"), std::string::npos);
    }
  }
  // Twice: once per pass of the Waits loop.
  EXPECT_EQ(Log.CountContaining("\"POST /admin/stats\" 401 24 bytes ("), 2u) << Log.Text();
  EXPECT_EQ(Log.CountContaining(") - Admin: /admin/prompts/set"), 2u) << Log.Text();
  // A valid token opens the route, which then reads its body.
  const TReply Unlock = Local("POST", "/admin/prompts/unlock", R"({"code":"0000000000"})",
                              {"X-Admin-Token: " + Token});
  // With the token the route reads its body and rejects the code itself, so 403 rather than 401.
  EXPECT_EQ(Unlock.Status, 403) << Unlock.Raw;
  EXPECT_EQ(Unlock.Body, R"({"error":"Invalid prompt access code"})");
  const TReply Set =
      Local("POST", "/admin/config/set", R"({"https_port":"x"})", {"X-Admin-Token: " + Token});
  // A wrong-typed https_port still gets 200 and an empty object.
  EXPECT_EQ(Set.Status, 200) << Set.Raw;
  EXPECT_EQ(Set.Body, "{}");
  EXPECT_EQ(Local("GET", "/version").Status, 200) << "the server still answers";
}

TEST_F(TViewerBackend, APostToAPathNoRouteTakesIsAnsweredFromItsHead) {
  Settings.Root.clear();
  // A published store, so /data can answer 200 below.
  test::TPublishedStore Store;
  Start();
  // Set after Start so a token can be had. The rows then set or clear the code each time.
  SetAccessCode(kAccessCode);
  const TReply Login =
      Local("POST", "/access/login", std::string(R"({"code":")") + kAccessCode + "\"}");
  ASSERT_EQ(Login.Status, 200) << Login.Raw;
  const std::string Token = nlohmann::json::parse(Login.Body).at("token");
  const std::string Outside = test::OwnOutsideAddress();
  const std::string NotFound = R"({"Error":"Path not found"})";
  const std::string Unauthorized = R"({"error":"Unauthorized"})";
  enum TPeer { Here, Away };
  struct {
    bool Code;
    TPeer Peer;
    std::string Path;
    bool WithToken;
    int Status;
    std::string Body;
  } Cases[] = {
      // The gate lets every /access/ path through, for every peer.
      {false, Here, "/access/nothing", false, 503, NotFound},
      {false, Away, "/access/nothing", false, 503, NotFound},
      {false, Away, "/access/", false, 503, NotFound},
      {false, Away, "/access/status", false, 503, NotFound},
      {false, Away, "/access/Login", false, 503, NotFound},
      {true, Away, "/access/nothing", false, 503, NotFound},
      // Paths that only a GET or nothing serves, past the gate.
      {false, Here, "/nosuch", false, 503, NotFound},
      {false, Here, "/Data", false, 503, NotFound},
      {false, Here, "/health", false, 503, NotFound},
      {false, Here, "/admin", false, 503, NotFound},
      {true, Away, "/nosuch", true, 503, NotFound},
      // The gate still answers first.
      {false, Away, "/nosuch", false, 401, Unauthorized},
      {true, Here, "/nosuch", false, 401, Unauthorized},
  };
  // A body just under the 1 MiB every such path may announce, never sent: the answer
  // comes from the head alone, also to a client that waits for "100 Continue".
  for (const bool Waits : {false, true}) {
    // 1048000 is under 1 MiB (1048576), so 413 cannot be the answer. Every /access/ path passes
    // the gate for any peer and, like paths only GET serves, gets "Path not found". The gate still
    // answers first for other paths.
    for (const auto& Case : Cases) {
      if (Case.Peer == Away && Outside.empty()) continue;
      SCOPED_TRACE(Case.Path + (Case.Peer == Away ? " from another machine" : " from here") +
                   (Case.Code ? " with a code" : "") + (Case.WithToken ? " and a token" : "") +
                   (Waits ? " with Expect: 100-continue" : ""));
      SetAccessCode(Case.Code ? kAccessCode : "");
      std::vector<std::string> Headers = {"Content-Length: 1048000"};
      if (Waits) Headers.push_back("Expect: 100-continue");
      if (Case.WithToken) Headers.push_back("X-Access-Token: " + Token);
      const auto Sent = std::chrono::steady_clock::now();
      const TReply Reply = Exchange(Case.Peer == Here ? "127.0.0.1" : Outside, Settings.Port,
                                    "POST", Case.Path, "", Headers, false);
      // At most three seconds: answered from the head, not after waiting for the body.
      EXPECT_LT(std::chrono::steady_clock::now() - Sent, std::chrono::seconds(3));
      EXPECT_EQ(Reply.Status, Case.Status) << Reply.Raw;
      EXPECT_EQ(Reply.Body, Case.Body);
      EXPECT_EQ(Reply.Raw.find("100 Continue"), std::string::npos);
    }
  }
  // A body sent along is never looked at: not even its JSON is checked.
  SetAccessCode("");
  // Bodies of any shape get the same answer, so none is parsed.
  for (const std::string Body : {"not json", "{}", "[1]"}) {
    SCOPED_TRACE(Body);
    const TReply Reply = Local("POST", "/access/nothing", Body);
    EXPECT_EQ(Reply.Status, 503) << Reply.Raw;
    EXPECT_EQ(Reply.Body, NotFound);
  }
  // The routes read theirs as before.
  EXPECT_EQ(Local("POST", "/data", "not json").Body, R"({"Error":"Invalid JSON request body"})");
  // The store published above lets /data succeed.
  EXPECT_EQ(Local("POST", "/data", "{}").Status, 200);
  EXPECT_EQ(Local("POST", "/access/login", R"({"code":"wrong"})").Status, 401);
  // The server's threads may still be in the store: stopped before the store goes.
  Server.reset();
}

TEST_F(TViewerBackend, RequestHeadsAreBoundedInLinesAndBytes) {
  Settings.Root.clear();
  test::TLogCapture Log;
  Start();
  // Count lines named X-Filler-N, each holding Size a's.
  const auto Lines = [](size_t Count, size_t Size) {
    std::vector<std::string> Headers;
    for (size_t Line = 0; Line < Count; ++Line)
      Headers.push_back("X-Filler-" + std::to_string(Line) + ": " + std::string(Size, 'a'));
    return Headers;
  };
  // The helper adds two lines of its own: Host and Connection.
  EXPECT_EQ(Local("GET", "/version", "", Lines(98, 10)).Status, 200);
  // 98 + 2 = 100 lines pass, while 99 + 2 = 101 get 431.
  const TReply Many = Local("GET", "/version", "", Lines(99, 10));
  EXPECT_EQ(Many.Status, 431) << Many.Raw;
  // 7 × 8000 is about 56 KB and passes. 9 × 8000 is 72000, past 65536, so it gets 431, as does one
  // 70 KiB line.
  EXPECT_EQ(Local("GET", "/version", "", Lines(7, 8000)).Status, 200);
  EXPECT_EQ(Local("GET", "/version", "", Lines(9, 8000)).Status, 431);
  EXPECT_EQ(Local("GET", "/version", "", Lines(1, 70 * 1024)).Status, 431);
  EXPECT_GE(Log.CountContaining("[HTTP] 127.0.0.1 - request refused (431): more than 100 header "
                                "lines or 65536 bytes of headers"),
            1u)
      << Log.Text();
  EXPECT_EQ(Local("GET", "/version").Status, 200);
}

TEST_F(TViewerBackend, ARequestBodyOfMoreThanAMillionValuesIsNoJsonRequest) {
  Settings.Root.clear();
  Start();
  // {"Rows":[0,...]}: the object, the array and its zeros, to a route that takes big bodies.
  const auto Body = [](size_t Zeros) {
    std::string Text = R"({"Rows":[0)";
    for (size_t Zero = 1; Zero < Zeros; ++Zero) Text += ",0";
    return Text + "]}";
  };
  // Past a million values the body is refused as invalid JSON.
  const TReply Over = Local("POST", "/insert", Body(999999));
  EXPECT_EQ(Over.Status, 503) << Over.Raw.substr(0, 300);
  EXPECT_EQ(Over.Body, R"({"Error":"Invalid JSON request body"})");
  const TReply Within = Local("POST", "/insert", Body(999998));
  // Within the bound the route parses it and objects only to the missing DocumentID.
  EXPECT_EQ(Within.Body, R"({"Error":"DocumentID is required"})") << "the route reads it";
}

}  // namespace suite

}  // namespace orv
