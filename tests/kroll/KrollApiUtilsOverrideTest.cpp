// The override editor's look-ups: how a typed query becomes a Kroll search, the rows
// they list, the row cap and de-duplication, against the fake Kroll server over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kroll/KrollApiUtils.h"
#include "kroll/KrollLookupTestSupport.h"
#include "kroll/KrollResultXml.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"

namespace orv {
namespace {

using test::TKrollPeer;
using Rows = std::vector<std::string>;

// Casting the enum to int lets the expectations compare against plain numbers and print readably.
int Op(StringComparisonOperator Value) { return static_cast<int>(Value); }

TDrg Drug(int32_t Id, const std::string& Brand, const std::string& Generic,
          const std::string& Strength, int32_t Priority = 0) {
  TDrg Drg;
  Drg.Id = Id;
  Drg.BrandName = Brand;
  Drg.GenericName = Generic;
  Drg.Strength = Strength;
  // For example, id 1 gives DIN 02241001, which the row test below expects.
  Drg.Din = "0224" + std::to_string(1000 + Id);
  Drg.Form = "TAB";
  Drg.Manufacturer = "APX";
  Drg.InterchangeablePriority = Priority;
  return Drg;
}

// The cases show how the query is split. A comma separates the last name from the first, and
// without a comma the first word is the last name and the rest is the first name. A query with no
// last name sends no request and opens no connection.
TEST(KrollApiUtils, OverridePatientSearchSplitsTheQuery) {
  struct TCase {
    const char* Query;
    const char* Last;   // nullptr: no request at all
    const char* First;  // "" : no first-name criterion
  } Cases[] = {
      {"Smith, John", "Smith", "John"}, {"  Smith John Paul ", "Smith", "John Paul"},
      {"Smith", "Smith", ""},           {"O'Brien ,  Ann", "O'Brien", "Ann"},
      {", John", nullptr, ""},          {"   ", nullptr, ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Query);
    TKrollPeer Peer;
    // "stale" proves that Found is cleared even when nothing is found or searched.
    Rows Found = {"stale"};
    EXPECT_EQ(
        SearchPatientsForOverride(Peer.Box.get(), Case.Query, Found, kKrollDateDelta, Peer.Log, 20),
        0);
    EXPECT_TRUE(Found.empty());
    const auto Sent = Peer.Responder().RequestsOf<TSearchPatRequest>();
    if (Case.Last == nullptr) {
      EXPECT_TRUE(Sent.empty());
      // Zero connections shows that an empty last name is rejected before connecting.
      EXPECT_EQ(Peer.Server.Connections(), 0);
      continue;
    }
    ASSERT_EQ(Sent.size(), 1u);
    const TPatSearchCriteria& Criteria = *Sent[0]->SearchCriteria;
    EXPECT_EQ(Criteria.LastName, Case.Last);
    EXPECT_EQ(Op(Criteria.LastNameComparisonOperator), 0);
    EXPECT_EQ(Criteria.FirstName, Case.First);
    // The first-name operator is 0 only when a first name is sent, and -1 otherwise.
    EXPECT_EQ(Op(Criteria.FirstNameComparisonOperator), *Case.First ? 0 : -1);
    EXPECT_TRUE(Sent[0]->SearchOptions->IncludePhone);
    EXPECT_TRUE(Sent[0]->SearchOptions->IncludePlans);
    EXPECT_FALSE(Sent[0]->SearchOptions->IncludeGroups);
  }
}

TEST(KrollApiUtils, OverridePatientRowsAndMaskedLogLine) {
  TKrollPeer Peer;
  Peer.Responder().OnRequest<TSearchPatRequest, TSearchPatResponse>(
      [](const TSearchPatRequest&, TSearchPatResponse& Response) {
        TPat Anna;
        Anna.Id = 77;
        Anna.FirstName = "ANNA";
        Anna.LastName = "LEE";
        Anna.Birthday = 3685;  // 1980-02-03 counted from 1970-01-01
        Response.SearchResults.push_back(std::move(Anna));
        TPat NoBirthday;
        NoBirthday.Id = 78;
        NoBirthday.FirstName = "MARY ANN";
        NoBirthday.LastName = "LEE";
        Response.SearchResults.push_back(std::move(NoBirthday));
      });
  Rows Found;
  // The fake answers two patients whatever the query is, so the return value equals the number of
  // rows.
  ASSERT_EQ(SearchPatientsForOverride(Peer.Box.get(), " Lee, Anna ", Found, kKrollDateDelta,
                                      Peer.Log, 20),
            2);
  EXPECT_EQ(Found, (Rows{"id=77,patid=77,patfirstname=ANNA,patlastname=LEE,patbirthdate=1980-02-03",
                         "id=78,patid=78,\"patfirstname=MARY ANN\",patlastname=LEE"}));
  EXPECT_TRUE(Peer.LoggedStart("KROLL OVERRIDE PATIENT SEARCH name="));
  // The log line starts with the name label but does not carry the typed name.
  EXPECT_FALSE(Peer.Logged("KROLL OVERRIDE PATIENT SEARCH name=Lee, Anna")) << "the name is masked";

  Found.clear();
  // A cap of 1 cuts the two answered rows down to one.
  EXPECT_EQ(SearchPatientsForOverride(Peer.Box.get(), "Lee", Found, kKrollDateDelta, Peer.Log, 1),
            1)
      << "the cap";
}

// Five or four digits are searched as a licence, while three digits ("123") and digits split by a
// blank ("12 345") are searched as a name. A leading "Dr."/"dr"/"DR." is dropped before the name
// is split.
TEST(KrollApiUtils, OverrideDoctorSearchByLicenceOrName) {
  struct TCase {
    const char* Query;
    const char* Licence;  // "" : searched by name
    const char* Last;
    const char* First;
  } Cases[] = {
      {"12345", "12345", "", ""},
      {" 1234 ", "1234", "", ""},
      {"123", "", "123", ""},
      {"Dr. Jones", "", "Jones", ""},
      {"dr Jones, Mary", "", "Jones", "Mary"},
      {"DR. Smith John", "", "Smith", "John"},
      {"12 345", "", "12", "345"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Query);
    TKrollPeer Peer;
    Rows Found;
    EXPECT_EQ(SearchDoctorsForOverride(Peer.Box.get(), Case.Query, Found, Peer.Log, 20), 0);
    const auto Sent = Peer.Responder().RequestsOf<TSearchDocRequest>();
    ASSERT_EQ(Sent.size(), 1u);
    const TDocSearchCriteria& Criteria = *Sent[0]->SearchCriteria;
    EXPECT_TRUE(Criteria.Active && Criteria.ActiveSpecified);
    EXPECT_EQ(Criteria.License1, Case.Licence);
    EXPECT_EQ(Op(Criteria.License1Specified), *Case.Licence ? 0 : -1);
    EXPECT_EQ(Criteria.LastName, Case.Last);
    EXPECT_EQ(Criteria.FirstName, Case.First);
    EXPECT_EQ(Op(Criteria.FirstNameComparisonOperator), *Case.First ? 0 : -1);
    EXPECT_TRUE(Sent[0]->SearchOptions->IncludePhone && Sent[0]->SearchOptions->IncludeLicences &&
                Sent[0]->SearchOptions->IncludeAddress);
    EXPECT_TRUE(Peer.LoggedStart("KROLL OVERRIDE DOCTOR SEARCH query="));
  }
  TKrollPeer Quiet;
  Rows Found;
  // A blank query returns 0 without connecting.
  EXPECT_EQ(SearchDoctorsForOverride(Quiet.Box.get(), "  ", Found, Quiet.Log, 20), 0);
  EXPECT_EQ(Quiet.Server.Connections(), 0);
}

// The rows show how the doctor fields are built. docname joins the first and last names, only the
// first phone is listed, and the address parts are joined with blanks. Fields that are absent are
// omitted.
TEST(KrollApiUtils, OverrideDoctorRows) {
  TKrollPeer Peer;
  Peer.Responder().OnRequest<TSearchDocRequest, TSearchDocResponse>(
      [](const TSearchDocRequest&, TSearchDocResponse& Response) {
        TDoc Doc;
        Doc.Id = 41;
        Doc.FirstName = "Mary";
        Doc.LastName = "Jones";
        Doc.License1 = "12345";
        TDocPhone First, Second;
        First.Phone = "4165550100";
        Second.Phone = "4165550199";
        Doc.Phone.push_back(std::move(First));
        Doc.Phone.push_back(std::move(Second));
        TDocAdd Address;
        Address.Address1 = "1 King St";
        Address.City = "Toronto";
        Address.Province = "ON";
        Address.PostalCode = "M5H 1A1";
        Doc.Address.push_back(std::move(Address));
        Response.SearchResults.push_back(std::move(Doc));
        TDoc Bare;
        Bare.Id = 42;
        Bare.LastName = "Solo";
        Response.SearchResults.push_back(std::move(Bare));
      });
  Rows Found;
  // A cap of 0 means no cap.
  ASSERT_EQ(SearchDoctorsForOverride(Peer.Box.get(), "Jones", Found, Peer.Log, 0), 2);
  EXPECT_EQ(Found[0],
            "id=41,doctorid=41,firstname=Mary,lastname=Jones,\"docname=Mary Jones\",license=12345,"
            "phone=4165550100,\"Fulladdress=1 King St Toronto ON M5H 1A1\"");
  EXPECT_EQ(Found[1], "id=42,doctorid=42,lastname=Solo,docname=Solo");
}

// Answers drug searches: by id with Catalogue's drug, by DIN, brand or generic name with
// the drugs whose field holds the text.
using TCatalogue = std::shared_ptr<const std::vector<TDrg>>;

// Encoding and then decoding yields an independent copy, so the catalogue and each answer hold
// separate records.
TDrg CopyOf(const TDrg& Drg) {
  TDrg Copy;
  Copy.Decode(Drg.Encode());
  return Copy;
}

template <class... TItems>
TCatalogue MakeCatalogue(const TItems&... Items) {
  auto List = std::make_shared<std::vector<TDrg>>();
  (List->push_back(CopyOf(Items)), ...);
  return List;
}

// The first criterion that is set decides the match: id, then DIN, then brand, then generic. Brand
// and generic match as substrings, unlike the exact keys of the other test's table.
void AnswerDrugs(TKrollPeer& Peer, TCatalogue Catalogue) {
  Peer.Responder().OnRequest<TSearchDrgRequest, TSearchDrgResponse>(
      [Catalogue](const TSearchDrgRequest& Request, TSearchDrgResponse& Response) {
        const TDrgSearchCriteria& Criteria = *Request.SearchCriteria;
        for (const TDrg& Drg : *Catalogue) {
          bool Match = false;
          if (Criteria.IdSpecified)
            Match = Drg.Id == Criteria.Id;
          else if (!Criteria.Din.empty())
            Match = Drg.Din == Criteria.Din;
          else if (!Criteria.BrandName.empty())
            Match = Drg.BrandName.find(Criteria.BrandName) != std::string::npos;
          else if (!Criteria.GenericName.empty())
            Match = Drg.GenericName.find(Criteria.GenericName) != std::string::npos;
          if (Match) Response.SearchResults.push_back(CopyOf(Drg));
        }
      });
}

// Checks the common flags of every drug request and describes each one as din=, brand= or
// generic=, in the order they were sent.
std::vector<std::string> SentSources(TKrollPeer& Peer) {
  std::vector<std::string> Sources;
  for (const auto& Request : Peer.Responder().RequestsOf<TSearchDrgRequest>()) {
    const TDrgSearchCriteria& Criteria = *Request->SearchCriteria;
    EXPECT_TRUE(Criteria.Active && Criteria.ActiveSpecified);
    EXPECT_TRUE(Request->SearchOptions->IncludePacks && Request->SearchOptions->IncludeFormulary);
    if (!Criteria.Din.empty()) {
      EXPECT_FALSE(Criteria.DinSpecified);
      Sources.push_back("din=" + Criteria.Din);
    } else if (!Criteria.BrandName.empty()) {
      EXPECT_EQ(Op(Criteria.BrandNameComparisonOperator), 8);
      Sources.push_back("brand=" + Criteria.BrandName);
    } else {
      EXPECT_EQ(Op(Criteria.GenericNameComparisonOperator), 8);
      Sources.push_back("generic=" + Criteria.GenericName);
    }
  }
  return Sources;
}

TEST(KrollApiUtils, OverrideDrugSearches) {
  TDrg Metformin = Drug(5, "METFORMIN", "METFORMIN HCL", "500 MG", 2);
  Metformin.Din = "02242974";
  const TDrg Glucophage = Drug(6, "GLUCOPHAGE", "METFORMIN HCL", "850 MG");
  struct TCase {
    const char* Query;
    std::vector<std::string> Sources;
    std::vector<int32_t> Ids;
  } Cases[] = {
      {"DIN 0224-2974", {"din=02242974", "brand=DIN 0224-2974", "generic=DIN 0224-2974"}, {5}},
      {"02242974", {"din=02242974", "brand=02242974", "generic=02242974"}, {5}},
      {"12345", {"brand=12345", "generic=12345"}, {}},
      // Drug 5 is found by brand and again by generic name: one row.
      {" METFORMIN ", {"brand=METFORMIN", "generic=METFORMIN"}, {5, 6}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Query);
    TKrollPeer Peer;
    AnswerDrugs(Peer, MakeCatalogue(Metformin, Glucophage));
    Rows Found;
    EXPECT_EQ(SearchDrugsForOverride(Peer.Box.get(), Case.Query, Found, Peer.Log, 20),
              static_cast<int32_t>(Case.Ids.size()));
    EXPECT_EQ(SentSources(Peer), Case.Sources);
    ASSERT_EQ(Found.size(), Case.Ids.size());
    for (size_t Index = 0; Index < Found.size(); ++Index)
      EXPECT_EQ(TNameValueList::FromCommaText(Found[Index]).Value("id"),
                std::to_string(Case.Ids[Index]));
  }
}

// The brand search alone returns 25 matching drugs, which fills the cap of 20.
TEST(KrollApiUtils, OverrideDrugRowsCapAndLogLines) {
  TKrollPeer Peer;
  auto Catalogue = std::make_shared<std::vector<TDrg>>();
  for (int32_t Id = 1; Id <= 25; ++Id)
    Catalogue->push_back(Drug(Id, "APO-AMOXI", "AMOXICILLIN", "250 MG"));
  (*Catalogue)[0].InterchangeablePriority = 3;
  (*Catalogue)[1].BrandName = "APO-AMOXI \"CHEW\"";
  AnswerDrugs(Peer, Catalogue);
  Rows Found;
  EXPECT_EQ(SearchDrugsForOverride(Peer.Box.get(), "AMOXI", Found, Peer.Log, 20), 20);
  EXPECT_EQ(SentSources(Peer), (std::vector<std::string>{"brand=AMOXI"}))
      << "generic skipped at the cap";
  EXPECT_EQ(
      Found[0],
      "id=1,brandname=APO-AMOXI,genericname=AMOXICILLIN,din=02241001,\"strength=250 MG\",form=TAB,"
      "mfr=APX,priority=3");
  // The embedded quotes survive the round trip through the comma text.
  EXPECT_EQ(TNameValueList::FromCommaText(Found[1]).Value("brandname"), "APO-AMOXI \"CHEW\"");
  EXPECT_EQ(TNameValueList::FromCommaText(Found[2]).Value("priority"), "0");
  EXPECT_TRUE(Peer.Logged("KROLL OVERRIDE DRUG SEARCH brand=AMOXI"));

  Rows All;
  // Without a cap all 25 drugs are listed; the generic search finds the same 25 again, and they
  // are not listed twice.
  EXPECT_EQ(SearchDrugsForOverride(Peer.Box.get(), "AMOXI", All, Peer.Log, 0), 25) << "no cap";
}

// The drug is fetched by id and its generic name is searched. Only drugs with the same strength,
// ignoring blanks and case, are kept, and a drug with no strength keeps every drug that shares the
// generic name. Rows follow the order of the answer, so drug 11's priority of 1 does not move it
// ahead.
TEST(KrollApiUtils, OverrideInterchangeablesMatchTheStrength) {
  const TCatalogue Catalogue =
      MakeCatalogue(Drug(10, "GLUCOPHAGE", "METFORMIN", "500 MG"),
                    Drug(11, "APO-METFORMIN", "METFORMIN", "500MG", 1),
                    Drug(12, "TEVA-METFORMIN", "METFORMIN", "500 mg"),
                    Drug(13, "GLUMETZA", "METFORMIN", "850 MG"),
                    Drug(20, "NOSTRENGTH", "METFORMIN", ""), Drug(30, "NAMELESS", "", "5 MG"));
  struct TCase {
    const char* Id;
    int32_t Cap;
    std::vector<int32_t> Ids;
  } Cases[] = {
      {"10", 50, {10, 11, 12}},
      {" 13 ", 50, {13}},
      {"20", 50, {10, 11, 12, 13, 20}},
      {"10", 2, {10, 11}},
      {"30", 50, {}},  // no generic name
      {"99", 50, {}},  // Kroll does not know it
      {"", 50, {}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Id) + " cap " + std::to_string(Case.Cap));
    TKrollPeer Peer;
    AnswerDrugs(Peer, Catalogue);
    Rows Found = {"stale"};
    EXPECT_EQ(SearchInterchangeableDrugs(Peer.Box.get(), Case.Id, Found, Peer.Log, Case.Cap),
              static_cast<int32_t>(Case.Ids.size()));
    ASSERT_EQ(Found.size(), Case.Ids.size());
    for (size_t Index = 0; Index < Found.size(); ++Index)
      EXPECT_EQ(TNameValueList::FromCommaText(Found[Index]).Value("id"),
                std::to_string(Case.Ids[Index]));
  }
  TKrollPeer Peer;
  AnswerDrugs(Peer, Catalogue);
  Rows Found;
  SearchInterchangeableDrugs(Peer.Box.get(), "10", Found, Peer.Log, 50);
  EXPECT_TRUE(Peer.Logged(
      "KROLL OVERRIDE DRUG INTERCHANGEABLE SEARCH drgid=10 generic=METFORMIN strength=500 MG"));
  // An id that is not a number throws std::invalid_argument instead of returning 0.
  EXPECT_THROW(SearchInterchangeableDrugs(Peer.Box.get(), "ten", Found, Peer.Log, 50),
               std::invalid_argument);
}

TEST(KrollApiUtils, OverrideSearchesWithoutClientSendNothing) {
  Rows Found = {"stale"};
  // With no client each search returns 0 without needing a logger, and Found is still cleared.
  EXPECT_EQ(SearchPatientsForOverride(nullptr, "Lee", Found, kKrollDateDelta, {}, 20), 0);
  EXPECT_TRUE(Found.empty());
  EXPECT_EQ(SearchDoctorsForOverride(nullptr, "Jones", Found, {}, 20), 0);
  EXPECT_EQ(SearchDrugsForOverride(nullptr, "02242974", Found, {}, 20), 0);
  EXPECT_EQ(SearchInterchangeableDrugs(nullptr, "10", Found, {}, 50), 0);
}

TEST(KrollApiUtils, OverrideSearchFailuresRaiseAndKeepEarlierRows) {
  TKrollPeer Peer;
  // The brand search succeeds but the generic search fails with error 77, so the failure comes
  // after rows have already been added.
  Peer.Responder().OnRequest<TSearchDrgRequest, TSearchDrgResponse>(
      [](const TSearchDrgRequest& Request, TSearchDrgResponse& Response) {
        if (!Request.SearchCriteria->GenericName.empty())
          throw test::TFakeKrollErrorAnswer{77, "Drug table locked"};
        Response.SearchResults.push_back(Drug(1, "AMOXIL", "AMOXICILLIN", "250 MG"));
      });
  Rows Found;
  try {
    SearchDrugsForOverride(Peer.Box.get(), "AMOX", Found, Peer.Log, 20);
    ADD_FAILURE() << "no failure raised";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), 77);
  }
  EXPECT_EQ(Found.size(), 1u) << "the brand search's row stays";

  TKrollPeer Down;
  // The box points at a free port where nothing listens, so the patient search cannot connect.
  Down.Box = test::MakeLookupBox("127.0.0.1:" + std::to_string(test::FreeTcpPort()));
  try {
    SearchPatientsForOverride(Down.Box.get(), "Lee", Found, kKrollDateDelta, Down.Log, 20);
    ADD_FAILURE() << "no failure raised";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), kKrollNotConnected);
  }
}

TEST(KrollApiUtils, OverrideSearchOfASilentKrollEndsAtTheDeadline) {
  TKrollPeer Peer;
  // With a 700 ms timeout and a server that never answers, the bounds of 600 ms and 5 s allow for
  // timer slack while still proving that the deadline ends the call.
  Peer.Box->SetTimeout(700);
  Peer.Server.SetMisbehaviour(test::TFakeKrollMisbehaviour::Silent);
  Rows Found;
  const auto Start = std::chrono::steady_clock::now();
  try {
    SearchDoctorsForOverride(Peer.Box.get(), "Jones", Found, Peer.Log, 20);
    ADD_FAILURE() << "no failure raised";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), kKrollTimedOut);
  }
  const auto Elapsed = std::chrono::steady_clock::now() - Start;
  EXPECT_GE(Elapsed, std::chrono::milliseconds(600));
  EXPECT_LT(Elapsed, std::chrono::seconds(5));
  EXPECT_TRUE(Found.empty());
}

}  // namespace
}  // namespace orv
