// The store's pharmacy override rules, the hits that record each change a rule made, and
// the rules suggested from pharmacists' corrections.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;
using TOrderedJson = nlohmann::ordered_json;

// How many entries AddSampleList looks at when it builds a sample list.
constexpr int kSampleCount = 5;

// One rule row as the administration side and the override step read it.
TOrderedJson RuleRowToJson(const TSqliteStatement& Row) {
  // Keys come out in the order they are set here, because ordered_json keeps insertion order.
  TOrderedJson Rule = TOrderedJson::object();
  Rule["id"] = Row.GetInt("id");
  // Integer flags read as booleans: any nonzero value is true.
  Rule["enabled"] = Row.GetInt("enabled") != 0;
  for (const char* Column : {"inactive_at", "inactive_reason", "target_type", "match_field",
                             "match_type", "match_value", "action_type"}) {
    Rule[Column] = Row.GetText(Column);
  }
  // Stored replacement text that fails to parse becomes an empty object instead of an error.
  TOrderedJson Replacement = ParseJsonText(Row.GetText("replacement_json"));
  Rule["replacement_json"] =
      Replacement.is_discarded() ? TOrderedJson::object() : std::move(Replacement);
  Rule["kroll_id"] = Row.GetText("kroll_id");
  Rule["kroll_display"] = Row.GetText("kroll_display");
  Rule["priority"] = Row.GetInt("priority");
  Rule["stop_processing"] = Row.GetInt("stop_processing") != 0;
  for (const char* Column : {"notes", "created_at", "updated_at"})
    Rule[Column] = Row.GetText(Column);
  return Rule;
}

// A member given as JSON null counts as absent; a member of the wrong kind is the
// caller's error, never silently read as the default.
const nlohmann::json* Member(const nlohmann::json& Rule, const char* Name) {
  const auto Found = Rule.find(Name);
  if (Found == Rule.end() || Found->is_null()) return nullptr;
  return &*Found;
}

std::string TextMember(const nlohmann::json& Rule, const char* Name,
                       const std::string& Default = {}) {
  const nlohmann::json* Value = Member(Rule, Name);
  if (!Value) return Default;
  // Strings pass as they are; numbers and booleans are dumped as JSON text, e.g. 42 → "42" and
  // true → "true"; arrays and objects throw.
  if (Value->is_string()) return Value->get<std::string>();
  if (Value->is_number() || Value->is_boolean()) return Value->dump();
  throw EDatabaseError(Format("Rule member %s must be text", Name));
}

bool BoolMember(const nlohmann::json& Rule, const char* Name, bool Default) {
  const nlohmann::json* Value = Member(Rule, Name);
  if (!Value) return Default;
  // Only a real boolean counts: 1 or "true" throws instead of being coerced.
  if (!Value->is_boolean()) throw EDatabaseError(Format("Rule member %s must be a boolean", Name));
  return Value->get<bool>();
}

int64_t IntMember(const nlohmann::json& Rule, const char* Name, int64_t Default) {
  const nlohmann::json* Value = Member(Rule, Name);
  if (!Value) return Default;
  if (Value->is_number_integer()) return Value->get<int64_t>();
  if (Value->is_number_float()) {
    // A request body may carry any number; one outside int64's range has no integer value.
    const double Number = Value->get<double>();
    if (!std::isfinite(Number) || Number < -9.2e18 || Number > 9.2e18)
      throw EDatabaseError(Format("Rule member %s is out of range", Name));
    // The cast truncates toward zero, e.g. 99.7 → 99 and -2.5 → -2; the ±9.2e18 bound keeps the
    // value inside int64 before the cast.
    return static_cast<int64_t>(Number);
  }
  throw EDatabaseError(Format("Rule member %s must be a number", Name));
}

// The stored replacement: the member written as JSON text, else the raw text member (a
// null member counts as absent).
std::string ReplacementText(const nlohmann::json& Rule) {
  std::string Text;
  if (const nlohmann::json* Replacement = Member(Rule, "replacement_json")) {
    // Any JSON value is serialised, so an object stays an object, but a string member is stored as
    // a quoted JSON string.
    Text = ToAsciiJson(*Replacement);
  } else {
    Text = TextMember(Rule, "replacement_text", "{}");
  }
  // Text that is empty or only blanks is stored as "{}", so the column never holds blank text.
  return TrimBlanks(Text).empty() ? std::string("{}") : Text;
}

