/*
 * Reads the members of an administration request's JSON body leniently and gathers per-member
 * refusals into one answer. Set routes parse with ParseAdminBody, turn each member into text or a
 * number with the readers here, screen text with CheckedText, and record what they refuse in a
 * TAdminRefusals whose Answer becomes the route's reply.
 */
#include "api/AdminBody.h"


#include "api/AdminApi.h"
#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"

namespace orv {

// Parsed is moved into Object only on success, so on false or a throw Object keeps what it held.
bool ParseAdminBody(const std::string& Body, nlohmann::ordered_json& Object) {
  nlohmann::ordered_json Parsed = ParseJsonText(Body);
  if (Parsed.is_discarded()) return false;
  if (!Parsed.is_object()) throw std::runtime_error("The request body is not a JSON object");
  Object = std::move(Parsed);
  return true;
}

std::string MemberText(const nlohmann::ordered_json& Object, std::string_view Name,
                       const std::string& Default) {
  const auto It = Object.find(Name);
  if (It == Object.end() || It->is_null()) return Default;
  if (It->is_string()) return It->get<std::string>();
  // A non-string value comes back as its JSON text: 5 gives "5", true gives "true", [1] gives
  // "[1]".
  return It->dump();
}

bool IsTrueValue(const nlohmann::ordered_json& Value) {
  if (Value.is_boolean()) return Value.get<bool>();
  if (!Value.is_string()) return false;
  return SameTextIgnoringCase(Value.get_ref<const std::string&>(), "true");
}

bool ReadIntegerValue(const nlohmann::ordered_json& Value, int64_t& Out) {
  if (Value.is_number_integer()) {
    // A JSON integer above INT64_MAX, e.g. 9223372036854775808, is refused rather than wrapped to
    // a negative number.
    if (Value.is_number_unsigned() && Value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return false;
    Out = Value.get<int64_t>();
    return true;
  }
  if (Value.is_string()) return TryReadInteger(Value.get_ref<const std::string&>(), Out);
  return false;
}

std::string TextOf(const nlohmann::ordered_json& Value) {
  if (Value.is_string()) return Value.get<std::string>();
  if (Value.is_null()) return {};
  return Value.dump();
}

std::optional<int> IntegerOf(const nlohmann::ordered_json& Value) {
  int64_t Number = 0;
  // A value outside int is refused, not clipped: "3000000000" reads as an int64 but gives nothing
  // here.
  if (!ReadIntegerValue(Value, Number) || Number < INT32_MIN || Number > INT32_MAX)
    return std::nullopt;
  return static_cast<int>(Number);
}

bool HoldsControlCharacter(std::string_view Text) {
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    const auto Byte = static_cast<unsigned char>(Text[Index]);
    // Tab, CR and LF are below 0x20, so they count as control characters too.
    if (Byte < 0x20 || Byte == 0x7F) return true;
    // U+0080..U+009F are encoded in UTF-8 as 0xC2 followed by 0x80..0x9F, e.g. U+0085 as C2 85; a
    // lone 0xC2 at the end is not counted.
    if (Byte == 0xC2 && Index + 1 < Text.size()) {
      const auto Next = static_cast<unsigned char>(Text[Index + 1]);
      if (Next >= 0x80 && Next <= 0x9F) return true;
    }
  }
  return false;
}

void TAdminRefusals::Refuse(const std::string& Key, const std::string& Why) {
  Refuse(Key, Why, Format("Admin: %s refused: %s", Key, Why));
}

void TAdminRefusals::Refuse(const std::string& Key, const std::string& Why,
                            const std::string& LogLine) {
  Log(LogLine);
  FRefusals.push_back(Key + ": " + Why);
}

std::string TAdminRefusals::Answer() const {
  if (FRefusals.empty()) return "{}";
  std::string Text;
  // Refusals are joined in the order they were made: two of them give {"error": "a: x; b: y"}.
  for (const std::string& Refusal : FRefusals) Text += (Text.empty() ? "" : "; ") + Refusal;
  return AdminErrorJson(Text);
}

std::optional<std::string> CheckedText(const std::string& Key, const nlohmann::ordered_json& Value,
                                       TAdminRefusals& Refusals) {
  // Null becomes empty text and any other non-string its JSON, so the check runs on exactly the
  // text a setter would store.
  std::string Text = TextOf(Value);
  if (HoldsControlCharacter(Text)) {
    Refusals.Refuse(Key, "the value holds a control character");
    return std::nullopt;
  }
  return Text;
}

}  // namespace orv
