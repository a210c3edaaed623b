#pragma once
// The HTTPS server's certificate pair (the configured one, or a self-signed pair made once
// and kept for later starts) and the runner of the openssl command line, which the
// control plane also uses. Every failure raises std::runtime_error with a message that
// begins "CertManager: ". No shared state: any thread may call any of these.

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

inline constexpr uint32_t kOpenSslTimeoutMs = 60000;

// Leaves CertFile and KeyFile as they are when both name existing files. A name that is
// given but names no file raises. Otherwise both become the default pair in
// DefaultCertFolder(), which is made when missing.
void EnsureServerCertificate(std::string& CertFile, std::string& KeyFile);
// The same with DefaultFolder (with a trailing '/') as the default pair's folder.
void EnsureServerCertificateIn(std::string& CertFile, std::string& KeyFile,
                               const std::string& DefaultFolder);

// Whether the HTTPS server could load these files as it does at start (PEM, the key with
// Password as its pass phrase): empty when it could, else why not, naming the file.
std::string CertificateFileProblem(const std::string& CertFile);
std::string PrivateKeyFileProblem(const std::string& KeyFile, const std::string& Password);
// Both of the above, then that the key belongs to the certificate.
std::string CertificatePairProblem(const std::string& CertFile, const std::string& KeyFile,
                                   const std::string& Password);

// "certs" beside the executable when that folder can be written there, else "certs" in
// the service's folder under the program-data folder (where the service log goes). With a
// trailing '/'.
std::string DefaultCertFolder();
// The same choice for a given executable folder and program-data folder.
std::string DefaultCertFolderFor(const std::string& ExeFolder,
                                 const std::string& ProgramDataFolder);

// The openssl program to run: "openssl/openssl" or "openssl" beside the executable, else
// /usr/bin/openssl. Never looked up on the search path.
std::string FindOpenSsl();
// The errors OpenSSL queued on this thread, joined with "; " and taken off the queue;
// "unknown error" when there are none.
std::string OpenSslErrorText();
std::string FindOpenSslIn(const std::string& ExeFolder);

// Makes a new self-signed RSA-2048 pair (server authentication, 3650 days, naming
// localhost, 127.0.0.1 and this machine's host name and IPv4 addresses) at these paths
// with the openssl program OpenSslExe; the key file is private to the service's user.
void GenerateSelfSignedCert(const std::string& CertFile, const std::string& KeyFile,
                            const std::string& OpenSslExe = FindOpenSsl());

// Writes "req.cfg" (the request configuration of the self-signed certificate, CR LF
// lines) in Folder and returns its path. The common name is the first name, else the
// first address, else 127.0.0.1.
std::string WriteCertRequestConfig(const std::string& Folder,
                                   const std::vector<std::string>& Addresses,
                                   const std::vector<std::string>& Names);

// Appends this machine's IPv4 addresses (not 0.0.0.0, no repeats) and its host name.
void GetLocalAddresses(std::vector<std::string>& Addresses, std::vector<std::string>& Names);

// Runs Exe with Args (an argument vector, no shell) and no standard input. Output gets
// what it wrote to standard output and then standard error (at most 1 MiB kept), trimmed.
// True when it exited with code 0. Raises when it cannot be started, or when it runs past
// TimeoutMs (it is then killed), whether or not it keeps writing.
bool RunOpenSsl(const std::string& Exe, const std::vector<std::string>& Args, std::string& Output,
                uint32_t TimeoutMs = kOpenSslTimeoutMs);

}  // namespace orv
