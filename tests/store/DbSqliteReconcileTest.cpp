#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "platform/DateTime.h"
#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kKey = "r3concile";

// Steps back whole 24-hour days from now and formats the result in local time, so day windows can
// be tested against the clock.
std::string DaysAgo(int Days) {
  return FormatLocalDateTime(std::chrono::system_clock::now() - std::chrono::hours(24) * Days);
}

// A comparison holding one entry per (name, status).
std::string Comparison(const std::vector<std::pair<std::string, std::string>>& Fields) {
  TJson List = TJson::array();
  for (const auto& [Name, Status] : Fields) List.push_back({{"name", Name}, {"status", Status}});
  return TJson{{"todoid", "1"}, {"fields", List}}.dump();
}

class DbSqliteReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Model = std::make_unique<TSQLiteModel>(Dir.File("orvanta.db"), kKey);
    Model->InitConnection();
    Raw = std::make_unique<TSqliteConnection>(Dir.File("orvanta.db"), kKey);
  }

  // A document row as the uplink leaves it.
  void AddDoc(const std::string& DocumentID, const std::string& TodoIds,
              const std::string& CreatedDate, const std::string& ScanResult = "{}",
              int Deleted = 0) {
    TSqliteStatement Insert(*Raw,
                            "INSERT INTO faxes (document_id, todoids, created_date, "
                            "scanner_message, todojson, deleted) VALUES (:d, :t, :c, :s, :j, :x)");
    Insert.BindText("d", DocumentID)
        .BindText("t", TodoIds)
        .BindText("c", CreatedDate)
        .BindText("s", ScanResult)
        .BindText("j", "{\"todos\":[]," + std::string("\"doc\":\"") + DocumentID + "\"}")
        .BindInt("x", Deleted)
        .Execute();
  }
  // A reconciliation row written directly; its id.
  int32_t AddRow(const std::string& DocumentID, const std::string& TodoId, int State,
                 const std::string& CheckedDate, const std::string& FaxDate = "",
                 const std::string& CreatedDate = "2026-01-02 03:04:05") {
    TSqliteStatement Insert(*Raw,
                            "INSERT INTO rx_reconciliation (document_id, todoid, state, "
                            "checked_date, fax_date, created_date) VALUES (:d, :t, :s, :c, :f, :k)");
    Insert.BindText("d", DocumentID).BindText("t", TodoId).BindInt("s", State);
    // An empty CheckedDate is bound as NULL, which the pending list treats as never checked.
    if (CheckedDate.empty()) {
      Insert.BindNull("c");
    } else {
      Insert.BindText("c", CheckedDate);
    }
    Insert.BindText("f", FaxDate).BindText("k", CreatedDate).Execute();
    return static_cast<int32_t>(Raw->LastInsertRowId());
  }
  std::string Text(const std::string& Sql) {
    TSqliteStatement Query(*Raw, Sql);
    return Query.Step() ? Query.GetText(0) : std::string("<none>");
  }
  // "doc:todo:state" of every row, in id order.
  std::vector<std::string> Rows() {
    std::vector<std::string> Result;
    TSqliteStatement Query(
        *Raw,
        "SELECT document_id || ':' || todoid || ':' || state FROM rx_reconciliation ORDER BY id");
    while (Query.Step()) Result.push_back(Query.GetText(0));
    return Result;
  }
  int32_t RowId(const std::string& DocumentID, const std::string& TodoId) {
    TSqliteStatement Query(*Raw,
                           "SELECT id FROM rx_reconciliation WHERE document_id = :d AND todoid = :t");
    Query.BindText("d", DocumentID).BindText("t", TodoId);
    // Returns -1 when no row matches.
    return Query.Step() ? static_cast<int32_t>(Query.GetInt(0)) : -1;
  }
  void Clear() {
    Raw->Execute("DELETE FROM rx_reconciliation");
    Raw->Execute("DELETE FROM faxes");
    Raw->Execute("DELETE FROM pharmacy_override_suggestions");
  }
  TJson Accuracy() { return TJson::parse(Model->GetReconciliationAccuracyJson()); }

  test::TTempDir Dir;
  test::TLogCapture Log;
  std::unique_ptr<TSQLiteModel> Model;
  std::unique_ptr<TSqliteConnection> Raw;
};

}  // namespace

