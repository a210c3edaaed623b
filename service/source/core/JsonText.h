#pragma once
// JSON text in the service's ASCII-only form: compact (no blanks or line breaks), member
// order as stored, every character below U+0020 or above U+007F escaped (\b \t \n \f \r
// where they exist, else \u with four upper-case hex digits; characters beyond U+FFFF as
// a surrogate pair). Invalid UTF-8 bytes are written as U+FFFD. Safe on any thread.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orv {

std::string ToAsciiJson(const nlohmann::ordered_json& Value);
std::string ToAsciiJson(const nlohmann::json& Value);

// One JSON string literal (with its quotes) in the same form.
std::string AsciiJsonString(std::string_view Text);

}  // namespace orv
