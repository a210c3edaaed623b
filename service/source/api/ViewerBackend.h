#pragma once
// The HTTP/HTTPS server of the browser viewer and the administration API. Every request
// of every method passes through one handler: common and CORS headers, the access gate,
// the API paths, the static web root, the POST routes, and the access log.
//
// Without an [access] code the gate still stands for peers that are not this machine: the
// viewer API then serves only this machine (TPeer: a loopback peer that names a loopback
// Host). A request that changes something (POST, PUT, PATCH, DELETE) and carries an
// "Origin" other than the server's own or one of [viewer_web] cors_origins is refused with
// 403 before its body is read, and so is an administration route without its tokens (401,
// or 403 for a prompt route); a POST that passed the gate to a path no route takes is
// answered 503 {"Error":"Path not found"} before its body too. Connections are handled by
// TGuardedHttpServer; the HTTP and HTTPS servers count one address's connections together.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv {

// [viewer_web] settings; read and replaced as whole snapshots.
struct TViewerWebSettings {
  std::string Root;
  int Port = 8082;
  bool Verbose = false;
  bool Tls = false;
  int HttpsPort = 8443;
  std::string CertFile;
  std::string KeyFile;
  std::string KeyPassword;
  // Origins (as a browser sends them in "Origin") that may read the answers cross-origin.
  std::vector<std::string> CorsOrigins;
};
TViewerWebSettings GetViewerWebSettings();
void SetViewerWebSettings(const TViewerWebSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateViewerWebSettings(const std::function<void(TViewerWebSettings&)>& Change);

// The largest request body Path takes: 16 KiB for the login routes ("/admin/login",
// "/access/login", "/admin/prompts/unlock"), the Base64 text of the largest upload plus
// 64 KiB for "/upload" and "/insert", 1 MiB for every other path (compared exactly). A body
// announced above it is answered 413 before any of it is read; a chunked one is read up to
// it and then answered 413.
size_t RequestBodyLimit(const std::string& Path);

class TViewerBackend {
 public:
  // Binds [viewer_web] port on every IPv4 interface (0.0.0.0) and, with tls on, https_port
  // (TLS 1.2 only) and starts serving on threads of its own. A certificate pair that cannot
  // be prepared, or an https_port that cannot be bound, leaves HTTP alone serving; raises
  // when the HTTP port cannot be bound or the certificate or key cannot be loaded. Each
  // port holds as many connections as the process's open-file limit leaves room for
  // (TGuardedHttpServer::ConnectionCapFor), with a log line when that is fewer than 1,024.
  TViewerBackend();
  // Stops listening, closes the connections and waits for the server threads.
  ~TViewerBackend();
  TViewerBackend(const TViewerBackend&) = delete;
  TViewerBackend& operator=(const TViewerBackend&) = delete;

  int HttpPort() const;
  // 0 when HTTPS is not served.
  int HttpsPort() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace orv
