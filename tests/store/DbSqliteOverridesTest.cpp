/*
 * Tests the pharmacy override store of TSQLiteModel: rules, the hits that record where a rule
 * changed a document, and the suggestion list built from pharmacist corrections. Rules go in as
 * JSON objects through SavePharmacyOverrideRule and come out as JSON text from
 * GetPharmacyOverrideRule and GetPharmacyOverrideRules. Suggestion rows are inserted with raw SQL,
 * and some stored columns are inspected the same way, through a second TSqliteConnection on the
 * same file and key. GetSeq is read around writes: saving, inactivating and a successful delete
 * advance it, while recording hits and a refused delete do not.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

const std::string kKey = "s3cretk3y";

class DbSqliteOverridesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FModel = std::make_unique<TSQLiteModel>(FDir.File("orvanta.db"), kKey);
    FModel->InitConnection();
  }
  // Opens a separate connection for one statement and closes it on return, beside the model's own
  // connection.
  void Sql(const std::string& Statement) {
    TSqliteConnection Db(FDir.File("orvanta.db"), kKey);
    Db.Execute(Statement);
  }
  TJson Rule(int32_t Id) { return TJson::parse(FModel->GetPharmacyOverrideRule(Id)); }
  TJson Rules(bool IncludeInactive) {
    return TJson::parse(FModel->GetPharmacyOverrideRules(IncludeInactive));
  }
  std::vector<int64_t> Ids(const TJson& List) {
    std::vector<int64_t> Result;
    for (const auto& Item : List) Result.push_back(Item["id"].get<int64_t>());
    return Result;
  }
  // Input is parsed as plain nlohmann::json while reads use ordered_json, so member order only
  // matters on the way out.
  int32_t Save(const char* Json) {
    return FModel->SavePharmacyOverrideRule(nlohmann::json::parse(Json));
  }

  test::TTempDir FDir;
  test::TLogCapture FLog;
  std::unique_ptr<TSQLiteModel> FModel;
};

}  // namespace

using DbSqliteOverrides = DbSqliteOverridesTest;

TEST_F(DbSqliteOverrides, MinimalRuleGetsTheDefaultsAndReadsBackInMemberOrder) {
  const int32_t Before = FModel->GetSeq();
  const int32_t Id = Save(R"({"target_type": "doctor", "match_field": "doctor_lastname",
                              "match_value": "Smyth", "replacement_json": {"doctor_lastname": "Smith"},
                              "created_at": "1999-01-01"})");
  EXPECT_GT(Id, 0);
  // Each saved rule advances the store's sequence by exactly one.
  EXPECT_EQ(FModel->GetSeq(), Before + 1);
  const TJson Read = Rule(Id);
  std::vector<std::string> Keys;
  for (const auto& Item : Read.items()) Keys.push_back(Item.key());
  // All 17 members are always present, in this fixed order, even when the rule set only five of
  // them.
  EXPECT_EQ(Keys, (std::vector<std::string>{
                      "id", "enabled", "inactive_at", "inactive_reason", "target_type",
                      "match_field", "match_type", "match_value", "action_type", "replacement_json",
                      "kroll_id", "kroll_display", "priority", "stop_processing", "notes",
                      "created_at", "updated_at"}));
  EXPECT_EQ(Read["id"], Id);
  // Members the rule left out take defaults: enabled, "contains", "set_json_field", priority 100
  // and stop_processing true, while the string identifier fields default to empty.
  EXPECT_EQ(Read["enabled"], true);
  EXPECT_EQ(Read["match_type"], "contains");
  EXPECT_EQ(Read["action_type"], "set_json_field");
  EXPECT_EQ(Read["priority"], 100);
  EXPECT_EQ(Read["stop_processing"], true);
  EXPECT_EQ(Read["replacement_json"], TJson::parse(R"({"doctor_lastname": "Smith"})"));
  EXPECT_EQ(Read["kroll_id"], "");
  // A created_at sent by the caller is ignored; the store fills in its own time.
  EXPECT_NE(Read["created_at"], "1999-01-01");
  EXPECT_FALSE(Read["updated_at"].get<std::string>().empty());
}

TEST_F(DbSqliteOverrides, ReplacementTextIsStoredAsGivenOrAsEmptyObject) {
  struct TCase {
    const char* Rule;
    const char* Stored;
  };
  // replacement_text is stored verbatim, blanks included. Blank or absent text stores "{}", and a
  // non-object replacement_json is stored as its JSON dump, so "plain" keeps its quotes.
  const TCase Cases[] = {
      {R"({"target_type": "drug", "replacement_text": "{\"din\": \"02242\"}"})",
       R"({"din": "02242"})"},
      {R"({"target_type": "drug"})", "{}"},
      {R"({"target_type": "drug", "replacement_text": "   "})", "{}"},
      {R"({"target_type": "drug", "replacement_json": "plain"})", R"("plain")"},
      // A null member counts as absent: the text member, else the empty object.
      {R"({"target_type": "drug", "replacement_json": null, "replacement_text": "{\"din\": \"1\"}"})",
       R"({"din": "1"})"},
      {R"({"target_type": "drug", "replacement_json": null})", "{}"},
  };
  // The raw column is read through a separate connection to see the stored text, not the value the
  // model parses on reading.
  TSqliteConnection Db(FDir.File("orvanta.db"), kKey);
  for (const TCase& Case : Cases) {
    const int32_t Id = Save(Case.Rule);
    TSqliteStatement Query(
        Db, "SELECT replacement_json FROM pharmacy_override_rules WHERE id=" + std::to_string(Id));
    ASSERT_TRUE(Query.Step());
    EXPECT_EQ(Query.GetText(0), Case.Stored) << Case.Rule;
  }
}

TEST_F(DbSqliteOverrides, ReplacementThatDoesNotParseReadsAsEmptyObject) {
  const int32_t Id = Save(R"({"target_type": "drug", "replacement_text": "{broken"})");
  // Stored text that is not JSON still reads back as an empty object instead of failing the read.
  EXPECT_EQ(Rule(Id)["replacement_json"], TJson::object());
}

TEST_F(DbSqliteOverrides, WrongMemberTypesAndNonObjectsAreRefused) {
  // Only an object is accepted; an array is refused, and a null value gets the "required" message.
  EXPECT_THROW(FModel->SavePharmacyOverrideRule(nlohmann::json::array()), EDatabaseError);
  try {
    FModel->SavePharmacyOverrideRule(nlohmann::json());
    FAIL();
  } catch (const EDatabaseError& Error) {
    EXPECT_STREQ(Error.what(), "Rule JSON is required");
  }
  // Type mismatches are refused: a string for enabled or priority, and 1e300, which no 32-bit
  // priority can hold.
  EXPECT_THROW(Save(R"({"enabled": "yes"})"), EDatabaseError);
  EXPECT_THROW(Save(R"({"priority": "high"})"), EDatabaseError);
  EXPECT_THROW(Save(R"({"priority": 1e300})"), EDatabaseError);
  // None of the refused saves left a row behind.
  EXPECT_EQ(Rules(true).size(), 0u);
  // Null counts as absent.
  const int32_t Id =
      Save(R"({"target_type": "sig", "enabled": null, "priority": null, "id": null})");
  EXPECT_EQ(Rule(Id)["enabled"], true);
  EXPECT_EQ(Rule(Id)["priority"], 100);
}

TEST_F(DbSqliteOverrides, SaveWithIdUpdatesAndMissingIdChangesNothing) {
  const int32_t Id = Save(R"({"target_type": "patient", "match_value": "a"})");
  // With an existing id the save updates that row in place and returns the same id.
  EXPECT_EQ(FModel->SavePharmacyOverrideRule(
                {{"id", Id}, {"target_type", "patient"}, {"match_value", "b"}, {"enabled", false}}),
            Id);
  EXPECT_EQ(Rule(Id)["match_value"], "b");
  EXPECT_EQ(Rule(Id)["enabled"], false);

  const int32_t Before = FModel->GetSeq();
  // An unknown id is returned as given, but nothing is saved and a log line is written, while the
  // sequence still moves on by one.
  EXPECT_EQ(FModel->SavePharmacyOverrideRule({{"id", 4711}, {"target_type", "patient"}}), 4711);
  EXPECT_EQ(Rule(4711), TJson::object());
  EXPECT_EQ(Rules(true).size(), 1u);
  EXPECT_EQ(FModel->GetSeq(), Before + 1);
  EXPECT_TRUE(FLog.Has("Pharmacy override rule 4711 not found; nothing saved"));
  // Reading a rule that does not exist gives the text "{}".
  EXPECT_EQ(FModel->GetPharmacyOverrideRule(999), "{}");
}

TEST_F(DbSqliteOverrides, ListingOrdersByPriorityThenIdAndHidesInactive) {
  // Priorities are 50, 10, 50 and 1; D is then inactivated.
  const int32_t A = Save(R"({"target_type": "drug", "priority": 50})");
  const int32_t B = Save(R"({"target_type": "drug", "priority": 10})");
  const int32_t C = Save(R"({"target_type": "drug", "priority": 50})");
  const int32_t D = Save(R"({"target_type": "drug", "priority": 1})");
  const int32_t Before = FModel->GetSeq();
  FModel->InactivatePharmacyOverrideRule(D, "wrong prescriber");
  EXPECT_EQ(FModel->GetSeq(), Before + 1);
  // Active rules come in ascending priority and then id: B (10), then A and C (both 50), with A
  // first by its lower id.
  EXPECT_EQ(Ids(Rules(false)), (std::vector<int64_t>{B, A, C}));
  // With inactive rules included, D comes after the active ones despite its priority of 1.
  EXPECT_EQ(Ids(Rules(true)), (std::vector<int64_t>{B, A, C, D}));
  const TJson Inactive = Rule(D);
  EXPECT_EQ(Inactive["enabled"], false);
  EXPECT_EQ(Inactive["inactive_reason"], "wrong prescriber");
  // Inactivation clears enabled and stamps both a reason and a time.
  EXPECT_FALSE(Inactive["inactive_at"].get<std::string>().empty());
}

TEST_F(DbSqliteOverrides, DeleteIsRefusedWhileARuleHasHits) {
  const int32_t Used = Save(R"({"target_type": "drug"})");
  const int32_t Unused = Save(R"({"target_type": "drug"})");
  // One hit referencing Used is enough to block its deletion.
  FModel->InsertPharmacyOverrideHit("DOC1", Used, "drug", "drug_name contains \"x\"",
                                    "drugs[0].din", "1", "2", "Lipitor");
  const int32_t Before = FModel->GetSeq();
  // A refused delete returns false and leaves both the sequence and the rule as they were.
  EXPECT_FALSE(FModel->DeletePharmacyOverrideRule(Used));
  EXPECT_EQ(FModel->GetSeq(), Before);
  EXPECT_EQ(Rule(Used)["id"], Used);
  EXPECT_TRUE(FModel->DeletePharmacyOverrideRule(Unused));
  EXPECT_EQ(FModel->GetSeq(), Before + 1);
  EXPECT_EQ(FModel->GetPharmacyOverrideRule(Unused), "{}");
  // Deleting an id that does not exist still reports success.
  EXPECT_TRUE(FModel->DeletePharmacyOverrideRule(12345));
}

TEST_F(DbSqliteOverrides, HitsAreStoredPerDocumentInIdOrderAndEmptyOnesIgnored) {
  const int32_t Before = FModel->GetSeq();
  // Three usable hits go in, two for DOC1. The calls with rule id 0 or an empty document id are
  // dropped.
  FModel->InsertPharmacyOverrideHit("DOC1", 3, "patient", "t", "patient.patient_lastname", "",
                                    "Smith", "");
  FModel->InsertPharmacyOverrideHit("DOC2", 3, "patient", "t", "patient.x", "a", "b", "");
  FModel->InsertPharmacyOverrideHit("DOC1", 4, "drug", "t", "drugs[1].din", "1", "2",
                                    "Caf\xC3\xA9");
  FModel->InsertPharmacyOverrideHit("DOC1", 0, "drug", "t", "p", "o", "n", "");
  FModel->InsertPharmacyOverrideHit("", 4, "drug", "t", "p", "o", "n", "");
  // Recording hits never advances the sequence.
  EXPECT_EQ(FModel->GetSeq(), Before);
  const std::string Text = FModel->GetPharmacyOverrideHits("DOC1");
  EXPECT_NE(Text.find("Caf\\u00E9"), std::string::npos) << Text;
  const TJson Hits = TJson::parse(Text);
  ASSERT_EQ(Hits.size(), 2u);
  EXPECT_EQ(Hits[0]["rule_id"], 3);
  EXPECT_EQ(Hits[0]["field_path"], "patient.patient_lastname");
  EXPECT_EQ(Hits[0]["old_value"], "");
  EXPECT_EQ(Hits[1]["kroll_display"], "Caf\xC3\xA9");
  EXPECT_LT(Hits[0]["id"].get<int64_t>(), Hits[1]["id"].get<int64_t>());
  EXPECT_FALSE(Hits[1]["created_at"].get<std::string>().empty());
  // A document without hits gives an empty JSON array, not "{}".
  EXPECT_EQ(TJson::parse(FModel->GetPharmacyOverrideHits("NONE")), TJson::array());
}

TEST_F(DbSqliteOverrides, SuggestionsCarryConfidenceSamplesAndADraftRule) {
  // Three suggestion rows with evidence counts 3 (drug), 1 (sig) and 5 (patient); the drug row's
  // document list holds blanks and one empty entry.
  Sql("INSERT INTO pharmacy_override_suggestions (suggestion_key, target_type, field_name, "
      "sent_value, "
      "sent_text, filled_value, filled_din, filled_mixid, evidence_count, documents, todos) VALUES "
      "('k1', 'drug', 'drug', 'LIPTOR', '', 'LIPITOR 20MG', '02230711', '', 3, "
      "'D1, D2,D3,,D5,D6,D7', '\"T1,a\",T2'),"
      "('k2', 'sig', 'sig', 'BID', 'bid', '1 tab BID', '', '', 1, '', ''),"
      "('k3', 'patient', 'Patient', 'SMYTH', 'SMYTH J', 'SMITH J', '', '', 5, 'D9', '')");
  // Passing 0 gives the minimum of 2, so the sig row with evidence 1 is left out, and
  // total_evidence is 5 + 3 = 8 over the listed rows only.
  const TJson Answer = TJson::parse(FModel->GetPharmacyOverrideSuggestionsJson(0));
  EXPECT_EQ(Answer["min_evidence"], 2);
  EXPECT_EQ(Answer["total_evidence"], 8);
  EXPECT_FALSE(Answer.contains("busy"));
  ASSERT_EQ(Answer["suggestions"].size(), 2u);
  // The patient row (evidence 5) comes before the drug row (evidence 3).
  const TJson& Patient = Answer["suggestions"][0];
  EXPECT_EQ(Patient["confidence"], 100);
  EXPECT_EQ(Patient["draft_rule"]["match_field"], "patient_lastname patient_firstname");
  // match_value is the sent_text when present ("SMYTH J") and the sent_value when sent_text is
  // empty ("LIPTOR" below). The field "Patient" maps to the two patient name fields.
  EXPECT_EQ(Patient["draft_rule"]["match_value"], "SMYTH J");
  EXPECT_EQ(Patient["draft_rule"]["replacement_json"],
            TJson::parse(R"({"review_value": "SMITH J"})"));

  const TJson& Drug = Answer["suggestions"][1];
  EXPECT_EQ(Drug["confidence"], 90);
  // "D1, D2,D3,,D5,D6,D7" trims blanks and skips the empty entry: 7 documents, with the first four
  // kept as samples.
  EXPECT_EQ(Drug["document_count"], 7);
  EXPECT_EQ(Drug["sample_documents"], TJson::parse(R"(["D1", "D2", "D3", "D5"])"));
  EXPECT_EQ(Drug["todo_count"], 2);
  EXPECT_EQ(Drug["sample_todos"], TJson::parse(R"(["T1,a", "T2"])"));
  const TJson& Draft = Drug["draft_rule"];
  EXPECT_EQ(Draft["match_field"], "drugs[].drug_name");
  EXPECT_EQ(Draft["match_value"], "LIPTOR");
  EXPECT_EQ(Draft["replacement_json"], TJson::parse(R"({"din": "02230711"})"));
  EXPECT_EQ(Draft["kroll_display"], "LIPITOR 20MG");
  EXPECT_EQ(Draft["kroll_id"], "");
  // The note quotes the row's evidence_count of 3.
  EXPECT_EQ(Draft["notes"], "Suggested from 3 pharmacist correction(s). Review before enabling.");

  // With a minimum of 1 all three rows are listed; the sig row with evidence 1 has confidence 60,
  // and its empty document list counts 0.
  const TJson All = TJson::parse(FModel->GetPharmacyOverrideSuggestionsJson(1));
  ASSERT_EQ(All["suggestions"].size(), 3u);
  EXPECT_EQ(All["suggestions"][2]["confidence"], 60);
  EXPECT_EQ(All["suggestions"][2]["document_count"], 0);
}

TEST_F(DbSqliteOverrides, SuggestionFieldTablesCoverEveryField) {
  // Field names are matched regardless of case, as "DOCTOR" and "Refills" show.
  EXPECT_EQ(SuggestionMatchField("DOCTOR"), "doctor_lastname doctor_firstname");
  EXPECT_EQ(SuggestionMatchField("sig"), "drugs[].dosage_instructions");
  EXPECT_EQ(SuggestionMatchField("refills"), "drugs[].repeats");
  EXPECT_EQ(SuggestionMatchField("days_supply"), "drugs[].duration");
  EXPECT_EQ(SuggestionMatchField("authorized_qty"), "drugs[].quantity");
  // For a drug a mix id takes precedence over the DIN. Other fields map to their own replacement
  // key, and doctor falls to review_value.
  EXPECT_EQ(SuggestionReplacement("drug", "X", "123", "M9").dump(), R"({"mixid":"M9"})");
  EXPECT_EQ(SuggestionReplacement("Refills", "3", "", "").dump(), R"({"repeats":"3"})");
  EXPECT_EQ(SuggestionReplacement("days_supply", "30", "", "").dump(), R"({"duration":"30"})");
  EXPECT_EQ(SuggestionReplacement("qty", "60", "", "").dump(), R"({"quantity":"60"})");
  EXPECT_EQ(SuggestionReplacement("doctor", "Dr X", "", "").dump(), R"({"review_value":"Dr X"})");
}

TEST_F(DbSqliteOverrides, SuggestionListAnswersBusyWhileAnotherThreadHoldsTheStore) {
  std::promise<void> Holding;
  std::promise<void> Release;
  // The holder thread opens a batch and keeps it open until released, so the suggestion read runs
  // while another thread holds the store.
  std::thread Holder([&] {
    FModel->BeginBatch();
    Holding.set_value();
    Release.get_future().wait();
    FModel->RollbackBatch();
  });
  Holding.get_future().wait();
  // Rather than waiting, the read answers at once with busy set, zero evidence and no suggestions,
  // while still echoing the requested minimum of 3.
  const TJson Busy = TJson::parse(FModel->GetPharmacyOverrideSuggestionsJson(3));
  // Release and join before the expectations, so the batch is rolled back and the store is free
  // for the second read.
  Release.set_value();
  Holder.join();
  EXPECT_EQ(Busy.dump(), R"({"min_evidence":3,"total_evidence":0,"busy":true,"suggestions":[]})");
  EXPECT_FALSE(TJson::parse(FModel->GetPharmacyOverrideSuggestionsJson(3)).contains("busy"));
}

}  // namespace orv
