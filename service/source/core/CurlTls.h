#pragma once
// The TLS rules every outgoing libcurl transfer of the service follows: the server's
// certificate and host name are always verified, against the system store plus the CA
// file named by [tls] ca_file when that is set; TLS 1.2 is the lowest version accepted.

#include <curl/curl.h>

namespace orv {

// curl_global_init once per process. Thread-safe.
void InitCurlOnce();

// Sets the TLS rules on Client. The extra CA file is read when each connection is made,
// so a changed [tls] ca_file applies to the next connection. Raises std::runtime_error
// when libcurl refuses an option.
void ApplyCurlTlsPolicy(CURL* Client);

}  // namespace orv
