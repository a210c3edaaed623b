#include "api/AdminBody.h"

#include <cctype>

#include "core/JsonText.h"
#include "core/MiscUtils.h"

namespace orv {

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
  return It->dump();
}

bool IsTrueValue(const nlohmann::ordered_json& Value) {
  if (Value.is_boolean()) return Value.get<bool>();
  if (!Value.is_string()) return false;
  const std::string& Text = Value.get_ref<const std::string&>();
  if (Text.size() != 4) return false;
  std::string Lower;
  for (char Ch : Text) Lower += static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
  return Lower == "true";
}

bool ReadIntegerValue(const nlohmann::ordered_json& Value, int64_t& Out) {
  if (Value.is_number_integer()) {
    if (Value.is_number_unsigned() && Value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return false;
    Out = Value.get<int64_t>();
    return true;
  }
  if (Value.is_string()) return TryReadInteger(Value.get_ref<const std::string&>(), Out);
  return false;
}

}  // namespace orv
