#pragma once
// What the Kroll lookups (patient, prescriber, drug, ADT) share: small normalisers and
// checks for the texts recognition read off a fax (digit and alphanumeric filters, proper
// casing of names, telephone and health-number tests, a tolerant date reader), the log
// callback they report through, and Kroll's day count for dates.
//
// Texts come in and go out as UTF-8; lengths and positions are taken over 16-bit code
// units and casing touches the ASCII letters only, as in KrollTextMatch. The normalisers
// keep no state, never raise, and are safe on any thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace orv {

// Where a lookup reports what it did; an empty callback drops the line. The direct
// transport passes TKrollLogger's Log, which keeps outcome lines only.
using KrollLogProc = std::function<void(const std::string& Line)>;

// The day number of 1970-01-01 in the service's date-time count (day 0 = 1899-12-30).
// Kroll counts record dates from 1970-01-01: a Kroll date B is the local date
// B + kKrollDateDelta, and a local date D is sent as D - kKrollDateDelta.
constexpr double kKrollDateDelta = 25569.0;

// Trimmed and lower-cased, then a letter upper-cased where it opens the text or follows a
// character that is neither a letter nor a digit ("O'BRIEN-SMITH" -> "O'Brien-Smith").
std::string ProperCaseName(std::string_view Text);

// The characters 0-9 of Text, in order.
std::string DigitsOnly(std::string_view Text);

// The ASCII letters (upper-cased) and digits of Text, in order.
std::string AlnumUpper(std::string_view Text);

// True when Text holds 9 or more digits, whatever stands between them.
bool LooksLikePhoneNumber(std::string_view Text);

// True when Text cannot be a health number: it holds a parenthesis, or 13 or more digits.
bool LooksLikeNonHealthNumber(std::string_view Text);

// A positive integer as itself; else a month name by its first three letters (JAN = 1 ..
// DEC = 12, any case); else the integer value (0 for a text that is not a number).
int MonthFromText(std::string_view Text);

// Reads "2024-01-05", "05/01/2024" (day first), "Jan 5, 2024" and the like. True and Date
// set when the text holds exactly three pieces that form a calendar date in years 1 to
// 9999; otherwise false and Date left as it was.
bool ParseDateText(std::string_view Text, std::chrono::year_month_day& Date);

}  // namespace orv
