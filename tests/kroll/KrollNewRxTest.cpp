#include "kroll/KrollNewRx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv {
namespace {

TEST(KrollNewRx, ParseNumberTakesTheFirstNumberOfAText) {
  struct TCase {
    std::string Text;
    double Expected;
  } Cases[] = {
      {"30", 30},        {" 2.5 ", 2.5},   {"Qty: 2.5 mL", 2.5}, {"1,000", 1},      {"1,5", 1.5},
      {"\"12\"", 12},    {"'7'", 7},       {"take 3 tabs", 3},   {"-4", -4},        {"+.5", 0.5},
      {"abc", -1},       {"", -1},         {"NULL", -1},         {"null", -1},      {"Qty:", -1},
      {"1.2.3", -1},     {"+-5", -1},      {"-", -1},            {"5-10", -1},      {"#1 of 2", 1},
  };
  for (const TCase& Case : Cases) EXPECT_DOUBLE_EQ(ParseNumber(Case.Text, -1), Case.Expected) << Case.Text;
}

TEST(KrollNewRx, ParseNumberLogsARunThatDoesNotConvert) {
  std::vector<std::string> Lines;
  const KrollLogProc Log = [&Lines](const std::string& Line) { Lines.push_back(Line); };
  EXPECT_DOUBLE_EQ(ParseNumber(" 1.2.3 tabs", 9, Log), 9);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], "Invalid numeric value \" 1.2.3 tabs\": '1.2.3' is not a valid floating point value");
  EXPECT_DOUBLE_EQ(ParseNumber("none", 9, Log), 9);
  EXPECT_EQ(Lines.size(), 1u);  // no number at all is not a fault
}

}  // namespace
}  // namespace orv
