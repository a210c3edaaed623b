#include "core/JsonText.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/StrFormat.h"

namespace orv {

namespace {

// Builds an ordered_json as nlohmann's own parser does (members in text order, a repeated
// key keeping its first place and its last value) in time that grows with the text: the
// library's ordered object finds a key by walking its members, so adding the members of a
// large object one by one would take time growing with their square. Each object being
// built keeps an index of its keys until it ends: an ordered tree, whose cost does not
// depend on which keys the sender chose, where a hash table with a fixed hash would let
// keys found offline to share one bucket make every look-up walk them all.
class TOrderedJsonBuilder {
 public:
  using TJson = nlohmann::ordered_json;
  using number_integer_t = TJson::number_integer_t;
  using number_unsigned_t = TJson::number_unsigned_t;
  using number_float_t = TJson::number_float_t;
  using string_t = TJson::string_t;
  using binary_t = TJson::binary_t;

  explicit TOrderedJsonBuilder(TJson& Root) : FRoot(Root) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool Value) { return Add(Value); }
  bool number_integer(number_integer_t Value) { return Add(Value); }
  bool number_unsigned(number_unsigned_t Value) { return Add(Value); }
  bool number_float(number_float_t Value, const string_t&) { return Add(Value); }
  bool string(string_t& Value) { return Add(std::move(Value)); }
  bool binary(binary_t& Value) { return Add(TJson::binary(std::move(Value))); }
  bool start_object(std::size_t) { return Open(TJson::value_t::object); }
  bool start_array(std::size_t) { return Open(TJson::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& Key) {
    TOpen& Top = FOpen.back();
    auto& Members = static_cast<TJson::object_t::Container&>(
        *Top.Value->get_ptr<TJson::object_t*>());
    const auto [At, Added] = Top.Keys.try_emplace(Key, Members.size());
    if (Added) Members.emplace_back(std::move(Key), nullptr);
    FMember = &Members[At->second].second;
    return true;
  }
  // The parser's own error, raised as its parse would raise it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& Error) {
    throw Error;
  }

 private:
  struct TOpen {
    TJson* Value;
    std::map<string_t, size_t, std::less<>> Keys;  // an object's keys and their places
  };

  // Places Value where the text has it: the root, the next element of the open array, or
  // the member whose key came last. A pointer into a container stays valid while it is
  // open: its parent grows only once it has ended.
  TJson* Place(TJson&& Value) {
    if (FOpen.empty()) {
      FRoot = std::move(Value);
      return &FRoot;
    }
    TJson& Top = *FOpen.back().Value;
    if (Top.is_array()) {
      auto& Elements = *Top.get_ptr<TJson::array_t*>();
      Elements.push_back(std::move(Value));
      return &Elements.back();
    }
    *FMember = std::move(Value);
    return FMember;
  }
  template <class TValue>
  bool Add(TValue&& Value) {
    Place(TJson(std::forward<TValue>(Value)));
    return true;
  }
  bool Open(TJson::value_t Kind) {
    FOpen.push_back({Place(TJson(Kind)), {}});
    return true;
  }
  bool Close() {
    FOpen.pop_back();
    return true;
  }

  TJson& FRoot;
  std::vector<TOpen> FOpen;
  TJson* FMember = nullptr;
};

// The parse of a text that passed the shape check; raises the parser's error.
template <class TJson>
TJson ParseChecked(std::string_view Text) {
  if constexpr (std::is_same_v<TJson, nlohmann::ordered_json>) {
    TJson Root;
    TOrderedJsonBuilder Builder(Root);
    TJson::sax_parse(Text, &Builder);
    return Root;
  } else {
    return TJson::parse(Text);
  }
}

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
  } else if (Shape == TJsonShape::TooManyValues) {
    Reason = Format("JSON text of more than %d values", kMaxJsonValues);
  } else {
    try {
      return ParseChecked<TJson>(Text);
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
