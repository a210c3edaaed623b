#include "platform/JsonDepth.h"

#include <cstddef>

namespace orv {

bool JsonNestingWithin(std::string_view Text, int MaxDepth) {
  int Depth = 0;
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
      if (++Depth > MaxDepth) return false;
    } else if ((C == ']' || C == '}') && Depth > 0) {
      --Depth;
    }
  }
  return true;
}

}  // namespace orv
