#include "core/JsonText.h"

#include <cstdint>
#include <cstdio>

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

void AppendUnit(std::string& Out, uint32_t Unit) {
  char Buffer[8];
  std::snprintf(Buffer, sizeof Buffer, "\\u%04X", Unit);
  Out += Buffer;
}

void AppendString(std::string& Out, std::string_view Text) {
  Out += '"';
  size_t Pos = 0;
  while (Pos < Text.size()) {
    const uint32_t Code = NextCodePoint(Text, Pos);
    switch (Code) {
      case '"': Out += "\\\""; continue;
      case '\\': Out += "\\\\"; continue;
      case '\b': Out += "\\b"; continue;
      case '\t': Out += "\\t"; continue;
      case '\n': Out += "\\n"; continue;
      case '\f': Out += "\\f"; continue;
      case '\r': Out += "\\r"; continue;
      default: break;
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
void AppendValue(std::string& Out, const TJson& Value) {
  if (Value.is_object()) {
    Out += '{';
    bool First = true;
    for (auto It = Value.begin(); It != Value.end(); ++It) {
      if (!First) Out += ',';
      First = false;
      AppendString(Out, It.key());
      Out += ':';
      AppendValue(Out, It.value());
    }
    Out += '}';
  } else if (Value.is_array()) {
    Out += '[';
    bool First = true;
    for (const auto& Element : Value) {
      if (!First) Out += ',';
      First = false;
      AppendValue(Out, Element);
    }
    Out += ']';
  } else if (Value.is_string()) {
    AppendString(Out, Value.template get_ref<const std::string&>());
  } else {
    Out += Value.dump();
  }
}

}  // namespace

std::string ToAsciiJson(const nlohmann::ordered_json& Value) {
  std::string Out;
  AppendValue(Out, Value);
  return Out;
}

std::string ToAsciiJson(const nlohmann::json& Value) {
  std::string Out;
  AppendValue(Out, Value);
  return Out;
}

std::string AsciiJsonString(std::string_view Text) {
  std::string Out;
  AppendString(Out, Text);
  return Out;
}

}  // namespace orv
