#include "platform/JsonDepth.h"

#include <limits>
#include <vector>

namespace orv {

namespace {

// An array or object open at the point the pass has reached.
struct TOpenValue {
  bool IsObject;
  // In an object: a string here is the next member's key (after "{" and ","), not a value.
  bool KeyNext;
  size_t Members;
};

bool IsStructural(char C) {
  return C == '[' || C == ']' || C == '{' || C == '}' || C == ',' || C == ':' || C == '"';
}

bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\n' || C == '\r'; }

}  // namespace

TJsonShape JsonShape(std::string_view Text, int MaxDepth, size_t MaxMembers, size_t MaxValues) {
  std::vector<TOpenValue> Open;  // as deep as MaxDepth at most
  size_t Values = 0;
  bool InString = false;
  // Inside a number or literal: its first character counted it.
  bool InScalar = false;
  for (size_t Pos = 0; Pos < Text.size(); ++Pos) {
    const char C = Text[Pos];
    if (InString) {
      if (C == '\\')
        ++Pos;
      else if (C == '"')
        InString = false;
      continue;
    }
    if (!IsStructural(C) && !IsBlank(C)) {
      if (!InScalar && ++Values > MaxValues) return TJsonShape::TooManyValues;
      InScalar = true;
      continue;
    }
    InScalar = false;
    if (C == '"') {
      InString = true;
      if (!Open.empty() && Open.back().IsObject && Open.back().KeyNext) continue;
      if (++Values > MaxValues) return TJsonShape::TooManyValues;
    } else if (C == '[' || C == '{') {
      if (static_cast<int>(Open.size()) >= MaxDepth) return TJsonShape::TooDeep;
      if (++Values > MaxValues) return TJsonShape::TooManyValues;
      Open.push_back({C == '{', C == '{', 0});
    } else if ((C == ']' || C == '}') && !Open.empty()) {
      Open.pop_back();
    } else if (C == ',' && !Open.empty() && Open.back().IsObject) {
      Open.back().KeyNext = true;
    } else if (C == ':' && !Open.empty() && Open.back().IsObject) {
      // Every member of an object has its one colon at the object's own level.
      Open.back().KeyNext = false;
      if (++Open.back().Members > MaxMembers) return TJsonShape::TooManyMembers;
    }
  }
  return TJsonShape::Within;
}

bool JsonNestingWithin(std::string_view Text, int MaxDepth) {
  constexpr size_t kAny = std::numeric_limits<size_t>::max();
  return JsonShape(Text, MaxDepth, kAny, kAny) != TJsonShape::TooDeep;
}

}  // namespace orv
