#pragma once
// The "ENC:" form of sensitive texts: "ENC:" followed by Base64 of a random 16-byte IV
// and the AES-256-CBC (PKCS#7) ciphertext of the text's UTF-8 bytes. One key serves
// every value: the environment variable ORVANTA_ENC_KEY (64 hex digits) when set, else
// the built-in key, so that any copy of the service reads what another wrote.
// Stateless; any thread may call.

#include <stdexcept>
#include <string>
#include <string_view>

namespace orv {

class ECryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when ORVANTA_ENC_KEY is unset or empty: the built-in key, which every copy of the
// service shares, is in use.
bool UsesBuiltInKey();

// True when Text begins with "ENC:" in any letter case.
bool IsEncryptedValue(std::string_view Text);

// A new "ENC:" form of Plain (a fresh random IV every call). Raises ECryptoError when a
// cryptography step fails or ORVANTA_ENC_KEY is not 64 hex digits.
std::string EncryptValue(std::string_view Plain);

// The plain text of an "ENC:" form; the prefix may be missing. Raises ECryptoError:
// "Encrypted data too short" when the decoded bytes are 16 or fewer, and "<step> failed
// (...)" for a wrong key, a damaged value or a length that is no multiple of 16.
std::string DecryptValue(std::string_view Text);

}  // namespace orv
