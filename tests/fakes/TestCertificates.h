#pragma once
// Certificates for TLS tests, made at test time with the openssl command line (run
// from an argument vector): a test root, a server certificate for 127.0.0.1 signed by
// it, a client certificate whose key is encrypted with a pass phrase, and a second root
// with a server certificate of its own, which a client trusting only the first root
// must refuse. EC P-256 keys keep the set fast to make.

#include <string>

namespace orv::test {

struct TTestCertificates {
  std::string RootCert;  // the test root (CA)
  std::string ServerCert;
  std::string ServerKey;
  std::string ClientCert;
  std::string ClientKey;  // encrypted with ClientPassPhrase
  std::string ClientPassPhrase;
  std::string ClientCommonName;
  std::string OtherRootCert;  // a root nobody is told to trust
  std::string OtherServerCert;
  std::string OtherServerKey;
};

// Makes the whole set in Folder (which must exist). Raises std::runtime_error with
// openssl's own output when a step fails.
TTestCertificates MakeTestCertificates(const std::string& Folder);

// One set made on first use and kept for the whole test program (making them takes a
// moment); their folder lasts as long as the program.
const TTestCertificates& SharedTestCertificates();

// One more key pair signed by the root in Folder's set: a certificate for CommonName
// (with IP:127.0.0.1 as its address) and its key, encrypted when PassPhrase is not
// empty. KeyType is an openssl -newkey argument ("ec" or "rsa:1024" ...). Returns the
// certificate path; the key is Folder/Name.key.
std::string MakeSignedCertificate(const std::string& Folder, const std::string& Name,
                                  const std::string& CommonName, const std::string& IssuerCert,
                                  const std::string& IssuerKey, const std::string& PassPhrase,
                                  const std::string& KeyType = "ec");

}  // namespace orv::test
