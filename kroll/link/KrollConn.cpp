#include "kroll/link/KrollConn.h"

#include <openssl/ssl.h>

#include <mutex>
#include <stdexcept>

namespace orv {

namespace {
std::mutex GSettingsLock;
TKrollLinkSettings GSettings;
}  // namespace

TKrollLinkSettings GetKrollLinkSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetKrollLinkSettings(const TKrollLinkSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

void EnsureKrollTlsReady() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    throw std::runtime_error("OpenSSL could not be initialised");
  }
}

}  // namespace orv
