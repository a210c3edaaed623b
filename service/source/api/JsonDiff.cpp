/*
 * Walks two parsed JSON trees side by side and appends one change entry per difference to an array
 * the caller owns. DiffJson picks a path by the two values' kinds and hands objects to DiffObjects
 * and arrays to DiffArrays, which call DiffJson again with a longer path. The only shared state is
 * the Changes array. Its size is checked against Limit before each step, so the walk stops once
 * the cap is reached. ParseJsonForDiff builds each side's value from its text beforehand.
 */
#include "api/JsonDiff.h"

#include <algorithm>

#include "core/JsonText.h"
#include "core/MiscUtils.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// A Limit of 0 or less means no cap; with Limit 3, three entries already stop any further ones.
bool LimitReached(const TJson& Changes, int Limit) {
  return Limit > 0 && Changes.size() >= static_cast<size_t>(Limit);
}

void AddChange(TJson& Changes, const std::string& Path, const char* Kind, const std::string& Old,
               const std::string& New) {
  TJson Entry = TJson::object();
  Entry["path"] = Path;
  Entry["kind"] = Kind;
  Entry["old"] = Old;
  Entry["new"] = New;
  Changes.push_back(std::move(Entry));
}

// A member at the root gets no leading dot: parent "" and name "a" give "a", and parent "a" with
// name "b" gives "a.b".
std::string MemberPath(const std::string& Parent, const std::string& Name) {
  return Parent.empty() ? Name : Parent + "." + Name;
}

std::string ElementPath(const std::string& Parent, size_t Index) {
  return Parent + "[" + std::to_string(Index) + "]";
}

void DiffObjects(const TJson& Old, const TJson& New, const std::string& Path, TJson& Changes,
                 int Limit) {
  for (const auto& Member : Old.items()) {
    const auto Found = New.find(Member.key());
    DiffJson(&Member.value(), Found == New.end() ? nullptr : &*Found,
             MemberPath(Path, Member.key()), Changes, Limit);
    // Checked after each member, so a subtree that filled the cap ends the loop at once.
    if (LimitReached(Changes, Limit)) return;
  }
  for (const auto& Member : New.items()) {
    // Members present on both sides were already compared in the first loop.
    if (Old.contains(Member.key())) continue;
    if (LimitReached(Changes, Limit)) return;
    AddChange(Changes, MemberPath(Path, Member.key()), "presence", "<missing>",
              JsonDiffText(&Member.value()));
  }
}

void DiffArrays(const TJson& Old, const TJson& New, const std::string& Path, TJson& Changes,
                int Limit) {
  // Runs to the longer length; e.g. old [1,2] and new [1] yield a "[1]" presence entry whose new
  // side is "<missing>".
  const size_t Length = std::max(Old.size(), New.size());
  for (size_t Index = 0; Index < Length; ++Index) {
    if (LimitReached(Changes, Limit)) return;
    const std::string ItemPath = ElementPath(Path, Index);
    if (Index >= Old.size()) {
      AddChange(Changes, ItemPath, "presence", "<missing>", JsonDiffText(&New[Index]));
    } else if (Index >= New.size()) {
      AddChange(Changes, ItemPath, "presence", JsonDiffText(&Old[Index]), "<missing>");
    } else {
      DiffJson(&Old[Index], &New[Index], ItemPath, Changes, Limit);
    }
  }
}

}  // namespace

// Integer, unsigned and float values all count as "number", so 1 and 1.0 are compared by their
// texts rather than reported as a type change.
std::string JsonKindName(const TJson* Value) {
  if (Value == nullptr) return "missing";
  switch (Value->type()) {
    case TJson::value_t::object:
      return "object";
    case TJson::value_t::array:
      return "array";
    case TJson::value_t::string:
      return "string";
    case TJson::value_t::boolean:
      return "boolean";
    case TJson::value_t::number_integer:
    case TJson::value_t::number_unsigned:
    case TJson::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

std::string JsonDiffText(const TJson* Value) {
  return Value == nullptr ? "<missing>" : ToAsciiJson(*Value);
}

void DiffJson(const TJson* Old, const TJson* New, const std::string& Path, TJson& Changes,
              int Limit) {
  if (LimitReached(Changes, Limit)) return;
  if (Old != nullptr && New != nullptr) {
    const std::string OldKind = JsonKindName(Old);
    const std::string NewKind = JsonKindName(New);
    // Differing kinds report the kind names, not the values, and the walk does not descend
    // further.
    if (OldKind != NewKind) {
      AddChange(Changes, Path, "type", OldKind, NewKind);
    } else if (Old->is_object()) {
      DiffObjects(*Old, *New, Path, Changes, Limit);
    } else if (Old->is_array()) {
      DiffArrays(*Old, *New, Path, Changes, Limit);
    } else {
      const std::string OldText = JsonDiffText(Old);
      const std::string NewText = JsonDiffText(New);
      if (OldText != NewText) AddChange(Changes, Path, "value", OldText, NewText);
    }
  } else if (Old != nullptr || New != nullptr) {
    AddChange(Changes, Path, "presence", JsonDiffText(Old), JsonDiffText(New));
  }
}

bool ParseJsonForDiff(const std::string& Text, TJson& Value) {
  const std::string_view Trimmed = TrimBlanks(Text);
  // Blank text means no value rather than a parse failure.
  if (Trimmed.empty()) return false;
  TJson Parsed = ParseJsonText<TJson>(Trimmed);
  // A discarded result means ParseJsonText refused the text, and Value is left as it was.
  if (Parsed.is_discarded()) return false;
  Value = std::move(Parsed);
  return true;
}

}  // namespace orv
