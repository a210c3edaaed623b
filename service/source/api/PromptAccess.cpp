/*
 * Builds each day's code from the built-in salt and that day's date, and accepts a presented code
 * if it matches the code of any of three neighbouring UTC days.
 */
#include "api/PromptAccess.h"

#include <cctype>
#include <cstdio>

#include "api/AdminLogins.h"
#include "core/MiscUtils.h"

namespace orv {

namespace {

constexpr std::string_view kPromptAccessSalt = "qv-lumber-ochre-Mw4Tp8Rb|";

}  // namespace

std::string PromptAccessCode(std::chrono::year_month_day Date) {
  char Digits[16];
  // The date becomes eight digits, the year padded to four and the month and day to two, which
  // fits the buffer with its terminator.
  std::snprintf(Digits, sizeof Digits, "%04d%02u%02u", static_cast<int>(Date.year()),
                static_cast<unsigned>(Date.month()), static_cast<unsigned>(Date.day()));
  std::string Text(kPromptAccessSalt);
  Text += Digits;
  return UpperAscii(BytesSha256Hex(TBytes(Text.begin(), Text.end())).substr(0, 10));
}

bool CheckPromptAccessCode(std::string_view Code, TDateTime Now) {
  const std::string Wanted = UpperAscii(TrimBlanks(Code));
  if (Wanted.empty()) return false;
  const auto Today = std::chrono::floor<std::chrono::days>(Now);
  bool Passes = false;
  // Uses |= rather than returning early, so all three comparisons always run whichever day
  // matches.
  for (const auto Day : {Today, Today - std::chrono::days(1), Today + std::chrono::days(1)})
    Passes |= ConstantTimeEquals(Wanted, PromptAccessCode(std::chrono::year_month_day(Day)));
  return Passes;
}

bool CheckPromptAccessCode(std::string_view Code) {
  return CheckPromptAccessCode(Code, std::chrono::system_clock::now());
}

}  // namespace orv
