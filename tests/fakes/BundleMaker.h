#pragma once
// The maker's side of control-plane bundles, for tests: a fresh Ed25519 signing key made
// with the openssl program, zip archives built with libzip, and manifest signatures.

#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace orv::test {

class TBundleSigner {
 public:
  // Makes a new key pair; raises when openssl fails.
  TBundleSigner();
  // The public key as a PEM file, and as the raw 32 bytes in Base64.
  const std::string& PublicKeyFile() const { return FPublicKeyFile; }
  const std::string& PublicKeyBase64() const { return FPublicKeyBase64; }
  // The Base64 Ed25519 signature over Bytes.
  std::string Sign(const std::string& Bytes) const;

 private:
  TTempDir FDir;
  std::string FPrivateKeyFile;
  std::string FPublicKeyFile;
  std::string FPublicKeyBase64;
};

using TZipMembers = std::vector<std::pair<std::string, std::string>>;
// A zip archive (deflated members) holding Members in order.
std::string MakeZip(const TZipMembers& Members);

// A bundle and the signature the gateway's manifest carries for it.
struct TSignedBundle {
  std::string Bytes;
  std::string Signature;
};
// A zip of manifest.json (Manifest exactly) and Others, signed over Manifest.
TSignedBundle MakeSignedBundle(const TBundleSigner& Signer, const std::string& Manifest, const TZipMembers& Others);

}  // namespace orv::test
