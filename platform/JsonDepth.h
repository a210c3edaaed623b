#pragma once
// The bounds on the shape of JSON text read from outside the process, and the check that
// applies them before any value is built. The JSON library copies, writes and destroys
// values recursively, so a deeper text could end the process or, written indented, grow
// without bound; an object that keeps its member order looks each new member up among
// those before it, so a text of many members would take time that grows with their square;
// and a value built takes many times the bytes of its text ("{}," is three bytes, the empty
// object built from it some seventy), so the values of one text are bounded too. Safe on
// any thread.

#include <cstddef>
#include <string_view>

namespace orv {

// The deepest nesting of arrays and objects taken from outside the process.
inline constexpr int kMaxJsonDepth = 64;
// The most members one object taken from outside the process may have.
inline constexpr size_t kMaxJsonObjectMembers = 10000;
// The most values (arrays, objects, strings, numbers and literals; an object's keys are no
// values) one text taken from outside the process may hold.
inline constexpr size_t kMaxJsonValues = 1000000;

enum class TJsonShape { Within, TooDeep, TooManyMembers, TooManyValues };

// Within when no array or object in Text opens more than MaxDepth levels deep, no object
// has more than MaxMembers members and Text holds no more than MaxValues values; else the
// bound passed first. Brackets, colons and quotes inside strings do not count. Up to a
// text's first error the parser reads the same brackets, members and values (a text that
// is no JSON may count more), so it never builds a value that this pass would refuse.
TJsonShape JsonShape(std::string_view Text, int MaxDepth = kMaxJsonDepth,
                     size_t MaxMembers = kMaxJsonObjectMembers, size_t MaxValues = kMaxJsonValues);

// True when no array or object in Text opens more than MaxDepth levels deep, whatever the
// number of members or values: for the service's own files, which it wrote itself and
// reads into objects that find a key without walking the others.
bool JsonNestingWithin(std::string_view Text, int MaxDepth = kMaxJsonDepth);

}  // namespace orv
