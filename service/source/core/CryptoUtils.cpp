/*
 * Encrypts and decrypts single texts with OpenSSL's AES-256-CBC. EncryptValue draws a fresh IV,
 * puts it in front of the ciphertext and Base64-encodes both behind "ENC:", and DecryptValue
 * undoes those steps. Both fetch the key through CurrentKey on every call, so a changed
 * ORVANTA_ENC_KEY applies from the next call on. Each call owns its own cipher context, and
 * TCipherCtx frees it on every exit path, thrown errors included.
 */
#include "core/CryptoUtils.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "core/MiscUtils.h"
#include "core/StrFormat.h"

namespace orv {

namespace {

// The IV length equals the AES block size, which is also the most padding CBC can add, so
// EncryptValue reserves this size twice.
constexpr size_t kIvSize = 16;
constexpr size_t kKeySize = 32;
using TKey = std::array<unsigned char, kKeySize>;

// The key every copy of the service shares unless ORVANTA_ENC_KEY replaces it.
constexpr TKey kBuiltInKey = {0x4f, 0x72, 0x76, 0x61, 0x6e, 0x74, 0x61, 0x2d, 0x45, 0x4e, 0x43,
                              0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x9a, 0x31, 0xc4, 0x57, 0x0e, 0xb2,
                              0x68, 0xd3, 0x7f, 0x25, 0x4a, 0xe9, 0x13, 0x86, 0xbc, 0x5d};

// Each step keeps the name it has on Windows (BCrypt...), so an error text names the same
// stage on every platform.
[[noreturn]] void RaiseStep(const char* Step) {
  // Takes the earliest queued OpenSSL error for the message, then empties the thread's error queue
  // so a later failure is not reported with a stale code.
  const unsigned long Code = ERR_get_error();
  ERR_clear_error();
  throw ECryptoError(Format("%s failed (OpenSSL error 0x%08X)", Step, Code & 0xFFFFFFFFul));
}

void Check(int Result, const char* Step) {
  if (Result != 1) RaiseStep(Step);
}

int HexDigit(char Ch) {
  if (Ch >= '0' && Ch <= '9') return Ch - '0';
  if (Ch >= 'a' && Ch <= 'f') return Ch - 'a' + 10;
  if (Ch >= 'A' && Ch <= 'F') return Ch - 'A' + 10;
  return -1;
}

// Reads the variable on every call. Each pair of hex digits becomes one byte, high digit first:
// "a3" gives 10*16+3 = 163. A length other than 64, or any character that is not a hex digit,
// raises before a key is returned.
TKey CurrentKey() {
  if (UsesBuiltInKey()) return kBuiltInKey;
  const std::string_view Hex(std::getenv("ORVANTA_ENC_KEY"));
  TKey Key{};
  if (Hex.size() != kKeySize * 2) throw ECryptoError("ORVANTA_ENC_KEY must hold 64 hex digits");
  for (size_t Index = 0; Index < kKeySize; ++Index) {
    const int High = HexDigit(Hex[Index * 2]);
    const int Low = HexDigit(Hex[Index * 2 + 1]);
    if (High < 0 || Low < 0) throw ECryptoError("ORVANTA_ENC_KEY must hold 64 hex digits");
    Key[Index] = static_cast<unsigned char>(High * 16 + Low);
  }
  return Key;
}

struct TCipherFree {
  void operator()(EVP_CIPHER_CTX* Ctx) const { EVP_CIPHER_CTX_free(Ctx); }
};
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherFree>;

TCipherCtx NewContext() {
  TCipherCtx Ctx(EVP_CIPHER_CTX_new());
  if (!Ctx) RaiseStep("BCryptOpenAlgorithmProvider");
  return Ctx;
}

}  // namespace

// An empty value counts as unset, so a variable exported as "" selects the built-in key rather
// than failing the 64-digit check in CurrentKey.
bool UsesBuiltInKey() {
  const char* Env = std::getenv("ORVANTA_ENC_KEY");
  return !Env || !*Env;
}

bool IsEncryptedValue(std::string_view Text) {
  if (Text.size() < 4) return false;
  auto Upper = [](char Ch) { return (Ch >= 'a' && Ch <= 'z') ? static_cast<char>(Ch - 32) : Ch; };
  return Upper(Text[0]) == 'E' && Upper(Text[1]) == 'N' && Upper(Text[2]) == 'C' && Text[3] == ':';
}

std::string EncryptValue(std::string_view Plain) {
  const TKey Key = CurrentKey();
  // Room for the IV, the plain bytes and one full padding block. For 5 plain bytes that is 16 + 5
  // + 16 = 37; PKCS#7 then writes one 16-byte block, so the resize below keeps 16 + 16 = 32.
  TBytes Out(kIvSize + Plain.size() + kIvSize);
  Check(RAND_bytes(Out.data(), kIvSize), "BCryptGenRandom");
  TCipherCtx Ctx = NewContext();
  Check(EVP_EncryptInit_ex(Ctx.get(), EVP_aes_256_cbc(), nullptr, Key.data(), Out.data()),
        "BCryptGenerateSymmetricKey");
  int Written = 0;
  int Final = 0;
  Check(EVP_EncryptUpdate(Ctx.get(), Out.data() + kIvSize, &Written,
                          reinterpret_cast<const unsigned char*>(Plain.data()), static_cast<int>(Plain.size())),
        "BCryptEncrypt");
  // Final writes the padded last block right after what Update produced; the resize then trims the
  // unused reserve.
  Check(EVP_EncryptFinal_ex(Ctx.get(), Out.data() + kIvSize + Written, &Final), "BCryptEncrypt");
  Out.resize(kIvSize + static_cast<size_t>(Written + Final));
  return "ENC:" + Base64Encode(Out);
}

std::string DecryptValue(std::string_view Text) {
  // The prefix is optional, so a bare Base64 text decrypts the same way.
  if (IsEncryptedValue(Text)) Text.remove_prefix(4);
  TBytes Data;
  if (!Base64Decode(Text, Data)) throw ECryptoError("Encrypted value is not valid Base64");
  // At least one byte past the IV is required. A cipher length that is not a multiple of 16 is
  // left for DecryptFinal to reject.
  if (Data.size() <= kIvSize) throw ECryptoError("Encrypted data too short");
  const TKey Key = CurrentKey();
  TCipherCtx Ctx = NewContext();
  Check(EVP_DecryptInit_ex(Ctx.get(), EVP_aes_256_cbc(), nullptr, Key.data(), Data.data()),
        "BCryptGenerateSymmetricKey");
  const size_t CipherSize = Data.size() - kIvSize;
  // Update and Final together write at most the cipher length, so the extra 16 bytes are only
  // slack. Padding removal shrinks the result at the resize.
  std::string Plain(CipherSize + kIvSize, '\0');
  int Written = 0;
  int Final = 0;
  auto* Target = reinterpret_cast<unsigned char*>(Plain.data());
  Check(EVP_DecryptUpdate(Ctx.get(), Target, &Written, Data.data() + kIvSize, static_cast<int>(CipherSize)),
        "BCryptDecrypt");
  Check(EVP_DecryptFinal_ex(Ctx.get(), Target + Written, &Final), "BCryptDecrypt");
  Plain.resize(static_cast<size_t>(Written + Final));
  return Plain;
}

}  // namespace orv
