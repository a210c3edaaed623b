/*
 * Supplies the HTTPS server's certificate and key: the configured pair when its files exist,
 * otherwise a self-signed pair in a default folder, which is reused once it has been made.
 * EnsureServerCertificateIn chooses the case. GenerateSelfSignedCert writes a temporary request
 * configuration from GetLocalAddresses' results and runs openssl through RunOpenSsl, which starts
 * only a program given by path. The Problem functions load the files into a throwaway TLS context,
 * as the server would, and turn OpenSSL's error queue into a message.
 */
#include "api/CertManager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "platform/PrivateFiles.h"
#include "platform/ProcessRunner.h"
#include "platform/ProgramData.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxOpenSslOutput = 1024 * 1024;

bool FileExists(const std::string& Path) {
  std::error_code Error;
  // The error_code overload keeps an unreadable path from throwing; only a regular file counts, so
  // a folder with that name does not.
  return !Path.empty() && fs::is_regular_file(Path, Error);
}

using TSslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

TSslContext NewServerContext() {
  TSslContext Context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!Context) throw std::runtime_error("CertManager: OpenSSL could not make a TLS context");
  return Context;
}

// The pass phrase handed to OpenSSL (never a prompt on the terminal).
int PassPhrase(char* Buffer, int Size, int, void* Data) {
  const std::string& Password = *static_cast<const std::string*>(Data);
  // Returns 0 (no pass phrase) when the buffer cannot hold the password and its terminating zero:
  // with Size 8, an 8-byte password does not fit.
  if (Size <= 0 || static_cast<size_t>(Size) < Password.size() + 1) return 0;
  std::memcpy(Buffer, Password.data(), Password.size());
  Buffer[Password.size()] = '\0';
  return static_cast<int>(Password.size());
}

bool UseCertificate(SSL_CTX* Context, const std::string& CertFile) {
  return SSL_CTX_use_certificate_chain_file(Context, CertFile.c_str()) == 1;
}

bool UsePrivateKey(SSL_CTX* Context, const std::string& KeyFile, const std::string& Password) {
  SSL_CTX_set_default_passwd_cb(Context, PassPhrase);
  // OpenSSL keeps only this pointer, so Password must stay alive until the key has been loaded;
  // the callback reads it back through Data.
  SSL_CTX_set_default_passwd_cb_userdata(Context, const_cast<std::string*>(&Password));
  return SSL_CTX_use_PrivateKey_file(Context, KeyFile.c_str(), SSL_FILETYPE_PEM) == 1;
}

std::string JoinComma(const std::vector<std::string>& Items) {
  std::string Text;
  for (const auto& Item : Items) Text += (Text.empty() ? "" : ",") + Item;
  return Text;
}

std::string WithSlash(std::string Folder) {
  if (Folder.empty() || Folder.back() != '/') Folder += '/';
  return Folder;
}

struct TAddrInfoFree {
  void operator()(addrinfo* Info) const { freeaddrinfo(Info); }
};

}  // namespace

std::string OpenSslErrorText() {
  std::string Text;
  // Each ERR_get_error call takes one code off this thread's queue, so the loop empties it; each
  // message is cut to fit the 256-byte buffer.
  while (const unsigned long Code = ERR_get_error()) {
    char Line[256];
    ERR_error_string_n(Code, Line, sizeof Line);
    Text += (Text.empty() ? "" : "; ") + std::string(Line);
  }
  return Text.empty() ? "unknown error" : Text;
}

std::string DefaultCertFolderFor(const std::string& ExeFolder,
                                 const std::string& ProgramDataFolder) {
  const std::string Beside = WithSlash(ExeFolder) + "certs/";
  std::error_code Error;
  // When "certs" already exists it must itself be writable and searchable; when it does not, the
  // executable folder must be, so that "certs" can be made in it.
  const bool Writable = fs::is_directory(Beside, Error)
                            ? access(Beside.c_str(), W_OK | X_OK) == 0
                            : access(WithSlash(ExeFolder).c_str(), W_OK | X_OK) == 0;
  if (Writable) return Beside;
  return WithSlash(ProgramDataFolder) + "TAVIK/certs/";
}

std::string DefaultCertFolder() {
  return DefaultCertFolderFor(ExecutableFolder(), CommonProgramDataFolder());
}

void EnsureServerCertificate(std::string& CertFile, std::string& KeyFile) {
  EnsureServerCertificateIn(CertFile, KeyFile, DefaultCertFolder());
}

