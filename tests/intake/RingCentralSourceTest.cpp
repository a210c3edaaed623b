#include "intake/RingCentralSource.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orv {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year;

TEST(RingCentralSource, TryParseIsoUtcDateTable) {
  const auto Day = sys_days{year{2026} / 3 / 1};
  struct TCase {
    const char* Text;
    bool Parses;
    TDateTime Expected;
  };
  const TCase Cases[] = {
      {"2026-03-01T08:09:10Z", true, Day + hours(8) + minutes(9) + seconds(10)},
      {"2026-03-01T08:09:10", true, Day + hours(8) + minutes(9) + seconds(10)},
      {"2026-03-01 08:09:10", true, Day + hours(8) + minutes(9) + seconds(10)},
      {"2026-03-01T08:09:10.5Z", true, Day + hours(8) + minutes(9) + seconds(10) + milliseconds(500)},
      {"2026-03-01T08:09:10.123456Z", true, Day + hours(8) + minutes(9) + seconds(10) + milliseconds(123)},
      {"2026-03-01T08:09:10.250+05:00", true, Day + hours(8) + minutes(9) + seconds(10) + milliseconds(250)},
      {"2024-02-29T00:00:00Z", true, sys_days{year{2024} / 2 / 29}},
      {"2026-03-01T08:09:10+05:00", false, {}},
      {"2026-03-01T08:09:10ZZ", false, {}},
      {"2026-03-01", false, {}},
      {"2026-02-29T00:00:00Z", false, {}},
      {"2026-13-01T00:00:00Z", false, {}},
      {"2026-03-01T24:00:00Z", false, {}},
      {"not a date", false, {}},
      {"", false, {}},
  };
  for (const TCase& Case : Cases) {
    TDateTime Value{};
    EXPECT_EQ(TryParseIsoUtcDate(Case.Text, Value), Case.Parses) << Case.Text;
    if (Case.Parses) {
      EXPECT_EQ(Value, Case.Expected) << Case.Text;
    }
  }
}

TEST(RingCentralSource, FormatIsUtcWithSecondsAndZ) {
  const TDateTime Value = sys_days{year{2026} / 1 / 2} + hours(3) + minutes(4) + seconds(5) + milliseconds(678);
  EXPECT_EQ(FormatIsoUtcDate(Value), "2026-01-02T03:04:05Z");
  TDateTime Back{};
  ASSERT_TRUE(TryParseIsoUtcDate(FormatIsoUtcDate(Value), Back));
  EXPECT_EQ(Back, Value - milliseconds(678));
}

TEST(RingCentralSource, InitialCursorIsAnHourAgo) {
  const auto Age = std::chrono::system_clock::now() - InitialRingCentralCursor();
  EXPECT_GE(Age, minutes(60));
  EXPECT_LT(Age, minutes(60) + seconds(5));
}

}  // namespace
}  // namespace orv
