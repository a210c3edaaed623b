/*
 * Plays the bundle maker's side for tests. The signer's constructor makes an Ed25519 key pair with
 * the openssl program in its own temporary directory, and Sign runs openssl over a file holding
 * the bytes. MakeZip builds an archive in memory with libzip. MakeSignedBundle joins them: it puts
 * the manifest first in the archive and signs the manifest text, not the archive.
 */
#include "fakes/BundleMaker.h"

#include <zip.h>

#include <stdexcept>

#include "api/CertManager.h"
#include "core/MiscUtils.h"

namespace orv::test {

namespace {

void RunOrRaise(const std::vector<std::string>& Args) {
  std::string Output;
  // Any failure carries openssl's captured output in the exception text.
  if (!RunOpenSsl("/usr/bin/openssl", Args, Output)) throw std::runtime_error("openssl failed: " + Output);
}

}  // namespace

TBundleSigner::TBundleSigner() {
  FPrivateKeyFile = FDir.File("signing.pem");
  FPublicKeyFile = FDir.File("signing_pub.pem");
  RunOrRaise({"genpkey", "-algorithm", "ed25519", "-out", FPrivateKeyFile});
  RunOrRaise({"pkey", "-in", FPrivateKeyFile, "-pubout", "-out", FPublicKeyFile});
  RunOrRaise({"pkey", "-in", FPrivateKeyFile, "-pubout", "-outform", "DER", "-out", FDir.File("pub.der")});
  const TBytes Der = ReadFileBytes(FDir.File("pub.der"));
  // An Ed25519 public key in DER form is 44 bytes: a 12-byte algorithm header and then the 32 raw
  // key bytes, which are the ones kept.
  if (Der.size() != 44) throw std::runtime_error("unexpected public key size");
  FPublicKeyBase64 = Base64Encode(TBytes(Der.end() - 32, Der.end()));
}

std::string TBundleSigner::Sign(const std::string& Bytes) const {
  WriteTextFile(FDir.File("to-sign"), Bytes);
  // -rawin is needed because Ed25519 signs the message itself, not a digest. Each call rewrites
  // the same two files in the signer's directory.
  RunOrRaise({"pkeyutl", "-sign", "-inkey", FPrivateKeyFile, "-rawin", "-in", FDir.File("to-sign"), "-out",
              FDir.File("signature")});
  return Base64Encode(ReadFileBytes(FDir.File("signature")));
}

std::string MakeZip(const TZipMembers& Members) {
  zip_error_t Error;
  zip_error_init(&Error);
  zip_source_t* Source = zip_source_buffer_create(nullptr, 0, 0, &Error);
  if (!Source) throw std::runtime_error("zip source");
  // Keeps the buffer source alive past zip_close, which writes the finished archive into it; the
  // bytes are then read back from it.
  zip_source_keep(Source);
  zip_t* Archive = zip_open_from_source(Source, ZIP_TRUNCATE, &Error);
  if (!Archive) throw std::runtime_error("zip open");
  for (const auto& [Name, Bytes] : Members) {
    // The member bytes are not copied, so Members must outlive the zip_close below.
    zip_source_t* Member = zip_source_buffer(Archive, Bytes.data(), Bytes.size(), 0);
    if (!Member || zip_file_add(Archive, Name.c_str(), Member, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("zip add " + Name);
  }
  if (zip_close(Archive) != 0) throw std::runtime_error("zip close");
  std::string Result;
  if (zip_source_open(Source) != 0) throw std::runtime_error("zip reopen");
  zip_source_seek(Source, 0, SEEK_END);
  Result.resize(static_cast<size_t>(zip_source_tell(Source)));
  zip_source_seek(Source, 0, SEEK_SET);
  if (zip_source_read(Source, Result.data(), Result.size()) != static_cast<zip_int64_t>(Result.size()))
    throw std::runtime_error("zip read");
  zip_source_close(Source);
  zip_source_free(Source);
  zip_error_fini(&Error);
  return Result;
}

TSignedBundle MakeSignedBundle(const TBundleSigner& Signer, const std::string& Manifest, const TZipMembers& Others) {
  TZipMembers Members = {{"manifest.json", Manifest}};
  Members.insert(Members.end(), Others.begin(), Others.end());
  return {MakeZip(Members), Signer.Sign(Manifest)};
}

}  // namespace orv::test
