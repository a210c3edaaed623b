#pragma once
// How the repairs of a recognition result read and write its JSON, and the small text
// functions they share. Pure functions; any thread.
//
// Texts are UTF-8. Case folding and the letter and digit classes cover ASCII only, so no
// locale changes them and other bytes compare as they are. Lengths and positions that the
// repairs count (windows, tails, caps) are counted as the Kroll text rules count them:
// in 16-bit code units (kroll/KrollTextUnits.h), never cutting into a UTF-8 sequence.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::resulttext {

using TJson = nlohmann::ordered_json;

// ---- the JSON conventions (those of JsonMemberText and JsonScalarText, core/JsonText.h) ----

// The text form of Holder[Key]: a string's content, a number's JSON text, "true" or
// "false", empty for objects, arrays, null, a missing key or a Holder that is no object.
std::string Text(const TJson* Holder, std::string_view Key);
std::string Text(const TJson& Holder, std::string_view Key);
// The text form of a value itself, as above.
std::string ValueText(const TJson& Value);
// True for JSON true or a text equal to "true", case ignored.
bool Flag(const TJson& Holder, std::string_view Key);
// Holder[Key] when it is an object (an array); nullptr otherwise.
TJson* ObjectAt(TJson& Holder, std::string_view Key);
TJson* ArrayAt(TJson& Holder, std::string_view Key);
// Removes every pair of Key and appends Key with Value (the key moves to the end).
void SetValue(TJson& Holder, std::string_view Key, TJson Value);
inline void SetText(TJson& Holder, std::string_view Key, const std::string& Value) {
  SetValue(Holder, Key, TJson(Value));
}
inline void SetNull(TJson& Holder, std::string_view Key) { SetValue(Holder, Key, TJson(nullptr)); }

// ---- ASCII text functions ----

char LowerChar(char Ch);
char UpperChar(char Ch);
bool IsDigitChar(char Ch);
bool IsLetterChar(char Ch);
inline bool IsAlnumChar(char Ch) { return IsDigitChar(Ch) || IsLetterChar(Ch); }
std::string Lower(std::string_view S);
std::string Upper(std::string_view S);
bool SameIgnoringCase(std::string_view A, std::string_view B);
// Byte position of Needle in S at or after From, case ignored; npos when absent.
size_t FindIgnoringCase(std::string_view S, std::string_view Needle, size_t From = 0);
std::string Trim(std::string_view S);
// S split at blanks, empty pieces dropped.
std::vector<std::string> SplitBlanks(std::string_view S);

std::string AlnumKey(std::string_view S);
std::string FirstDigitRun(std::string_view S);
bool HasLetter(std::string_view S);
bool HasTenDigits(std::string_view S);
bool ContainsAnyText(std::string_view S, const std::vector<std::string_view>& List);
bool ContainsWholeWord(std::string_view S, std::string_view W);
std::string ReplaceWholeWord(std::string_view S, std::string_view W, std::string_view R);
// (first, last).
std::pair<std::string, std::string> SplitFullName(std::string_view S);
std::string CutAtFirstMarker(std::string_view S, const std::vector<std::string_view>& Markers);
void AppendOverrideNote(TJson& Drug, const std::string& Note);

// ---- counting characters ----

// The length of S in 16-bit code units.
size_t CharLength(std::string_view S);
// The byte position reached from Pos by going Count code units forward (backward), stopping
// at either end of S and before a character that would be cut.
size_t ForwardChars(std::string_view S, size_t Pos, size_t Count);
size_t BackwardChars(std::string_view S, size_t Pos, size_t Count);
// Count code units of S from byte position Pos (fewer at the end).
std::string SliceChars(std::string_view S, size_t Pos, size_t Count);

// Names and free text as the service log shows them: whole only with debug lines on.
std::string LoggedName(std::string_view Name);
std::string LoggedText(std::string_view Text);

}  // namespace orv::resulttext
