// The override editor's routes on a real store, and its Kroll look-ups against the fake
// Kroll server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "api/AdminApi.h"
#include "api/AdminOverrideRoutes.h"
#include "core/IniUtils.h"
#include "kroll/KrollLookupTestSupport.h"
#include "kroll/KrollResultXml.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/KrollConn.h"
#include "recognition/PharmacyOverrides.h"
#include "store/DbProxy.h"
#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

namespace orv {
namespace {

using TJson = nlohmann::ordered_json;

// Store key passed both to the store published in SetUp and to the direct connection in the
// suggestions test. The two must match to open the same file.
const std::string kKey = "0v3rr1de-k3y";

// Ordered JSON keeps members in the order they are written.
TJson Parsed(const std::string& Text) { return TJson::parse(Text); }

class AdminOverrideRoutesTest : public ::testing::Test {
 protected:
  // Each test gets a new SQLite store in its own directory, published for the routes, and link
  // settings aimed at the fake server in Peer.
  void SetUp() override {
    Store = &test::PublishSqliteStore(Dir.File("orvanta.db"), kKey);
    SetKrollLinkSettings(test::LinkSettingsTo(Peer.Server));
  }
  // Unpublishes the store and clears the link settings so no later test reaches this directory or
  // server.
  void TearDown() override {
    PublishDatabaseModel(nullptr);
    SetKrollLinkSettings({});
  }
  // Returns the new or updated rule id. When the answer has no id, it returns 0 after a failed
  // expectation.
  int32_t SaveRule(const std::string& Body) {
    const TJson Answer = Parsed(AdminOverridesSave(Body));
    EXPECT_TRUE(Answer.contains("id")) << Answer.dump();
    return Answer.value("id", 0);
  }

  test::TTempDir Dir;
  // Captures log lines for the whole test. The suggestions test counts them.
  test::TLogCapture Log;
  TSQLiteModel* Store = nullptr;
  // The Kroll look-ups reach it through [kroll].
  test::TKrollPeer Peer;
};

using AdminOverrideRoutes = AdminOverrideRoutesTest;

TEST_F(AdminOverrideRoutes, SaveTakesTheRuleWrappedOrAsTheBody) {
  // The rule is given under a "rule" member.
  const int32_t Wrapped = SaveRule(
      R"({"rule": {"target_type": "doctor", "match_field": "doctor_lastname", "match_value": "Smyth"}})");
  // "rule" is not an object here, so the body itself is taken as the rule and the string member is
  // ignored.
  const int32_t Bare = SaveRule(
      R"({"target_type": "drug", "match_field": "drugs[].drug_name", "match_value": "Liptor",
                   "notes": "caf\u00e9", "rule": "not an object"})");
  ASSERT_GT(Wrapped, 0);
  // Ids grow with each save, so the second rule has the larger one.
  ASSERT_GT(Bare, Wrapped);
  const TJson Rule = Parsed(AdminOverridesGet(R"({"id": )" + std::to_string(Bare) + "}"))["rule"];
  EXPECT_EQ(Rule["match_value"], "Liptor");
  EXPECT_EQ(Rule["notes"], "caf\u00e9");
  // The route's text escapes the non-ASCII character with upper-case hex, and parsing gives back
  // the same character.
  EXPECT_NE(AdminOverridesGet(R"({"id": )" + std::to_string(Bare) + "}").find("caf\\u00E9"),
            std::string::npos)
      << "store data is written in the ASCII-only form";

  // An id updates that rule.
  EXPECT_EQ(
      SaveRule(
          R"({"rule": {"id": )" + std::to_string(Wrapped) +
          R"(, "target_type": "doctor", "match_field": "doctor_lastname", "match_value": "Smith"}})"),
      Wrapped);
  // The id may also be sent as a string.
  EXPECT_EQ(Parsed(AdminOverridesGet(R"({"id": ")" + std::to_string(Wrapped) +
                                     R"("})"))["rule"]["match_value"],
            "Smith");
}

