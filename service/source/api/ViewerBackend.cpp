#include "api/ViewerBackend.h"

#include <httplib.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/Logging.h"
#include "platform/Thread.h"

namespace orv {

namespace {
std::mutex GSettingsLock;
TViewerWebSettings GSettings;

class EServerTlsSetup : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace

TViewerWebSettings GetViewerWebSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetViewerWebSettings(const TViewerWebSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

struct TViewerBackend::TImpl {
  httplib::Server Http;
  std::thread HttpThread;
  int Port = 0;

  void Stop() {
    Http.stop();
    if (HttpThread.joinable()) HttpThread.join();
  }
};

TViewerBackend::TViewerBackend() : FImpl(std::make_unique<TImpl>()) {
  const TViewerWebSettings Settings = GetViewerWebSettings();
  FImpl->Port = Settings.Port;
  if (Settings.Tls) {
    try {
      // The server certificate is made and loaded with the administration side.
      throw EServerTlsSetup("server certificate support is not available");
    } catch (const std::exception& Error) {
      LogFmt("TLS setup failed (%s); serving HTTP only on port %d", Error.what(), Settings.Port);
    }
  } else {
    LogFmt("Running on port %d", Settings.Port);
  }
  // The library's default also sets SO_REUSEPORT, which would let a second instance
  // share the port silently; a port in use must fail the start instead.
  FImpl->Http.set_socket_options([](socket_t Sock) {
    int Yes = 1;
    setsockopt(Sock, SOL_SOCKET, SO_REUSEADDR, &Yes, sizeof Yes);
  });
  if (!FImpl->Http.bind_to_port("0.0.0.0", Settings.Port)) {
    throw std::runtime_error(
        Format("Could not bind socket. Address already in use or not permitted (port %d)", Settings.Port));
  }
  FImpl->HttpThread = std::thread([Impl = FImpl.get()] { RunThreadBody([Impl] { Impl->Http.listen_after_bind(); }); });
  // A stop before the listener runs would be lost; wait until it accepts.
  while (!FImpl->Http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TViewerBackend::~TViewerBackend() { FImpl->Stop(); }

int TViewerBackend::HttpPort() const { return FImpl->Port; }

}  // namespace orv
