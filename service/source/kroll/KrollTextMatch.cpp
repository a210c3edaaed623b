/*
 * Cleans and compares drug and patient names over 16-bit code units. Each public function converts
 * its UTF-8 input with ToUnits, works on the units, and converts any text result back with ToUtf8.
 * NameSimilarity chains the steps in a fixed order: maker prefix stripped, match normalization,
 * drug-name normalization, all spaces removed. Only then does it score with the edit distance and
 * the shared-prefix check.
 */
#include "kroll/KrollTextMatch.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "kroll/KrollTextUnits.h"

namespace orv {

namespace {

using namespace textunits;

TUnits Collapse(TUnits Text) {
  TUnits Out;
  Out.reserve(Text.size());
  for (char16_t Ch : Text) {
    // Drops a space that follows another space; every other character, tabs included, passes
    // through unchanged.
    if (Ch == u' ' && !Out.empty() && Out.back() == u' ') continue;
    Out.push_back(Ch);
  }
  return Out;
}

void ReplaceAll(TUnits& Text, std::u16string_view Found, std::u16string_view By) {
  size_t Pos = 0;
  while ((Pos = Text.find(Found, Pos)) != TUnits::npos) {
    Text.replace(Pos, Found.size(), By);
    // The search resumes after the inserted text, so a replacement that itself contains Found is
    // not matched again.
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

// Stops at the first listed prefix that is followed by a space; a text that is only the prefix, or
// runs on like "APOTHECARY", keeps it.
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

// Respellings apply to the upper-cased text before the digit fixes, so "am0xicillin" becomes
// "AMOXICILLIN". The first and last characters never change, since a fix needs a neighbour on each
// side.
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

// Uses only the longest length both texts reach: "METFORMIN" and "METFOREX" agree on 5 and give
// true, but "ABCDE" and "ABCDX" give false without trying 4 or 3.
bool SharePrefixUnits(const TUnits& A, const TUnits& B) {
  for (size_t Length : {size_t{5}, size_t{4}, size_t{3}}) {
    if (A.size() >= Length && B.size() >= Length) return A.compare(0, Length, B, 0, Length) == 0;
  }
  return false;
}

// "KITTEN" against "SITTING" gives 3: two substitutions and one insertion.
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

}  // namespace

std::string CollapseDoubleSpaces(std::string_view Text) { return ToUtf8(Collapse(ToUnits(Text))); }

std::string StripMakerPrefix(std::string_view Text) { return ToUtf8(StripPrefixUnits(ToUnits(Text))); }

std::string NormalizeMatchText(std::string_view Text) { return ToUtf8(NormalizeMatchUnits(ToUnits(Text))); }

std::string NormalizeDrugText(std::string_view Text) { return ToUtf8(NormalizeDrugUnits(ToUnits(Text))); }

bool SharePrefix(std::string_view A, std::string_view B) { return SharePrefixUnits(ToUnits(A), ToUnits(B)); }

int EditDistance(std::string_view A, std::string_view B) { return EditDistanceUnits(ToUnits(A), ToUnits(B)); }

double NameSimilarity(std::string_view A, std::string_view B) {
  auto Prepare = [](std::string_view Text) {
    // The prefix is stripped before upper-casing, so only a prefix already in capitals goes. "APO
    // METFORMIN" against "METFORMIN 500" prepares to "METFORMIN" and "METFORMIN500": distance 3
    // over 12 gives 0.75, plus 0.05 for "METFO", which makes 0.80.
    TUnits Units = NormalizeDrugUnits(NormalizeMatchUnits(StripPrefixUnits(ToUnits(Text))));
    std::erase(Units, u' ');
    return Units;
  };
  const TUnits First = Prepare(A);
  const TUnits Second = Prepare(B);
  const size_t Longest = std::max(First.size(), Second.size());
  // Two names that are empty after cleaning score 0.0, not a match.
  if (Longest == 0) return 0.0;
  double Score = 1.0 - static_cast<double>(EditDistanceUnits(First, Second)) / static_cast<double>(Longest);
  const size_t Shortest = std::min(First.size(), Second.size());
  // The penalty applies from a length gap of 5, and the score is floored at 0 before the prefix
  // bonus is added.
  if (Longest - Shortest > 4) Score -= 0.15;
  if (Score < 0.0) Score = 0.0;
  if (SharePrefixUnits(First, Second)) Score += 0.05;
  return std::min(Score, 1.0);
}

}  // namespace orv