TEST_F(AdminOverrideRoutes, RefusalsInTheBody) {
  struct TCase {
    // Each case names the route it calls, so one table covers save, get, inactivate, delete and
    // hits.
    std::string (*Route)(const std::string&);
    const char* Body;
    const char* Error;
  } Cases[] = {
      {AdminOverridesSave, R"({"match_field": "x", "match_value": "y"})",
       "target_type is required"},
      {AdminOverridesSave, R"({"rule": {"target_type": "doctor", "match_value": "y"}})",
       "match_field is required"},
      {AdminOverridesSave, R"({"target_type": "doctor", "match_field": "x", "match_value": ""})",
       "match_value is required"},
      {AdminOverridesSave, R"({"target_type": "doctor", "match_field": "x"})",
       "match_value is required"},
      {AdminOverridesSave, "{not json", "Invalid JSON"},
      {AdminOverridesGet, "{}", "id is required"},
      {AdminOverridesGet, R"({"id": -3})", "id is required"},
      {AdminOverridesGet, R"({"id": "abc"})", "id is required"},
      {AdminOverridesGet, "", "Invalid JSON"},
      {AdminOverridesInactivate, R"({"reason": "x"})", "id is required"},
      {AdminOverridesInactivate, "[", "Invalid JSON"},
      {AdminOverridesDelete, R"({"id": 0})", "id is required"},
      {AdminOverridesDelete, "nope", "Invalid JSON"},
      {AdminOverridesHits, R"({"document_id": ""})", "document_id is required"},
      {AdminOverridesHits, "{}", "document_id is required"},
      {AdminOverridesHits, "", "Invalid JSON"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Body);
    // Each refusal is an object with only an error member.
    EXPECT_EQ(Parsed(Case.Route(Case.Body)), TJson({{"error", Case.Error}}));
  }
  // An empty body is an error for get but gives list its defaults.
  EXPECT_EQ(Parsed(AdminOverridesList("")).at("rules"), TJson::array()) << "list has a default";
  // Valid JSON that is not an object is not answered with an error; the route throws.
  EXPECT_THROW(AdminOverridesSave("[1]"), std::exception)
      << "JSON of another kind fails the request";
  EXPECT_THROW(AdminOverridesList("[]"), std::exception);
}

TEST_F(AdminOverrideRoutes, ListGetAndInactivate) {
  const int32_t First =
      SaveRule(R"({"target_type": "sig", "match_field": "sig", "match_value": "BID"})");
  const int32_t Second =
      SaveRule(R"({"target_type": "sig", "match_field": "sig", "match_value": "TID"})");
  EXPECT_EQ(
      AdminOverridesInactivate(R"({"id": )" + std::to_string(First) + R"(, "reason": "wrong"})"),
      "{}");
  auto Ids = [](const std::string& Answer) {
    std::vector<int> Found;
    const TJson Rules = TJson::parse(Answer)["rules"];
    for (const TJson& Rule : Rules) Found.push_back(Rule["id"].get<int>());
    return Found;
  };
  // Active rules first.
  EXPECT_EQ(Ids(AdminOverridesList("")), (std::vector<int>{Second, First}));
  // Inactive rules are listed unless include_inactive is false, and an empty body lists them too.
  EXPECT_EQ(Ids(AdminOverridesList(R"({"include_inactive": true})")),
            (std::vector<int>{Second, First}));
  EXPECT_EQ(Ids(AdminOverridesList(R"({"include_inactive": false})")), (std::vector<int>{Second}));
  // Inactivation stores the given reason on the rule.
  const TJson Rule = Parsed(AdminOverridesGet(R"({"id": )" + std::to_string(First) + "}"))["rule"];
  EXPECT_EQ(Rule["inactive_reason"], "wrong");
  // An unknown id gives an empty rule object, not an error.
  EXPECT_EQ(Parsed(AdminOverridesGet(R"({"id": 999})")), TJson({{"rule", TJson::object()}}));
}