void EnsureServerCertificateIn(std::string& CertFile, std::string& KeyFile,
                               const std::string& DefaultFolder) {
  if (!CertFile.empty() && !KeyFile.empty() && FileExists(CertFile) && FileExists(KeyFile)) {
    LogFmt("CertManager: using configured certificate %s", CertFile);
    return;
  }
  // A path that is given but names no file raises. Trace: a certificate that is given and present,
  // with the key left empty, passes both tests and falls through, so both paths are replaced by
  // the default pair.
  if ((!CertFile.empty() && !FileExists(CertFile)) || (!KeyFile.empty() && !FileExists(KeyFile))) {
    throw std::runtime_error(
        Format("CertManager: configured cert_file/key_file not found (cert=\"%s\", key=\"%s\")",
               CertFile, KeyFile));
  }
  const std::string Folder = WithSlash(DefaultFolder);
  LogFmt("CertManager: self-signed certificate folder %s", Folder);
  CertFile = Folder + "server.crt";
  KeyFile = Folder + "server.key";
  // A pair left by an earlier start is reused, so the certificate stays the same between starts; a
  // new pair is made only when either file is missing, and it is written to both paths.
  if (FileExists(CertFile) && FileExists(KeyFile)) {
    LogFmt("CertManager: reusing self-signed certificate %s", CertFile);
    return;
  }
  GenerateSelfSignedCert(CertFile, KeyFile);
}

void GenerateSelfSignedCert(const std::string& CertFile, const std::string& KeyFile,
                            const std::string& OpenSslExe) {
  const std::string Folder = fs::path(CertFile).parent_path().string();
  if (!Folder.empty()) {
    try {
      // The certificate's folder, when the path has one, is made private before anything is
      // written in it; a failure is raised again with the folder named.
      CreatePrivateFolder(Folder);
    } catch (const std::exception& Error) {
      throw std::runtime_error(
          Format("CertManager: cannot create folder %s: %s", Folder, Error.what()));
    }
  }
  std::vector<std::string> Addresses, Names;
  GetLocalAddresses(Addresses, Names);
  LogFmt("CertManager: generating self-signed cert (IPs: %s; names: %s)", JoinComma(Addresses),
         JoinComma(Names));
  const std::string Cfg = WriteCertRequestConfig(Folder.empty() ? "." : Folder, Addresses, Names);
  // The guard's destructor removes req.cfg on every way out of this function, including the raises
  // below.
  struct TRemoveCfg {
    std::string Path;
    ~TRemoveCfg() {
      std::error_code Ignored;
      fs::remove(Path, Ignored);
    }
  } CfgGuard{Cfg};

  std::string Output;
  // "-nodes" leaves the new key unencrypted, so it loads without a pass phrase; "-x509" produces
  // the self-signed certificate directly rather than a request.
  if (!RunOpenSsl(OpenSslExe,
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
                   "-keyout", KeyFile, "-out", CertFile, "-config", Cfg},
                  Output)) {
    throw std::runtime_error(
        "CertManager: openssl failed to generate certificate. Ensure openssl is next to the "
        "service or at "
        "/usr/bin/openssl. Output: " +
        Output);
  }
  // An exit code of 0 is followed by a check that both files are really there.
  if (!FileExists(CertFile) || !FileExists(KeyFile)) {
    throw std::runtime_error("CertManager: openssl reported success but cert/key are missing");
  }
  MakeFilePrivate(KeyFile);
  // The fingerprint only goes into the log: if this second run fails, the path is logged instead,
  // although a time-out or a failed start still raises from RunOpenSsl.
  if (RunOpenSsl(OpenSslExe, {"x509", "-in", CertFile, "-noout", "-fingerprint", "-sha256"},
                 Output)) {
    LogFmt("CertManager: certificate ready (%s)", Output);
  } else {
    LogFmt("CertManager: certificate ready: %s", CertFile);
  }
}

std::string WriteCertRequestConfig(const std::string& Folder,
                                   const std::vector<std::string>& Addresses,
                                   const std::vector<std::string>& Names) {
  const std::string CommonName = !Names.empty()       ? Names.front()
                                 : !Addresses.empty() ? Addresses.front()
                                                      : "127.0.0.1";
  std::string Text =
      "[req]\r\ndistinguished_name = dn\r\nx509_extensions = v3\r\nprompt = no\r\n[dn]\r\nCN = " +
      CommonName +
      "\r\nO = Orvanta\r\n[v3]\r\nsubjectAltName = @san\r\nbasicConstraints = critical, "
      "CA:FALSE\r\n"
      "keyUsage = critical, digitalSignature, keyEncipherment\r\nextendedKeyUsage = "
      "serverAuth\r\n[san]\r\n"
      "DNS.1 = localhost\r\n";
  int Number = 2;
  for (const auto& Name : Names) Text += Format("DNS.%d = %s\r\n", Number++, Name);
  Text += "IP.1 = 127.0.0.1\r\n";
  Number = 2;
  for (const auto& Address : Addresses) Text += Format("IP.%d = %s\r\n", Number++, Address);

  const std::string Path = WithSlash(Folder) + "req.cfg";
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Text;
  // Closing before the check means a failed flush also shows on the stream, so a short write
  // raises instead of leaving a partial file unreported.
  Out.close();
  if (!Out) throw std::runtime_error(Format("CertManager: cannot write %s", Path));
  return Path;
}

