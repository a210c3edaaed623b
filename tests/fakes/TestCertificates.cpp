/*
 * Builds test certificates by running the openssl command line in order. Two self-signed EC roots
 * are made with "req -x509". Each leaf gets a key and signing request, and its root then signs it
 * with "x509 -req" and an extension file. Every step goes through RunOpenSsl, which throws with
 * the command and openssl's error output, so a half-made set is never returned. The shared set is
 * made once per program, in a temporary folder that a function-local static keeps alive.
 */
#include "TestCertificates.h"

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "TestSupport.h"
#include "platform/ProcessRunner.h"

namespace orv::test {

namespace {

// Args is taken by value so "openssl" can be put in front without touching the caller's vector. It
// raises when the program did not start, ran past 60 s, or exited with any non-zero code.
void RunOpenSsl(std::vector<std::string> Args) {
  Args.insert(Args.begin(), "openssl");
  TProcessOptions Options;
  Options.Args = Args;
  Options.TimeoutMs = 60000;
  const TProcessResult Result = RunProcess(Options);
  if (!Result.Started || Result.TimedOut || Result.ExitCode != 0) {
    std::string Command;
    // The command is rebuilt only for the error text, with a space after each argument; arguments
    // holding spaces are not quoted there.
    for (const std::string& Arg : Args) Command += Arg + " ";
    throw std::runtime_error("openssl failed: " + Command + "\n" + Result.ErrorText +
                             Result.ErrorOutput);
  }
}

std::vector<std::string> NewKeyArgs(const std::string& KeyType) {
  // "ec" alone names no curve, so it is expanded to a P-256 parameter; any other type, such as
  // "rsa:1024", is passed on as the -newkey value.
  if (KeyType == "ec") return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
  return {"-newkey", KeyType};
}

void AppendAll(std::vector<std::string>& To, const std::vector<std::string>& From) {
  To.insert(To.end(), From.begin(), From.end());
}

// A self-signed CA certificate and its key (not encrypted).
void MakeRoot(const std::string& Folder, const std::string& Name, const std::string& CommonName) {
  std::vector<std::string> Args = {"req", "-x509"};
  AppendAll(Args, NewKeyArgs("ec"));
  // CA:TRUE and keyCertSign are what let certificates signed later with "-CA" chain to this root;
  // "-nodes" leaves the root key unencrypted so it can sign without a pass phrase.
  AppendAll(Args, {"-nodes", "-keyout", Folder + "/" + Name + ".key", "-out",
                   Folder + "/" + Name + ".pem", "-days", "2", "-subj", "/CN=" + CommonName,
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"});
  RunOpenSsl(Args);
}

// Each signing takes the next serial by an atomic pre-increment, starting at 101, so certificates
// from one program never share a serial, even across threads.
std::atomic<int> GSerial{100};

}  // namespace

std::string MakeSignedCertificate(const std::string& Folder, const std::string& Name,
                                  const std::string& CommonName, const std::string& IssuerCert,
                                  const std::string& IssuerKey, const std::string& PassPhrase,
                                  const std::string& KeyType) {
  const std::string Base = Folder + "/" + Name;
  std::vector<std::string> Request = {"req", "-new"};
  AppendAll(Request, NewKeyArgs(KeyType));
  // An empty pass phrase writes the key unencrypted; otherwise "pass:" hands the phrase to openssl
  // on its command line to encrypt the key.
  if (PassPhrase.empty()) {
    Request.push_back("-nodes");
  } else {
    AppendAll(Request, {"-passout", "pass:" + PassPhrase});
  }
  AppendAll(Request,
            {"-keyout", Base + ".key", "-out", Base + ".csr", "-subj", "/CN=" + CommonName});
  RunOpenSsl(Request);
  {
    // The stream sits in its own scope so the file is flushed and closed before openssl reads it;
    // every leaf gets both server and client usage, so one function serves both roles.
    std::ofstream Extensions(Base + ".ext");
    Extensions << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth,clientAuth\n";
  }
  RunOpenSsl({"x509", "-req", "-in", Base + ".csr", "-CA", IssuerCert, "-CAkey", IssuerKey,
              "-set_serial", std::to_string(++GSerial), "-days", "2", "-extfile", Base + ".ext",
              "-out", Base + ".pem"});
  return Base + ".pem";
}

TTestCertificates MakeTestCertificates(const std::string& Folder) {
  TTestCertificates Set;
  MakeRoot(Folder, "root", "Orvanta Test Root");
  Set.RootCert = Folder + "/root.pem";
  const std::string RootKey = Folder + "/root.key";
  Set.ServerCert = MakeSignedCertificate(Folder, "server", "127.0.0.1", Set.RootCert, RootKey, "");
  Set.ServerKey = Folder + "/server.key";
  Set.ClientPassPhrase = "client pass phrase";
  Set.ClientCommonName = "Orvanta Test Client";
  Set.ClientCert = MakeSignedCertificate(Folder, "client", Set.ClientCommonName, Set.RootCert,
                                         RootKey, Set.ClientPassPhrase);
  Set.ClientKey = Folder + "/client.key";
  // The second root never signs anything of the first, so a client trusting only root.pem rejects
  // other_server.pem.
  MakeRoot(Folder, "other_root", "Another Test Root");
  Set.OtherRootCert = Folder + "/other_root.pem";
  Set.OtherServerCert = MakeSignedCertificate(Folder, "other_server", "127.0.0.1",
                                              Set.OtherRootCert, Folder + "/other_root.key", "");
  Set.OtherServerKey = Folder + "/other_server.key";
  return Set;
}

const TTestCertificates& SharedTestCertificates() {
  // Dir is constructed before Made and destroyed after it; if making the set throws, the next call
  // tries again, as the language requires for static initialisation.
  static TTempDir Dir;
  static const TTestCertificates Made = MakeTestCertificates(Dir.Path().string());
  return Made;
}

}  // namespace orv::test
