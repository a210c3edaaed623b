#pragma once
// JSON text in the service's ASCII-only form: compact (no blanks or line breaks), member
// order as stored, every character below U+0020 or above U+007F escaped as \u with four
// upper-case hex digits (characters beyond U+FFFF as a surrogate pair). With Short, the
// control characters that have a short escape use it (\b \t \n \f \r). Invalid UTF-8
// bytes are written as U+FFFD. Safe on any thread.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orv {

enum class TControlEscapes { Unicode, Short };

std::string ToAsciiJson(const nlohmann::ordered_json& Value, TControlEscapes Escapes = TControlEscapes::Unicode);
std::string ToAsciiJson(const nlohmann::json& Value, TControlEscapes Escapes = TControlEscapes::Unicode);

// One JSON string literal (with its quotes) in the same form.
std::string AsciiJsonString(std::string_view Text, TControlEscapes Escapes = TControlEscapes::Unicode);

}  // namespace orv