using DbSqliteReconcile = DbSqliteReconcileTest;

TEST_F(DbSqliteReconcile, SeedingAddsEachTodoOnceAndKeepsTheIntakeTime) {
  AddDoc("A", " 11 , 12,", "2026-12-01 08:00:00");
  AddDoc("B", "\"21\"", "2026-12-02 09:30:00");
  // " 11 , 12," yields 11 and 12 (blanks trimmed, empty entry skipped), and the quoted "21" yields
  // 21, so three rows. A second run adds none.
  EXPECT_EQ(Model->SeedReconciliation(0), 3);
  EXPECT_EQ(Model->SeedReconciliation(0), 0);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"A:11:0", "A:12:0", "B:21:0"}));
  // fax_date copies the fax row's created_date, and check_count starts at 0.
  EXPECT_EQ(Text("SELECT fax_date FROM rx_reconciliation WHERE todoid = '21'"),
            "2026-12-02 09:30:00");
  EXPECT_EQ(Text("SELECT check_count FROM rx_reconciliation WHERE todoid = '21'"), "0");
  // The seeding time is a local time close to now.
  const TDateTime Seeded =
      ParseDbDateTime(Text("SELECT created_date FROM rx_reconciliation WHERE todoid = '11'"));
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - Seeded), 1min);
}

TEST_F(DbSqliteReconcile, ChangedTodoListReplacesTheOldRowsWhateverTheirState) {
  AddDoc("A", "11,12", DaysAgo(1));
  ASSERT_EQ(Model->SeedReconciliation(14), 2);
  Model->MarkReconciliationResolved(RowId("A", "11"), "<x/>", "{}");
  Model->MarkReconciliationExpired(RowId("A", "12"));
  Raw->Execute("UPDATE faxes SET todoids = '13' WHERE document_id = 'A'");
  // Changing the list to 13 removes both old rows, although one was resolved and one expired, and
  // seeds the one new row.
  EXPECT_EQ(Model->SeedReconciliation(14), 1);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"A:13:0"}));
  EXPECT_TRUE(Log.Has(
      "Reconcile: dropped 2 superseded ToDo row(s) of doc A; its current ToDo id(s) are 13"))
      << Log.Text();
}

TEST_F(DbSqliteReconcile, WindowLimitsSeedingToRecentDocumentsAndZeroTakesAll) {
  AddDoc("old", "1", DaysAgo(20));
  AddDoc("new", "2", DaysAgo(3));
  AddDoc("gone", "3", DaysAgo(1), "{}", 1);
  AddDoc("", "4", DaysAgo(1));
  // With a 14-day window, "old" (20 days) is outside, "gone" is deleted and the empty document id
  // is skipped, leaving only "new". A window of 0 then adds "old", and "new" is not added twice.
  EXPECT_EQ(Model->SeedReconciliation(14), 1);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"new:2:0"}));
  EXPECT_EQ(Model->SeedReconciliation(0), 1);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"new:2:0", "old:1:0"}));
}

TEST_F(DbSqliteReconcile, ListOfBlanksAndCommasSeedsAndDeletesNothing) {
  AddDoc("A", " , ,, ", DaysAgo(1));
  AddRow("A", "77", 0, "");
  // The list parses to nothing, so seeding adds nothing and the superseded-row cleanup does not
  // remove the existing row for 77.
  EXPECT_EQ(Model->SeedReconciliation(0), 0);
  EXPECT_EQ(Model->SeedReconciliationForDoc("A"), 0);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"A:77:0"}));
}