TEST_F(AdminOverrideRoutes, AppliedRuleRecordsHitsAndCannotBeDeleted) {
  // The applied rule carries a replacement and a remote id. The unused rule matches a name the
  // test document does not hold.
  const int32_t Applied =
      SaveRule(R"J({"rule": {"target_type": "doctor", "match_field": "doctor_lastname",
      "match_type": "equals", "match_value": "JONES", "kroll_id": "41",
      "kroll_display": "Mary Jones (DocId 41)", "replacement_json": {"doctor_lastname": "Jones"}}})J");
  const int32_t Unused = SaveRule(R"({"target_type": "doctor", "match_field": "doctor_lastname",
      "match_type": "equals", "match_value": "NOBODY"})");
  TJson Result = Parsed(R"({"doctor": {"doctor_lastname": "JONES"}, "drugs": []})");
  // Applying the overrides to a result for DOC-7 rewrites the doctor and records a hit against the
  // first rule.
  ApplyPharmacyOverrides(Result, "DOC-7");
  EXPECT_EQ(Result["doctor"]["kroll_id"], "41");

  // The hits route also accepts the document under DocumentID.
  const TJson Hits = Parsed(AdminOverridesHits(R"({"DocumentID": "DOC-7"})"))["hits"];
  ASSERT_EQ(Hits.size(), 1u);
  EXPECT_EQ(Hits[0]["rule_id"], Applied);
  EXPECT_EQ(Hits[0]["new_value"], "Jones");
  EXPECT_EQ(
      Parsed(AdminOverridesHits(R"({"document_id": "DOC-8", "DocumentID": "DOC-7"})"))["hits"],
      TJson::array())
      << "document_id wins when present";

  // A rule with recorded hits is kept, and the answer says to inactivate it. A rule without hits
  // is removed, after which get finds nothing.
  EXPECT_EQ(
      Parsed(AdminOverridesDelete(R"({"id": )" + std::to_string(Applied) + "}")),
      Parsed(
          R"({"deleted": false, "message": "Rule has audit hits; inactivate it instead of deleting."})"));
  EXPECT_EQ(Parsed(AdminOverridesDelete(R"({"id": )" + std::to_string(Unused) + "}")),
            Parsed(R"({"deleted": true})"));
  EXPECT_EQ(Parsed(AdminOverridesGet(R"({"id": )" + std::to_string(Unused) + "}"))["rule"],
            TJson::object());
}

TEST_F(AdminOverrideRoutes, SuggestionsWithTheirLogLines) {
  {
    // A direct connection in its own scope writes two suggestion rows with evidence counts 3 and
    // 2, and closes before the routes read them.
    TSqliteConnection Db(Dir.File("orvanta.db"), kKey);
    Db.Execute(
        "INSERT INTO pharmacy_override_suggestions (suggestion_key, target_type, field_name, "
        "sent_value, "
        "sent_text, filled_value, filled_din, filled_mixid, evidence_count, documents, todos) "
        "VALUES "
        "('k1', 'drug', 'drug', 'LIPTOR', '', 'LIPITOR 20MG', '02230711', '', 3, 'D1,D2,D3', ''),"
        "('k2', 'sig', 'sig', 'BID', 'bid', '1 tab BID', '', '', 2, 'D4', '')");
  }
  // Text that does not parse falls back to a minimum of 2, so both rows qualify.
  const TJson Default = Parsed(AdminOverridesSuggestions("not json"));
  EXPECT_EQ(Default["min_evidence"], 2);
  EXPECT_EQ(Default["suggestions"].size(), 2u);
  EXPECT_EQ(Default["suggestions"][0]["draft_rule"]["match_value"], "LIPTOR");

  // A non-object body gets the same default.
  EXPECT_EQ(Parsed(AdminOverridesSuggestions("[5]"))["min_evidence"], 2);
  // A minimum of 3 leaves only the row whose evidence count is 3.
  const TJson Strict = Parsed(AdminOverridesSuggestions(R"({"min_evidence": 3})"));
  EXPECT_EQ(Strict["min_evidence"], 3);
  EXPECT_EQ(Strict["suggestions"].size(), 1u);

  EXPECT_TRUE(Log.Has("Admin overrides suggestions: starting (min_evidence=2)"));
  EXPECT_TRUE(Log.Has("Admin overrides suggestions: starting (min_evidence=3)"));
  // Three calls so far, and all were logged, including the one whose body was not JSON.
  EXPECT_EQ(Log.CountContaining("Admin overrides suggestions: DB scan finished in "), 3u);
  EXPECT_EQ(Log.CountContaining("Admin overrides suggestions: response built in "), 3u);

  // With no store published, the next suggestions call throws.
  PublishDatabaseModel(nullptr);
  EXPECT_THROW(AdminOverridesSuggestions("{}"), std::exception);
  EXPECT_EQ(Log.CountContaining("Admin overrides suggestions: response built in "), 4u)
      << "written also when the request fails";
}

