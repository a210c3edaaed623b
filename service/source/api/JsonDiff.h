#pragma once
// A structured comparison of two JSON values, as the OCR re-run answers it: one change
// entry {"path", "kind", "old", "new"} per difference, in document order. Stateless; safe
// on any thread.

#include <nlohmann/json.hpp>
#include <string>

namespace orv {

// "missing" for a null pointer, else "object", "array", "string", "number", "boolean" or
// "null".
std::string JsonKindName(const nlohmann::ordered_json* Value);

// "<missing>" for a null pointer, else the value's JSON text in the ASCII-only form (a
// string keeps its quotes, so the text "5" and the number 5 differ).
std::string JsonDiffText(const nlohmann::ordered_json* Value);

// Appends to Changes (an array) the differences between Old and New (null pointer: no
// value) found under Path. Kinds: "type" (the two kinds differ; old and new are the kind
// names), "value" (two scalars of one kind whose texts differ), "presence" (a member,
// element or the whole value exists on one side only). Objects are compared member by
// member in Old's order, then New's extra members; arrays element by element. Paths:
// "" at the root, "name" / "parent.name" for members, "[i]" / "parent[i]" for elements.
// With Limit above 0, no entry is added once Changes holds Limit entries.
void DiffJson(const nlohmann::ordered_json* Old, const nlohmann::ordered_json* New,
              const std::string& Path, nlohmann::ordered_json& Changes, int Limit);

// One side of a comparison from its text: false (no value) when the text is blank or
// ParseJsonText refuses it (not JSON, or nested too deep); else true with Value set.
bool ParseJsonForDiff(const std::string& Text, nlohmann::ordered_json& Value);

}  // namespace orv
