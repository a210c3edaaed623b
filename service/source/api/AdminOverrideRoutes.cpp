/*
 * Implements the administration routes of the pharmacy override rule editor. The rule routes parse
 * the body and call the open database model obtained through Store(). They turn the store's JSON
 * text into answers, and fall back to an empty array or object when that text does not parse. The
 * Kroll routes first check the body, then connect a fresh TKrollBox for the request through
 * ConnectKroll and run a row-limited search. They turn each returned comma-text row into a
 * candidate with an id, a display text from KrollCandidateDisplay and the raw name/value pairs.
 * The client is freed when the route returns.
 */
#include "api/AdminOverrideRoutes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "api/AdminApi.h"
#include "api/AdminBody.h"
#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "kroll/KrollApiUtils.h"
#include "kroll/KrollResultXml.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/KrollConn.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// Row limits passed to the Kroll searches: 20 for a name search and 50 for interchangeable drugs.
constexpr int32_t kSearchRows = 20;
constexpr int32_t kInterchangeableRows = 50;

// Throws when no database model is open, so every rule route fails as a whole rather than
// answering with empty data.
TDatabaseModel& Store() {
  TDatabaseModel* Model = DatabaseModel();
  if (Model == nullptr) throw std::runtime_error("The database is not open");
  return *Model;
}

std::string Trimmed(const std::string& Text) { return std::string(TrimBlanks(Text)); }

// The member as a rule or hit id; 0 when missing, not a whole number or out of range.
int32_t IdMember(const TJson& Body, const char* Name) {
  const auto Found = Body.find(Name);
  int64_t Value = 0;
  if (Found == Body.end() || !ReadIntegerValue(*Found, Value)) return 0;
  return Value > 0 && Value <= INT32_MAX ? static_cast<int32_t>(Value) : 0;
}

// The body of a request about one rule: Request and its "id" (above 0); false with the
// answer in Refusal ("Invalid JSON", "id is required") otherwise.
bool ReadRuleRequest(const std::string& Body, TJson& Request, int32_t& Id, std::string& Refusal) {
  // Refusal is filled only on the false paths. Id is written even when it is refused.
  if (!ParseAdminBody(Body, Request)) {
    Refusal = AdminErrorJson("Invalid JSON");
    return false;
  }
  Id = IdMember(Request, "id");
  if (Id <= 0) Refusal = AdminErrorJson("id is required");
  return Id > 0;
}

// The store's JSON text parsed; Fallback when it does not parse.
TJson StoreJson(const std::string& Text, TJson Fallback) {
  TJson Parsed = ParseJsonText(Text);
  // A discarded value marks text that failed to parse. The caller's Fallback keeps the answer's
  // shape, for example an empty "rules" array.
  return Parsed.is_discarded() ? Fallback : Parsed;
}

std::string Answer(const TJson& Value) { return ToAsciiJson(Value); }

// "document_id", or "DocumentID" when "document_id" is absent.
std::string DocumentIdMember(const TJson& Body) {
  // A present "document_id" wins even when it is empty or null. In that case "DocumentID" is not
  // consulted.
  return Body.contains("document_id") ? MemberText(Body, "document_id")
                                      : MemberText(Body, "DocumentID");
}

std::string Joined(const std::string& Left, const std::string& Right) {
  // Trimming after joining drops the separator when one side is empty. For example, "" + " LEE"
  // gives "LEE".
  return Trimmed(Left + Right);
}