TEST_F(AdminOverrideRoutes, CandidateDisplayTexts) {
  struct TCase {
    const char* Type;
    std::vector<std::string> Lines;
    const char* Expected;
  } Cases[] = {
      {"patient",
       {"patfirstname=ANNA", "patlastname=LEE", "patbirthdate=1980-02-03", "patid=77"},
       "ANNA LEE DOB 1980-02-03 (PatId 77)"},
      {"patient", {"PATFIRSTNAME=ANNA", "PatLastName=LEE", "patid=77"}, "ANNA LEE (PatId 77)"},
      {"patient", {"patlastname=LEE"}, "LEE"},
      {"doctor",
       {"firstname=Mary", "lastname=Jones", "phone=4165550100", "id=41"},
       "Mary Jones 4165550100 (DocId 41)"},
      {"doctor", {"docname=Dr Who", "id=42"}, "Dr Who (DocId 42)"},
      {"drug",
       {"brandname=AMOXIL", "genericname=AMOXICILLIN", "strength=250 MG", "form=CAP",
        "din=02241234", "id=9"},
       "AMOXIL 250 MG CAP DIN 02241234 (DrgId 9)"},
      {"drug",
       {"brandname=", "genericname=AMOXICILLIN", "din=02241234"},
       "AMOXICILLIN DIN 02241234"},
      {"sig", {"id=1", "brandname=X"}, ""},
  };
  // Keys match whatever their case, and missing or empty parts are left out. docname stands in for
  // first and last name, and generic name for an empty brand name. A sig gives no display.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Expected);
    EXPECT_EQ(KrollCandidateDisplay(Case.Type, TNameValueList(Case.Lines)), Case.Expected);
  }
}