TEST_F(DbSqliteReconcile, SeedingOneDocumentTouchesOnlyThatDocument) {
  AddDoc("A", "11,12", DaysAgo(30));
  AddDoc("B", "21", DaysAgo(1));
  AddDoc("C", "31", DaysAgo(1), "{}", 1);
  // The document id is trimmed, and the day window does not apply: A is 30 days old and still
  // seeded. Deleted, unknown and blank ids give 0.
  EXPECT_EQ(Model->SeedReconciliationForDoc("  A "), 2);
  EXPECT_EQ(Model->SeedReconciliationForDoc("A"), 0);
  EXPECT_EQ(Model->SeedReconciliationForDoc("C"), 0);
  EXPECT_EQ(Model->SeedReconciliationForDoc("nobody"), 0);
  EXPECT_EQ(Model->SeedReconciliationForDoc("   "), 0);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"A:11:0", "A:12:0"}));
}

TEST_F(DbSqliteReconcile, PendingListPutsUncheckedRowsFirstThenTheLeastRecentlyChecked) {
  AddDoc("A", "1,2,3,4,5", "2026-11-30 10:00:00");
  const int32_t Yesterday = AddRow("A", "1", 0, DaysAgo(1), "2026-11-30 10:00:00");
  const int32_t TwoDaysAgo = AddRow("A", "2", 0, DaysAgo(2), "2026-11-30 10:00:00");
  AddRow("A", "3", 1, "");
  const int32_t Never = AddRow("A", "4", 0, "", "", "2026-11-29 07:00:00");
  const int32_t Orphan = AddRow("gone", " 5 ", 0, "", "2026-10-01 00:00:00");

  // -1 lists every pending row; row 3, in state 1, is left out. Rows never checked (NULL) come
  // first, then checked rows with the oldest check first, so two days ago precedes yesterday.
  const TReconcileItemList All = Model->GetPendingReconciliations(-1);
  std::vector<int32_t> Ids;
  for (const TReconcileItem& Item : All) Ids.push_back(Item.Id);
  EXPECT_EQ(Ids, (std::vector<int32_t>{Never, Orphan, TwoDaysAgo, Yesterday}));

  const TReconcileItemList One = Model->GetPendingReconciliations(1);
  ASSERT_EQ(One.size(), 1u);
  EXPECT_EQ(One[0].Id, Never);
  // An empty fax date falls back to the row's own creation time.
  EXPECT_EQ(One[0].FaxDate, ParseDbDateTime("2026-11-29 07:00:00"));
  EXPECT_EQ(One[0].TodoJson, "{\"todos\":[],\"doc\":\"A\"}");
  EXPECT_EQ(All[1].TodoId, "5");
  EXPECT_EQ(All[1].TodoJson, "");
  EXPECT_EQ(All[1].FaxDate, ParseDbDateTime("2026-10-01 00:00:00"));
}

TEST_F(DbSqliteReconcile, OutcomesCountChecksAndAResolutionOverwritesAnExpiry) {
  AddDoc("A", "1,2,3", DaysAgo(1));
  ASSERT_EQ(Model->SeedReconciliation(0), 3);
  Model->MarkReconciliationChecked(RowId("A", "1"));
  // Two checks leave the state at 0 with a check_count of 2.
  Model->MarkReconciliationChecked(RowId("A", "1"));
  Model->MarkReconciliationExpired(RowId("A", "2"));
  // Expiry and then resolution both count, giving 2. The resolution sets state 1 and overwrites
  // the expiry, and its changes JSON is stored trimmed.
  Model->MarkReconciliationResolved(RowId("A", "2"), "<todoapi/>", " {\"fields\":[]} ");

  const TReconcileResultList Results = Model->GetReconciliationsByDoc("A");
  ASSERT_EQ(Results.size(), 3u);
  EXPECT_EQ(Results[0].TodoId, "1");
  EXPECT_EQ(Results[0].State, 0);
  EXPECT_EQ(Results[0].CheckCount, 2);
  EXPECT_FALSE(Results[0].CheckedDate.empty());
  EXPECT_TRUE(Results[0].ResolvedDate.empty());
  EXPECT_EQ(Results[1].TodoId, "2");
  EXPECT_EQ(Results[1].State, 1);
  EXPECT_EQ(Results[1].CheckCount, 2);
  // The resolution stamps the resolved and checked dates with the same value.
  EXPECT_EQ(Results[1].ResolvedDate, Results[1].CheckedDate);
  EXPECT_EQ(Results[1].ChangesJson, "{\"fields\":[]}");
  EXPECT_EQ(Results[2].State, 0);
  EXPECT_EQ(Results[2].CheckCount, 0);
  EXPECT_TRUE(Results[2].CheckedDate.empty());
  EXPECT_EQ(Text("SELECT result_xml FROM rx_reconciliation WHERE todoid = '2'"), "<todoapi/>");
  EXPECT_TRUE(Model->GetReconciliationsByDoc("B").empty());
}