// The row values as {"name": "value", ...}; lines without "=" or with an empty name are
// left out.
TJson RawMembers(const TNameValueList& Row) {
  TJson Raw = TJson::object();
  for (const std::string& Line : Row.Lines()) {
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos || Eq == 0) continue;
    // The text is split at the first "=", so "a=b=c" gives {"a": "b=c"}. When a name repeats, the
    // later line overwrites the earlier one.
    Raw[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Raw;
}

TJson Candidates(const std::string& TargetType, const std::vector<std::string>& Rows) {
  TJson Results = TJson::array();
  for (const std::string& Text : Rows) {
    const TNameValueList Row = TNameValueList::FromCommaText(Text);
    // Patients are keyed by "patid" and every other type by "id". Rows without that id are
    // skipped, so found_count counts only usable candidates.
    const std::string Id = Trimmed(Row.Value(TargetType == "patient" ? "patid" : "id"));
    if (Id.empty()) continue;
    TJson Candidate = TJson::object();
    Candidate["target_type"] = TargetType;
    Candidate["id"] = Id;
    Candidate["display"] = KrollCandidateDisplay(TargetType, Row);
    Candidate["raw"] = RawMembers(Row);
    Results.push_back(std::move(Candidate));
  }
  return Results;
}

// A client for this request, connected; null after Refusal is set. Creating the client
// raises for missing certificate files, connecting for an unreachable host.
std::unique_ptr<TKrollBox> ConnectKroll(std::string& Refusal) {
  // A blank host is refused before any client is created, so no connection is attempted.
  if (Trimmed(GetKrollLinkSettings().Host).empty()) {
    Refusal = AdminErrorJson("Kroll direct host is not configured.");
    return nullptr;
  }
  std::unique_ptr<TKrollBox> Box = CreateKrollBox();
  // Any result other than 1 is treated as a failed connection. The client is released when the
  // null is returned.
  if (Box->BlockingConnect() != 1) {
    Refusal = AdminErrorJson("Could not connect to Kroll direct host.");
    return nullptr;
  }
  return Box;
}

}  // namespace

std::string KrollCandidateDisplay(const std::string& TargetType, const TNameValueList& Row) {
  auto Value = [&Row](const char* Name) { return Trimmed(Row.Value(Name)); };
  std::string Text;
  if (TargetType == "patient") {
    // Trace for a patient: ANNA, LEE, 1980-02-03, 77 gives "ANNA LEE", then "ANNA LEE DOB
    // 1980-02-03", then "ANNA LEE DOB 1980-02-03 (PatId 77)". An empty part is simply skipped.
    Text = Joined(Value("patfirstname"), " " + Value("patlastname"));
    if (!Value("patbirthdate").empty()) Text = Joined(Text, " DOB " + Value("patbirthdate"));
    if (!Value("patid").empty()) Text = Joined(Text, " (PatId " + Value("patid") + ")");
  } else if (TargetType == "doctor") {
    Text = Joined(Value("firstname"), " " + Value("lastname"));
    // When a doctor has no first or last name, "docname" stands in. The phone and DocId are still
    // appended.
    if (Text.empty()) Text = Value("docname");
    if (!Value("phone").empty()) Text = Joined(Text, " " + Value("phone"));
    if (!Value("id").empty()) Text = Joined(Text, " (DocId " + Value("id") + ")");
  } else if (TargetType == "drug") {
    Text = Value("Brandname");
    // When the brand name is empty, the generic name is used. Strength, form, DIN and DrgId are
    // appended only when present.
    if (Text.empty()) Text = Value("Genericname");
    if (!Value("Strength").empty()) Text = Joined(Text, " " + Value("Strength"));
    if (!Value("Form").empty()) Text = Joined(Text, " " + Value("Form"));
    if (!Value("Din").empty()) Text = Joined(Text, " DIN " + Value("Din"));
    if (!Value("id").empty()) Text = Joined(Text, " (DrgId " + Value("id") + ")");
  }
  return Text;
}

std::string AdminOverridesList(const std::string& Body) {
  TJson Request;
  bool IncludeInactive = true;
  // A body that does not parse, or an absent or null member, keeps the default of true. Unlike the
  // other routes, this one never refuses a bad body.
  if (ParseAdminBody(Body, Request) && Request.contains("include_inactive") &&
      !Request["include_inactive"].is_null()) {
    IncludeInactive = IsTrueValue(Request["include_inactive"]);
  }
  TJson Result = TJson::object();
  Result["rules"] = StoreJson(Store().GetPharmacyOverrideRules(IncludeInactive), TJson::array());
  return Answer(Result);
}