void GetLocalAddresses(std::vector<std::string>& Addresses, std::vector<std::string>& Names) {
  char Host[257] = {};
  // One byte of the zero-filled buffer is held back, so the name stays terminated even when
  // gethostname truncates it; if the call fails, nothing is appended.
  if (gethostname(Host, sizeof Host - 1) != 0) return;
  const std::string Name(Host);
  if (!Name.empty()) Names.push_back(Name);
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  // Asking for one socket type keeps the resolver from listing each address once per type; any
  // repeats are still filtered below.
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Found = nullptr;
  // When the name cannot be resolved, only the host name is appended, with no addresses.
  if (Name.empty() || getaddrinfo(Name.c_str(), nullptr, &Hints, &Found) != 0) return;
  std::unique_ptr<addrinfo, TAddrInfoFree> Owner(Found);
  for (addrinfo* Item = Found; Item; Item = Item->ai_next) {
    if (Item->ai_family != AF_INET) continue;
    char Text[INET_ADDRSTRLEN] = {};
    const auto* Address = reinterpret_cast<const sockaddr_in*>(Item->ai_addr);
    if (!inet_ntop(AF_INET, &Address->sin_addr, Text, sizeof Text)) continue;
    const std::string Dotted(Text);
    if (Dotted.empty() || Dotted == "0.0.0.0") continue;
    if (std::find(Addresses.begin(), Addresses.end(), Dotted) == Addresses.end())
      Addresses.push_back(Dotted);
  }
}

std::string FindOpenSslIn(const std::string& ExeFolder) {
  // The bundled subfolder is tried first; /usr/bin/openssl is returned without checking that it
  // exists.
  for (const char* Relative : {"openssl/openssl", "openssl"}) {
    const std::string Candidate = WithSlash(ExeFolder) + Relative;
    if (FileExists(Candidate)) return Candidate;
  }
  return "/usr/bin/openssl";
}

std::string FindOpenSsl() { return FindOpenSslIn(ExecutableFolder()); }

bool RunOpenSsl(const std::string& Exe, const std::vector<std::string>& Args, std::string& Output,
                uint32_t TimeoutMs) {
  Output.clear();
  TProcessOptions Options;
  Options.Args.push_back(Exe);
  Options.Args.insert(Options.Args.end(), Args.begin(), Args.end());
  Options.TimeoutMs = TimeoutMs;
  Options.MaxOutputBytes = kMaxOpenSslOutput;
  // A bare name would be looked up on the search path; only a path is started.
  if (Exe.find('/') == std::string::npos) {
    throw std::runtime_error(Format("CertManager: failed to start openssl (%s): not a path", Exe));
  }
  const TProcessResult Result = RunProcess(Options);
  if (!Result.Started) {
    throw std::runtime_error(
        Format("CertManager: failed to start openssl (%s): %s", Exe, Result.ErrorText));
  }
  if (Result.TimedOut) throw std::runtime_error("CertManager: openssl timed out");
  std::string Both = Result.Output;
  // A newline is placed between the two outputs only when standard output has text that does not
  // already end in one.
  if (!Both.empty() && !Result.ErrorOutput.empty() && Both.back() != '\n') Both += '\n';
  Both += Result.ErrorOutput;
  // Joining can take the text past the cap, so it is cut back to the cap before trimming.
  if (Both.size() > kMaxOpenSslOutput) Both.resize(kMaxOpenSslOutput);
  Output = std::string(TrimBlanks(Both));
  // A non-zero exit does not raise: the caller gets false, with the output available for its
  // message.
  return Result.ExitCode == 0;
}

std::string CertificateFileProblem(const std::string& CertFile) {
  const TSslContext Context = NewServerContext();
  // Errors queued earlier on this thread are dropped, so the message reports only what this load
  // produced.
  ERR_clear_error();
  if (UseCertificate(Context.get(), CertFile)) return {};
  return Format("%s does not load as a PEM certificate (%s)", CertFile, OpenSslErrorText());
}

std::string PrivateKeyFileProblem(const std::string& KeyFile, const std::string& Password) {
  const TSslContext Context = NewServerContext();
  ERR_clear_error();
  if (UsePrivateKey(Context.get(), KeyFile, Password)) return {};
  return Format("%s does not load as a PEM private key with the configured key_password (%s)",
                KeyFile, OpenSslErrorText());
}

std::string CertificatePairProblem(const std::string& CertFile, const std::string& KeyFile,
                                   const std::string& Password) {
  // Each file is first loaded on its own, so that a bad file is named in the message; only then
  // are both loaded into one context and compared.
  if (std::string Problem = CertificateFileProblem(CertFile); !Problem.empty()) return Problem;
  if (std::string Problem = PrivateKeyFileProblem(KeyFile, Password); !Problem.empty())
    return Problem;
  const TSslContext Context = NewServerContext();
  ERR_clear_error();
  if (UseCertificate(Context.get(), CertFile) && UsePrivateKey(Context.get(), KeyFile, Password) &&
      SSL_CTX_check_private_key(Context.get()) == 1)
    return {};
  // The queue is emptied because this message does not include OpenSSL's errors.
  ERR_clear_error();
  return Format("the key %s does not belong to the certificate %s", KeyFile, CertFile);
}

}  // namespace orv
