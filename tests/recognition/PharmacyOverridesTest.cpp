/*
 * Tests the rules that rewrite a recognized prescription's patient, doctor and drug fields. Each
 * rule is saved in a real SQLite store published for the process, then run through
 * ApplyPharmacyOverrides on a sample model answer. Matching covers the match types, case folding,
 * regex limits and how a match field names one or more keys. Applying covers written values and
 * their JSON types, tags, per-field hits recorded under the scan id, priority order,
 * stop_processing, failure handling and the enable switch. The last tests follow a rule through
 * post-processing and the scan result into the Kroll lists.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "kroll/KrollResultXml.h"
#include "kroll/KrollRxMapping.h"
#include "recognition/PharmacyOverrides.h"
#include "recognition/ScanResult.h"
#include "recognition/TavikPostProcess.h"
#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

namespace orv {
namespace {

using TJson = nlohmann::ordered_json;

// A real store in a temporary folder, published as the process's store.
class PharmacyOverridesTest : public ::testing::Test {
 protected:
  // Overrides are switched on before each test because one test turns them off.
  void SetUp() override {
    SetPharmacyOverridesEnabled(true);
    FStore = &test::PublishSqliteStore(FDir.File("orvanta.db"), "k3y");
  }
  void TearDown() override {
    // Unpublishing the store leaves no dangling pointer once FDir's database goes away.
    PublishDatabaseModel(nullptr);
    SetPharmacyOverridesEnabled(true);
  }
  int32_t Save(const std::string& Json) {
    // Returns the id the store gives the rule; saving again with that id replaces the rule.
    return FStore->SavePharmacyOverrideRule(nlohmann::json::parse(Json));
  }
  TJson Hits(const std::string& ScanId = "SCAN1") {
    // Re-reads the hits table on every call, so each call shows the store's current rows.
    return TJson::parse(FStore->GetPharmacyOverrideHits(ScanId));
  }

  test::TTempDir FDir;
  test::TLogCapture FLog;
  TSQLiteModel* FStore = nullptr;
};

using PharmacyOverrides = PharmacyOverridesTest;

// The drugs array holds a plain string at index 1, so the three drug objects sit at 0, 2 and 3 and
// every apply has to pass over a non-object.
TJson Answer() {
  return TJson::parse(R"({
    "patient": {"patient_lastname": "SMITH", "patient_firstname": "JOHN"},
    "doctor": {"doctor_firstname": "Jean-Luc", "doctor_lastname": "Picard"},
    "drugs": [
      {"drug_name": "LIPITOR 20MG", "din": "1", "quantity": "30"},
      "not a drug",
      {"drug_name": "Lipitor 40mg", "din": "2", "quantity": "30"},
      {"drug_name": "RAMIPRIL", "din": "3"}
    ]})");
}

}  // namespace

// equals trims and folds both sides ("smith " meets " SMITH"), and the type name folds too.
// starts_with does not trim the value. normalized_equals turns punctuation and runs of spaces into
// single spaces, so "Jean-Luc" gives "jean luc" and never "jeanluc". An empty or unknown type
// behaves as contains. An empty pattern matches nothing except through a regex such as "^$", and a
// regex that does not compile matches nothing.
TEST_F(PharmacyOverrides, MatchTypesFoldAsciiCaseOnly) {
  struct TCase {
    const char* Value;
    const char* Type;
    const char* Pattern;
    bool Expected;
  };
  const TCase Cases[] = {
      {"SMITH", "equals", "smith ", true},
      {" SMITH", "EQUALS", "smith", true},
      {"SMITHE", "equals", "smith", false},
      {"Lipitor 20", "starts_with", "LIP", true},
      {" Lipitor", "starts_with", "lip", false},
      {"Dr. Jean-Luc  SMITH", "normalized_equals", "dr jean luc smith", true},
      {"Dr. Jean-Luc  SMITH", "normalized_equals", "dr jeanluc smith", false},
      {"take LIPITOR daily", "contains", "lipitor", true},
      {"take LIPITOR daily", "", "lipitor", true},
      {"take LIPITOR daily", "whatever", "aspirin", false},
      {"anything", "contains", "", false},
      {"", "regex", "", false},
      {"", "regex", "^$", true},
      {"Lipitor 20MG", "regex", "lipitor\\s+\\d+mg", true},
      {"anything", "regex", "^(", false},
      // No locale or Unicode folding: only A-Z meet their lower-case letters.
      {"\xC3\x89"
       "COLE",
       "contains",
       "\xC3\xA9"
       "cole",
       false},
      {"\xC3\x89"
       "COLE",
       "regex",
       "\xC3\xA9"
       "cole",
       false},
      {"\xC3\x89"
       "cole",
       "regex",
       "\xC3\x89"
       "COLE",
       true},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(MatchOverrideValue(Case.Value, Case.Type, Case.Pattern), Case.Expected)
        << Case.Value << " / " << Case.Type << " / " << Case.Pattern;
  }
}

// The nested alternation backtracks exponentially on forty a's followed by "!". The fourth
// argument is the rule id printed in the log line.
TEST_F(PharmacyOverrides, CatastrophicPatternEndsAtItsLimitAsNoMatch) {
  const std::string Value = std::string(40, 'a') + "!";
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MatchOverrideValue(Value, "regex", "^(a|a?)+$", 42));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
  EXPECT_EQ(FLog.CountContaining("Pharmacy override rule 42: pattern stopped at its match limit"),
            1u);
}

TEST_F(PharmacyOverrides, RegexRuleJudgesEveryDrugWithTheSamePattern) {
  // Saved once only to get an id; each case then overwrites this rule through the same id.
  const int32_t Id = Save(R"({"target_type": "drug", "match_value": "x"})");
  const std::string Limit =
      "Pharmacy override rule " + std::to_string(Id) + ": pattern stopped at its match limit";
  // Drug names in order: "LIPITOR 20MG", "Lipitor 40mg", "RAMIPRIL" (the item between the
  // first two is no object); with LongNames the first two are replaced by a text the
  // catastrophic pattern cannot finish on.
  struct TCase {
    const char* Name;
    std::string Pattern;
    bool LongNames;
    std::vector<std::string> Dins;
    size_t LimitLines;
  } Cases[] = {
      {"matches two drugs", "^lipitor\\s+\\d+mg$", false, {"X", "X", "3"}, 0},
      {"matches the last drug only", "ramipril$", false, {"1", "2", "X"}, 0},
      {"does not compile", "^(lipitor", false, {"1", "2", "3"}, 0},
      {"stops at its limit on each long name", "^(a|a?)+$", true, {"1", "2", "3"}, 2},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // stop_processing is false so the rule may change every matching drug, not just the first.
    FStore->SavePharmacyOverrideRule({{"id", Id},
                                      {"target_type", "drug"},
                                      {"match_field", "drug_name"},
                                      {"match_type", "regex"},
                                      {"match_value", Case.Pattern},
                                      {"stop_processing", false},
                                      {"replacement_json", {{"din", "X"}}}});
    TJson Root = Answer();
    if (Case.LongNames)
      for (int Index : {0, 2}) Root["drugs"][Index]["drug_name"] = std::string(40, 'a') + "!";
    // The log grows across cases, so only this apply's limit lines are counted. Two long names
    // give two, and "RAMIPRIL" fails at its first letter without reaching the limit.
    const size_t LimitBefore = FLog.CountContaining(Limit);
    ApplyPharmacyOverrides(Root, "SCAN1");
    EXPECT_EQ(Root["drugs"][0]["din"], Case.Dins[0]);
    EXPECT_EQ(Root["drugs"][2]["din"], Case.Dins[1]);
    EXPECT_EQ(Root["drugs"][3]["din"], Case.Dins[2]);
    EXPECT_EQ(FLog.CountContaining(Limit) - LimitBefore, Case.LimitLines);
  }
}

TEST_F(PharmacyOverrides, MatchFieldValueReadsTheKeyOrJoinsTheParts) {
  const TJson Patient =
      TJson::parse(R"({"patient_lastname": "SMITH", "patient_firstname": "JOHN", "n": 7})");
  // Space, comma and "&" separate keys; values are joined with one space, and a missing key adds
  // nothing. The cases fit reading the text after a key's last dot: "patient." gives no key,
  // "drugs[].n" reads "n", and "…+patient.patient_firstname" reads only the first name. A number
  // reads as its text.
  EXPECT_EQ(MatchFieldValue(Patient, "patient_lastname patient_firstname"), "SMITH JOHN");
  EXPECT_EQ(MatchFieldValue(Patient, " patient.patient_lastname "), "SMITH");
  EXPECT_EQ(MatchFieldValue(Patient, "patient.patient_lastname+patient.patient_firstname"), "JOHN");
  EXPECT_EQ(MatchFieldValue(Patient, "patient_firstname,patient_lastname & missing"), "JOHN SMITH");
  EXPECT_EQ(MatchFieldValue(Patient, "drugs[].n"), "7");
  EXPECT_EQ(MatchFieldValue(Patient, "patient."), "");
  EXPECT_EQ(MatchFieldValue(Patient, "missing"), "");
  // Lower-cases and turns punctuation into spaces, then collapses and trims them.
  EXPECT_EQ(NormalizeForMatch("  --Dr. Jean-Luc  SMITH!! "), "dr jean luc smith");
}

TEST_F(PharmacyOverrides, PatientRuleWritesTagsAndRecordsHits) {
  // "Patient" matches case-insensitively and "smith " equals "SMITH" after trimming. kroll_display
  // and Reason inside the replacement are not written: the display comes from the rule itself.
  const int32_t Id =
      Save(R"J({"target_type": "Patient", "match_field": "patient_lastname", "match_type": "equals",
      "match_value": "smith ", "kroll_id": "K77", "kroll_display": "Smith, John (1970)",
      "replacement_json": {"patient_lastname": "Smyth", "patient_phone": "416-555-0199",
                           "kroll_display": "ignored", "Reason": "ignored"}})J");
  TJson Root = Answer();
  ApplyPharmacyOverrides(Root, "SCAN1");
  const TJson& Patient = Root["patient"];
  EXPECT_EQ(Patient["patient_lastname"], "Smyth");
  EXPECT_EQ(Patient["patient_phone"], "416-555-0199");
  EXPECT_EQ(Patient["override_rule_id"], Id);
  // The rule text quotes the pattern as saved, trailing space kept.
  EXPECT_EQ(Patient["override_rule_text"], "patient_lastname equals \"smith \"");
  EXPECT_EQ(Patient["kroll_id"], "K77");
  EXPECT_EQ(Patient["kroll_display"], "Smith, John (1970)");
  EXPECT_FALSE(Patient.contains("Reason"));
  EXPECT_TRUE(FLog.Has("Applied pharmacy override rule " + std::to_string(Id) + " to SCAN1"));

  // One hit for each changed field, tags excluded. A key the answer lacked is recorded with an
  // empty old value, and target_type is stored lower-case.
  const TJson Recorded = Hits();
  ASSERT_EQ(Recorded.size(), 2u);
  EXPECT_EQ(Recorded[0]["field_path"], "patient.patient_lastname");
  EXPECT_EQ(Recorded[0]["old_value"], "SMITH");
  EXPECT_EQ(Recorded[0]["new_value"], "Smyth");
  EXPECT_EQ(Recorded[0]["target_type"], "patient");
  EXPECT_EQ(Recorded[0]["kroll_display"], "Smith, John (1970)");
  EXPECT_EQ(Recorded[1]["field_path"], "patient.patient_phone");
  EXPECT_EQ(Recorded[1]["old_value"], "");
}

TEST_F(PharmacyOverrides, ReplacementEqualToTheCurrentTextChangesNothing) {
  // The number 3 and the existing text "3" compare equal, so neither rule changes anything. The
  // drug rule's kroll_display tag is not added either, which the equality with Before shows.
  Save(R"({"target_type": "drug", "match_field": "drugs[].drug_name", "match_value": "ramipril",
           "kroll_display": "x", "replacement_json": {"din": 3}})");
  Save(R"({"target_type": "patient", "match_field": "patient_lastname", "match_type": "equals",
           "match_value": "SMITH", "replacement_json": {"patient_lastname": "SMITH"}})");
  TJson Root = Answer();
  const TJson Before = Root;
  ApplyPharmacyOverrides(Root, "SCAN1");
  EXPECT_EQ(Root, Before);
  EXPECT_EQ(Hits().size(), 0u);
  EXPECT_EQ(FLog.CountContaining("Applied pharmacy override"), 0u);
}

// Number, bool, object and array are written with their own types. Hits record numbers and bools
// as text and objects and arrays as empty text; 5 hits means the null din, no, rxnumber was not
// counted.
TEST_F(PharmacyOverrides, ReplacementsKeepTheirJsonType) {
  Save(
      R"({"target_type": "drug", "match_field": "drug_name", "match_value": "RAMIPRIL", "replacement_json":
           {"quantity": 90, "handwritten_override": true, "rxnumber": null, "extra": {"a": [1]}, "list": [1, 2],
            "din": "02240000"}})");
  TJson Root = Answer();
  // Gives extra and list an old value, so writing the object and array counts as a change.
  Root["drugs"][3]["extra"] = "old";
  Root["drugs"][3]["list"] = "old";
  ApplyPharmacyOverrides(Root, "SCAN1");
  const TJson& Drug = Root["drugs"][3];
  EXPECT_EQ(Drug["quantity"], 90);
  EXPECT_EQ(Drug["handwritten_override"], true);
  EXPECT_TRUE(Drug["extra"].is_object());
  EXPECT_EQ(Drug["list"], TJson::parse("[1, 2]"));
  EXPECT_EQ(Drug["din"], "02240000");
  // A null against an absent key is no change: both read as empty text.
  EXPECT_FALSE(Drug.contains("rxnumber"));
  const TJson Recorded = Hits();
  ASSERT_EQ(Recorded.size(), 5u);
  std::map<std::string, std::string> NewValues;
  // Field paths index the whole drugs array, the string at 1 included, so the last drug is
  // drugs[3].
  for (const TJson& Hit : Recorded) NewValues[Hit["field_path"]] = Hit["new_value"];
  EXPECT_EQ(NewValues,
            (std::map<std::string, std::string>{{"drugs[3].din", "02240000"},
                                                {"drugs[3].extra", ""},
                                                {"drugs[3].handwritten_override", "true"},
                                                {"drugs[3].list", ""},
                                                {"drugs[3].quantity", "90"}}));
}

// Against an existing "3", null is a change: written as JSON null and recorded as the text "null".
TEST_F(PharmacyOverrides, NullReplacementIsRecordedAsNull) {
  Save(R"({"target_type": "drug", "match_field": "drug_name", "match_value": "RAMIPRIL",
           "replacement_json": {"din": null}})");
  TJson Root = Answer();
  ApplyPharmacyOverrides(Root, "SCAN1");
  EXPECT_TRUE(Root["drugs"][3]["din"].is_null());
  ASSERT_EQ(Hits().size(), 1u);
  EXPECT_EQ(Hits()[0]["new_value"], "null");
  EXPECT_EQ(Hits()[0]["old_value"], "3");
}

TEST_F(PharmacyOverrides, StopProcessingLimitsADrugRuleToItsFirstChange) {
  // Saved without stop_processing, the rule changes only the first matching drug: drugs[2] keeps
  // "2" though "Lipitor 40mg" also contains "lipitor".
  const int32_t First =
      Save(R"({"target_type": "drug", "match_field": "drugs[].drug_name", "match_value": "lipitor",
      "kroll_id": "M1", "kroll_display": "Lipitor", "replacement_json": {"din": "02230711"}})");
  TJson Root = Answer();
  ApplyPharmacyOverrides(Root, "SCAN1");
  EXPECT_EQ(Root["drugs"][0]["din"], "02230711");
  EXPECT_EQ(Root["drugs"][2]["din"], "2");
  // A drug rule never hands its Kroll id to the drug.
  EXPECT_FALSE(Root["drugs"][0].contains("kroll_id"));
  EXPECT_EQ(Root["drugs"][0]["kroll_display"], "Lipitor");
  EXPECT_EQ(Root["drugs"][0]["override_rule_id"], First);

  // Same id with target sig and stop_processing false: both Lipitor drugs change, and now the
  // Kroll id is written to the drug.
  FStore->SavePharmacyOverrideRule({{"id", First},
                                    {"target_type", "sig"},
                                    {"match_field", "drug_name"},
                                    {"match_value", "lipitor"},
                                    {"kroll_id", "M1"},
                                    {"stop_processing", false},
                                    {"replacement_json", {{"din", "02230711"}}}});
  Root = Answer();
  ApplyPharmacyOverrides(Root, "SCAN2");
  EXPECT_EQ(Root["drugs"][0]["din"], "02230711");
  EXPECT_EQ(Root["drugs"][2]["din"], "02230711");
  EXPECT_EQ(Root["drugs"][2]["kroll_id"], "M1");
  // Hit 0 belongs to drugs[0], so the second change is the second hit.
  EXPECT_EQ(Hits("SCAN2")[1]["field_path"], "drugs[2].din");
  EXPECT_EQ(Hits("SCAN2")[1]["target_type"], "sig");
}

TEST_F(PharmacyOverrides, RulesRunInPriorityOrderAndSeeEarlierChanges) {
  // The later rule matches only what the earlier one wrote.
  Save(
      R"({"target_type": "doctor", "match_field": "doctor_lastname", "match_value": "Crusher", "priority": 20,
           "replacement_json": {"doctor_phone": "555"}})");
  Save(
      R"({"target_type": "doctor", "match_field": "doctor_firstname doctor_lastname", "match_type": "normalized_equals",
           "match_value": "jean luc picard", "priority": 10, "replacement_json": {"doctor_lastname": "Crusher"}})");
  // The result still reads "Crusher", so nothing this prescriber rule wrote remains on the doctor.
  Save(R"({"target_type": "prescriber", "match_field": "doctor_lastname", "match_value": "P",
           "replacement_json": {"doctor_lastname": "never"}})");
  TJson Root = Answer();
  ApplyPharmacyOverrides(Root, "SCAN1");
  EXPECT_EQ(Root["doctor"]["doctor_lastname"], "Crusher");
  EXPECT_EQ(Root["doctor"]["doctor_phone"], "555");
}

TEST_F(PharmacyOverrides, AFailingRuleIsLoggedKeepsItsChangesAndTheNextStillRuns) {
  // Both rules match. Each writes its first field and then fails recording the hit, so the first
  // rule's phone is never written. The second rule still runs and keeps its one field.
  Save(R"({"target_type": "patient", "match_field": "patient_lastname", "match_value": "SMITH",
           "replacement_json": {"patient_firstname": "J", "patient_phone": "1"}})");
  Save(R"({"target_type": "patient", "match_field": "patient_lastname", "match_value": "SMITH",
           "replacement_json": {"patient_dob": "1970-01-01"}})");
  // Without the hits table every hit fails right after its change is made.
  TSqliteConnection(FDir.File("orvanta.db"), "k3y").Execute("DROP TABLE pharmacy_override_hits");
  TJson Root = Answer();
  ApplyPharmacyOverrides(Root, "SCAN1");
  EXPECT_EQ(Root["patient"]["patient_firstname"], "J");
  EXPECT_FALSE(Root["patient"].contains("patient_phone"));
  EXPECT_EQ(Root["patient"]["patient_dob"], "1970-01-01");
  EXPECT_EQ(FLog.CountContaining("Pharmacy override rule failed for SCAN1: "), 2u);
  EXPECT_EQ(FLog.CountContaining("Applied pharmacy override"), 0u);
}

TEST_F(PharmacyOverrides, SwitchedOffOrWithoutStoreNothingChanges) {
  Save(R"({"target_type": "patient", "match_field": "patient_lastname", "match_value": "SMITH",
           "replacement_json": {"patient_lastname": "X"}})");
  // Switched off, the apply leaves the answer equal to a fresh copy.
  SetPharmacyOverridesEnabled(false);
  TJson Root = Answer();
  ApplyPharmacyOverrides(Root, "SCAN1");
  EXPECT_EQ(Root, Answer());
  SetPharmacyOverridesEnabled(true);
  // Back on but with no store published, there are no rules to read, so nothing changes either.
  PublishDatabaseModel(nullptr);
  ApplyPharmacyOverrides(Root, "SCAN1");
  EXPECT_EQ(Root, Answer());
}

// A saved rule changes the next recognition, and a Kroll id the model wrote never survives:
// only the rule's id reaches the result.
TEST_F(PharmacyOverrides, PostProcessingAppliesRulesAfterRemovingTheModelsIds) {
  // The model's override_rule_id 999 and both kroll_ids are removed first; then the rule puts back
  // only its own id and D9 on the doctor. The patient has no rule, so its id just goes.
  const int32_t Id =
      Save(R"({"target_type": "doctor", "match_field": "doctor_lastname", "match_value": "picard",
      "kroll_id": "D9", "replacement_json": {"doctor_license_nums_cpsid": "12345"}})");
  TJson Root = Answer();
  Root["doctor"]["kroll_id"] = "FROM-MODEL";
  Root["doctor"]["override_rule_id"] = 999;
  Root["patient"]["kroll_id"] = "FROM-MODEL";
  PostProcessOcrJson(Root, TRxClassifyResult{}, "SCAN1");
  EXPECT_EQ(Root["doctor"]["kroll_id"], "D9");
  EXPECT_EQ(Root["doctor"]["override_rule_id"], Id);
  EXPECT_FALSE(Root["patient"].contains("kroll_id"));
  ASSERT_EQ(Hits().size(), 1u);
  EXPECT_EQ(Hits()[0]["field_path"], "doctor.doctor_license_nums_cpsid");
}

// Through the scan result to the Kroll lists: the prescriber's Kroll id is the rule's, the
// patient's id written by the model goes nowhere, and the hit is kept under the scan id.
TEST_F(PharmacyOverrides, ARuleSavedInTheStoreChangesTheNextRecognition) {
  // The model's own patid "55" and docid "66" and the patient's override_rule_id are what this
  // test expects not to survive.
  const char* const ModelAnswer =
      R"({"patient": {"patient_lastname": "Roe", "patid": "55", "override_rule_id": 1},
    "doctor": {"doctor_firstname": "Jean-Luc", "doctor_lastname": "Picard", "docid": "66"}, "drugs": []})";
  // Matches on the joined first and last name, which normalize to "jean luc picard".
  Save(R"({"target_type": "doctor", "match_field": "doctor_firstname doctor_lastname",
           "match_type": "normalized_equals", "match_value": "jean luc picard", "kroll_id": "D42",
           "replacement_json": {"doctor_lastname": "Picard-Howard"}})");
  const TJson Result = BuildScanResult(ModelAnswer, TRxClassifyResult{}, 1, 10, "SCAN7", "");
  TNameValueList Patient;
  TNameValueList Prescriber;
  TNameValueList Drugs;
  std::string ScanId;
  MapOcrReplyToKrollLists(Result.dump(), Patient, Prescriber, Drugs, ScanId);
  // docid comes from the rule's kroll_id, not the model's "66", and the patient with no rule has
  // an empty patid.
  EXPECT_EQ(Prescriber.Value("docid"), "D42");
  EXPECT_EQ(Patient.Value("patid"), "");
  ASSERT_EQ(Hits("SCAN7").size(), 1u);
  EXPECT_EQ(Hits("SCAN7")[0]["new_value"], "Picard-Howard");
}

}  // namespace orv
