// The prescriber lookup (licence, name, name swapped) and its location scoring against
// the fake Kroll server over TLS, which answers SearchDoc from each case's prescribers.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "kroll/KrollApiUtils.h"
#include "kroll/KrollLookupTestSupport.h"
#include "kroll/KrollResultXml.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocResponse_Unit.h"

namespace orv {
namespace {

using test::TKrollPeer;
using Lines = std::vector<std::string>;

// A comma splits the text into last and first name; otherwise the last word is the last name and
// the words before it are the first name. A single word fills only Last, and blank input empties
// both. The outputs start as "x" to show that they are always overwritten.
TEST(KrollApiUtils, SplitDoctorName) {
  struct TCase {
    const char* Name;
    const char* Last;
    const char* First;
  };
  const TCase Cases[] = {
      {"Dr. Jane Q Public", "Public", "Jane Q"},
      {"Public, Jane", "Public", "Jane"},
      {"dr. public ,  jane q", "public", "jane q"},
      {"DR JOHN SMITH", "SMITH", "JOHN"},
      {"Smith", "Smith", ""},
      // "Dr " goes wherever it stands, also at the end of a word.
      {"Sandr Lee", "SanLee", ""},
      {"  ", "", ""},
  };
  for (const TCase& Case : Cases) {
    std::string Last = "x";
    std::string First = "x";
    SplitDoctorName(Case.Name, Last, First);
    EXPECT_EQ(Last, Case.Last) << Case.Name;
    EXPECT_EQ(First, Case.First) << Case.Name;
  }
}

struct TStoredAddress {
  std::string Location;
  std::string Address1;
  std::string City;
  std::string Province;
  std::string PostalCode;
};

struct TStoredPhone {
  std::string Description;
  std::string Phone;
};

struct TStoredDoc {
  int32_t Id;
  std::string Last;
  std::string First;
  std::string Licence;
  bool Active;
  std::vector<TStoredAddress> Addresses;
  std::vector<TStoredPhone> Phones;
};

// Compares ASCII letters ignoring case and requires equal lengths. The cast to unsigned char keeps
// toupper defined for bytes above 127.
bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t Index = 0; Index < A.size(); ++Index) {
    if (std::toupper(static_cast<unsigned char>(A[Index])) != std::toupper(static_cast<unsigned char>(B[Index])))
      return false;
  }
  return true;
}

// Kroll matches the licence exactly, or the last name and (when sent) the first name
// ignoring case; which prescribers it counts as active is its own business, so it ignores
// Active.
void InstallDoctors(TKrollPeer& Peer, const std::vector<TStoredDoc>& Doctors) {
  Peer.Responder().OnRequest<TSearchDocRequest, TSearchDocResponse>(
      [Doctors](const TSearchDocRequest& Request, TSearchDocResponse& Answer) {
        const TDocSearchCriteria& Criteria = *Request.SearchCriteria;
        for (const TStoredDoc& Stored : Doctors) {
          if (!Criteria.License1.empty()) {
            if (Stored.Licence != Criteria.License1) continue;
          } else if (!SameName(Stored.Last, Criteria.LastName) ||
                     (!Criteria.FirstName.empty() && !SameName(Stored.First, Criteria.FirstName))) {
            continue;
          }
          TDoc Doc;
          Doc.Id = Stored.Id;
          Doc.LastName = Stored.Last;
          Doc.FirstName = Stored.First;
          Doc.License1 = Stored.Licence;
          Doc.Active = Stored.Active;
          for (const TStoredAddress& Item : Stored.Addresses) {
            TDocAdd Address;
            Address.Location = Item.Location;
            Address.Address1 = Item.Address1;
            Address.City = Item.City;
            Address.Province = Item.Province;
            Address.PostalCode = Item.PostalCode;
            Doc.Address.push_back(std::move(Address));
          }
          for (const TStoredPhone& Item : Stored.Phones) {
            TDocPhone Phone;
            Phone.Description = Item.Description;
            Phone.Phone = Item.Phone;
            Doc.Phone.push_back(std::move(Phone));
          }
          Answer.SearchResults.push_back(std::move(Doc));
        }
      });
}

// kClinicOnFax runs the same fields together with a comma and drops the space inside the postal
// code, yet the cases below treat it as naming kClinic's address.
const TStoredAddress kClinic = {"Main", "100 Main St", "Vancouver", "BC", "V5K 0A1"};
const char* const kClinicOnFax = "100 Main St, Vancouver BC V5K0A1";

