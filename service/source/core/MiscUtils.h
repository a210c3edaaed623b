#pragma once
// Small stateless helpers shared by several subsystems: document ids, SHA-256 digests,
// byte-array conversions and image data URIs. Safe on any thread.

#include <cstdint>
#include <istream>
#include <exception>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

using TBytes = std::vector<uint8_t>;

// A new random GUID, upper-case hex in the 8-4-4-4-12 form, without braces (36 chars).
std::string NewGuidString();

// Lower-case hex SHA-256 of Bytes (of the empty text too). Raises std::runtime_error when
// OpenSSL cannot compute it.
std::string Sha256Hex(std::string_view Bytes);
// Lower-case hex SHA-256 of Bytes; the empty string for an empty array.
std::string BytesSha256Hex(const TBytes& Bytes);
// Lower-case hex SHA-256 of the file's content, read in pieces; empty when it cannot be read.
std::string FileSha256Hex(const std::string& Path);

// All bytes of Stream from position 0.
TBytes StreamToBytes(std::istream& Stream);
// A new stream holding a copy of Bytes, positioned at 0.
std::unique_ptr<std::stringstream> BytesToStream(const TBytes& Bytes);

// The whole file. Raises EFileError when it is missing or unreadable.
TBytes ReadFileBytes(const std::string& FileName);
// Creates or replaces Path with Bytes, readable by the owner only (mode 0600). An entry
// already at Path is removed first and a new file made exclusively, so a link there is
// never followed. Raises EFileError.
void WritePrivateFile(const std::string& Path, std::string_view Bytes);
void WritePrivateFile(const std::string& Path, const TBytes& Bytes);

// Image MIME type by extension (case-insensitive); "image/jpeg" for anything unknown.
std::string MimeTypeFromFileName(const std::string& FileName);

// "data:<mime>;base64,<data>". Raises "Image file not found: %s" for a missing file.
std::string ImageFileToDataUri(const std::string& FileName);

// Standard Base64 without line breaks, and its inverse (false on malformed input).
std::string Base64Encode(std::string_view Data);
std::string Base64Encode(const TBytes& Data);
bool Base64Decode(std::string_view Text, TBytes& Out);

// The class name of an exception as the log shows it ("EHttpError", "std::runtime_error").
std::string ExceptionClassName(const std::exception& Error);

// Text without the blanks and control characters (bytes up to 0x20) at either end. Safe
// on UTF-8: no byte of a multi-byte character is that small.
std::string_view TrimBlanks(std::string_view Text);

// Text, blanks at either end aside, as a whole decimal number with an optional sign ("+7",
// "-7"). False, and Value untouched, for anything else, a second sign or a number out of
// range.
bool TryReadInteger(std::string_view Text, int32_t& Value);
bool TryReadInteger(std::string_view Text, int64_t& Value);

// A equals B with the letters A to Z matched without case (other bytes exactly).
bool SameTextIgnoringCase(std::string_view A, std::string_view B);

// The letters A to Z made lower case (UpperAscii: a to z made upper case); every other
// byte, UTF-8 included, stays as it is. Unlike std::tolower they never depend on the
// process locale.
char LowerAsciiChar(char Ch);
std::string LowerAscii(std::string_view Text);
std::string UpperAscii(std::string_view Text);

// The characters 0-9 of Text, in order.
std::string DigitsOnly(std::string_view Text);

// The length of the well-formed UTF-8 character that starts at Pos of Text (1 to 4), or 0
// when none does: a stray or missing continuation byte, an overlong form, a surrogate or
// anything above U+10FFFF.
size_t Utf8CharLength(std::string_view Text, size_t Pos);
// True when all of Text is well-formed UTF-8.
bool IsUtf8(std::string_view Text);

class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orv
