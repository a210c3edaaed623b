#pragma once
// The 16-bit code-unit view of UTF-8 texts on which the Kroll text rules count lengths,
// positions and prefixes: a character beyond U+FFFF is two units, and invalid UTF-8 bytes
// read as U+FFFD. Casing and character classes cover the ASCII letters and digits only.

#include <string>
#include <string_view>

namespace orv::textunits {

using TUnits = std::u16string;

// UTF-8 to 16-bit code units; a malformed or overlong sequence gives one U+FFFD per byte
// that could not start a character.
TUnits ToUnits(std::string_view Text);

// 16-bit code units back to UTF-8; a lone surrogate (a pair cut apart) becomes U+FFFD.
std::string ToUtf8(const TUnits& Units);

inline bool IsUpperLetter(char16_t Ch) { return Ch >= u'A' && Ch <= u'Z'; }
inline bool IsLowerLetter(char16_t Ch) { return Ch >= u'a' && Ch <= u'z'; }
inline bool IsDigit(char16_t Ch) { return Ch >= u'0' && Ch <= u'9'; }

inline char16_t UpperUnit(char16_t Ch) { return IsLowerLetter(Ch) ? static_cast<char16_t>(Ch - 32) : Ch; }
inline char16_t LowerUnit(char16_t Ch) { return IsUpperLetter(Ch) ? static_cast<char16_t>(Ch + 32) : Ch; }

// ASCII letters upper-cased.
TUnits Upper(TUnits Text);

// Blanks and control characters (up to U+0020) dropped at both ends.
TUnits Trim(const TUnits& Text);

// A whole text as a 32-bit integer: an optional sign and digits only.
bool TryInteger(const TUnits& Text, int& Value);

// The integer value of Text, or 0 when it is not one.
int IntegerOrZero(const TUnits& Text);

}  // namespace orv::textunits
