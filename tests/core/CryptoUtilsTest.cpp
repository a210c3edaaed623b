/*
 * Tests value encryption. EncryptValue returns a four-character prefix plus Base64 of the IV and
 * ciphertext, and DecryptValue accepts that form with the prefix in any case or with no prefix at
 * all. Short or damaged input raises ECryptoError. A 64-hex-digit ORVANTA_ENC_KEY in the
 * environment replaces the built-in key for as long as it is set. The last test checks that the
 * openssl command line decrypts the same bytes with the same key.
 */
#include "core/CryptoUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "core/MiscUtils.h"
#include "platform/ProcessRunner.h"

namespace orv {
namespace {

// Sets ORVANTA_ENC_KEY for one test and restores the unset state afterwards.
class TScopedEncKey {
 public:
  explicit TScopedEncKey(const char* Hex) { setenv("ORVANTA_ENC_KEY", Hex, 1); }
  ~TScopedEncKey() { unsetenv("ORVANTA_ENC_KEY"); }
};

// Each key is 64 hex digits, which is 32 bytes, the key length AES-256 needs.
constexpr const char* kKeyA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kKeyB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Turns Count bytes starting at From into lowercase hex, high nibble first; for example, byte 0xA5
// gives "a5". Used to pass the IV to openssl.
std::string Hex(const TBytes& Bytes, size_t From, size_t Count) {
  static const char* Digits = "0123456789abcdef";
  std::string Out;
  for (size_t Index = From; Index < From + Count; ++Index) {
    Out += Digits[Bytes[Index] >> 4];
    Out += Digits[Bytes[Index] & 15];
  }
  return Out;
}

TEST(CryptoUtils, RoundTripsEveryKindOfText) {
  for (const std::string& Text : {std::string(), std::string("secret"), std::string("Ünïcødé ✓ 処方箋"),
                                 std::string(1000, 'x'), std::string("exactly16bytes!!")}) {
    const std::string Encrypted = EncryptValue(Text);
    EXPECT_TRUE(IsEncryptedValue(Encrypted)) << Encrypted;
    EXPECT_EQ(DecryptValue(Encrypted), Text);
  }
}

TEST(CryptoUtils, EmptyTextIsOnePaddingBlockAndFormsNeverRepeat) {
  const std::string Empty = EncryptValue("");
  // 44 Base64 characters decode to 32 bytes: a 16-byte IV followed by one 16-byte block that holds
  // only padding.
  EXPECT_EQ(Empty.size(), 4u + 44u);
  // The IV is fresh on each call, so the same text never encrypts to the same form twice.
  EXPECT_NE(EncryptValue("same"), EncryptValue("same"));
}

TEST(CryptoUtils, PrefixInAnyCaseOrMissing) {
  const std::string Body = EncryptValue("pharmacy").substr(4);
  EXPECT_EQ(DecryptValue("enc:" + Body), "pharmacy");
  EXPECT_EQ(DecryptValue("Enc:" + Body), "pharmacy");
  EXPECT_EQ(DecryptValue(Body), "pharmacy");
  // The prefix is matched in any case, but only at the very start and only with its colon.
  EXPECT_TRUE(IsEncryptedValue("eNc:x"));
  EXPECT_FALSE(IsEncryptedValue("ENC"));
  EXPECT_FALSE(IsEncryptedValue("xENC:"));
}

TEST(CryptoUtils, ShortAndDamagedValuesRaise) {
  struct TCase {
    size_t Bytes;
    const char* Expected;
  };
  // 0 or 16 bytes leave no room for a block after the 16-byte IV. 17 and 40 bytes are long enough
  // to try, but leave 1 and 24 bytes after the IV, which are not whole 16-byte blocks.
  for (const TCase& Case : {TCase{0, "Encrypted data too short"}, TCase{16, "Encrypted data too short"},
                            TCase{17, "BCryptDecrypt failed ("}, TCase{40, "BCryptDecrypt failed ("}}) {
    const std::string Value = "ENC:" + Base64Encode(TBytes(Case.Bytes, 0x41));
    try {
      DecryptValue(Value);
      ADD_FAILURE() << Case.Bytes << " bytes decrypted";
    } catch (const ECryptoError& Error) {
      EXPECT_EQ(std::string(Error.what()).rfind(Case.Expected, 0), 0u) << Case.Bytes << ": " << Error.what();
    }
  }
  EXPECT_THROW(DecryptValue("ENC:not base64!"), ECryptoError);
}

TEST(CryptoUtils, KeyFromEnvironmentReplacesTheBuiltInKey) {
  const std::string BuiltIn = EncryptValue("text");
  std::string WithA;
  {
    TScopedEncKey Key(kKeyA);
    WithA = EncryptValue("text");
    EXPECT_EQ(DecryptValue(WithA), "text");
    // Under the environment key the built-in form no longer decrypts, and after the scope ends it
    // decrypts again. So the key in force is looked up at each call.
    EXPECT_THROW(DecryptValue(BuiltIn), ECryptoError);
  }
  {
    TScopedEncKey Key(kKeyB);
    EXPECT_THROW(DecryptValue(WithA), ECryptoError);
  }
  EXPECT_EQ(DecryptValue(BuiltIn), "text");
}

TEST(CryptoUtils, MalformedEnvironmentKeyIsAClearError) {
  // A value that is too short and a value with a non-hex digit both give the same message.
  for (const char* Bad : {"abc", "zz112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}) {
    TScopedEncKey Key(Bad);
    try {
      EncryptValue("x");
      ADD_FAILURE() << Bad;
    } catch (const ECryptoError& Error) {
      EXPECT_STREQ(Error.what(), "ORVANTA_ENC_KEY must hold 64 hex digits");
    }
  }
}

// The form is plain AES-256-CBC with PKCS#7 under the IV that leads the bytes: the
// openssl command line decrypts it with the same key.
TEST(CryptoUtils, OpensslCommandLineReadsTheForm) {
  TScopedEncKey Key(kKeyA);
  const std::string Plain = "jwt-token-Ω";
  TBytes Data;
  ASSERT_TRUE(Base64Decode(EncryptValue(Plain).substr(4), Data));
  test::TTempDir Dir;
  // Skips the 16-byte IV; only the ciphertext goes into the file, and the IV goes on the command
  // line.
  const std::string Cipher(Data.begin() + 16, Data.end());
  test::WriteTextFile(Dir.File("cipher.bin"), Cipher);
  TProcessOptions Options;
  Options.Args = {"openssl", "enc", "-d", "-aes-256-cbc", "-K", kKeyA, "-iv", Hex(Data, 0, 16),
                  "-in", Dir.File("cipher.bin")};
  Options.TimeoutMs = 20000;
  const TProcessResult Result = RunProcess(Options);
  ASSERT_TRUE(Result.Started) << Result.ErrorText;
  EXPECT_EQ(Result.ExitCode, 0) << Result.ErrorOutput;
  EXPECT_EQ(Result.Output, Plain);
}

}  // namespace
}  // namespace orv
