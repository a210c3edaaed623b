#pragma once
// Accuracy figures drawn from the stored sent-versus-filled comparisons: the eight tracked
// prescription fields, per-field and per-class counters of their statuses, and the
// reading of a stored recognition result's document class.
//
// Plain values; nothing here touches the store or keeps state between calls.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace orv {

// Whether Name is one of patient, doctor, drug, qty, authorized_qty, days_supply, refills,
// sig (letter case ignored).
bool IsAccuracyField(std::string_view Name);
// The fixed label of a tracked field ("Patient", "Auth qty", "SIG" ...); Name itself for
// any other.
std::string AccuracyFieldLabel(std::string_view Name);
// "patient", "doctor" or "sig" for those fields (letter case ignored); "drug" otherwise.
std::string SuggestionTargetType(std::string_view Name);

// Same x 100 / Comparable rounded to the nearest integer, a half to the even neighbour;
// 0 when Comparable is 0.
int32_t AccuracyPercent(int64_t Same, int64_t Comparable);

// Appends same, changed, assigned, unknown, comparable and percent to Object.
void AddAccuracyCounts(nlohmann::ordered_json& Object, int64_t Same, int64_t Changed,
                       int64_t Assigned, int64_t Unknown);

// The member's value as text (a string's content, a number's JSON text, true or false),
// trimmed; empty when Object is no object or lacks the member.
std::string TrimmedMemberText(const nlohmann::ordered_json& Object, std::string_view Member);

struct TDocumentClass {
  std::string Id;
  std::string Description;
};
// The document class of a stored recognition result, as the accuracy figures read it: a
// missing description reads "Unknown class", a blank one "Class <id>".
TDocumentClass ReadDocumentClass(std::string_view ScanResult);
// The same as the suggestion evidence reads it: a missing or blank description reads
// "Class <id>".
TDocumentClass EvidenceDocumentClass(std::string_view ScanResult);

class TAccuracyFieldStats {
 public:
  // "same", "changed" or "assigned" (letter case ignored) count as such; anything else
  // as unknown.
  void AddStatus(std::string_view Status);
  int32_t Comparable() const { return Same + Changed + Assigned; }
  int32_t Percent() const { return AccuracyPercent(Same, Comparable()); }

  int32_t Same = 0;
  int32_t Changed = 0;
  int32_t Assigned = 0;
  int32_t Unknown = 0;
};

class TAccuracyClassStats {
 public:
  TAccuracyClassStats(std::string AClassId, std::string AClassDescription);

  // Adds the trimmed id unless it is empty.
  void AddDocument(std::string_view DocumentID);
  // Counts Status for a tracked field, under FieldName exactly as written; other names
  // are ignored.
  void AddFieldStatus(const std::string& FieldName, std::string_view Status);
  TAccuracyFieldStats& GetFieldStats(const std::string& FieldName);

  // Sums over every field entry.
  int32_t Same() const;
  int32_t Changed() const;
  int32_t Assigned() const;
  int32_t Unknown() const;
  int32_t Comparable() const { return Same() + Changed() + Assigned(); }
  int32_t Percent() const { return AccuracyPercent(Same(), Comparable()); }

  // class_id, class_description, documents, todos, the counts, then fields: one object
  // per tracked field held under its lower-case name, in the fixed field order.
  nlohmann::ordered_json ToJson() const;

  std::string ClassId;
  std::string ClassDescription;
  std::set<std::string> Documents;
  int32_t TodoCount = 0;
  std::map<std::string, TAccuracyFieldStats> Fields;
};

}  // namespace orv
