#pragma once
// Reading JSON text that comes from outside the process, and writing JSON text in the
// service's ASCII-only form.
//
// The ASCII-only form: compact (no blanks or line breaks), member
// order as stored, every character below U+0020 or above U+007F escaped as \u with four
// upper-case hex digits (characters beyond U+FFFF as a surrogate pair). With Short, the
// control characters that have a short escape use it (\b \t \n \f \r). Invalid UTF-8
// bytes are written as U+FFFD. Safe on any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/JsonDepth.h"

namespace orv {

// kMaxJsonDepth, the bound on nesting, kMaxJsonObjectMembers, the bound on one object's
// members, and kMaxJsonValues, the bound on a text's values, come from platform/JsonDepth.h.

// Parses a JSON text that comes from outside the process (a peer's reply, a model's answer,
// a request body, a file). A text nested deeper than kMaxJsonDepth, with an object of more
// than kMaxJsonObjectMembers members, or of more than kMaxJsonValues values, is refused by
// one pass over its characters (strings and their escapes skipped) before any value is
// built. A text refused or not parsed gives a discarded value (is_discarded()) and, when
// Error is given, the reason in it: "JSON text nested deeper than 64 levels", "JSON object
// with more than 10000 members", "JSON text of more than 1000000 values" or the parser's
// message without its quote of the text. Never raises. TJson: json or ordered_json.
template <class TJson = nlohmann::ordered_json>
TJson ParseJsonText(std::string_view Text, std::string* Error = nullptr);

extern template nlohmann::json ParseJsonText<nlohmann::json>(std::string_view, std::string*);
extern template nlohmann::ordered_json ParseJsonText<nlohmann::ordered_json>(std::string_view,
                                                                             std::string*);

// Object's member Name as a whole number: 0 when missing or not a number; a fraction is cut
// and values beyond the range of int64_t are held at its ends.
int64_t JsonMemberInt64(const nlohmann::ordered_json& Object, const char* Name);
// Value as text: a string as it is, a number or Boolean as its JSON text, anything else
// (null, array, object) as empty text.
std::string JsonScalarText(const nlohmann::ordered_json& Value);
// Object's member Name as JsonScalarText gives it; empty when absent or Object is no object.
std::string JsonMemberText(const nlohmann::ordered_json& Object, std::string_view Name);
// Object's member Name when it is a string; empty text for anything else.
std::string JsonMemberString(const nlohmann::ordered_json& Object, std::string_view Name);

enum class TControlEscapes { Unicode, Short };

std::string ToAsciiJson(const nlohmann::ordered_json& Value, TControlEscapes Escapes = TControlEscapes::Unicode);
std::string ToAsciiJson(const nlohmann::json& Value, TControlEscapes Escapes = TControlEscapes::Unicode);

// One JSON string literal (with its quotes) in the same form.
std::string AsciiJsonString(std::string_view Text, TControlEscapes Escapes = TControlEscapes::Unicode);

}  // namespace orv