TEST_F(AdminOverrideRoutes, PatientAndDoctorCandidates) {
  // Each handler answers one request type on the fake server. This one always returns a single
  // patient.
  Peer.Responder().OnRequest<TSearchPatRequest, TSearchPatResponse>(
      [](const TSearchPatRequest&, TSearchPatResponse& Response) {
        TPat Anna;
        Anna.Id = 77;
        Anna.FirstName = "ANNA";
        Anna.LastName = "LEE";
        Anna.Birthday = 3685;
        Response.SearchResults.push_back(std::move(Anna));
      });
  Peer.Responder().OnRequest<TSearchDocRequest, TSearchDocResponse>(
      [](const TSearchDocRequest& Request, TSearchDocResponse& Response) {
        // Only a last name of exactly Jones finds the doctor, so the searches below show which
        // name the route sent.
        if (Request.SearchCriteria->LastName != "Jones") return;
        TDoc Doc;
        Doc.Id = 41;
        Doc.FirstName = "Mary";
        Doc.LastName = "Jones";
        Response.SearchResults.push_back(std::move(Doc));
      });
  const TJson Patients =
      Parsed(SearchKrollForOverride(R"({"target_type": " Patient ", "query": "Lee, Anna"})"));
  EXPECT_EQ(Patients, Parsed(R"J({"results": [{"target_type": "patient", "id": "77",
      "display": "ANNA LEE DOB 1980-02-03 (PatId 77)",
      "raw": {"id": "77", "patid": "77", "patfirstname": "ANNA", "patlastname": "LEE",
              "patbirthdate": "1980-02-03"}}], "found_count": 1})J"));

  // With a blank query the match value is used instead, and its title and spaces are stripped;
  // otherwise the handler would return nothing.
  const TJson Doctors = Parsed(SearchKrollForOverride(
      R"({"target_type": "doctor", "query": " ", "match_value": " Dr. Jones "})"));
  EXPECT_EQ(Doctors["found_count"], 1);
  EXPECT_EQ(Doctors["results"][0]["display"], "Mary Jones (DocId 41)");
  EXPECT_FALSE(Doctors.contains("message"));

  // An empty result is not an error. The answer carries a message naming the query.
  const TJson None =
      Parsed(SearchKrollForOverride(R"({"target_type": "doctor", "query": "Smith"})"));
  EXPECT_EQ(None, Parsed(R"({"results": [], "found_count": 0,
      "message": "No single Kroll doctor match found for \"Smith\"."})"));
}

TEST_F(AdminOverrideRoutes, DrugsAndInterchangeables) {
  Peer.Responder().OnRequest<TSearchDrgRequest, TSearchDrgResponse>(
      [](const TSearchDrgRequest& Request, TSearchDrgResponse& Response) {
        const TDrgSearchCriteria& Criteria = *Request.SearchCriteria;
        // Any request without an id, or with id 9, returns drug 9, yet the text search lists it
        // once.
        if (Criteria.IdSpecified && Criteria.Id != 9) return;
        TDrg Drg;
        Drg.Id = 9;
        Drg.GenericName = "AMOXICILLIN";
        Drg.Strength = "250 MG";
        Drg.Din = "02241234";
        Response.SearchResults.push_back(std::move(Drg));
      });
  const TJson Drugs = Parsed(SearchKrollForOverride(R"({"target_type": "DRUG", "query": "amox"})"));
  EXPECT_EQ(Drugs["found_count"], 1) << "found by brand and by generic name, listed once";
  EXPECT_EQ(Drugs["results"][0]["display"], "AMOXICILLIN 250 MG DIN 02241234 (DrgId 9)");

  // The drug id is read from drgid, kroll_id or id, trimmed, and accepted as text or as a number.
  for (const char* Body : {R"({"drgid": " 9 "})", R"({"kroll_id": "9"})", R"({"id": 9})"}) {
    SCOPED_TRACE(Body);
    const TJson Found = Parsed(SearchKrollInterchangeablesForOverride(Body));
    EXPECT_EQ(Found["found_count"], 1);
    EXPECT_EQ(Found["results"][0]["target_type"], "drug");
    EXPECT_EQ(Found["results"][0]["id"], "9");
  }
  // The handler returns nothing for id 10, so the route answers with a message instead of an
  // error.
  EXPECT_EQ(
      Parsed(SearchKrollInterchangeablesForOverride(R"({"drgid": "10"})")),
      Parsed(
          R"({"results": [], "found_count": 0, "message": "No interchangeable Kroll drugs found."})"));
  EXPECT_EQ(Parsed(SearchKrollInterchangeablesForOverride(R"({"drgid": "", "id": "9"})")),
            Parsed(R"({"error": "Kroll drug id is required"})"))
      << "the first member present wins";
}