TEST(KrollApiUtils, DoctorFallbackScenarios) {
  struct TCase {
    const char* What;
    std::vector<TStoredDoc> Doctors;
    const char* Licence;
    const char* Name;
    const char* Address;
    const char* Phone;
    const char* Fax;
    int32_t Result;
    const char* DoctorId;  // on acceptance
    const char* Mode;
    size_t Requests;
    Lines Logged;
  };
  // Result 1 accepts one prescriber, 0 means nobody was found, and -2 means no single best score.
  // Searches run by licence, then by name, then by the name swapped, and Requests counts how many
  // ran. A licence hit with one doctor is taken without scoring, and a one-word or blank name
  // skips the searches that need it.
  const TCase Cases[] = {
      {"licence finds one: taken without scoring",
       {{7, "House", "Greg", "12345", true, {{"Elsewhere", "1 Far Rd", "Hope", "BC", "V0X 1L0"}}, {}}},
       "12345", "Dr. Greg House", kClinicOnFax, "", "", 1, "7", "license", 1,
       {"Kroll doctor API fallback search license license=12345 last=House first=Greg",
        "Kroll doctor API fallback license returned 1 doctors"}},
      {"three by name scoring 55, 55 and 2",
       {{1, "Doe", "A", "", false, {kClinic}, {}},
        {2, "Doe", "B", "", false, {kClinic}, {}},
        {3, "Doe", "C", "", true, {}, {}}},
       "", "Doe", kClinicOnFax, "", "", -2, nullptr, nullptr, 1,
       {"Kroll doctor API fallback candidate docid=1 name=A Doe locationIndex=0 score=55",
        "Kroll doctor API fallback candidate docid=3 name=C Doe locationIndex=-1 score=2",
        "Kroll doctor API fallback location narrowed 3 doctors bestscore=55 bestcount=2"}},
      {"three by name scoring 62, 55 and 2",
       {{1, "Doe", "A", "", true, {kClinic}, {{"Main", "555-0000"}}},
        {2, "Doe", "B", "", false, {kClinic}, {}},
        {3, "Doe", "C", "", true, {}, {}}},
       "", "Doe", kClinicOnFax, "", "", 1, "1", "name-location", 1,
       {"Kroll doctor API fallback candidate docid=1 name=A Doe locationIndex=0 score=62",
        "Kroll doctor API fallback location narrowed 3 doctors bestscore=62 bestcount=1"}},
      {"several all scoring 0",
       {{1, "Doe", "A", "", false, {kClinic}, {{"Other", "555-0000"}}}, {2, "Doe", "B", "", false, {}, {}}},
       "", "Doe", "", "", "", -2, nullptr, nullptr, 1,
       {"Kroll doctor API fallback location narrowed 0 doctors bestscore=0 bestcount=2",
        "Kroll doctor API fallback no single match result=-2"}},
      {"fax number at another location scores 15, without any address 30",
       {{1, "Doe", "A", "", false, {{"Main", "", "", "", ""}}, {{"Clinic fax", "(604) 555-0199"}}},
        {2, "Doe", "B", "", false, {}, {{"Clinic fax", "604.555.0199"}}}},
       "", "Doe", "", "", "604-555-0199", 1, "2", "name-location", 1,
       {"Kroll doctor API fallback candidate docid=1 name=A Doe locationIndex=0 score=15",
        "Kroll doctor API fallback candidate docid=2 name=B Doe locationIndex=-1 score=30"}},
      // Kroll's own licence search is exact here; the score compares ignoring case.
      {"licence and address beat address alone",
       {{1, "Doe", "A", "l-1", false, {kClinic}, {}}, {2, "Doe", "B", "", false, {kClinic}, {}}},
       "L-1", "Doe", kClinicOnFax, "", "", 1, "1", "name-location", 2,
       {"Kroll doctor API fallback license returned 0 doctors",
        "Kroll doctor API fallback candidate docid=1 name=A Doe locationIndex=0 score=60"}},
      {"name reversed on the fax",
       {{4, "John", "Smith", "", true, {}, {}}},
       "", "Smith, John", "", "", "", 1, "4", "name-swapped", 2,
       {"Kroll doctor API fallback search name-swapped license= last=Smith first=John",
        "Kroll doctor API fallback name returned 0 doctors"}},
      {"nobody: every search runs", {}, "L-1", "Jane Public", "", "", "", 0, nullptr, nullptr, 3,
       {"Kroll doctor API fallback name-swapped returned 0 doctors",
        "Kroll doctor API fallback no single match result=0"}},
      {"one-word name: no swapped search", {}, "", "Public", "", "", "", 0, nullptr, nullptr, 1,
       {"Kroll doctor API fallback search name license= last=Public first="}},
      {"nothing to search", {{4, "John", "Smith", "", true, {}, {}}}, " ", "Dr. ", kClinicOnFax, "", "", 0, nullptr,
       nullptr, 0, {"Kroll doctor API fallback skipped; missing license/name"}},
  };
  for (const TCase& Case : Cases) {
    TKrollPeer Peer;
    InstallDoctors(Peer, Case.Doctors);
    // The seeded lines stand in for the fax's existing result, so a failed lookup can be shown to
    // leave them untouched.
    const Lines Fax = {"docname=" + std::string(Case.Name), "doctorid=", "docaddresslocation=old"};
    TNameValueList Result{Lines(Fax)};
    EXPECT_EQ(FindDoctorFallback(Peer.Box.get(), Case.Licence, Case.Name, Case.Address, Case.Phone, Case.Fax, Result,
                                 Peer.Log),
              Case.Result)
        << Case.What;
    EXPECT_EQ(Peer.Responder().RequestsOf<TSearchDocRequest>().size(), Case.Requests) << Case.What;
    for (const std::string& Line : Case.Logged) EXPECT_TRUE(Peer.Logged(Line)) << Case.What << ": " << Line;
    // Only an accepted prescriber writes doctorid and doctorapimatch and logs the found line;
    // every other result leaves the list exactly as given.
    if (Case.Result == 1) {
      EXPECT_EQ(Result.Value("doctorid"), Case.DoctorId) << Case.What;
      EXPECT_EQ(Result.Value("doctorapimatch"), Case.Mode) << Case.What;
      EXPECT_TRUE(Peer.Logged("Kroll doctor API fallback found doctorid=" + std::string(Case.DoctorId) +
                              " mode=" + Case.Mode))
          << Case.What;
    } else {
      EXPECT_EQ(Result.Lines(), Fax) << Case.What;
    }
  }
}

