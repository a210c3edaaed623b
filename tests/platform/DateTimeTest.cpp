/*
 * Checks that EncodeDateTime yields a value only for real calendar dates and times, and that
 * FormatDateTime renders that value back by pattern in local or UTC time.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

namespace orv {

TEST(DateTime, EncodeRefusesDatesThatDoNotExist) {
  struct {
    int Year, Month, Day, Hour, Minute, Second;
    bool Valid;
  } Cases[] = {
      {2024, 2, 29, 0, 0, 0, true},   {2023, 2, 29, 0, 0, 0, false}, {2000, 2, 29, 12, 0, 0, true},
      {1900, 2, 29, 0, 0, 0, false},  {2024, 4, 31, 0, 0, 0, false}, {2024, 13, 1, 0, 0, 0, false},
      {2024, 1, 1, 24, 0, 0, false},  {2024, 1, 1, 23, 59, 59, true}, {2024, 1, 1, 0, 60, 0, false},
      {0, 1, 1, 0, 0, 0, false},
  };
  // 1900 is refused and 2000 accepted for 29 February because a century year is a leap year only
  // when divisible by 400; hour 24, minute 60, month 13 and year 0 are all out of range.
  for (const auto& Case : Cases) {
    EXPECT_EQ(EncodeDateTime(Case.Year, Case.Month, Case.Day, Case.Hour, Case.Minute, Case.Second).has_value(),
              Case.Valid)
        << Case.Year << "-" << Case.Month << "-" << Case.Day << " " << Case.Hour << ":" << Case.Minute;
  }
}

TEST(DateTime, EncodeAndFormatRoundTripInLocalAndUtcTime) {
  // The seventh argument is milliseconds, which zzz pads to three digits as 042.
  const auto Local = EncodeDateTime(2024, 1, 31, 13, 5, 9, 42);
  ASSERT_TRUE(Local);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", *Local), "2024-01-31 13:05:09.042");
  EXPECT_EQ(FormatDateTime("yyyymmdd", *Local), "20240131");
  const auto Utc = EncodeDateTime(2024, 7, 1, 0, 0, 0, 0, true);
  ASSERT_TRUE(Utc);
  // The month here is 07, so the zeros after hh show that mm in that place is read as minutes, not
  // as the month.
  EXPECT_EQ(FormatDateTime("yyyy-mm-ddThh:mm:ss", *Utc, true), "2024-07-01T00:00:00");
  // 2024-07-01 lies 19,905 days after 1970-01-01, and 19,905 x 86,400 gives 1719792000, so the UTC
  // flag makes the value exactly that instant.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*Utc), 1719792000);
}

}  // namespace orv