TEST_F(AdminOverrideRoutes, RefusalsAndSig) {
  struct TCase {
    std::string (*Route)(const std::string&);
    const char* Body;
    const char* Answer;
  } Cases[] = {
      {SearchKrollForOverride, "{", R"({"error": "Invalid JSON"})"},
      {SearchKrollForOverride, R"({"query": "Lee"})", R"({"error": "target_type is required"})"},
      {SearchKrollForOverride, R"({"target_type": "patient", "query": "  "})",
       R"({"error": "query is required"})"},
      {SearchKrollForOverride, R"({"target_type": "SIG", "query": "BID"})",
       R"({"results": [], "found_count": 0,
           "message": "SIG rules do not have a Kroll id lookup. Save the rule without Kroll ID."})"},
      {SearchKrollForOverride, R"({"target_type": "pharmacy", "query": "x"})",
       R"({"error": "target_type must be patient, doctor, drug, or sig"})"},
      {SearchKrollInterchangeablesForOverride, "{}", R"({"error": "Kroll drug id is required"})"},
      {SearchKrollInterchangeablesForOverride, "x", R"({"error": "Invalid JSON"})"},
  };
  // None of these cases reach the server: bad input is refused and sig has no look-up, as the
  // request count below confirms.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Body);
    EXPECT_EQ(Parsed(Case.Route(Case.Body)), Parsed(Case.Answer));
  }
  EXPECT_EQ(Peer.Responder().Requests().size(), 0u);
}

TEST_F(AdminOverrideRoutes, NoKrollHostIsRefusedWithoutConnecting) {
  TKrollLinkSettings Settings = test::LinkSettingsTo(Peer.Server);
  // A host made only of spaces counts as not configured.
  Settings.Host = " ";
  SetKrollLinkSettings(Settings);
  const TJson Refused = Parsed(R"({"error": "Kroll direct host is not configured."})");
  EXPECT_EQ(Parsed(SearchKrollForOverride(R"({"target_type": "patient", "query": "Lee"})")),
            Refused);
  EXPECT_EQ(Parsed(SearchKrollInterchangeablesForOverride(R"({"drgid": "9"})")), Refused);
  // Both routes refuse before any connection is opened.
  EXPECT_EQ(Peer.Server.Connections(), 0);
}

TEST_F(AdminOverrideRoutes, KrollFailuresReachTheCaller) {
  // The server answers patient searches with error 55, which reaches the caller as an exception
  // carrying that code.
  Peer.Responder().FailRequest("SearchPatRequest", 55, "Patient table locked");
  try {
    SearchKrollForOverride(R"({"target_type": "patient", "query": "Lee"})");
    ADD_FAILURE() << "no failure raised";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), 55);
  }
  // An id that is not a number throws instead of returning an error answer.
  EXPECT_THROW(SearchKrollInterchangeablesForOverride(R"({"drgid": "nine"})"),
               std::invalid_argument);

  TKrollLinkSettings Settings = test::LinkSettingsTo(Peer.Server);
  // Nothing listens on a fresh free port, so the link fails with its not-connected code.
  Settings.Port = test::FreeTcpPort();
  SetKrollLinkSettings(Settings);
  try {
    SearchKrollForOverride(R"({"target_type": "doctor", "query": "Jones"})");
    ADD_FAILURE() << "no failure raised";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), kKrollNotConnected);
  }
}

TEST_F(AdminOverrideRoutes, SilentKrollEndsAtTheLinkDeadline) {
  TKrollLinkSettings Settings = test::LinkSettingsTo(Peer.Server);
  // With a 700 ms link timeout against a server that never answers, the call must end well inside
  // the 5-second bound checked below.
  Settings.TimeoutMs = 700;
  SetKrollLinkSettings(Settings);
  Peer.Server.SetMisbehaviour(test::TFakeKrollMisbehaviour::Silent);
  const auto Start = std::chrono::steady_clock::now();
  try {
    SearchKrollForOverride(R"({"target_type": "drug", "query": "02241234"})");
    ADD_FAILURE() << "no failure raised";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), kKrollTimedOut);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
  EXPECT_EQ(Peer.Server.Frames().size(), 1u) << "the first search failed; none followed";
}

