#include "core/CurlTls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "core/IniUtils.h"

namespace orv {

namespace {

// Adds the [tls] ca_file certificates to the store libcurl already filled from the
// system's, so the extra CA widens trust rather than replacing it.
CURLcode AddExtraCa(CURL*, void* SslContext, void*) {
  const std::string CaFile = TlsCaFile();
  if (CaFile.empty()) return CURLE_OK;
  X509_STORE* Store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(SslContext));
  if (Store == nullptr || X509_STORE_load_file(Store, CaFile.c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

void Set(CURLcode Code) {
  if (Code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(Code));
}

}  // namespace

void InitCurlOnce() {
  static std::once_flag GlobalInit;
  std::call_once(GlobalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ApplyCurlTlsPolicy(CURL* Client) {
  Set(curl_easy_setopt(Client, CURLOPT_SSL_VERIFYPEER, 1L));
  Set(curl_easy_setopt(Client, CURLOPT_SSL_VERIFYHOST, 2L));
  Set(curl_easy_setopt(
      Client, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT)));
  // Without an extra CA libcurl's own (cached) store of the system's certificates serves.
  if (TlsCaFile().empty()) return;
  // A cached store would be shared between transfers of one multi handle and would keep
  // the extra CA added to it; each connection builds its own instead.
  Set(curl_easy_setopt(Client, CURLOPT_CA_CACHE_TIMEOUT, 0L));
  Set(curl_easy_setopt(Client, CURLOPT_SSL_CTX_FUNCTION, AddExtraCa));
}

}  // namespace orv
