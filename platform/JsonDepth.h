#pragma once
// The nesting bound for JSON text read from outside the process, and the check that
// applies it before any value is built. The JSON library copies, writes and destroys
// values recursively, so a deeper text could end the process or, written indented, grow
// without bound. Safe on any thread.

#include <string_view>

namespace orv {

// The deepest nesting of arrays and objects taken from outside the process.
inline constexpr int kMaxJsonDepth = 64;

// True when no array or object in Text opens more than MaxDepth levels deep; brackets inside
// strings do not count. Up to a text's first error the parser reads the same brackets, so
// it never builds a value deeper than this pass allowed.
bool JsonNestingWithin(std::string_view Text, int MaxDepth = kMaxJsonDepth);

}  // namespace orv
