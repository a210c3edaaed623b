/*
 * Turns stored per-field comparison statuses into accuracy counters and JSON figures, and reads a
 * recognition result's document class. One fixed table of eight tracked fields drives the
 * case-insensitive lookups, the field filter in TAccuracyClassStats and the order in which ToJson
 * lists fields. Callers feed each class's documents and statuses through AddDocument and
 * AddFieldStatus. The class totals are recomputed from the per-field entries on every read.
 * AddAccuracyCounts writes the same counts and rounded percent for the class and for each field.
 */
#include "store/ReconcileAccuracy.h"

#include <array>
#include <cmath>
#include <utility>

#include "core/JsonText.h"
#include "core/MiscUtils.h"

namespace orv {

namespace {

struct TTrackedField {
  const char* Name;
  const char* Label;
};

// The order here is the order of ToJson's fields list. Since ToJson looks entries up by these
// lower-case names, an entry stored as "QTY" still counts in the class totals but is not listed.
constexpr std::array<TTrackedField, 8> kTrackedFields = {{
    {"patient", "Patient"},
    {"doctor", "Doctor"},
    {"drug", "Drug"},
    {"qty", "Qty"},
    {"authorized_qty", "Auth qty"},
    {"days_supply", "Days"},
    {"refills", "Refills"},
    {"sig", "SIG"},
}};

const TTrackedField* FindTracked(std::string_view Name) {
  for (const TTrackedField& Field : kTrackedFields) {
    if (SameTextIgnoringCase(Name, Field.Name)) return &Field;
  }
  return nullptr;
}

// The class named by a recognition result's document_class object. MissingDescription:
// the description when the object has none (null: "Class <id>").
TDocumentClass ReadClass(std::string_view ScanResult, const char* MissingDescription) {
  // Starts from the unknown class and returns it unchanged when the text is not a JSON object or
  // has no document_class object.
  TDocumentClass Class{"unknown", "Unknown class"};
  const nlohmann::ordered_json Result = ParseJsonText(ScanResult);
  if (!Result.is_object()) return Class;
  const auto Found = Result.find("document_class");
  if (Found == Result.end() || !Found->is_object()) return Class;
  const std::string Id = TrimmedMemberText(*Found, "id");
  Class.Id = Id.empty() ? "unknown" : Id;
  const std::string Description = TrimmedMemberText(*Found, "description");
  // A blank description gives "Class <id>". Only a missing one takes MissingDescription, so
  // ReadDocumentClass and EvidenceDocumentClass differ only in that case.
  if (!Found->contains("description")) {
    Class.Description = MissingDescription ? std::string(MissingDescription) : "Class " + Class.Id;
  } else {
    Class.Description = Description.empty() ? "Class " + Class.Id : Description;
  }
  return Class;
}

}  // namespace

bool IsAccuracyField(std::string_view Name) { return FindTracked(Name) != nullptr; }

std::string AccuracyFieldLabel(std::string_view Name) {
  const TTrackedField* Field = FindTracked(Name);
  return Field ? std::string(Field->Label) : std::string(Name);
}

std::string SuggestionTargetType(std::string_view Name) {
  for (const char* Own : {"patient", "doctor", "sig"}) {
    if (SameTextIgnoringCase(Name, Own)) return Own;
  }
  return "drug";
}

int32_t AccuracyPercent(int64_t Same, int64_t Comparable) {
  if (Comparable == 0) return 0;
  const double Exact = static_cast<double>(Same) / static_cast<double>(Comparable) * 100.0;
  const double Floor = std::floor(Exact);
  const double Fraction = Exact - Floor;
  double Rounded = Floor;
  // Rounds a half to the even neighbour: 1 of 8 gives 12.5 and stays 12, 3 of 8 gives 37.5 and
  // becomes 38, and 2 of 3 gives 66.67 and becomes 67.
  if (Fraction > 0.5 || (Fraction == 0.5 && std::fmod(Floor, 2.0) != 0.0)) Rounded = Floor + 1;
  return static_cast<int32_t>(Rounded);
}

void AddAccuracyCounts(nlohmann::ordered_json& Object, int64_t Same, int64_t Changed,
                       int64_t Assigned, int64_t Unknown) {
  // Comparable leaves out Unknown, so the percent covers only statuses that name an outcome: 3
  // same, 1 changed, 0 assigned and 5 unknown give 75.
  const int64_t Comparable = Same + Changed + Assigned;
  Object["same"] = Same;
  Object["changed"] = Changed;
  Object["assigned"] = Assigned;
  Object["unknown"] = Unknown;
  Object["comparable"] = Comparable;
  Object["percent"] = AccuracyPercent(Same, Comparable);
}

std::string TrimmedMemberText(const nlohmann::ordered_json& Object, std::string_view Member) {
  return std::string(TrimBlanks(JsonMemberText(Object, Member)));
}

TDocumentClass ReadDocumentClass(std::string_view ScanResult) {
  return ReadClass(ScanResult, "Unknown class");
}

TDocumentClass EvidenceDocumentClass(std::string_view ScanResult) {
  return ReadClass(ScanResult, nullptr);
}

void TAccuracyFieldStats::AddStatus(std::string_view Status) {
  if (SameTextIgnoringCase(Status, "same")) {
    ++Same;
  } else if (SameTextIgnoringCase(Status, "changed")) {
    ++Changed;
  } else if (SameTextIgnoringCase(Status, "assigned")) {
    ++Assigned;
  } else {
    ++Unknown;
  }
}

TAccuracyClassStats::TAccuracyClassStats(std::string AClassId, std::string AClassDescription)
    : ClassId(std::move(AClassId)), ClassDescription(std::move(AClassDescription)) {}

void TAccuracyClassStats::AddDocument(std::string_view DocumentID) {
  const std::string_view Id = TrimBlanks(DocumentID);
  // Documents is a set, so an id added twice counts once.
  if (!Id.empty()) Documents.emplace(Id);
}

void TAccuracyClassStats::AddFieldStatus(const std::string& FieldName, std::string_view Status) {
  if (IsAccuracyField(FieldName)) GetFieldStats(FieldName).AddStatus(Status);
}

TAccuracyFieldStats& TAccuracyClassStats::GetFieldStats(const std::string& FieldName) {
  // operator[] creates a zeroed entry on first use, so a field appears in ToJson as soon as it is
  // fetched or given a status.
  return Fields[FieldName];
}

int32_t TAccuracyClassStats::Same() const {
  int32_t Sum = 0;
  for (const auto& [Name, Stats] : Fields) Sum += Stats.Same;
  return Sum;
}
int32_t TAccuracyClassStats::Changed() const {
  int32_t Sum = 0;
  for (const auto& [Name, Stats] : Fields) Sum += Stats.Changed;
  return Sum;
}
int32_t TAccuracyClassStats::Assigned() const {
  int32_t Sum = 0;
  for (const auto& [Name, Stats] : Fields) Sum += Stats.Assigned;
  return Sum;
}
int32_t TAccuracyClassStats::Unknown() const {
  int32_t Sum = 0;
  for (const auto& [Name, Stats] : Fields) Sum += Stats.Unknown;
  return Sum;
}

nlohmann::ordered_json TAccuracyClassStats::ToJson() const {
  nlohmann::ordered_json Object = nlohmann::ordered_json::object();
  Object["class_id"] = ClassId;
  Object["class_description"] = ClassDescription;
  Object["documents"] = Documents.size();
  Object["todos"] = TodoCount;
  AddAccuracyCounts(Object, Same(), Changed(), Assigned(), Unknown());
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const TTrackedField& Field : kTrackedFields) {
    const auto Found = Fields.find(Field.Name);
    // Tracked fields with no entry are left out instead of being listed with zero counts.
    if (Found == Fields.end()) continue;
    nlohmann::ordered_json Entry = nlohmann::ordered_json::object();
    Entry["name"] = Field.Name;
    Entry["label"] = Field.Label;
    const TAccuracyFieldStats& Stats = Found->second;
    AddAccuracyCounts(Entry, Stats.Same, Stats.Changed, Stats.Assigned, Stats.Unknown);
    List.push_back(std::move(Entry));
  }
  Object["fields"] = std::move(List);
  return Object;
}

}  // namespace orv
