#pragma once
// How alike two patient or drug names are, and the cleaning the score rests on: maker
// prefixes removed, a fixed set of characters kept, known misspellings corrected.
//
// Texts come in and go out as UTF-8, but every length, position and comparison below is
// taken over 16-bit code units (a character beyond U+FFFF counts as two), so scores and
// cut points do not depend on how the text is encoded. Upper- and lower-casing touch the
// ASCII letters only. Invalid UTF-8 bytes read as U+FFFD.
//
// Nothing here keeps state or raises; everything is safe on any thread.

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

}  // namespace orv
