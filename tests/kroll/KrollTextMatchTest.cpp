/*
 * Table tests for the text helpers used to match drug names: maker-prefix stripping, two
 * normalisers, space collapsing, a prefix check, an edit distance and the similarity score built
 * from them. Each case streams its input into the failure message, so a broken row names itself.
 */
#include "kroll/KrollTextMatch.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

struct TTextCase {
  const char* Input;
  const char* Expected;
};

TEST(KrollTextMatch, StripMakerPrefixTakesOneExactPrefixFollowedByASpace) {
  // Only an exact upper-case prefix followed by one space is removed, and only once. A second
  // space stays, as in the TEVA row, PMS APO X loses just PMS, and SDZ plus a space leaves an
  // empty string.
  const TTextCase Cases[] = {
      {"APO METFORMIN", "METFORMIN"},     {"TEVA  ATORVASTATIN", " ATORVASTATIN"},
      {"Apo Metformin", "Apo Metformin"}, {"APOMETFORMIN", "APOMETFORMIN"},
      {" APO METFORMIN", " APO METFORMIN"}, {"PMS APO X", "APO X"},
      {"APO", "APO"},                     {"SDZ ", ""},
  };
  for (const auto& Case : Cases) EXPECT_EQ(StripMakerPrefix(Case.Input), Case.Expected) << Case.Input;
}

TEST(KrollTextMatch, NormalizeMatchTextKeepsTheAllowedSetOnly) {
  // Letters and digits are upper-cased and kept along with '.', '%' and '/'. The accented letter,
  // the tab and the other symbols become blanks, which are then collapsed and trimmed.
  const TTextCase Cases[] = {
      {"  metformin 500mg ", "METFORMIN 500MG"},
      {"Tylenol #3 (30mg/300mg)", "TYLENOL 3 30MG/300MG"},
      {"hydrocortisone 0.5% cream", "HYDROCORTISONE 0.5% CREAM"},
      {"Crème\tNo-1", "CR ME NO 1"},
      {"***", ""},
  };
  for (const auto& Case : Cases) EXPECT_EQ(NormalizeMatchText(Case.Input), Case.Expected) << Case.Input;
}

TEST(KrollTextMatch, NormalizeDrugTextRespellsAndFixesDigitsBetweenLetters) {
  // A digit is read as a look-alike letter only with a letter on both sides, so B5B8C becomes
  // BSBBC. Digits at either end or beside another digit stay as they are.
  const TTextCase Cases[] = {
      {" pramiprexole  0.25mg ", "PRAMIPEXOLE 0.25MG"},
      {"fellopinine", "FELODIPINE"},
      {"SEMIGLUTIDE SEMIGLUTIDE", "SEMAGLUTIDE SEMAGLUTIDE"},
      {"tinacten", "TINACTIN"},
      {"AM0XICILLIN", "AMOXICILLIN"},
      {"0XY", "0XY"},        // first position untouched
      {"XY0", "XY0"},        // last position untouched
      {"A10B", "A10B"},      // digits next to digits untouched
      {"L1S1NOPRIL", "LISINOPRIL"},
      {"B5B8C", "BSBBC"},
      {"A 1 B", "A 1 B"},
      {"X   0", "X 0"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(NormalizeDrugText(Case.Input), Case.Expected) << Case.Input;
}

TEST(KrollTextMatch, CollapseDoubleSpaces) {
  EXPECT_EQ(CollapseDoubleSpaces("a     b  c d"), "a b c d");
  EXPECT_EQ(CollapseDoubleSpaces("  a  "), " a ");
  // Only the space character is collapsed; tabs pass through.
  EXPECT_EQ(CollapseDoubleSpaces("a\t\tb"), "a\t\tb");
}

TEST(KrollTextMatch, SharePrefixUsesTheLongestLengthBothHave) {
  struct TCase {
    const char* A;
    const char* B;
    bool Expected;
  } const Cases[] = {
      {"METFORMIN", "METFORMAX", true}, {"METFXRMIN", "METFORMIN", false}, {"ABCD", "ABCDEFG", true},
      {"ABCD", "ABCEFG", false},        {"ABC", "ABCXYZ", true},          {"AB", "AB", false},
      {"abcde", "ABCDE", false},        {"", "", false},
  };
  for (const auto& Case : Cases) EXPECT_EQ(SharePrefix(Case.A, Case.B), Case.Expected) << Case.A << " " << Case.B;
}

TEST(KrollTextMatch, EditDistanceCountsSixteenBitUnits) {
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3);
  EXPECT_EQ(EditDistance("", "abc"), 3);
  EXPECT_EQ(EditDistance("abc", ""), 3);
  EXPECT_EQ(EditDistance("same", "same"), 0);
  EXPECT_EQ(EditDistance("Abc", "abc"), 1);
  // é is two UTF-8 bytes but one code unit; a character beyond U+FFFF is two code units.
  EXPECT_EQ(EditDistance("\xC3\xA9", "e"), 1);
  EXPECT_EQ(EditDistance("\xF0\x9F\x98\x80", ""), 2);
}

TEST(KrollTextMatch, NameSimilarityScores) {
  struct TCase {
    const char* A;
    const char* B;
    double Expected;
  } const Cases[] = {
      {"", "", 0.0},
      {"***", "***", 0.0},                         // nothing left after cleaning
      {"Metformin", "Metformin", 1.0},
      {"metformin", "METFORMIN", 1.0},
      {"APO METFORMIN", "METFORMIN", 1.0},         // maker prefix removed
      {"Apo Metformin", "Metformin", 1.0 - 3.0 / 12.0 + 0.0},  // mixed case keeps it
      {"ABCDEFGHI", "ABCDE", 1.0 - 4.0 / 9.0 + 0.05},           // lengths differ by 4: no penalty
      {"ABCDEFGHIJ", "ABCDE", 1.0 - 5.0 / 10.0 - 0.15 + 0.05},  // by 5: penalised
      {"AM0XICILLIN", "AMOXICILLIN", 1.0},
      {"pramiprexole", "PRAMIPEXOLE", 1.0},
      {"LISINOPRIL 10 MG", "lisinopril 10mg", 1.0},
      {"XYZ", "ABCDEFGHIJ", 0.0},                  // negative raised to 0
      {"METFORMIN", "METFORMAX", 1.0 - 2.0 / 9.0 + 0.05},
  };
  for (const auto& Case : Cases)
    EXPECT_NEAR(NameSimilarity(Case.A, Case.B), Case.Expected, 1e-9) << Case.A << " / " << Case.B;
}

}  // namespace
}  // namespace orv