// On acceptance the location line is replaced in place as "Docaddresslocation=Main", and the
// prescriber's fields are appended after the existing lines. Fulladdress joins the address fields
// with spaces. The phone comes from the chosen location, matched as "main" ignoring case, rather
// than from the fax number's location.
TEST(KrollApiUtils, DoctorFallbackWritesTheAcceptedPrescriber) {
  TKrollPeer Peer;
  // The fax's address is the second one; its location's telephone is reported, not the
  // fax number that belongs to the other location.
  InstallDoctors(Peer, {{7, "House", "Greg", "12345", true,
                         {{"North", "9 North Rd", "Burnaby", "BC", "V5A 1A1"}, kClinic},
                         {{"North", "604-555-0199"}, {"main", "604-555-0100"}, {"Cell", "604-555-0111"}}}});
  TNameValueList Result(Lines{"docname=Greg House", "doclicense=12345", "docaddresslocation=old"});
  EXPECT_EQ(FindDoctorFallback(Peer.Box.get(), "12345", "Greg House", kClinicOnFax, "", "6045550199", Result,
                               Peer.Log),
            1);
  EXPECT_EQ(Result.Lines(),
            (Lines{"docname=Greg House", "doclicense=12345", "Docaddresslocation=Main", "doctorid=7", "id=7",
                   "lastname=House", "doclookuplastname=House", "firstname=Greg", "doclookupfirstname=Greg",
                   "license=12345", "doctorfromapi=Y", "doctorapimatch=license", "address=100 Main St",
                   "Fulladdress=100 Main St Vancouver BC V5K 0A1", "phone=604-555-0100"}));

  // The licence search finds the one doctor, so no name search follows it.
  const auto Sent = Peer.Responder().RequestsOf<TSearchDocRequest>();
  ASSERT_EQ(Sent.size(), 1u);
  const TDocSearchCriteria& Criteria = *Sent[0]->SearchCriteria;
  EXPECT_EQ(Criteria.License1, "12345");
  EXPECT_EQ(static_cast<int>(Criteria.License1Specified), 0);
  // The request asks for active prescribers, which the fake server ignores.
  EXPECT_TRUE(Criteria.Active);
  EXPECT_TRUE(Criteria.ActiveSpecified);
  EXPECT_EQ(Criteria.LastName, "");
  EXPECT_EQ(static_cast<int>(Criteria.LastNameComparisonOperator), -1);
  EXPECT_TRUE(Sent[0]->SearchOptions->IncludeAddress);
  EXPECT_TRUE(Sent[0]->SearchOptions->IncludePhone);
  EXPECT_TRUE(Sent[0]->SearchOptions->IncludeLicences);
  EXPECT_FALSE(Sent[0]->SearchOptions->IncludeGroups);
}

