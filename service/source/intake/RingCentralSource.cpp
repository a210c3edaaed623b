#include "intake/RingCentralSource.h"

#include <charconv>
#include <ctime>
#include <mutex>

namespace orv {

namespace {

std::mutex GSettingsLock;
TRingCentralSettings GSettings;
TDateTime GCursor{};

// Reads 1 to MaxDigits decimal digits at Pos.
bool ReadNumber(std::string_view Text, size_t& Pos, size_t MaxDigits, int& Value) {
  const size_t Start = Pos;
  while (Pos < Text.size() && Pos - Start < MaxDigits && Text[Pos] >= '0' && Text[Pos] <= '9') ++Pos;
  if (Pos == Start) return false;
  std::from_chars(Text.data() + Start, Text.data() + Pos, Value);
  return true;
}

bool Expect(std::string_view Text, size_t& Pos, char Ch) {
  if (Pos >= Text.size() || Text[Pos] != Ch) return false;
  ++Pos;
  return true;
}

}  // namespace

TRingCentralSettings GetRingCentralSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetRingCentralSettings(const TRingCentralSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

void DeriveRingCentralAddresses(TRingCentralSettings& Settings) {
  Settings.TokenUrl = Settings.ServerUrl + "/restapi/oauth/token";
  Settings.MessageStoreUrl = Settings.ServerUrl + "/restapi/v1.0/account/~/extension/~/message-store";
}

TDateTime GetRingCentralCursor() {
  std::lock_guard Lock(GSettingsLock);
  return GCursor;
}

void SetRingCentralCursor(TDateTime Cursor) {
  std::lock_guard Lock(GSettingsLock);
  GCursor = Cursor;
}

bool TryParseIsoUtcDate(std::string_view Text, TDateTime& Value) {
  std::string Work(Text);
  if (!Work.empty() && Work.back() == 'Z') Work.pop_back();
  int Millis = 0;
  if (const size_t Dot = Work.find('.'); Dot != std::string::npos) {
    std::string Digits;
    for (size_t Pos = Dot + 1; Pos < Work.size() && Digits.size() < 3 && Work[Pos] >= '0' && Work[Pos] <= '9'; ++Pos) {
      Digits += Work[Pos];
    }
    Digits.resize(3, '0');
    Millis = std::stoi(Digits);
    Work.resize(Dot);
  }
  if (const size_t T = Work.find('T'); T != std::string::npos) Work[T] = ' ';

  const std::string_view Rest(Work);
  size_t Pos = 0;
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  if (!ReadNumber(Rest, Pos, 4, Year) || !Expect(Rest, Pos, '-') || !ReadNumber(Rest, Pos, 2, Month) ||
      !Expect(Rest, Pos, '-') || !ReadNumber(Rest, Pos, 2, Day) || !Expect(Rest, Pos, ' ') ||
      !ReadNumber(Rest, Pos, 2, Hour) || !Expect(Rest, Pos, ':') || !ReadNumber(Rest, Pos, 2, Minute) ||
      !Expect(Rest, Pos, ':') || !ReadNumber(Rest, Pos, 2, Second) || Pos != Rest.size()) {
    return false;
  }
  const std::optional<TDateTime> Time = EncodeDateTime(Year, Month, Day, Hour, Minute, Second, Millis, true);
  if (!Time) return false;
  Value = *Time;
  return true;
}

std::string FormatIsoUtcDate(TDateTime Value) { return FormatDateTime("yyyy-mm-ddThh:nn:ssZ", Value, true); }

TDateTime InitialRingCentralCursor() { return std::chrono::system_clock::now() - std::chrono::minutes(60); }

}  // namespace orv
