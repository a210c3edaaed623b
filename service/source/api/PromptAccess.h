#pragma once
// The daily prompt-access code that unlocks the prompt routes: the first 10 hexadecimal
// digits, upper case, of SHA-256 over a salt built into the program followed by the UTC
// date as "yyyymmdd". Every installation has the same code on a given day; it is stored
// nowhere. Stateless; any thread may call.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace orv {

std::string PromptAccessCode(std::chrono::year_month_day Date);

// Code, trimmed and upper-cased, against the codes of the UTC day of Now, the day before
// and the day after (compared in constant time). An empty code fails.
bool CheckPromptAccessCode(std::string_view Code, TDateTime Now);
bool CheckPromptAccessCode(std::string_view Code);

}  // namespace orv
