#include "kroll/KrollTextMatch.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

namespace orv {

namespace {

using TUnits = std::u16string;

constexpr char16_t kReplacement = 0xFFFD;

// UTF-8 to 16-bit code units; a malformed or overlong sequence gives one U+FFFD per byte
// that could not start a character.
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
    bool Valid = Pos + Extra < Text.size();
    for (int Index = 1; Valid && Index <= Extra; ++Index) {
      const uint8_t Next = static_cast<uint8_t>(Text[Pos + Index]);
      if ((Next & 0xC0) != 0x80) Valid = false;
      Code = (Code << 6) | (Next & 0x3F);
    }
    const uint32_t Least = Extra == 1 ? 0x80 : Extra == 2 ? 0x800 : 0x10000;
    if (!Valid || Code < Least || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
      Out.push_back(kReplacement);
      ++Pos;
      continue;
    }
    if (Code >= 0x10000) {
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

// 16-bit code units back to UTF-8; a lone surrogate (a pair cut apart) becomes U+FFFD.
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

bool IsUpperLetter(char16_t Ch) { return Ch >= u'A' && Ch <= u'Z'; }
bool IsLowerLetter(char16_t Ch) { return Ch >= u'a' && Ch <= u'z'; }
bool IsDigit(char16_t Ch) { return Ch >= u'0' && Ch <= u'9'; }

char16_t UpperUnit(char16_t Ch) { return IsLowerLetter(Ch) ? static_cast<char16_t>(Ch - 32) : Ch; }
char16_t LowerUnit(char16_t Ch) { return IsUpperLetter(Ch) ? static_cast<char16_t>(Ch + 32) : Ch; }

TUnits Upper(TUnits Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(), UpperUnit);
  return Text;
}

// Trim drops blanks and control characters at both ends.
TUnits Trim(const TUnits& Text) {
  size_t First = 0;
  size_t Last = Text.size();
  while (First < Last && Text[First] <= u' ') ++First;
  while (Last > First && Text[Last - 1] <= u' ') --Last;
  return Text.substr(First, Last - First);
}

TUnits Collapse(TUnits Text) {
  TUnits Out;
  Out.reserve(Text.size());
  for (char16_t Ch : Text) {
    if (Ch == u' ' && !Out.empty() && Out.back() == u' ') continue;
    Out.push_back(Ch);
  }
  return Out;
}

void ReplaceAll(TUnits& Text, std::u16string_view Found, std::u16string_view By) {
  size_t Pos = 0;
  while ((Pos = Text.find(Found, Pos)) != TUnits::npos) {
    Text.replace(Pos, Found.size(), By);
    Pos += By.size();
  }
}

constexpr std::array<std::u16string_view, 21> kMakerPrefixes = {
    u"APO",  u"TEVA", u"RATIO", u"SANDOZ", u"MYLAN", u"PMS",   u"NOVO", u"TARO", u"JAMP", u"AURO", u"MINT",
    u"ACT",  u"MAR",  u"SANIS", u"ODAN",   u"BIO",   u"PHL",   u"ACCEL", u"LIFE", u"NRA",  u"SDZ"};

constexpr std::array<std::pair<std::u16string_view, std::u16string_view>, 4> kRespellings = {{
    {u"PRAMIPREXOLE", u"PRAMIPEXOLE"},
    {u"FELLOPININE", u"FELODIPINE"},
    {u"SEMIGLUTIDE", u"SEMAGLUTIDE"},
    {u"TINACTEN", u"TINACTIN"},
}};

constexpr std::array<std::u16string_view, 12> kMonths = {u"JAN", u"FEB", u"MAR", u"APR", u"MAY", u"JUN",
                                                         u"JUL", u"AUG", u"SEP", u"OCT", u"NOV", u"DEC"};

TUnits StripPrefixUnits(const TUnits& Text) {
  for (std::u16string_view Prefix : kMakerPrefixes) {
    if (Text.size() > Prefix.size() && std::u16string_view(Text).starts_with(Prefix) && Text[Prefix.size()] == u' ')
      return Text.substr(Prefix.size() + 1);
  }
  return Text;
}

bool IsMatchChar(char16_t Ch) {
  return Ch == u'%' || Ch == u'.' || Ch == u'/' || IsDigit(Ch) || IsUpperLetter(Ch);
}

TUnits NormalizeMatchUnits(const TUnits& Text) {
  TUnits Out = Upper(Trim(Text));
  for (char16_t& Ch : Out) {
    if (!IsMatchChar(Ch)) Ch = u' ';
  }
  return Trim(Collapse(std::move(Out)));
}

char16_t LetterForDigit(char16_t Ch) {
  switch (Ch) {
    case u'1':
      return u'I';
    case u'0':
      return u'O';
    case u'5':
      return u'S';
    case u'8':
      return u'B';
    default:
      return 0;
  }
}

TUnits NormalizeDrugUnits(const TUnits& Text) {
  TUnits Out = Upper(Trim(Text));
  for (const auto& [Found, By] : kRespellings) ReplaceAll(Out, Found, By);
  // Left to right, so a fix made here counts as a letter for the next position.
  for (size_t Pos = 1; Pos + 1 < Out.size(); ++Pos) {
    const char16_t Letter = LetterForDigit(Out[Pos]);
    if (Letter != 0 && IsUpperLetter(Out[Pos - 1]) && IsUpperLetter(Out[Pos + 1])) Out[Pos] = Letter;
  }
  return Collapse(std::move(Out));
}

bool SharePrefixUnits(const TUnits& A, const TUnits& B) {
  for (size_t Length : {size_t{5}, size_t{4}, size_t{3}}) {
    if (A.size() >= Length && B.size() >= Length) return A.compare(0, Length, B, 0, Length) == 0;
  }
  return false;
}

int EditDistanceUnits(const TUnits& A, const TUnits& B) {
  // Two rows of the full table are enough for its last cell.
  std::vector<int> Previous(B.size() + 1);
  std::vector<int> Current(B.size() + 1);
  for (size_t Col = 0; Col <= B.size(); ++Col) Previous[Col] = static_cast<int>(Col);
  for (size_t Row = 1; Row <= A.size(); ++Row) {
    Current[0] = static_cast<int>(Row);
    for (size_t Col = 1; Col <= B.size(); ++Col) {
      const int Cost = A[Row - 1] == B[Col - 1] ? 0 : 1;
      Current[Col] = std::min({Previous[Col] + 1, Current[Col - 1] + 1, Previous[Col - 1] + Cost});
    }
    std::swap(Previous, Current);
  }
  return Previous[B.size()];
}

// A whole text as a 32-bit integer: an optional sign and digits only.
bool TryInteger(const TUnits& Text, int& Value) {
  std::string Narrow;
  for (char16_t Ch : Text) {
    if (Ch > 0x7F) return false;
    Narrow += static_cast<char>(Ch);
  }
  const char* First = Narrow.data();
  const char* Last = Narrow.data() + Narrow.size();
  if (First != Last && *First == '+') {
    ++First;
    if (First == Last || *First < '0' || *First > '9') return false;
  }
  int Parsed = 0;
  const auto [End, Error] = std::from_chars(First, Last, Parsed);
  if (Error != std::errc() || End != Last) return false;
  Value = Parsed;
  return true;
}

int IntegerOrZero(const TUnits& Text) {
  int Value = 0;
  return TryInteger(Text, Value) ? Value : 0;
}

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

std::string CollapseDoubleSpaces(std::string_view Text) { return ToUtf8(Collapse(ToUnits(Text))); }

std::string StripMakerPrefix(std::string_view Text) { return ToUtf8(StripPrefixUnits(ToUnits(Text))); }

std::string NormalizeMatchText(std::string_view Text) { return ToUtf8(NormalizeMatchUnits(ToUnits(Text))); }

std::string NormalizeDrugText(std::string_view Text) { return ToUtf8(NormalizeDrugUnits(ToUnits(Text))); }

bool SharePrefix(std::string_view A, std::string_view B) { return SharePrefixUnits(ToUnits(A), ToUnits(B)); }

int EditDistance(std::string_view A, std::string_view B) { return EditDistanceUnits(ToUnits(A), ToUnits(B)); }

double NameSimilarity(std::string_view A, std::string_view B) {
  auto Prepare = [](std::string_view Text) {
    TUnits Units = NormalizeDrugUnits(NormalizeMatchUnits(StripPrefixUnits(ToUnits(Text))));
    std::erase(Units, u' ');
    return Units;
  };
  const TUnits First = Prepare(A);
  const TUnits Second = Prepare(B);
  const size_t Longest = std::max(First.size(), Second.size());
  if (Longest == 0) return 0.0;
  double Score = 1.0 - static_cast<double>(EditDistanceUnits(First, Second)) / static_cast<double>(Longest);
  const size_t Shortest = std::min(First.size(), Second.size());
  if (Longest - Shortest > 4) Score -= 0.15;
  if (Score < 0.0) Score = 0.0;
  if (SharePrefixUnits(First, Second)) Score += 0.05;
  return std::min(Score, 1.0);
}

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
