#pragma once
// Text helpers shared by the Kroll lookups: a name-likeness score for patient and drug
// names with the cleaning it rests on, digit and alphanumeric filters, proper casing of
// names, tests that tell a telephone or other number from a health number, and a
// tolerant date reader.
//
// Texts come in and go out as UTF-8, but every length, position and comparison below is
// taken over 16-bit code units (a character beyond U+FFFF counts as two), so scores and
// cut points do not depend on how the text is encoded. Upper- and lower-casing touch the
// ASCII letters only. Invalid UTF-8 bytes read as U+FFFD.
//
// Nothing here keeps state or raises; everything is safe on any thread.

#include <chrono>
#include <string>
#include <string_view>

namespace orv {

// Every run of spaces reduced to one space.
std::string CollapseDoubleSpaces(std::string_view Text);

// Text without a leading generic maker's prefix ("APO ", "TEVA ", ...) and the one space
// after it. Exact, case-sensitive, on the text as given; at most one prefix goes.
std::string StripMakerPrefix(std::string_view Text);

// Trimmed, upper-cased, every character other than "%", ".", "/", 0-9 and A-Z turned
// into a space, runs of spaces reduced, trimmed again.
std::string NormalizeMatchText(std::string_view Text);

// Trimmed, upper-cased, the known drug-name misspellings corrected, a 1/0/5/8 standing
// between two letters read as I/O/S/B, runs of spaces reduced (not trimmed again).
std::string NormalizeDrugText(std::string_view Text);

// True when both texts agree on their first 5 characters (both at least 5 long), else on
// their first 4 (both at least 4 long), else on their first 3 (both at least 3 long).
bool SharePrefix(std::string_view A, std::string_view B);

// The Levenshtein distance (insert, delete, substitute each cost 1).
int EditDistance(std::string_view A, std::string_view B);

// How alike two names are, 0.0 to 1.0, after removing a maker prefix and cleaning both:
// one minus the edit distance over the longer length, 0.15 off when the lengths differ by
// 5 or more, 0.05 on for a shared prefix.
double NameSimilarity(std::string_view A, std::string_view B);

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