// Binds the fourteen written columns of a rule with their defaults.
void BindRuleColumns(TSqliteStatement& Query, const nlohmann::json& Rule) {
  // Defaults when a member is absent or null: enabled and stop_processing true, match_type
  // "contains", action_type "set_json_field", priority 100, and the other texts empty. A member of
  // the wrong kind throws while binding, before the statement runs.
  Query.BindInt("enabled", BoolMember(Rule, "enabled", true) ? 1 : 0)
      .BindText("inactive_at", TextMember(Rule, "inactive_at"))
      .BindText("inactive_reason", TextMember(Rule, "inactive_reason"))
      .BindText("target_type", TextMember(Rule, "target_type"))
      .BindText("match_field", TextMember(Rule, "match_field"))
      .BindText("match_type", TextMember(Rule, "match_type", "contains"))
      .BindText("match_value", TextMember(Rule, "match_value"))
      .BindText("action_type", TextMember(Rule, "action_type", "set_json_field"))
      .BindText("replacement_json", ReplacementText(Rule))
      .BindText("kroll_id", TextMember(Rule, "kroll_id"))
      .BindText("kroll_display", TextMember(Rule, "kroll_display"))
      .BindInt("priority", IntMember(Rule, "priority", 100))
      .BindInt("stop_processing", BoolMember(Rule, "stop_processing", true) ? 1 : 0)
      .BindText("notes", TextMember(Rule, "notes"));
}

// A comma-separated column (double quotes group as in CSV) as its entry count and the
// first few entries, trimmed, without the empty ones.
void AddSampleList(TOrderedJson& Suggestion, const std::string& Column, const char* SampleName,
                   const char* CountName) {
  std::vector<std::string> Entries;
  if (!TrimBlanks(Column).empty()) {
    std::string Entry;
    bool Quoted = false;
    // Quotes only group and are removed from the entry, and a doubled quote inside quotes yields
    // one quote; e.g. a,"b,c",,d gives a, b,c, an empty entry, and d.
    for (size_t Pos = 0; Pos < Column.size(); ++Pos) {
      const char Ch = Column[Pos];
      if (Ch == '"') {
        if (Quoted && Pos + 1 < Column.size() && Column[Pos + 1] == '"') {
          Entry += '"';
          ++Pos;
        } else {
          Quoted = !Quoted;
        }
      } else if (Ch == ',' && !Quoted) {
        Entries.push_back(std::move(Entry));
        Entry.clear();
      } else {
        Entry += Ch;
      }
    }
    // The text after the last comma is always an entry, so a trailing comma adds an empty one.
    Entries.push_back(std::move(Entry));
  }
  TOrderedJson Sample = TOrderedJson::array();
  // Only the first five entries are looked at, and blanks among them are dropped; e.g.
  // "a,,b,c,d,e" samples a, b, c, d while its count is 6.
  for (size_t Index = 0; Index < Entries.size() && Index < kSampleCount; ++Index) {
    const std::string_view Clean = TrimBlanks(Entries[Index]);
    if (!Clean.empty()) Sample.push_back(std::string(Clean));
  }
  Suggestion[SampleName] = std::move(Sample);
  // The count covers every parsed entry, blank ones included.
  Suggestion[CountName] = Entries.size();
}

}  // namespace

// Maps a suggestion's field name, compared without regard to case, to the path a draft rule
// matches on. Any name not listed, qty included, falls back to the drug quantity path.
std::string SuggestionMatchField(const std::string& FieldName) {
  const std::string Field = LowerAscii(FieldName);
  if (Field == "patient") return "patient_lastname patient_firstname";
  if (Field == "doctor") return "doctor_lastname doctor_firstname";
  if (Field == "sig") return "drugs[].dosage_instructions";
  if (Field == "drug") return "drugs[].drug_name";
  if (Field == "refills") return "drugs[].repeats";
  if (Field == "days_supply") return "drugs[].duration";
  return "drugs[].quantity";
}

