#include "platform/DateTime.h"

#include <ctime>

namespace orv {

namespace {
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
  int Millis = static_cast<int>(SinceEpoch.count() % 1000);
  if (Millis < 0) Millis += 1000;

  std::string Out;
  bool AfterHour = false;
  size_t Pos = 0;
  auto StartsWith = [&](std::string_view Token) { return Pattern.substr(Pos, Token.size()) == Token; };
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

std::string FormatLocalDateTime(TDateTime Time) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", Time);
}

}  // namespace orv
