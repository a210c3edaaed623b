#include "core/JsonText.h"

#include <cstdint>
#include <cstdio>

#include "core/StrFormat.h"

namespace orv {

namespace {

// Decodes one UTF-8 sequence at Pos; U+FFFD (consuming one byte) when malformed.
uint32_t NextCodePoint(std::string_view Text, size_t& Pos) {
  const auto Byte = [&](size_t At) { return static_cast<uint8_t>(Text[At]); };
  const uint8_t Lead = Byte(Pos);
  int Length = Lead < 0x80 ? 1 : (Lead >> 5) == 0x6 ? 2 : (Lead >> 4) == 0xE ? 3 : (Lead >> 3) == 0x1E ? 4 : 0;
  if (Length == 0 || Pos + Length > Text.size()) {
    ++Pos;
    return 0xFFFD;
  }
  uint32_t Code = Length == 1 ? Lead : Lead & (0x7F >> Length);
  for (int Index = 1; Index < Length; ++Index) {
    if ((Byte(Pos + Index) & 0xC0) != 0x80) {
      ++Pos;
      return 0xFFFD;
    }
    Code = (Code << 6) | (Byte(Pos + Index) & 0x3F);
  }
  static const uint32_t Minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (Code < Minimum[Length] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
    ++Pos;
    return 0xFFFD;
  }
  Pos += Length;
  return Code;
}

const char* ShortEscape(uint32_t Code) {
  switch (Code) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

void AppendUnit(std::string& Out, uint32_t Unit) {
  char Buffer[8];
  std::snprintf(Buffer, sizeof Buffer, "\\u%04X", Unit);
  Out += Buffer;
}

void AppendString(std::string& Out, std::string_view Text, TControlEscapes Escapes) {
  const bool Short = Escapes == TControlEscapes::Short;
  Out += '"';
  size_t Pos = 0;
  while (Pos < Text.size()) {
    const uint32_t Code = NextCodePoint(Text, Pos);
    if (Code == '"' || Code == '\\') {
      Out += '\\';
      Out += static_cast<char>(Code);
      continue;
    }
    if (Short) {
      if (const char* Escape = ShortEscape(Code)) {
        Out += Escape;
        continue;
      }
    }
    if (Code >= 0x20 && Code <= 0x7F) {
      Out += static_cast<char>(Code);
    } else if (Code > 0xFFFF) {
      const uint32_t Offset = Code - 0x10000;
      AppendUnit(Out, 0xD800 + (Offset >> 10));
      AppendUnit(Out, 0xDC00 + (Offset & 0x3FF));
    } else {
      AppendUnit(Out, Code);
    }
  }
  Out += '"';
}

template <class TJson>
void AppendValue(std::string& Out, const TJson& Value, TControlEscapes Escapes) {
  if (Value.is_object()) {
    Out += '{';
    bool First = true;
    for (auto It = Value.begin(); It != Value.end(); ++It) {
      if (!First) Out += ',';
      First = false;
      AppendString(Out, It.key(), Escapes);
      Out += ':';
      AppendValue(Out, It.value(), Escapes);
    }
    Out += '}';
  } else if (Value.is_array()) {
    Out += '[';
    bool First = true;
    for (const auto& Element : Value) {
      if (!First) Out += ',';
      First = false;
      AppendValue(Out, Element, Escapes);
    }
    Out += ']';
  } else if (Value.is_string()) {
    AppendString(Out, Value.template get_ref<const std::string&>(), Escapes);
  } else {
    Out += Value.dump();
  }
}

}  // namespace

template <class TJson>
TJson ParseJsonText(std::string_view Text, std::string* Error) {
  std::string Reason;
  const TJsonShape Shape = JsonShape(Text);
  if (Shape == TJsonShape::TooDeep) {
    Reason = Format("JSON text nested deeper than %d levels", kMaxJsonDepth);
  } else if (Shape == TJsonShape::TooManyMembers) {
    Reason = Format("JSON object with more than %d members", kMaxJsonObjectMembers);
  } else {
    try {
      return TJson::parse(Text);
    } catch (const nlohmann::json::exception& ParseError) {
      // The parser quotes what it last read ("; last read: '...'"): text from outside that
      // may name a patient, so the reason keeps only where and why the parse stopped.
      Reason = ParseError.what();
      const size_t Quote = Reason.find("; last read:");
      if (Quote != std::string::npos) Reason.erase(Quote);
    }
  }
  if (Error) *Error = std::move(Reason);
  return TJson(TJson::value_t::discarded);
}

template nlohmann::json ParseJsonText<nlohmann::json>(std::string_view, std::string*);
template nlohmann::ordered_json ParseJsonText<nlohmann::ordered_json>(std::string_view,
                                                                      std::string*);

std::string ToAsciiJson(const nlohmann::ordered_json& Value, TControlEscapes Escapes) {
  std::string Out;
  AppendValue(Out, Value, Escapes);
  return Out;
}

std::string ToAsciiJson(const nlohmann::json& Value, TControlEscapes Escapes) {
  std::string Out;
  AppendValue(Out, Value, Escapes);
  return Out;
}

std::string AsciiJsonString(std::string_view Text, TControlEscapes Escapes) {
  std::string Out;
  AppendString(Out, Text, Escapes);
  return Out;
}

int64_t JsonMemberInt64(const nlohmann::ordered_json& Object, const char* Name) {
  const auto Found = Object.find(Name);
  if (Found == Object.end() || !Found->is_number()) return 0;
  if (Found->is_number_float()) {
    const double Value = Found->get<double>();
    return Value >= 9.2e18 ? INT64_MAX : Value <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(Value);
  }
  if (Found->is_number_unsigned()) {
    const uint64_t Value = Found->get<uint64_t>();
    return Value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(Value);
  }
  return Found->get<int64_t>();
}

std::string JsonScalarText(const nlohmann::ordered_json& Value) {
  if (Value.is_string()) return Value.get<std::string>();
  if (Value.is_number() || Value.is_boolean()) return Value.dump();
  return {};
}

std::string JsonMemberText(const nlohmann::ordered_json& Object, std::string_view Name) {
  if (!Object.is_object()) return {};
  const auto Found = Object.find(Name);
  return Found == Object.end() ? std::string() : JsonScalarText(*Found);
}

std::string JsonMemberString(const nlohmann::ordered_json& Object, std::string_view Name) {
  if (!Object.is_object()) return {};
  const auto Found = Object.find(Name);
  return Found != Object.end() && Found->is_string() ? Found->get<std::string>() : std::string();
}

}  // namespace orv
