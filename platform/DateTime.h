#pragma once
// Date and time texts. The service writes local times in one fixed form,
// "yyyy-mm-dd hh:nn:ss", whatever the machine's regional settings.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

using TDateTime = std::chrono::system_clock::time_point;

// Formats Time with a pattern of yyyy, mm (month, or minutes right after hh), dd, hh,
// nn, ss and zzz; every other character is copied. Local time unless Utc.
std::string FormatDateTime(std::string_view Pattern, TDateTime Time, bool Utc = false);

// A calendar date and time of day (local time unless Utc); nullopt when it does not
// exist (month 13, 31 April, 29 February of a common year, hour 24 ...).
std::optional<TDateTime> EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                                        int Millis = 0, bool Utc = false);

// "yyyy-mm-dd hh:nn:ss" in local time: the one form used for log lines and texts.
std::string FormatLocalDateTime(TDateTime Time);

}  // namespace orv