std::string AdminOverridesGet(const std::string& Body) {
  TJson Request;
  int32_t Id = 0;
  if (std::string Refusal; !ReadRuleRequest(Body, Request, Id, Refusal)) return Refusal;
  TJson Result = TJson::object();
  Result["rule"] = StoreJson(Store().GetPharmacyOverrideRule(Id), TJson::object());
  return Answer(Result);
}

std::string AdminOverridesSave(const std::string& Body) {
  TJson Request;
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  const auto Wrapped = Request.find("rule");
  // The rule may come wrapped in an object under "rule" or be the request itself. A "rule" member
  // that is not an object means the whole request is read as the rule.
  const TJson& Rule = Wrapped != Request.end() && Wrapped->is_object() ? *Wrapped : Request;
  for (const char* Required : {"target_type", "match_field", "match_value"}) {
    if (MemberText(Rule, Required).empty())
      return AdminErrorJson(std::string(Required) + " is required");
  }
  // The store takes the unordered json type, so the rule is converted by writing it out and
  // parsing it again. The store returns the saved rule's id.
  const int32_t Id =
      Store().SavePharmacyOverrideRule(ParseJsonText<nlohmann::json>(ToAsciiJson(Rule)));
  TJson Result = TJson::object();
  Result["id"] = Id;
  return Answer(Result);
}

std::string AdminOverridesInactivate(const std::string& Body) {
  TJson Request;
  int32_t Id = 0;
  if (std::string Refusal; !ReadRuleRequest(Body, Request, Id, Refusal)) return Refusal;
  Store().InactivatePharmacyOverrideRule(Id, MemberText(Request, "reason"));
  return "{}";
}

std::string AdminOverridesDelete(const std::string& Body) {
  TJson Request;
  int32_t Id = 0;
  if (std::string Refusal; !ReadRuleRequest(Body, Request, Id, Refusal)) return Refusal;
  // When the store declines to delete, the answer carries deleted=false and the message advising
  // inactivation, not an error.
  const bool Deleted = Store().DeletePharmacyOverrideRule(Id);
  TJson Result = TJson::object();
  Result["deleted"] = Deleted;
  if (!Deleted) Result["message"] = "Rule has audit hits; inactivate it instead of deleting.";
  return Answer(Result);
}

std::string AdminOverridesHits(const std::string& Body) {
  TJson Request;
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  const std::string DocumentID = DocumentIdMember(Request);
  if (DocumentID.empty()) return AdminErrorJson("document_id is required");
  TJson Result = TJson::object();
  Result["hits"] = StoreJson(Store().GetPharmacyOverrideHits(DocumentID), TJson::array());
  return Answer(Result);
}

std::string AdminOverridesSuggestions(const std::string& Body) {
  // The timer covers the whole request, including the store scan. It is read by the progress log
  // lines and by the final log line.
  const auto Start = std::chrono::steady_clock::now();
  auto ElapsedMs = [Start] {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - Start)
                                .count());
  };
  // The last line is written however the request ends.
  struct TBuiltLine {
    decltype(ElapsedMs)& Elapsed;
    // The destructor runs on every exit, including a throw from Store(), so the final timing line
    // is always logged.
    ~TBuiltLine() { LogFmt("Admin overrides suggestions: response built in %d ms", Elapsed()); }
  } BuiltLine{ElapsedMs};

  // Any body that is not a JSON object leaves the default.
  const TJson Request = ParseJsonText(Body);
  // Unlike the other routes, a body that is not a JSON object is not refused; it keeps the default
  // of 2. A "min_evidence" value outside the int32_t range also keeps 2.
  int32_t MinEvidence = 2;
  if (Request.is_object()) {
    const auto Found = Request.find("min_evidence");
    int64_t Value = 0;
    if (Found != Request.end() && ReadIntegerValue(*Found, Value) && Value >= INT32_MIN &&
        Value <= INT32_MAX)
      MinEvidence = static_cast<int32_t>(Value);
  }
  LogFmt("Admin overrides suggestions: starting (min_evidence=%d)", MinEvidence);
  const std::string Text = Store().GetPharmacyOverrideSuggestionsJson(MinEvidence);
  LogFmt("Admin overrides suggestions: DB scan finished in %d ms", ElapsedMs());
  const TJson Parsed = ParseJsonText(Text);
  // When the store's text is not an object, the answer keeps its shape: it echoes min_evidence and
  // reports zero evidence and no suggestions.
  if (Parsed.is_object()) return Answer(Parsed);
  TJson Empty = TJson::object();
  Empty["min_evidence"] = MinEvidence;
  Empty["total_evidence"] = 0;
  Empty["suggestions"] = TJson::array();
  return Answer(Empty);
}