TEST_F(DbSqliteReconcile, CorrectionsBecomeSuggestionEvidenceCountedOncePerDocument) {
  const std::string Scan = R"({"document_class": {"id": 7, "description": " Refill request "}})";
  AddDoc("A", "1,2", DaysAgo(1), Scan);
  AddDoc("B", "3", DaysAgo(1), Scan);
  ASSERT_EQ(Model->SeedReconciliation(0), 3);
  // Only the drug field becomes evidence: it is "changed" with both a sent and a filled value. qty
  // is "same", refills changed to an empty value, and sig is only "assigned".
  const std::string Drug =
      R"J({"fields":[{"name":"drug","label":"Drug","sent":"555","sent_text":"AMOXIL (DIN 0123)",)J"
      R"J("sent_din":"0123","filled":"556","filled_din":"0999","status":"changed"},)J"
      R"J({"name":"qty","sent":"30","filled":"30","status":"same"},)J"
      R"J({"name":"refills","sent":"1","filled":"","status":"changed"},)J"
      R"J({"name":"sig","filled":"TAKE ONE","status":"assigned"}]})J";
  Model->MarkReconciliationResolved(RowId("A", "1"), "", Drug);
  EXPECT_EQ(Text("SELECT count(*) FROM pharmacy_override_suggestions"), "1");
  // The class id and trimmed description come from document_class in the fax row's
  // scanner_message.
  EXPECT_EQ(Text("SELECT target_type || '|' || field_name || '|' || field_label || '|' || "
                 "class_id || '|' || class_description || '|' || sent_value || '|' || sent_text "
                 "|| '|' || filled_value || '|' || filled_din || '|' || evidence_count || '|' || "
                 "documents || '|' || todos FROM pharmacy_override_suggestions"),
            "drug|drug|Drug|7|Refill request|555|AMOXIL (DIN 0123)|556|0999|1|A|1");
  Model->MarkReconciliationResolved(RowId("B", "3"), "", Drug);
  Model->MarkReconciliationResolved(RowId("A", "2"), "", Drug);
  // The same values in other letter case fall under the same key.
  std::string Upper = Drug;
  Upper.replace(Upper.find("AMOXIL"), 6, "amoxil");
  Model->MarkReconciliationResolved(RowId("A", "1"), "", Upper);
  EXPECT_EQ(Text("SELECT evidence_count || '|' || documents || '|' || todos FROM "
                 "pharmacy_override_suggestions"),
            "4|A,B|1,3,2");
  EXPECT_EQ(Text("SELECT count(*) FROM pharmacy_override_suggestions"), "1");
}

TEST_F(DbSqliteReconcile, EvidenceReadsTheDocumentClassWithItsFallbacks) {
  struct TCase {
    const char* Scan;
    const char* Class;  // "id|description"
  };
  // Fallbacks: unparsable scan text or a non-object class gives unknown and "Unknown class". A
  // missing id gives unknown with the description. A missing or blank description gives "Class
  // <id>", and the string id "4" is accepted like the number 4.
  const TCase Cases[] = {
      {"not json", "unknown|Unknown class"},
      {R"({"document_class": "x"})", "unknown|Unknown class"},
      {R"({"document_class": {"description": "Renewal"}})", "unknown|Renewal"},
      {R"({"document_class": {"id": 4}})", "4|Class 4"},
      {R"({"document_class": {"id": "4", "description": "  "}})", "4|Class 4"},
  };
  for (const TCase& Case : Cases) {
    Clear();
    AddDoc("A", "1", DaysAgo(1), Case.Scan);
    ASSERT_EQ(Model->SeedReconciliation(0), 1);
    // The upper-case status "CHANGED" still counts as changed, and the name "Patient" maps to
    // target type patient with label Patient.
    Model->MarkReconciliationResolved(
        RowId("A", "1"), "",
        R"({"fields":[{"name":"Patient","sent":"12","filled":"13","status":"CHANGED"}]})");
    EXPECT_EQ(Text("SELECT class_id || '|' || class_description || '|' || target_type || '|' || "
                   "field_label FROM pharmacy_override_suggestions"),
              std::string(Case.Class) + "|patient|Patient")
        << Case.Scan;
  }
}