nlohmann::ordered_json SuggestionReplacement(const std::string& FieldName,
                                             const std::string& FilledValue,
                                             const std::string& FilledDin,
                                             const std::string& FilledMixId) {
  const std::string Field = LowerAscii(FieldName);
  TOrderedJson Replacement = TOrderedJson::object();
  // Builds the object that a draft rule's set_json_field action writes; a field name not listed
  // keeps the filled value under review_value.
  if (Field == "sig") {
    Replacement["dosage_instructions"] = FilledValue;
  } else if (Field == "refills") {
    Replacement["repeats"] = FilledValue;
  } else if (Field == "days_supply") {
    Replacement["duration"] = FilledValue;
  } else if (Field == "qty" || Field == "authorized_qty") {
    Replacement["quantity"] = FilledValue;
  } else if (Field == "drug") {
    // A filled mix id wins over a DIN; when both are empty, the din member is still written,
    // empty.
    if (!FilledMixId.empty()) {
      Replacement["mixid"] = FilledMixId;
    } else {
      Replacement["din"] = FilledDin;
    }
  } else {
    Replacement["review_value"] = FilledValue;
  }
  return Replacement;
}

std::string TSQLiteModel::GetPharmacyOverrideRules(bool IncludeInactive) {
  TGuard Guard(FLock);
  // When inactive rules are included, enabled ones sort first; either list then goes by priority
  // and then id, with lower priority numbers first.
  TSqliteStatement Query(
      Connection(),
      IncludeInactive
          ? "SELECT * FROM pharmacy_override_rules ORDER BY enabled DESC, priority, id"
          : "SELECT * FROM pharmacy_override_rules WHERE enabled<>0 ORDER BY priority, id");
  TOrderedJson Rules = TOrderedJson::array();
  while (Query.Step()) Rules.push_back(RuleRowToJson(Query));
  return ToAsciiJson(Rules);
}

std::string TSQLiteModel::GetPharmacyOverrideRule(int32_t Id) {
  TGuard Guard(FLock);
  TSqliteStatement Query(Connection(), "SELECT * FROM pharmacy_override_rules WHERE id=:id");
  Query.BindInt("id", Id);
  // An unknown id gives "{}" rather than an error.
  return Query.Step() ? ToAsciiJson(RuleRowToJson(Query)) : std::string("{}");
}

int32_t TSQLiteModel::SavePharmacyOverrideRule(const nlohmann::json& Rule) {
  // The id is read, and can throw, before the lock is taken; an absent, null or nonpositive id
  // means insert.
  if (!Rule.is_object()) throw EDatabaseError("Rule JSON is required");
  const int64_t Id = IntMember(Rule, "id", 0);
  TGuard Guard(FLock);
  int32_t Saved = static_cast<int32_t>(Id);
  if (Id <= 0) {
    TSqliteStatement Insert(
        Connection(),
        "INSERT INTO pharmacy_override_rules (enabled, inactive_at, inactive_reason, target_type, "
        "match_field, match_type, match_value, action_type, replacement_json, kroll_id, "
        "kroll_display, priority, stop_processing, notes, updated_at) VALUES (:enabled, "
        ":inactive_at, :inactive_reason, :target_type, :match_field, :match_type, :match_value, "
        ":action_type, :replacement_json, :kroll_id, :kroll_display, :priority, "
        ":stop_processing, :notes, CURRENT_TIMESTAMP)");
    BindRuleColumns(Insert, Rule);
    Insert.Execute();
    // Read on the same connection under the same lock, so it returns this insert's row id.
    TSqliteStatement RowId(Connection(), "SELECT last_insert_rowid() AS id");
    RowId.Step();
    Saved = static_cast<int32_t>(RowId.GetInt("id"));
  } else {
    TSqliteStatement Update(
        Connection(),
        "UPDATE pharmacy_override_rules SET enabled=:enabled, inactive_at=:inactive_at, "
        "inactive_reason=:inactive_reason, target_type=:target_type, match_field=:match_field, "
        "match_type=:match_type, match_value=:match_value, action_type=:action_type, "
        "replacement_json=:replacement_json, kroll_id=:kroll_id, kroll_display=:kroll_display, "
        "priority=:priority, stop_processing=:stop_processing, notes=:notes, "
        "updated_at=CURRENT_TIMESTAMP WHERE id=:id");
    BindRuleColumns(Update, Rule);
    Update.BindInt("id", Id).Execute();
    // The caller gets the id it sent either way; a stale id is worth a line.
    if (Connection().Changes() == 0)
      LogFmt("Pharmacy override rule %d not found; nothing saved", Saved);
  }
  // FSeq goes up after every save, also when an update touched no row.
  ++FSeq;
  return Saved;
}

