#pragma once
// Set-up of the Kroll link.

namespace orv {

// Prepares the OpenSSL library for the Kroll link. Raises when it cannot be loaded.
void EnsureKrollTlsReady();

}  // namespace orv
