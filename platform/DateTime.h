#pragma once
// Date and time texts. The service writes local times in one fixed form,
// "yyyy-mm-dd hh:nn:ss", whatever the machine's regional settings.

#include <chrono>
#include <string>
#include <string_view>

namespace orv {

using TDateTime = std::chrono::system_clock::time_point;

// Formats Time with a pattern of yyyy, mm (month, or minutes right after hh), dd, hh,
// nn, ss and zzz; every other character is copied. Local time unless Utc.
std::string FormatDateTime(std::string_view Pattern, TDateTime Time, bool Utc = false);

// "yyyy-mm-dd hh:nn:ss" in local time: the one form used for log lines and texts.
std::string FormatLocalDateTime(TDateTime Time);

}  // namespace orv