void TSQLiteModel::InactivatePharmacyOverrideRule(int32_t Id, const std::string& Reason) {
  TGuard Guard(FLock);
  TSqliteStatement Update(
      Connection(),
      "UPDATE pharmacy_override_rules SET enabled=0, inactive_at=CURRENT_TIMESTAMP, "
      "inactive_reason=:reason, updated_at=CURRENT_TIMESTAMP WHERE id=:id");
  // Already inactive or unknown ids run without error; the reason and both times are overwritten
  // on each call.
  Update.BindText("reason", Reason).BindInt("id", Id).Execute();
  ++FSeq;
}

bool TSQLiteModel::DeletePharmacyOverrideRule(int32_t Id) {
  TGuard Guard(FLock);
  TSqliteStatement Hits(Connection(),
                        "SELECT COUNT(*) AS c FROM pharmacy_override_hits WHERE rule_id=:id");
  Hits.BindInt("id", Id);
  // A rule with recorded hits is kept so its hits still point at it; the caller gets false and can
  // inactivate the rule instead.
  if (Hits.Step() && Hits.GetInt("c") > 0) return false;
  TSqliteStatement Delete(Connection(), "DELETE FROM pharmacy_override_rules WHERE id=:id");
  // The change count of the delete is not read, so true comes back also when no rule had this id.
  Delete.BindInt("id", Id).Execute();
  ++FSeq;
  return true;
}

void TSQLiteModel::InsertPharmacyOverrideHit(
    const std::string& DocumentID, int32_t RuleId, const std::string& TargetType,
    const std::string& RuleText, const std::string& FieldPath, const std::string& OldValue,
    const std::string& NewValue, const std::string& KrollDisplay) {
  // Hits without a document or a positive rule id are dropped without notice.
  if (DocumentID.empty() || RuleId <= 0) return;
  TGuard Guard(FLock);
  TSqliteStatement Insert(
      Connection(),
      "INSERT INTO pharmacy_override_hits (document_id, rule_id, target_type, rule_text, "
      "field_path, old_value, new_value, kroll_display) VALUES (:document_id, :rule_id, "
      ":target_type, :rule_text, :field_path, :old_value, :new_value, :kroll_display)");
  Insert.BindText("document_id", DocumentID)
      .BindInt("rule_id", RuleId)
      .BindText("target_type", TargetType)
      .BindText("rule_text", RuleText)
      .BindText("field_path", FieldPath)
      .BindText("old_value", OldValue)
      .BindText("new_value", NewValue)
      .BindText("kroll_display", KrollDisplay)
      .Execute();
}

std::string TSQLiteModel::GetPharmacyOverrideHits(const std::string& DocumentID) {
  TGuard Guard(FLock);
  // Hits come back in insertion order.
  TSqliteStatement Query(
      Connection(),
      "SELECT * FROM pharmacy_override_hits WHERE document_id=:document_id ORDER BY id");
  Query.BindText("document_id", DocumentID);
  TOrderedJson Hits = TOrderedJson::array();
  while (Query.Step()) {
    TOrderedJson Hit = TOrderedJson::object();
    Hit["id"] = Query.GetInt("id");
    Hit["document_id"] = Query.GetText("document_id");
    Hit["rule_id"] = Query.GetInt("rule_id");
    for (const char* Column : {"target_type", "rule_text", "field_path", "old_value", "new_value",
                               "kroll_display", "created_at"}) {
      Hit[Column] = Query.GetText(Column);
    }
    Hits.push_back(std::move(Hit));
  }
  return ToAsciiJson(Hits);
}

