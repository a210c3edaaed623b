#pragma once
// Reading the JSON body of an administration route. Stateless; any thread may call.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Parses Body (through ParseJsonText) into Object. False when the text is not JSON (the
// route answers "Invalid JSON"); raises std::runtime_error "The request body is not a JSON
// object" when it is JSON of another kind (the dispatcher answers 500).
bool ParseAdminBody(const std::string& Body, nlohmann::ordered_json& Object);

// A member as text: a string as it is; a missing member or null gives Default; another
// value gives its JSON text.
std::string MemberText(const nlohmann::ordered_json& Object, std::string_view Name,
                       const std::string& Default = std::string());

// True for JSON true or a text equal to "true" ignoring case.
bool IsTrueValue(const nlohmann::ordered_json& Value);

// A JSON integer, or a text that is a whole decimal number (blanks around it allowed), into
// Value; false, Value untouched, for anything else.
bool ReadIntegerValue(const nlohmann::ordered_json& Value, int64_t& Out);

// A member's value as text: a string as it is, null as empty, anything else its JSON.
std::string TextOf(const nlohmann::ordered_json& Value);

// A JSON integer or an integer text (ReadIntegerValue) that fits in an int; nothing else.
std::optional<int> IntegerOf(const nlohmann::ordered_json& Value);

// True when Text holds a byte below 0x20, DEL or a UTF-8 C1 control (U+0080..U+009F).
bool HoldsControlCharacter(std::string_view Text);

// The refusal of a URL that comes with the masked password ("***") but another address:
// taking it would store the mask as the password.
inline constexpr const char* kMaskedUrlPasswordRefusal =
    "the address holds the masked password \"***\": with a changed address, send the "
    "password itself";

// What a set route refused, member by member; the other members are still applied.
class TAdminRefusals {
 public:
  // Logs "Admin: <Key> refused: <Why>" and keeps the refusal for the answer.
  void Refuse(const std::string& Key, const std::string& Why);
  // The same, with LogLine logged in place of the usual line.
  void Refuse(const std::string& Key, const std::string& Why, const std::string& LogLine);
  // "{}" when nothing was refused, else {"error": "<key>: <why>; <key>: <why>"}.
  std::string Answer() const;

 private:
  std::vector<std::string> FRefusals;
};

// The text of a member (TextOf), or nothing, refused, when it holds a control character.
std::optional<std::string> CheckedText(const std::string& Key, const nlohmann::ordered_json& Value,
                                       TAdminRefusals& Refusals);

}  // namespace orv
