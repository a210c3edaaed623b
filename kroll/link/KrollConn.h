#pragma once
// Set-up of the Kroll link and its [kroll] connection settings.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // Longest blocking wait of a box in milliseconds ("timeout_ms"); may only lower the
  // box's own 300000.
  int TimeoutMs = 300000;
  bool LogVerbose = false;
  bool LookupPatient = true;
  bool LookupDoctor = true;
  bool LookupDrug = true;
  bool AddAdt = true;
  int UnknownPatientId = 0;
};
TKrollLinkSettings GetKrollLinkSettings();
void SetKrollLinkSettings(const TKrollLinkSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateKrollLinkSettings(const std::function<void(TKrollLinkSettings&)>& Change);

class TKrollBox;

// Once per process: starts OpenSSL and checks that libssl.so.3 and libcrypto.so.3
// export every entry point the TLS code uses (service-log lines only). A raising step
// leaves it to be tried again. Any thread.
void EnsureKrollTlsReady();
// The check itself; never raises.
void KrollTlsPreflight();
// Empty when LibraryName loaded and exports every name (or failed to load, which is
// logged); else the missing names joined by ", ".
std::string CheckLibraryEntryPoints(const std::string& LibraryName,
                                    const std::vector<std::string>& Names);

// The executable's folder followed by "certs/".
std::string DefaultKrollCertDir();
// certs_dir with a trailing '/', or the default folder.
std::string KrollCertDir();
// Empty for an empty name; a rooted name as it is; else Folder joined with FileName.
std::string ResolveKrollCertPath(const std::string& Folder, const std::string& FileName);
// The missing configured files, "root cert", "private key", "public cert" in that
// order, each as "<label> not found: <path>", joined by "; ".
std::string CheckKrollCertFiles();

// A box set up from the settings, not yet connected; the caller owns it. Raises
// "Kroll root cert not found: ..." (and the key's and certificate's), "No root
// certificate" for an empty pemfile, "Bad server address" for a bad host.
std::unique_ptr<TKrollBox> CreateKrollBox();

// The integration's diagnostic lines: kept ones are rewritten into short forms and
// written as "Kroll: <line>" to the service log. Stateless, any thread.
class TKrollLogger {
 public:
  void Log(const std::string& Msg);
};
bool KrollLogLineWanted(const std::string& Line);
std::string RewriteKrollLogLine(const std::string& Line);

// A patient's health number, name or birth date as a Kroll log line shows it: whole with
// log_verbose on; else masked (MaskHealthNumber, NameInitials, MaskCharacters).
std::string KrollLogHealthNumber(std::string_view Value);
std::string KrollLogName(std::string_view Value);
std::string KrollLogBirthDate(std::string_view Value);

}  // namespace orv