std::string TSQLiteModel::GetPharmacyOverrideSuggestionsJson(int32_t MinEvidence) {
  // Zero or less means the default of two corrections.
  if (MinEvidence <= 0) MinEvidence = 2;
  TOrderedJson Answer = TOrderedJson::object();
  Answer["min_evidence"] = MinEvidence;
  Answer["total_evidence"] = 0;
  // The list is a convenience of the administration page: it never queues behind
  // recognition or a batch.
  std::unique_lock Guard(FLock, std::try_to_lock);
  // try_to_lock fails only while another thread holds the lock; a thread that already holds the
  // recursive mutex gets through. A busy answer has busy set, an empty suggestion list and
  // total_evidence 0.
  if (!Guard.owns_lock()) {
    Answer["busy"] = true;
    Answer["suggestions"] = TOrderedJson::array();
    return ToAsciiJson(Answer);
  }
  // Strongest evidence first, then newest among equals, at most 100 rows; total_evidence sums only
  // these rows.
  TSqliteStatement Query(Connection(),
                         "SELECT * FROM pharmacy_override_suggestions WHERE evidence_count >= "
                         ":min_evidence ORDER BY evidence_count DESC, updated_at DESC LIMIT 100");
  Query.BindInt("min_evidence", MinEvidence);
  TOrderedJson Suggestions = TOrderedJson::array();
  int64_t Total = 0;
  while (Query.Step()) {
    const int64_t Evidence = Query.GetInt("evidence_count");
    const std::string FieldName = Query.GetText("field_name");
    const std::string Sent = Query.GetText("sent_value");
    const std::string SentText = Query.GetText("sent_text");
    const std::string Filled = Query.GetText("filled_value");
    TOrderedJson Item = TOrderedJson::object();
    Item["target_type"] = Query.GetText("target_type");
    Item["field_name"] = FieldName;
    Item["field_label"] = Query.GetText("field_label");
    Item["class_id"] = Query.GetText("class_id");
    Item["class_description"] = Query.GetText("class_description");
    Item["sent"] = Sent;
    Item["sent_text"] = SentText;
    Item["sent_din"] = Query.GetText("sent_din");
    Item["filled_din"] = Query.GetText("filled_din");
    Item["sent_mixid"] = Query.GetText("sent_mixid");
    Item["filled_mixid"] = Query.GetText("filled_mixid");
    Item["filled"] = Filled;
    Item["evidence_count"] = Evidence;
    AddSampleList(Item, Query.GetText("documents"), "sample_documents", "document_count");
    AddSampleList(Item, Query.GetText("todos"), "sample_todos", "todo_count");
    // Confidence starts at 45 and rises 15 points per correction, capped at 100: 2 corrections
    // give 75, 3 give 90, and 4 or more give 100.
    Item["confidence"] = std::min<int64_t>(Evidence * 15 + 45, 100);
    TOrderedJson Draft = TOrderedJson::object();
    Draft["enabled"] = true;
    Draft["target_type"] = Item["target_type"];
    Draft["match_field"] = SuggestionMatchField(FieldName);
    Draft["match_type"] = "contains";
    // A draft matches on the sent text when there is one, else on the sent value.
    Draft["match_value"] = SentText.empty() ? Sent : SentText;
    Draft["action_type"] = "set_json_field";
    Draft["replacement_json"] = SuggestionReplacement(
        FieldName, Filled, Query.GetText("filled_din"), Query.GetText("filled_mixid"));
    Draft["kroll_id"] = "";
    Draft["kroll_display"] = Filled;
    Draft["priority"] = 100;
    Draft["stop_processing"] = true;
    // The draft rule is only returned for review here; nothing is saved.
    Draft["notes"] =
        Format("Suggested from %d pharmacist correction(s). Review before enabling.", Evidence);
    Item["draft_rule"] = std::move(Draft);
    Total += Evidence;
    Suggestions.push_back(std::move(Item));
  }
  Answer["total_evidence"] = Total;
  Answer["suggestions"] = std::move(Suggestions);
  return ToAsciiJson(Answer);
}

}  // namespace orv
