#include "kroll/KrollApiUtils.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "kroll/KrollTextUnits.h"

namespace orv {

namespace {

using namespace textunits;

constexpr std::array<std::u16string_view, 12> kMonths = {u"JAN", u"FEB", u"MAR", u"APR", u"MAY", u"JUN",
                                                         u"JUL", u"AUG", u"SEP", u"OCT", u"NOV", u"DEC"};

int MonthFromUnits(const TUnits& Text) {
  int Value = 0;
  if (TryInteger(Text, Value) && Value > 0) return Value;
  const TUnits Head = Upper(Trim(Text)).substr(0, 3);
  for (size_t Index = 0; Index < kMonths.size(); ++Index) {
    if (Head == kMonths[Index]) return static_cast<int>(Index) + 1;
  }
  return IntegerOrZero(Text);
}

// Pieces of a date: split at blanks, "-", "/" and line breaks, empty pieces dropped; a
// piece opened by a double quote runs to its closing quote ("" inside stands for one).
std::vector<TUnits> SplitDatePieces(const TUnits& Text) {
  std::vector<TUnits> Pieces;
  TUnits Piece;
  bool Quoted = false;
  auto Flush = [&] {
    if (!Piece.empty()) Pieces.push_back(std::move(Piece));
    Piece.clear();
  };
  for (size_t Pos = 0; Pos < Text.size(); ++Pos) {
    const char16_t Ch = Text[Pos];
    if (Quoted) {
      if (Ch != u'"') {
        Piece.push_back(Ch);
      } else if (Pos + 1 < Text.size() && Text[Pos + 1] == u'"') {
        Piece.push_back(u'"');
        ++Pos;
      } else {
        Quoted = false;
      }
    } else if (Ch == u'"' && Piece.empty()) {
      Quoted = true;
    } else if (Ch == u' ' || Ch == u'-' || Ch == u'/' || Ch == u'\r' || Ch == u'\n') {
      Flush();
    } else {
      Piece.push_back(Ch);
    }
  }
  Flush();
  return Pieces;
}

}  // namespace

std::string ProperCaseName(std::string_view Text) {
  TUnits Units = Trim(ToUnits(Text));
  std::transform(Units.begin(), Units.end(), Units.begin(), LowerUnit);
  // Characters beyond ASCII count as letters, so an accented letter does not open a word.
  auto IsWordChar = [](char16_t Ch) { return IsLowerLetter(Ch) || IsUpperLetter(Ch) || IsDigit(Ch) || Ch > 0x7F; };
  for (size_t Pos = 0; Pos < Units.size(); ++Pos) {
    if (IsLowerLetter(Units[Pos]) && (Pos == 0 || !IsWordChar(Units[Pos - 1]))) Units[Pos] = UpperUnit(Units[Pos]);
  }
  return ToUtf8(Units);
}

std::string DigitsOnly(std::string_view Text) {
  std::string Out;
  for (char Ch : Text) {
    if (Ch >= '0' && Ch <= '9') Out += Ch;
  }
  return Out;
}

std::string AlnumUpper(std::string_view Text) {
  std::string Out;
  for (char Ch : Text) {
    if (Ch >= 'a' && Ch <= 'z') {
      Out += static_cast<char>(Ch - 32);
    } else if ((Ch >= 'A' && Ch <= 'Z') || (Ch >= '0' && Ch <= '9')) {
      Out += Ch;
    }
  }
  return Out;
}

bool LooksLikePhoneNumber(std::string_view Text) { return DigitsOnly(Text).size() >= 9; }

bool LooksLikeNonHealthNumber(std::string_view Text) {
  const TUnits Trimmed = Trim(ToUnits(Text));
  if (Trimmed.empty()) return false;
  if (Trimmed.find_first_of(u"()") != TUnits::npos) return true;
  return DigitsOnly(Text).size() >= 13;
}

int MonthFromText(std::string_view Text) { return MonthFromUnits(ToUnits(Text)); }

bool ParseDateText(std::string_view Text, std::chrono::year_month_day& Date) {
  TUnits Units = Trim(ToUnits(Text));
  if (Units.empty() || Upper(Units) == u"NULL") return false;
  std::erase(Units, u',');
  const std::vector<TUnits> Pieces = SplitDatePieces(Units);
  if (Pieces.size() != 3) return false;
  int Year = 0;
  int Month = 0;
  int Day = 0;
  int FirstValue = 0;
  if (Pieces[0].size() == 4) {
    Year = IntegerOrZero(Pieces[0]);
    Month = MonthFromUnits(Pieces[1]);
    Day = IntegerOrZero(Pieces[2]);
  } else if ((TryInteger(Pieces[0], FirstValue) && FirstValue != 0) || MonthFromUnits(Pieces[0]) <= 0) {
    Day = IntegerOrZero(Pieces[0]);
    Month = MonthFromUnits(Pieces[1]);
    Year = IntegerOrZero(Pieces[2]);
  } else {
    Month = MonthFromUnits(Pieces[0]);
    Day = IntegerOrZero(Pieces[1]);
    Year = IntegerOrZero(Pieces[2]);
  }
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > 31) return false;
  const std::chrono::year_month_day Candidate{std::chrono::year{Year}, std::chrono::month{static_cast<unsigned>(Month)},
                                              std::chrono::day{static_cast<unsigned>(Day)}};
  if (!Candidate.ok()) return false;
  Date = Candidate;
  return true;
}

}  // namespace orv
