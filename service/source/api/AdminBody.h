#pragma once
// Reading the JSON body of an administration route. Stateless; any thread may call.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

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

}  // namespace orv