TEST_F(DbSqliteReconcile, AccuracyFiguresCountStatusesPerClassWithHalfToEvenPercent) {
  struct TCase {
    const char* What;
    std::vector<std::pair<std::string, std::string>> Fields;
    int Same, Changed, Assigned, Unknown, Percent;
  };
  // Builds Same entries named qty marked same, then Changed entries named drug marked changed.
  auto SameOf = [](int Same, int Changed) {
    std::vector<std::pair<std::string, std::string>> Fields;
    for (int Index = 0; Index < Same; ++Index) Fields.emplace_back("qty", "same");
    for (int Index = 0; Index < Changed; ++Index) Fields.emplace_back("drug", "changed");
    return Fields;
  };
  // percent = same / (same + changed + assigned), rounded half to even: 1/3 gives 33, 1/8 = 12.5
  // gives 12, 3/8 = 37.5 gives 38. An unrecognised status such as "odd" counts as unknown and is
  // not comparable. The untracked name "colour" is ignored entirely, and no comparable field gives
  // 0.
  const TCase Cases[] = {
      {"one of each",
       {{"patient", "same"}, {"drug", "changed"}, {"qty", "assigned"}, {"sig", "unknown"}},
       1, 1, 1, 1, 33},
      {"one in eight", SameOf(1, 7), 1, 7, 0, 0, 12},
      {"three in eight", SameOf(3, 5), 3, 5, 0, 0, 38},
      {"statuses in other case", {{"doctor", "SAME"}, {"refills", "Changed"}, {"sig", "odd"}},
       1, 1, 0, 1, 50},
      {"untracked names ignored", {{"colour", "same"}, {"days_supply", "same"}}, 1, 0, 0, 0, 100},
      {"nothing comparable", {{"sig", "unknown"}}, 0, 0, 0, 1, 0},
  };
  for (const TCase& Case : Cases) {
    Clear();
    AddDoc("A", "1", DaysAgo(1), R"({"document_class": {"id": 2, "description": "New Rx"}})");
    ASSERT_EQ(Model->SeedReconciliation(0), 1);
    Model->MarkReconciliationResolved(RowId("A", "1"), "", Comparison(Case.Fields));
    const TJson Figures = Accuracy();
    const TJson& Totals = Figures["Totals"];
    EXPECT_EQ(Totals["documents"], 1) << Case.What;
    EXPECT_EQ(Totals["todos"], 1) << Case.What;
    EXPECT_EQ(Totals["same"], Case.Same) << Case.What;
    EXPECT_EQ(Totals["changed"], Case.Changed) << Case.What;
    EXPECT_EQ(Totals["assigned"], Case.Assigned) << Case.What;
    EXPECT_EQ(Totals["unknown"], Case.Unknown) << Case.What;
    EXPECT_EQ(Totals["comparable"], Case.Same + Case.Changed + Case.Assigned) << Case.What;
    EXPECT_EQ(Totals["percent"], Case.Percent) << Case.What;
    ASSERT_EQ(Figures["Classes"].size(), 1u) << Case.What;
    EXPECT_EQ(Figures["Classes"][0]["percent"], Case.Percent) << Case.What;
  }
}

