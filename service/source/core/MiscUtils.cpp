/*
 * Provides small stateless helpers: random version-4 GUID text, SHA-256 hex digests of text, byte
 * arrays and files through OpenSSL, conversions between byte vectors and streams, whole-file reads
 * and owner-only file writes, Base64 through OpenSSL's block codec, and ASCII case, trimming,
 * UTF-8 checking and integer parsing. Errors are reported in three ways: the throwing helpers
 * raise std::runtime_error or EFileError, FileSha256Hex returns an empty string, and
 * TryReadInteger and Base64Decode return false. Apart from constant lookup tables, no state is
 * kept between calls.
 */
#include "core/MiscUtils.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <typeinfo>

#include "core/StrFormat.h"

namespace orv {

// Draws 16 bytes from OpenSSL's generator and throws rather than build a GUID from bytes it could
// not get.
std::string NewGuidString() {
  uint8_t Raw[16];
  if (RAND_bytes(Raw, sizeof Raw) != 1) throw std::runtime_error("random generator failed");
  // Keeps the low nibble and forces the high one to 4, e.g. 0xA7 becomes (0xA7 & 0x0F) | 0x40 =
  // 0x47.
  Raw[6] = static_cast<uint8_t>((Raw[6] & 0x0F) | 0x40);  // version 4
  // Forces the top two bits to 10, e.g. 0xFF becomes 0xBF.
  Raw[8] = static_cast<uint8_t>((Raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(36);
  for (int Index = 0; Index < 16; ++Index) {
    // Dashes before bytes 4, 6, 8 and 10 split the 16 bytes into groups of 4, 2, 2, 2 and 6, which
    // gives 8-4-4-4-12 hex digits.
    if (Index == 4 || Index == 6 || Index == 8 || Index == 10) Out += '-';
    Out += Hex[Raw[Index] >> 4];
    Out += Hex[Raw[Index] & 0x0F];
  }
  return Out;
}

namespace {

// Two digits per byte with the high nibble first, e.g. 0x3C becomes "3c"; the output is always
// twice Size long.
std::string LowerHex(const unsigned char* Data, size_t Size) {
  static const char kHex[] = "0123456789abcdef";
  std::string Out;
  Out.reserve(Size * 2);
  for (size_t Index = 0; Index < Size; ++Index) {
    Out += kHex[Data[Index] >> 4];
    Out += kHex[Data[Index] & 0x0F];
  }
  return Out;
}

}  // namespace

std::string Sha256Hex(std::string_view Bytes) {
  // EVP_MAX_MD_SIZE is an upper bound for the buffer; Length reports the real size, 32 for
  // SHA-256, so the result has 64 hex digits.
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  if (EVP_Digest(Bytes.data(), Bytes.size(), Digest, &Length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 could not be computed");
  return LowerHex(Digest, Length);
}

std::string BytesSha256Hex(const TBytes& Bytes) {
  // Unlike Sha256Hex, an empty array gives the empty string, not the digest of empty input.
  if (Bytes.empty()) return {};
  return Sha256Hex(std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()));
}

std::string FileSha256Hex(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  // A file that cannot be opened gives an empty result, not an exception as in ReadFileBytes.
  if (!In) return {};
  // The deleter frees the context on every return path below.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> Context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!Context || EVP_DigestInit_ex(Context.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> Buffer(1 << 16);
  // The last, short read sets eof and fail, but gcount still holds its bytes, so they are hashed
  // before the loop stops.
  while (In) {
    In.read(Buffer.data(), static_cast<std::streamsize>(Buffer.size()));
    if (In.gcount() > 0 &&
        EVP_DigestUpdate(Context.get(), Buffer.data(), static_cast<size_t>(In.gcount())) != 1)
      return {};
  }
  // Plain end of file leaves only eofbit and failbit; badbit marks a real read error, and a
  // partial digest is not returned then.
  if (In.bad()) return {};
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  if (EVP_DigestFinal_ex(Context.get(), Digest, &Length) != 1) return {};
  return LowerHex(Digest, Length);
}

TBytes StreamToBytes(std::istream& Stream) {
  // Clears eof or fail left by an earlier read, so the seek is not refused and the copy always
  // starts at byte 0 whatever the current position.
  Stream.clear();
  Stream.seekg(0);
  return TBytes(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

std::unique_ptr<std::stringstream> BytesToStream(const TBytes& Bytes) {
  auto Stream = std::make_unique<std::stringstream>(
      std::string(Bytes.begin(), Bytes.end()), std::ios::in | std::ios::out | std::ios::binary);
  Stream->seekg(0);
  return Stream;
}

TBytes ReadFileBytes(const std::string& FileName) {
  std::ifstream In(FileName, std::ios::binary);
  // errno still holds the reason from the failed open when the message is built.
  if (!In) throw EFileError(Format("Cannot open file \"%s\". %s", FileName, std::strerror(errno)));
  TBytes Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (In.bad()) throw EFileError(Format("Cannot read file \"%s\"", FileName));
  return Data;
}

void WritePrivateFile(const std::string& Path, std::string_view Bytes) {
  // A new file each time: whatever lies at Path (a link planted there included) is removed,
  // never written through, and an entry that reappears meanwhile makes the create fail.
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT)
    throw EFileError(Format("Cannot replace file \"%s\". %s", Path, std::strerror(errno)));
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd < 0) throw EFileError(Format("Cannot create file \"%s\". %s", Path, std::strerror(errno)));
  // open's 0600 is reduced by the umask, so fchmod sets the mode exactly.
  bool Ok = ::fchmod(Fd, 0600) == 0;
  size_t Done = 0;
  while (Ok && Done < Bytes.size()) {
    const ssize_t Written = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    // A write interrupted by a signal is retried; a write of zero bytes counts as failure so the
    // loop cannot spin.
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0)
      Ok = false;
    else
      Done += static_cast<size_t>(Written);
  }
  // errno is saved before close so that close cannot change the reason reported.
  const int Error = errno;
  // A close failure counts only when everything before it succeeded.
  if (::close(Fd) != 0 && Ok) Ok = false;
  if (!Ok) throw EFileError(Format("Cannot write file \"%s\". %s", Path, std::strerror(Error)));
}

void WritePrivateFile(const std::string& Path, const TBytes& Bytes) {
  WritePrivateFile(Path,
                   std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()));
}

std::string MimeTypeFromFileName(const std::string& FileName) {
  // The extension keeps its dot: "scan.PNG" gives ".PNG", then ".png"; a name with no dot gives ""
  // and falls through to JPEG.
  std::string Ext = std::filesystem::path(FileName).extension().string();
  // The cast to unsigned char keeps std::tolower defined for bytes at or above 0x80.
  std::transform(Ext.begin(), Ext.end(), Ext.begin(), [](unsigned char Ch) { return std::tolower(Ch); });
  if (Ext == ".png") return "image/png";
  if (Ext == ".gif") return "image/gif";
  if (Ext == ".webp") return "image/webp";
  if (Ext == ".bmp") return "image/bmp";
  return "image/jpeg";
}

std::string ImageFileToDataUri(const std::string& FileName) {
  std::error_code Error;
  // With the error_code form a stat failure reads as "not a regular file" instead of throwing;
  // directories are rejected as well.
  if (!std::filesystem::is_regular_file(FileName, Error)) {
    throw EFileError(Format("Image file not found: %s", FileName));
  }
  // A file that exists but cannot be read still raises EFileError from ReadFileBytes.
  const TBytes Data = ReadFileBytes(FileName);
  return Format("data:%s;base64,%s", MimeTypeFromFileName(FileName), Base64Encode(Data));
}

std::string Base64Encode(std::string_view Data) {
  // Four characters for every started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  std::string Out(4 * ((Data.size() + 2) / 3), '\0');
  int Written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                                reinterpret_cast<const unsigned char*>(Data.data()),
                                static_cast<int>(Data.size()));
  // Trims the buffer to the count EVP_EncodeBlock reports.
  Out.resize(static_cast<size_t>(Written));
  return Out;
}

std::string Base64Encode(const TBytes& Data) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(Data.data()), Data.size()));
}

