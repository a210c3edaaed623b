#include "kroll/KrollApiUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orv {
namespace {

using namespace std::chrono;

struct TTextCase {
  const char* Input;
  const char* Expected;
};

TEST(KrollApiUtils, ProperCaseName) {
  const TTextCase Cases[] = {
      {"O'BRIEN-SMITH", "O'Brien-Smith"}, {"  mary ann  ", "Mary Ann"}, {"3RD", "3rd"},
      {"mcdonald", "Mcdonald"},           {"", ""},                     {"J.R.", "J.R."},
      {"JOS\xC3\x89" "E", "Jos\xC3\x89" "e"},  // only ASCII letters change case
  };
  for (const auto& Case : Cases) EXPECT_EQ(ProperCaseName(Case.Input), Case.Expected) << Case.Input;
}

TEST(KrollApiUtils, AlphanumericFilter) {
  EXPECT_EQ(AlnumUpper("v6b-1a1 \xC3\xA9!"), "V6B1A1");
}

TEST(KrollApiUtils, PhoneAndNonHealthNumbers) {
  struct TCase {
    const char* Text;
    bool Phone;
    bool NonHealth;
  } const Cases[] = {
      {"12345678", false, false},
      {"123456789", true, false},
      {"1-2-3 4.5.6 789", true, false},
      {"9876543210", true, false},
      {"9876 543 210", true, false},
      {"1234567890123", true, true},
      {"123 4567 890 123", true, true},
      {"(604)", false, true},
      {"12)", false, true},
      {"   ", false, false},
      {"", false, false},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(LooksLikePhoneNumber(Case.Text), Case.Phone) << Case.Text;
    EXPECT_EQ(LooksLikeNonHealthNumber(Case.Text), Case.NonHealth) << Case.Text;
  }
}

TEST(KrollApiUtils, MonthFromText) {
  struct TCase {
    const char* Text;
    int Expected;
  } const Cases[] = {
      {"7", 7}, {"13", 13}, {"jan", 1}, {" December", 12}, {"Sept", 9}, {"0", 0},
      {"-3", -3}, {"xyz", 0}, {"", 0}, {"ja", 0},
  };
  for (const auto& Case : Cases) EXPECT_EQ(MonthFromText(Case.Text), Case.Expected) << Case.Text;
}

TEST(KrollApiUtils, ParseDateTextReadsTheThreeOrders) {
  struct TCase {
    const char* Text;
    year_month_day Expected;
  } const Cases[] = {
      {"2024-01-05", 2024y / January / 5},
      {"05/01/2024", 2024y / January / 5},
      {"Jan 5, 2024", 2024y / January / 5},
      {"  5 january 2024 ", 2024y / January / 5},
      {"05/01/85", year{85} / January / 5},
      {"2024/Feb/29", 2024y / February / 29},
      {"\"05\" 01 2024", 2024y / January / 5},
      {"5\r\n1\n2024", 2024y / January / 5},
  };
  for (const auto& Case : Cases) {
    year_month_day Date{};
    EXPECT_TRUE(ParseDateText(Case.Text, Date)) << Case.Text;
    EXPECT_EQ(Date, Case.Expected) << Case.Text;
  }
}

TEST(KrollApiUtils, ParseDateTextRefusesAndLeavesTheOutputAlone) {
  const char* const Cases[] = {
      "",           "  ",         "null",       "NULL",        "Sept 5 2024", "31/02/2024", "2023-02-29",
      "05/2024",    "1 2 3 4",    "0/1/2024",   "5/13/2024",   "5/0/2024",    "10000-01-01", "abc def ghi",
      "0000-01-01", "jan 0 2024",
  };
  for (const char* Text : Cases) {
    year_month_day Date = 1999y / March / 3;
    EXPECT_FALSE(ParseDateText(Text, Date)) << Text;
    EXPECT_EQ(Date, 1999y / March / 3) << Text;
  }
}

}  // namespace
}  // namespace orv
