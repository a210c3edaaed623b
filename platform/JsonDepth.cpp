#include "platform/JsonDepth.h"

#include <limits>
#include <vector>

namespace orv {

TJsonShape JsonShape(std::string_view Text, int MaxDepth, size_t MaxMembers) {
  // The members counted so far of every object open, or no count for an open array; as
  // deep as MaxDepth at most.
  constexpr size_t kArray = std::numeric_limits<size_t>::max();
  std::vector<size_t> Open;
  bool InString = false;
  for (size_t Pos = 0; Pos < Text.size(); ++Pos) {
    const char C = Text[Pos];
    if (InString) {
      if (C == '\\')
        ++Pos;
      else if (C == '"')
        InString = false;
    } else if (C == '"') {
      InString = true;
    } else if (C == '[' || C == '{') {
      if (static_cast<int>(Open.size()) >= MaxDepth) return TJsonShape::TooDeep;
      Open.push_back(C == '[' ? kArray : 0);
    } else if ((C == ']' || C == '}') && !Open.empty()) {
      Open.pop_back();
    } else if (C == ':' && !Open.empty() && Open.back() != kArray) {
      // Every member of an object has its one colon at the object's own level.
      if (++Open.back() > MaxMembers) return TJsonShape::TooManyMembers;
    }
  }
  return TJsonShape::Within;
}

bool JsonNestingWithin(std::string_view Text, int MaxDepth) {
  return JsonShape(Text, MaxDepth, std::numeric_limits<size_t>::max()) != TJsonShape::TooDeep;
}

}  // namespace orv
