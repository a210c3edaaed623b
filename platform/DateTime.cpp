/*
 * Turns system_clock time points into text by a small token pattern, and builds time points from
 * calendar fields, in both cases through the C library's broken-down time in local time or UTC.
 * FormatDateTime walks the pattern from left to right, and FormatLocalDateTime fixes that pattern
 * to one form. EncodeDateTime checks every field before handing them to timegm or mktime.
 */
#include "platform/DateTime.h"

#include <cerrno>
#include <ctime>

namespace orv {

namespace {
// Pads on the left with zeros up to Width and never truncates: 7 at width 3 gives "007", while
// 12345 at width 4 stays "12345".
void AppendNumber(std::string& Out, int Value, int Width) {
  std::string Digits = std::to_string(Value);
  if (static_cast<int>(Digits.size()) < Width) Out.append(Width - Digits.size(), '0');
  Out += Digits;
}
}  // namespace

std::string FormatDateTime(std::string_view Pattern, TDateTime Time, bool Utc) {
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(Time);
  std::tm Parts{};
  if (Utc) {
    gmtime_r(&Seconds, &Parts);
  } else {
    localtime_r(&Seconds, &Parts);
  }
  auto SinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(Time.time_since_epoch());
  // Milliseconds come from the epoch count, since the tm has no fraction; before 1970 the
  // remainder is negative, so -1500 ms gives -500, which the next line turns into 500.
  int Millis = static_cast<int>(SinceEpoch.count() % 1000);
  if (Millis < 0) Millis += 1000;

  std::string Out;
  // Only hh sets this and only yyyy and mm clear it, so literals in between do not break it:
  // "hh:mm" reads minutes, and a later mm reads the month again.
  bool AfterHour = false;
  size_t Pos = 0;
  auto StartsWith = [&](std::string_view Token) { return Pattern.substr(Pos, Token.size()) == Token; };
  // Tokens are tried at each position in this order; a letter run that matches none, such as "yy"
  // or "m", is copied one character at a time.
  while (Pos < Pattern.size()) {
    if (StartsWith("yyyy")) {
      AppendNumber(Out, Parts.tm_year + 1900, 4);
      Pos += 4;
      AfterHour = false;
    } else if (StartsWith("zzz")) {
      AppendNumber(Out, Millis, 3);
      Pos += 3;
    } else if (StartsWith("mm")) {
      AppendNumber(Out, AfterHour ? Parts.tm_min : Parts.tm_mon + 1, 2);
      Pos += 2;
      AfterHour = false;
    } else if (StartsWith("dd")) {
      AppendNumber(Out, Parts.tm_mday, 2);
      Pos += 2;
    } else if (StartsWith("hh")) {
      AppendNumber(Out, Parts.tm_hour, 2);
      Pos += 2;
      AfterHour = true;
    } else if (StartsWith("nn")) {
      AppendNumber(Out, Parts.tm_min, 2);
      Pos += 2;
    } else if (StartsWith("ss")) {
      AppendNumber(Out, Parts.tm_sec, 2);
      Pos += 2;
    } else {
      Out += Pattern[Pos++];
    }
  }
  return Out;
}

std::optional<TDateTime> EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                                        int Millis, bool Utc) {
  const std::chrono::year_month_day Date{std::chrono::year(Year), std::chrono::month(static_cast<unsigned>(Month)),
                                         std::chrono::day(static_cast<unsigned>(Day))};
  // Date.ok() rejects days past the month's end with leap years counted, so 29 February fails for
  // 2023 and passes for 2024.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || !Date.ok() || Hour < 0 || Hour > 23 ||
      Minute < 0 || Minute > 59 || Second < 0 || Second > 59 || Millis < 0 || Millis > 999) {
    return std::nullopt;
  }
  std::tm Parts{};
  Parts.tm_year = Year - 1900;
  Parts.tm_mon = Month - 1;
  Parts.tm_mday = Day;
  Parts.tm_hour = Hour;
  Parts.tm_min = Minute;
  Parts.tm_sec = Second;
  // -1 lets mktime decide whether daylight saving time applies to this local time.
  Parts.tm_isdst = -1;
  std::time_t Seconds;
  if (Utc) {
    Seconds = timegm(&Parts);
  } else {
    // mktime returns -1 both on failure and for the second before the epoch, so errno, cleared
    // here, tells the two apart.
    errno = 0;
    Seconds = std::mktime(&Parts);
    if (Seconds == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  }
  // The milliseconds are added after conversion because the broken-down time holds whole seconds
  // only.
  return std::chrono::system_clock::from_time_t(Seconds) + std::chrono::milliseconds(Millis);
}

std::string FormatLocalDateTime(TDateTime Time) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", Time);
}

}  // namespace orv