bool Base64Decode(std::string_view Text, TBytes& Out) {
  std::string Clean;
  Clean.reserve(Text.size());
  for (char Ch : Text) {
    // Only whitespace is dropped; any other stray character is left in for EVP_DecodeBlock to
    // reject.
    if (Ch != '\r' && Ch != '\n' && Ch != ' ' && Ch != '\t') Clean += Ch;
  }
  Out.clear();
  // Empty or whitespace-only text is valid and decodes to no bytes.
  if (Clean.empty()) return true;
  if (Clean.size() % 4 != 0) return false;
  // EVP_DecodeBlock writes 3 bytes per 4 characters and counts each '=' as a zero byte: "TWE="
  // returns 3, and one '=' of padding leaves 2 bytes.
  Out.resize(Clean.size() / 4 * 3);
  int Written = EVP_DecodeBlock(Out.data(), reinterpret_cast<const unsigned char*>(Clean.data()),
                                static_cast<int>(Clean.size()));
  if (Written < 0) {
    Out.clear();
    return false;
  }
  size_t Padding = 0;
  if (Clean.back() == '=') ++Padding;
  if (Clean.size() > 1 && Clean[Clean.size() - 2] == '=') ++Padding;
  // Takes the zero bytes that came from padding off the decoded length.
  Out.resize(static_cast<size_t>(Written) - Padding);
  return true;
}

