#include "kroll/link/KrollConn.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace orv {

void EnsureKrollTlsReady() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    throw std::runtime_error("OpenSSL could not be initialised");
  }
}

}  // namespace orv
