#pragma once
// The bounds on the shape of JSON text read from outside the process, and the check that
// applies them before any value is built. The JSON library copies, writes and destroys
// values recursively, so a deeper text could end the process or, written indented, grow
// without bound; and an object that keeps its member order looks each new member up among
// those before it, so a text of many members would take time that grows with their square.
// Safe on any thread.

#include <cstddef>
#include <string_view>

namespace orv {

// The deepest nesting of arrays and objects taken from outside the process.
inline constexpr int kMaxJsonDepth = 64;
// The most members one object taken from outside the process may have.
inline constexpr size_t kMaxJsonObjectMembers = 10000;

enum class TJsonShape { Within, TooDeep, TooManyMembers };

// Within when no array or object in Text opens more than MaxDepth levels deep and no object
// has more than MaxMembers members; else the bound passed first. Brackets and colons inside
// strings do not count. Up to a text's first error the parser reads the same brackets and
// members, so it never builds a value that this pass would refuse.
TJsonShape JsonShape(std::string_view Text, int MaxDepth = kMaxJsonDepth,
                     size_t MaxMembers = kMaxJsonObjectMembers);

// True when no array or object in Text opens more than MaxDepth levels deep, whatever the
// number of members.
bool JsonNestingWithin(std::string_view Text, int MaxDepth = kMaxJsonDepth);

}  // namespace orv