std::string ExceptionClassName(const std::exception& Error) {
  const char* Mangled = typeid(Error).name();
  int Status = 0;
  // The demangler allocates with malloc; on failure it returns null, free(nullptr) does nothing,
  // and the mangled name is used instead.
  char* Demangled = abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status);
  std::string Name = Status == 0 && Demangled ? Demangled : Mangled;
  std::free(Demangled);
  // Removes the prefix only at the start: "orv::EFileError" becomes "EFileError".
  if (Name.rfind("orv::", 0) == 0) Name.erase(0, 5);
  return Name;
}

char LowerAsciiChar(char Ch) {
  return (Ch >= 'A' && Ch <= 'Z') ? static_cast<char>(Ch - 'A' + 'a') : Ch;
}

std::string LowerAscii(std::string_view Text) {
  std::string Lowered(Text);
  for (char& Ch : Lowered) Ch = LowerAsciiChar(Ch);
  return Lowered;
}

std::string UpperAscii(std::string_view Text) {
  std::string Raised(Text);
  for (char& Ch : Raised)
    if (Ch >= 'a' && Ch <= 'z') Ch = static_cast<char>(Ch - 'a' + 'A');
  return Raised;
}

std::string DigitsOnly(std::string_view Text) {
  std::string Out;
  for (char Ch : Text) {
    if (Ch >= '0' && Ch <= '9') Out += Ch;
  }
  return Out;
}

// Pos must be less than Text.size(), because the lead byte is read without a check.
size_t Utf8CharLength(std::string_view Text, size_t Pos) {
  const auto Byte = [&](size_t At) { return static_cast<unsigned char>(Text[At]); };
  const unsigned char Lead = Byte(Pos);
  size_t Length = 0;
  unsigned char Low = 0x80, High = 0xBF;  // the range of the byte after the lead
  // C0 and C1 are left out because they could only start overlong two-byte forms; 80 to BF and F5
  // to FF cannot lead, and they give length 0.
  if (Lead < 0x80) {
    Length = 1;
  } else if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    if (Lead == 0xE0) Low = 0xA0;   // no overlong forms
    if (Lead == 0xED) High = 0x9F;  // no surrogates
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    if (Lead == 0xF0) Low = 0x90;
    if (Lead == 0xF4) High = 0x8F;  // nothing above U+10FFFF
  }
  // A sequence cut short by the end of Text also gives 0.
  if (Length == 0 || Pos + Length > Text.size()) return 0;
  for (size_t Index = 1; Index < Length; ++Index) {
    const unsigned char Next = Byte(Pos + Index);
    // Only the second byte uses the narrowed range: ED A0 80 fails because A0 is above 9F, and E0
    // 80 80 fails because 80 is below A0.
    if (Index == 1 ? Next < Low || Next > High : Next < 0x80 || Next > 0xBF) return 0;
  }
  return Length;
}

bool IsUtf8(std::string_view Text) {
  // Empty text is true; the scan stops at the first bad character.
  for (size_t Pos = 0; Pos < Text.size();) {
    const size_t Length = Utf8CharLength(Text, Pos);
    if (Length == 0) return false;
    Pos += Length;
  }
  return true;
}

bool SameTextIgnoringCase(std::string_view A, std::string_view B) {
  // Only A to Z are folded, so two UTF-8 letters that differ only in case still compare unequal.
  if (A.size() != B.size()) return false;
  for (size_t Index = 0; Index < A.size(); ++Index) {
    if (LowerAsciiChar(A[Index]) != LowerAsciiChar(B[Index])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view Text) {
  // Every control byte, NUL and space count as blank; bytes from 0x80 up do not.
  auto IsBlank = [](char Ch) { return static_cast<unsigned char>(Ch) <= ' '; };
  while (!Text.empty() && IsBlank(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && IsBlank(Text.back())) Text.remove_suffix(1);
  return Text;
}

namespace {

template <class TInteger>
bool ReadInteger(std::string_view Text, TInteger& Value) {
  Text = TrimBlanks(Text);
  // from_chars takes a "-" but no "+", and after a "+" it must not meet a second sign.
  if (!Text.empty() && Text.front() == '+') {
    Text.remove_prefix(1);
    // Rejects "+-5" and a bare "+", which from_chars would otherwise parse or report differently.
    if (Text.empty() || Text.front() < '0' || Text.front() > '9') return false;
  }
  TInteger Parsed = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Parsed);
  // The end check rejects trailing text such as "12a" or "1 2"; overflow, e.g. "2147483648" for
  // int32_t, gives result_out_of_range.
  if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size()) return false;
  // Value is assigned only on success, so the caller's old value survives a failure.
  Value = Parsed;
  return true;
}

}  // namespace

bool TryReadInteger(std::string_view Text, int32_t& Value) { return ReadInteger(Text, Value); }

bool TryReadInteger(std::string_view Text, int64_t& Value) { return ReadInteger(Text, Value); }

}  // namespace orv