TEST_F(DbSqliteReconcile, AccuracyJsonListsClassesAndTheirTrackedFieldsInTheFixedOrder) {
  // A's class 5 has a blank description, so the class takes its description from B.
  AddDoc("A", "1,2", DaysAgo(2), R"({"document_class": {"id": 5, "description": ""}})");
  AddDoc("B", "3", DaysAgo(1), R"({"document_class": {"id": 5, "description": "Caf\u00e9 Rx"}})");
  AddDoc("C", "4", DaysAgo(1), R"({"document_class": {"id": 9, "description": "Renewal"}})");
  AddDoc("D", "5", DaysAgo(1), R"({"document_class": {"id": 9, "description": "Renewal"}})");
  AddDoc("E", "6", DaysAgo(1), "{}");
  ASSERT_EQ(Model->SeedReconciliation(0), 6);
  Model->MarkReconciliationResolved(RowId("B", "3"), "",
                                    Comparison({{"sig", "same"}, {"patient", "changed"}}));
  // Resolved earlier, so read after A, whose blank description gives way to B's.
  Raw->Execute("UPDATE rx_reconciliation SET resolved_date = '2026-01-01 00:00:00' WHERE "
               "document_id = 'B'");
  Model->MarkReconciliationResolved(RowId("A", "1"), "",
                                    Comparison({{"QTY", "same"}, {"patient", "same"}}));
  Model->MarkReconciliationResolved(RowId("A", "2"), "", "not json");
  Model->MarkReconciliationResolved(RowId("C", "4"), "", Comparison({{"drug", "same"}}));
  Model->MarkReconciliationResolved(RowId("D", "5"), "", Comparison({{"drug", "changed"}}));
  Model->MarkReconciliationResolved(RowId("E", "6"), "", "");  // no comparison: not counted
  // D is deleted after its resolution, so its class 9 figures drop out.
  Raw->Execute("UPDATE faxes SET deleted = 1 WHERE document_id = 'D'");

  const std::string Text = Model->GetReconciliationAccuracyJson();
  EXPECT_NE(Text.find("Caf\xC3\xA9 Rx"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("\\u"), std::string::npos) << Text;
  const TJson Figures = TJson::parse(Text);
  EXPECT_EQ(Figures["Totals"],
            TJson::parse(R"({"documents":3,"todos":4,"same":4,"changed":1,"assigned":0,)"
                         R"("unknown":0,"comparable":5,"percent":80})"));
  ASSERT_EQ(Figures["Classes"].size(), 2u);
  TJson Five, Nine;
  // The order of the classes is not asserted here, so each one is picked out by its class_id.
  for (const TJson& Class : Figures["Classes"]) (Class["class_id"] == "5" ? Five : Nine) = Class;
  EXPECT_EQ(Five["class_description"], "Caf\xC3\xA9 Rx");
  EXPECT_EQ(Five["documents"], 2);
  EXPECT_EQ(Five["todos"], 3);
  EXPECT_EQ(Five["same"], 3);  // the upper-case QTY counts in the sums ...
  EXPECT_EQ(Five["changed"], 1);
  std::vector<std::string> Names;
  for (const TJson& Field : Five["fields"]) Names.push_back(Field["name"]);
  EXPECT_EQ(Names, (std::vector<std::string>{"patient", "sig"}));  // ... but is listed nowhere
  // In class 5, patient is same in A and changed in B, so 1 of 2 comparable gives 50.
  EXPECT_EQ(Five["fields"][0],
            TJson::parse(R"({"name":"patient","label":"Patient","same":1,"changed":1,)"
                         R"("assigned":0,"unknown":0,"comparable":2,"percent":50})"));
  EXPECT_EQ(Nine["class_description"], "Renewal");
  EXPECT_EQ(Nine["documents"], 1);
  EXPECT_EQ(Nine["fields"][0]["label"], "Drug");
  // Only C remains in class 9, with its drug field same, so the class scores 100.
  EXPECT_EQ(Nine["percent"], 100);
}

TEST_F(DbSqliteReconcile, EmptyStoreGivesZeroTotalsAndNoClasses) {
  // With no rows, every total is zero, percent is 0 rather than a division error, and the class
  // list is empty.
  EXPECT_EQ(Accuracy(), TJson::parse(R"({"Totals":{"documents":0,"todos":0,"same":0,"changed":0,)"
                                     R"("assigned":0,"unknown":0,"comparable":0,"percent":0},)"
                                     R"("Classes":[]})"));
}

}  // namespace orv
