#pragma once
// Set-up of the Kroll link and its [kroll] connection settings.

#include <string>

namespace orv {

// [kroll] settings of the link; read and replaced as whole snapshots (thread-safe).
struct TKrollLinkSettings {
  std::string Host;
  int Port = 38332;
  std::string KrollCode;
  std::string PemFile = "brisq.pem";
  std::string PrivateKey = "privateKey.pem";
  std::string PublicCert = "publicCert.pem";
  // Pass phrase of the private key.
  std::string Password = "vexolant";
  std::string CertsDir;
  int TlsSecurityLevel = 1;
  bool LogVerbose = false;
  bool LookupPatient = true;
  bool LookupDoctor = true;
  bool LookupDrug = true;
  bool AddAdt = true;
  int UnknownPatientId = 0;
};
TKrollLinkSettings GetKrollLinkSettings();
void SetKrollLinkSettings(const TKrollLinkSettings& Settings);

// Prepares the OpenSSL library for the Kroll link. Raises when it cannot be loaded.
void EnsureKrollTlsReady();

}  // namespace orv