// A wanted number at the chosen location is taken as soon as it is found. Otherwise the location's
// own phone wins, then the wanted number at any location, then the first phone. The wanted number
// matches on digits alone, so "604 555 0199" equals "6045550199".
TEST(KrollApiUtils, DoctorFallbackTelephoneChoice) {
  struct TCase {
    const char* What;
    std::vector<TStoredPhone> Phones;
    std::vector<TStoredAddress> Addresses;
    const char* Phone;
  };
  const TCase Cases[] = {
      {"the wanted number at the location wins at once",
       {{"Main", "111"}, {"Main", "604-555-0199"}, {"Main", "222"}}, {kClinic}, "604-555-0199"},
      {"the location's telephone before the wanted number elsewhere",
       {{"Other", "604-555-0199"}, {"Main", "111"}}, {kClinic}, "111"},
      {"the wanted number elsewhere when the location has none",
       {{"A", "333"}, {"Other", "604-555-0199"}}, {kClinic}, "604-555-0199"},
      {"without an address the wanted number anywhere", {{"A", "333"}, {"B", "6045550199"}}, {}, "6045550199"},
      {"else the first", {{"A", "333"}, {"B", "444"}}, {kClinic}, "333"},
  };
  for (const TCase& Case : Cases) {
    TKrollPeer Peer;
    InstallDoctors(Peer, {{7, "House", "Greg", "12345", true, Case.Addresses, Case.Phones}});
    TNameValueList Result;
    EXPECT_EQ(FindDoctorFallback(Peer.Box.get(), "12345", "", "", "", "604 555 0199", Result, Peer.Log), 1)
        << Case.What;
    EXPECT_EQ(Result.Value("phone"), Case.Phone) << Case.What;
  }
}

// A service error returns -4, leaves the result untouched and logs the error text last. An
// unreachable box also returns -4, and with a null logger as well. A null client returns -3,
// logged as a result with no single match.
TEST(KrollApiUtils, DoctorFallbackErrorsAndNoClient) {
  {
    TKrollPeer Peer;
    Peer.Responder().FailRequest("SearchDocRequest", 42, "Store is offline");
    TNameValueList Result(Lines{"keep=1"});
    EXPECT_EQ(FindDoctorFallback(Peer.Box.get(), "12345", "Greg House", "", "", "", Result, Peer.Log), -4);
    EXPECT_EQ(Result.Lines(), Lines{"keep=1"});
    ASSERT_FALSE(Peer.Lines.empty());
    EXPECT_EQ(Peer.Lines.back().rfind("Kroll doctor API fallback error: ", 0), 0u);
    EXPECT_NE(Peer.Lines.back().find("Store is offline"), std::string::npos);
  }
  {
    auto Closed = test::MakeLookupBox("127.0.0.1:" + std::to_string(test::FreeTcpPort()));
    TNameValueList Result;
    EXPECT_EQ(FindDoctorFallback(Closed.get(), "12345", "", "", "", "", Result, nullptr), -4);
  }
  {
    Lines Logged;
    TNameValueList Result;
    EXPECT_EQ(FindDoctorFallback(nullptr, "12345", "Greg House", "", "", "", Result,
                                 [&](const std::string& Line) { Logged.push_back(Line); }),
              -3);
    EXPECT_EQ(Result.Count(), 0u);
    EXPECT_EQ(Logged.back(), "Kroll doctor API fallback no single match result=-3");
  }
}

}  // namespace
}  // namespace orv