// Through the dispatcher: a rule made by picking a prescriber found in Kroll is applied by
// the next recognition, which records a hit.
TEST_F(AdminOverrideRoutes, ThroughTheDispatcherPickAPrescriberAndApplyTheRule) {
  Peer.Responder().OnRequest<TSearchDocRequest, TSearchDocResponse>(
      [](const TSearchDocRequest&, TSearchDocResponse& Response) {
        TDoc Doc;
        Doc.Id = 41;
        Doc.FirstName = "Mary";
        Doc.LastName = "Jones";
        Response.SearchResults.push_back(std::move(Doc));
      });
  ResetAdminAccess();
  SetAdminPassword("Override-Admin-Pass-1");
  // Logs in through the dispatcher so the following calls carry a real admin token.
  const TAdminAnswer Login = HandleAdminRequest(
      "/admin/login", R"J({"password":"Override-Admin-Pass-1"})J", "", "", "127.0.0.1");
  const std::string Admin = Parsed(Login.Response).value("token", "");
  ASSERT_EQ(Admin.size(), 36u) << Login.Response;
  auto Call = [&](const std::string& Path, const std::string& Body) {
    return HandleAdminRequest(Path, Body, Admin, "", "127.0.0.1");
  };

  // The candidate search through its route path. Its first result supplies the rule's id and
  // display.
  TAdminAnswer Answer =
      Call("/admin/overrides/kroll/search", R"J({"target_type":"doctor","query":"Jones"})J");
  ASSERT_EQ(Answer.Status, 200);
  const TJson Candidate = Parsed(Answer.Response)["results"][0];
  EXPECT_EQ(Candidate["display"], "Mary Jones (DocId 41)");

  TJson Rule =
      Parsed(R"J({"target_type":"doctor","match_field":"doctor_lastname","match_type":"equals",
                           "match_value":"JONNES","replacement_json":{"doctor_lastname":"JONES"}})J");
  // The candidate's id and display are copied into the rule as if picked from the list.
  Rule["kroll_id"] = Candidate["id"];
  Rule["kroll_display"] = Candidate["display"];
  Answer = Call("/admin/overrides/save", TJson({{"rule", Rule}}).dump());
  ASSERT_EQ(Answer.Status, 200);
  const int Id = Parsed(Answer.Response)["id"].get<int>();

  TJson Result = Parsed(R"J({"doctor":{"doctor_lastname":"JONNES"},"drugs":[]})J");
  // The recognition result holds the name the rule matches, so applying the overrides sets the
  // remote id and records a hit for DOC-21.
  ApplyPharmacyOverrides(Result, "DOC-21");
  EXPECT_EQ(Result["doctor"]["kroll_id"], "41");
  const TJson Hits =
      Parsed(Call("/admin/overrides/hits", R"J({"document_id":"DOC-21"})J").Response)["hits"];
  ASSERT_FALSE(Hits.empty());
  EXPECT_EQ(Hits[0]["rule_id"], Id);

  Answer = Call("/admin/overrides/delete", TJson({{"id", Id}}).dump());
  EXPECT_EQ(Answer.Status, 200);
  EXPECT_EQ(Parsed(Answer.Response)["deleted"], false);
  // A non-object body makes the save route throw, and the dispatcher answers with 500.
  Answer = Call("/admin/overrides/save", "[]");
  EXPECT_EQ(Answer.Status, 500);
  // Without a token the dispatcher answers 401.
  EXPECT_EQ(HandleAdminRequest("/admin/overrides/list", "", "", "", "127.0.0.1").Status, 401);
  // Resets access and sets a fixed password for the tests that follow.
  ResetAdminAccess();
  SetAdminPassword("orvan");
}

}  // namespace
}  // namespace orv