std::string SearchKrollForOverride(const std::string& Body) {
  TJson Request;
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  // The type is matched after lower-casing, so "Patient" selects the patient search. An empty
  // "query" falls back to "match_value".
  const std::string TargetType = LowerAscii(Trimmed(MemberText(Request, "target_type")));
  std::string Query = Trimmed(MemberText(Request, "query"));
  if (Query.empty()) Query = Trimmed(MemberText(Request, "match_value"));
  if (TargetType.empty()) return AdminErrorJson("target_type is required");
  if (Query.empty()) return AdminErrorJson("query is required");

  std::string Refusal;
  const std::unique_ptr<TKrollBox> Box = ConnectKroll(Refusal);
  if (!Box) return Refusal;
  TKrollLogger Logger;
  // The callback captures Logger by reference. It is valid only while this route runs, which
  // covers the synchronous searches below.
  const KrollLogProc Log = [&Logger](const std::string& Line) { Logger.Log(Line); };
  std::vector<std::string> Rows;
  TJson Result = TJson::object();
  if (TargetType == "patient") {
    SearchPatientsForOverride(Box.get(), Query, Rows, kKrollDateDelta, Log, kSearchRows);
  } else if (TargetType == "doctor") {
    SearchDoctorsForOverride(Box.get(), Query, Rows, Log, kSearchRows);
  } else if (TargetType == "drug") {
    SearchDrugsForOverride(Box.get(), Query, Rows, Log, kSearchRows);
  } else if (TargetType != "sig") {
    return AdminErrorJson("target_type must be patient, doctor, drug, or sig");
  }
  Result["results"] = Candidates(TargetType, Rows);
  const size_t Found = Result["results"].size();
  Result["found_count"] = Found;
  if (TargetType == "sig") {
    Result["message"] = "SIG rules do not have a Kroll id lookup. Save the rule without Kroll ID.";
  } else if (Found == 0) {
    // For example: No single Kroll drug match found for "amoxil".
    Result["message"] = "No single Kroll " + TargetType + " match found for \"" + Query + "\".";
  }
  return Answer(Result);
}

std::string SearchKrollInterchangeablesForOverride(const std::string& Body) {
  TJson Request;
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  std::string DrugId;
  // The first name present wins even when its value is blank. For example, {"drgid": "", "id":
  // "9"} is refused as having no drug id.
  for (const char* Name : {"drgid", "kroll_id", "id"}) {
    if (Request.contains(Name)) {
      DrugId = Trimmed(MemberText(Request, Name));
      break;
    }
  }
  if (DrugId.empty()) return AdminErrorJson("Kroll drug id is required");

  std::string Refusal;
  const std::unique_ptr<TKrollBox> Box = ConnectKroll(Refusal);
  if (!Box) return Refusal;
  TKrollLogger Logger;
  const KrollLogProc Log = [&Logger](const std::string& Line) { Logger.Log(Line); };
  std::vector<std::string> Rows;
  SearchInterchangeableDrugs(Box.get(), DrugId, Rows, Log, kInterchangeableRows);
  TJson Result = TJson::object();
  Result["results"] = Candidates("drug", Rows);
  const size_t Found = Result["results"].size();
  Result["found_count"] = Found;
  if (Found == 0) Result["message"] = "No interchangeable Kroll drugs found.";
  return Answer(Result);
}

}  // namespace orv
