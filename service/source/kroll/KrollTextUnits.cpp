/*
 * Converts between UTF-8 and 16-bit code units and supplies the trimming, casing and integer
 * reading that the Kroll text rules use on those units. ToUnits decodes each sequence and splits a
 * character beyond U+FFFF into a surrogate pair. ToUtf8 rejoins the pairs and encodes each code
 * point through AppendUtf8, so valid UTF-8 comes back unchanged after a round trip.
 */
#include "kroll/KrollTextUnits.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace orv::textunits {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Picks 1 to 4 bytes by range; ToUtf8 passes it only values up to U+10FFFF.
void AppendUtf8(std::string& Out, uint32_t Code) {
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Code >> 18));
    Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

}  // namespace

TUnits ToUnits(std::string_view Text) {
  TUnits Out;
  Out.reserve(Text.size());
  size_t Pos = 0;
  while (Pos < Text.size()) {
    const uint8_t Lead = static_cast<uint8_t>(Text[Pos]);
    int Extra = 0;
    uint32_t Code = 0;
    if (Lead < 0x80) {
      Out.push_back(Lead);
      ++Pos;
      continue;
    }
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, fall to the else branch; C0
    // and C1 could only begin overlong forms.
    if (Lead >= 0xC2 && Lead <= 0xDF) {
      Extra = 1;
      Code = Lead & 0x1F;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
      Extra = 2;
      Code = Lead & 0x0F;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
      Extra = 3;
      Code = Lead & 0x07;
    } else {
      Out.push_back(kReplacement);
      ++Pos;
      continue;
    }
    // Checks that every continuation byte exists before any of them is read.
    bool Valid = Pos + Extra < Text.size();
    for (int Index = 1; Valid && Index <= Extra; ++Index) {
      const uint8_t Next = static_cast<uint8_t>(Text[Pos + Index]);
      if ((Next & 0xC0) != 0x80) Valid = false;
      Code = (Code << 6) | (Next & 0x3F);
    }
    // Least rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
    const uint32_t Least = Extra == 1 ? 0x80 : Extra == 2 ? 0x800 : 0x10000;
    // On failure only the lead byte is consumed; its continuation bytes then each read as U+FFFD
    // on later passes.
    if (!Valid || Code < Least || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
      Out.push_back(kReplacement);
      ++Pos;
      continue;
    }
    if (Code >= 0x10000) {
      // U+1F600 gives 0xF600 here, and so the units D83D and DE00.
      Code -= 0x10000;
      Out.push_back(static_cast<char16_t>(0xD800 + (Code >> 10)));
      Out.push_back(static_cast<char16_t>(0xDC00 + (Code & 0x3FF)));
    } else {
      Out.push_back(static_cast<char16_t>(Code));
    }
    Pos += Extra + 1;
  }
  return Out;
}

std::string ToUtf8(const TUnits& Units) {
  std::string Out;
  Out.reserve(Units.size());
  for (size_t Pos = 0; Pos < Units.size(); ++Pos) {
    const char16_t Unit = Units[Pos];
    if (Unit >= 0xD800 && Unit <= 0xDBFF && Pos + 1 < Units.size() && Units[Pos + 1] >= 0xDC00 &&
        Units[Pos + 1] <= 0xDFFF) {
      AppendUtf8(Out, 0x10000 + ((static_cast<uint32_t>(Unit) - 0xD800) << 10) + (Units[Pos + 1] - 0xDC00));
      ++Pos;
    } else if (Unit >= 0xD800 && Unit <= 0xDFFF) {
      AppendUtf8(Out, kReplacement);
    } else {
      AppendUtf8(Out, Unit);
    }
  }
  return Out;
}

TUnits Upper(TUnits Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(), UpperUnit);
  return Text;
}

TUnits Trim(const TUnits& Text) {
  size_t First = 0;
  size_t Last = Text.size();
  while (First < Last && Text[First] <= u' ') ++First;
  while (Last > First && Text[Last - 1] <= u' ') --Last;
  return Text.substr(First, Last - First);
}

bool TryInteger(const TUnits& Text, int& Value) {
  std::string Narrow;
  for (char16_t Ch : Text) {
    if (Ch > 0x7F) return false;
    Narrow += static_cast<char>(Ch);
  }
  const char* First = Narrow.data();
  const char* Last = Narrow.data() + Narrow.size();
  // from_chars takes a leading minus but not a plus, so the plus is skipped here and must be
  // followed by a digit; this keeps "+-5" from reading as -5.
  if (First != Last && *First == '+') {
    ++First;
    if (First == Last || *First < '0' || *First > '9') return false;
  }
  int Parsed = 0;
  const auto [End, Error] = std::from_chars(First, Last, Parsed);
  // An empty text, spaces, trailing characters or a value beyond 32 bits all fail, and Value is
  // left untouched.
  if (Error != std::errc() || End != Last) return false;
  Value = Parsed;
  return true;
}

// "0" and a non-integer both give 0, so callers cannot tell them apart.
int IntegerOrZero(const TUnits& Text) {
  int Value = 0;
  return TryInteger(Text, Value) ? Value : 0;
}

}  // namespace orv::textunits
