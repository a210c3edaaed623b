#pragma once
// The HTTP/HTTPS server of the browser viewer and the administration API.

#include <memory>
#include <string>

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
};
TViewerWebSettings GetViewerWebSettings();
void SetViewerWebSettings(const TViewerWebSettings& Settings);

class TViewerBackend {
 public:
  // Binds [viewer_web] port (and https_port with TLS) and starts serving on threads of
  // its own. Raises when a port cannot be bound.
  TViewerBackend();
  // Stops listening, closes the connections and waits for the server threads.
  ~TViewerBackend();
  TViewerBackend(const TViewerBackend&) = delete;
  TViewerBackend& operator=(const TViewerBackend&) = delete;

  int HttpPort() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace orv
