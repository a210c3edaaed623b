// The patient lookup's cascade (health number, name and birth date, name only, then the
// names swapped) against the fake Kroll server over TLS, which answers SearchPat from a
// small table of patients.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kroll/KrollApiUtils.h"
#include "kroll/KrollLookupTestSupport.h"
#include "kroll/KrollResultXml.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "kroll/link/KrollConn.h"

namespace orv {
namespace {

using test::TKrollPeer;
using Lines = std::vector<std::string>;
using namespace std::chrono;

// Kroll's day count (days since 1970-01-01) of a date.
double KrollDay(int Year, unsigned Month, unsigned Day) {
  // sys_days counts whole days from 1970-01-01, so KrollDay(1970, 1, 2) gives 1.0. It is returned
  // as a double because the fake stores and compares birthdays in that type, using ==.
  return static_cast<double>(sys_days{year{Year} / month{Month} / day{Day}}.time_since_epoch().count());
}

// One row of the fake store. ClientIds become the plans' ClientId values in an answer, and the
// lookup's health number stage matches the fax's number against these.
struct TStoredPat {
  int32_t Id;
  std::string Last;
  std::string First;
  double Birthday;  // Kroll's day count; 0 when unknown
  std::vector<std::string> ClientIds;
};

// The store's patients. Kroll matches names exactly (ignoring case) and, when asked, the
// birthday; plans come back only when the request asks for them.
const std::vector<TStoredPat>& KrollPatients() {
  // A function-local static, built on first use and shared by every test here. The rows include
  // deliberate namesakes: 101/102 differ only in case, 108/109 differ in birthday but their client
  // ids hold the same digits, and 110/111 have first name equal to last name. Together they drive
  // the several-match and no-retry paths.
  static const std::vector<TStoredPat> Patients = {
      {101, "Public", "Jane", KrollDay(1980, 3, 4), {"AB-1", "9876-543-210"}},
      {102, "PUBLIC", "JANE", KrollDay(1980, 3, 4), {"1111111111"}},
      {103, "Smith", "John", KrollDay(1975, 6, 7), {}},
      {105, "Nguyen", "Anh", KrollDay(1990, 1, 2), {}},
      {106, "Brown", "Tom", 0, {}},
      {107, "Gray", "Ann", 0, {"abc12345"}},
      {108, "Twin", "Kim", KrollDay(2000, 5, 5), {"55555555"}},
      {109, "Twin", "Kim", KrollDay(2001, 5, 5), {"555-555-55"}},
      {110, "Lee", "Lee", 0, {}},
      {111, "LEE", "lee", 0, {}},
  };
  return Patients;
}

// Compares two names byte by byte, ignoring case. The unsigned char cast keeps bytes above 127
// valid input for std::toupper. A length difference fails at once, so "Kim" and "KIM " never
// match.
bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t Index = 0; Index < A.size(); ++Index) {
    if (std::toupper(static_cast<unsigned char>(A[Index])) != std::toupper(static_cast<unsigned char>(B[Index])))
      return false;
  }
  return true;
}

// Answers every SearchPat request by scanning the whole table in order. Results therefore keep
// table order, and two stored namesakes give two patients in one answer.
void InstallPatients(TKrollPeer& Peer) {
  Peer.Responder().OnRequest<TSearchPatRequest, TSearchPatResponse>(
      [](const TSearchPatRequest& Request, TSearchPatResponse& Answer) {
        // The handler assumes each request carries both SearchCriteria and SearchOptions.
        const TPatSearchCriteria& Criteria = *Request.SearchCriteria;
        for (const TStoredPat& Stored : KrollPatients()) {
          if (!SameName(Stored.Last, Criteria.LastName) || !SameName(Stored.First, Criteria.FirstName)) continue;
          // The birthday filters only when the request sets BirthdaySpecified. A stored 0 never
          // equals a real date, so Brown/Tom's name+DOB search returns 0 patients and the
          // name-only search finds him.
          if (Criteria.BirthdaySpecified && Stored.Birthday != Criteria.Birthday) continue;
          TPat Pat;
          Pat.Id = Stored.Id;
          Pat.LastName = Stored.Last;
          Pat.FirstName = Stored.First;
          Pat.Birthday = Stored.Birthday;
          // Plans are sent only when asked for. In the stage test, only the first search of each
          // name order asks, so client ids are visible only to the health number stage.
          if (Request.SearchOptions->IncludePlans) {
            for (const std::string& ClientId : Stored.ClientIds) {
              TPatPln Plan;
              Plan.ClientId = ClientId;
              Pat.Plans.push_back(std::move(Plan));
            }
          }
          Answer.SearchResults.push_back(std::move(Pat));
        }
      });
}

// Each case gives the fax's health number, names and birth date text. It expects a return value,
// the keys written on acceptance, the number of SearchPat requests sent and one log line. Example,
// names swapped: name+DOB for Anh/Nguyen finds 0, name-only finds 0, then name+DOB for Nguyen/Anh
// finds 105, which is 3 requests.
TEST(KrollApiUtils, PatientFallbackScenarios) {
  struct TCase {
    const char* What;
    const char* HealthNumber;
    const char* Last;
    const char* First;
    const char* BirthDate;
    // Expected return of FindPatientFallback: 1 accepts one patient. The cases also expect 0 when
    // nobody is accepted and -2 for namesakes with no retry.
    int32_t Result;
    const char* PatId;  // the keys below only on acceptance
    const char* Mode;
    const char* LastName;
    const char* FirstName;
    const char* BirthDateOut;  // "" = the fax's line stays as it was
    // Counts SearchPat requests. Skipped stages send none, as with the short health number or a
    // missing birth date. The "missing name" cases send 0 because nothing is searched at all.
    size_t Requests;
    const char* LoggedLine;
  };
  // Two cases as examples. "9876 543 210" with Public/Jane: one name search with plans returns 101
  // and 102, and only 101's client id matches, so there is 1 request. "55555555" with Twin/Kim:
  // both 108 and 109 match, so name+DOB with 2001-05-05 decides on 109 in a second request.
  const TCase Cases[] = {
      {"health number among namesakes' plans", "9876 543 210", "Public", "Jane", "", 1, "101", "phn-clientid", "Public",
       "Jane", "1980-03-04", 1, "Kroll patient API PHN/clientid matched 1 patients for PHN=*******210"},
      {"health number as letters and digits", " abc-12345 ", "gray", "ann", "", 1, "107", "phn-clientid", "Gray", "Ann",
       "", 1, "Kroll patient API PHN/clientid matched 1 patients for PHN=*****345"},
      {"health number matching two patients", "55555555", "Twin", "Kim", "2001-05-05", 1, "109", "name-dob", "Twin",
       "Kim", "2001-05-05", 2, "Kroll patient API PHN/clientid matched 2 patients for PHN=*****555"},
      {"short health number: name and birth date", "1234567", "Smith", "John", "07/06/1975", 1, "103", "name-dob",
       "Smith", "John", "1975-06-07", 1, "Kroll patient API PHN/clientid fallback skipped; missing valid PHN"},
      {"telephone in place of a health number: name only", "(604) 555-1234", "Smith", "John", "", 1, "103", "name-only",
       "Smith", "John", "1975-06-07", 1,
       "Kroll patient API PHN/clientid fallback skipped; value does not look like a health number: (***) ***-*234"},
      {"unknown birth date in Kroll, fax date parsed", "", "Brown", "Tom", "Jan 5, 2001", 1, "106", "name-only", "Brown",
       "Tom", "2001-01-05", 2, "Kroll patient API fallback name+DOB dob=****-**-** returned 0 patients"},
      {"no birth date on the fax", "", "Brown", "Tom", "n/a", 1, "106", "name-only", "Brown", "Tom", "", 1,
       "Kroll patient API name+DOB fallback skipped; missing DOB"},
      {"names swapped", "", "Anh", "Nguyen", "1990-01-02", 1, "105", "name-dob-swapped", "Nguyen", "Anh", "1990-01-02",
       3, "Kroll patient API fallback retrying with first/last reversed"},
      {"several namesakes, swapped finds none", "", "Public", "Jane", "1980-03-04", 0, nullptr, nullptr, nullptr,
       nullptr, nullptr, 4, "Kroll patient API fallback no single match result=0"},
      {"several namesakes, equal names: no retry", "", "Lee", "LEE", "", -2, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
       "Kroll patient API fallback no single match result=-2"},
      {"nobody", "", "Nobody", "Here", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr, 2,
       "Kroll patient API fallback search name-only last=H. first=N."},
      {"equal names ignoring case: no retry", "", "Kim", "KIM", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
       "Kroll patient API fallback name-only returned 0 patients"},
      {"first name null", "9876543210", "Public", "NuLL", "1980-03-04", 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
       "Kroll patient API fallback skipped; missing name"},
      {"no last name", "", " ", "Jane", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
       "Kroll patient API fallback skipped; missing name"},
  };
  for (const TCase& Case : Cases) {
    TKrollPeer Peer;
    InstallPatients(Peer);
    // The fax's birth date line holds the marker "fax", so an acceptance can show whether it was
    // overwritten. On failure, all three lines must come back unchanged.
    const Lines Fax = {"patlastname=" + std::string(Case.Last), "patbirthdate=fax", "scanid=S1"};
    // Lines(Fax) passes a copy, which keeps Fax intact for the comparison after a failed lookup.
    TNameValueList Result{Lines(Fax)};
    EXPECT_EQ(FindPatientFallback(Peer.Box.get(), Case.HealthNumber, Case.Last, Case.First, Case.BirthDate, Result,
                                  kKrollDateDelta, Peer.Log),
              Case.Result)
        << Case.What;
    EXPECT_EQ(Peer.Responder().RequestsOf<TSearchPatRequest>().size(), Case.Requests) << Case.What;
    // Log lines mask values. A health number keeps only its last three characters, a date shows no
    // digits, and names shrink to initials, as in "last=H. first=N.".
    EXPECT_TRUE(Peer.Logged(Case.LoggedLine)) << Case.What << ": " << Case.LoggedLine;
    // Any result other than 1 must leave the list exactly as the fax gave it: no key added,
    // changed or reordered.
    if (Case.Result != 1) {
      EXPECT_EQ(Result.Lines(), Fax) << Case.What;
      continue;
    }
    EXPECT_EQ(Result.Value("patid"), Case.PatId) << Case.What;
    EXPECT_EQ(Result.Value("patientapimatch"), Case.Mode) << Case.What;
    EXPECT_EQ(Result.Value("patientfromapi"), "Y") << Case.What;
    EXPECT_EQ(Result.Value("patlastname"), Case.LastName) << Case.What;
    // The lookup keys carry Kroll's spelling, not the fax's. For example, "gray"/"ann" come back
    // as "Gray"/"Ann".
    EXPECT_EQ(Result.Value("patlookuplastname"), Case.LastName) << Case.What;
    EXPECT_EQ(Result.Value("patfirstname"), Case.FirstName) << Case.What;
    EXPECT_EQ(Result.Value("patlookupfirstname"), Case.FirstName) << Case.What;
    // An empty BirthDateOut means the marker must survive. Gray/Ann has a stored birthday of 0 and
    // no fax date, so the line stays "fax".
    EXPECT_EQ(Result.Value("patbirthdate"), *Case.BirthDateOut ? Case.BirthDateOut : "fax") << Case.What;
    EXPECT_TRUE(Peer.Logged("Kroll patient API fallback found patid=" + std::string(Case.PatId) +
                            " mode=" + Case.Mode))
        << Case.What;
  }
}

// LogVerbose is a process-wide setting. The test saves it, flips it for each pass and restores it
// at the end so later tests see the original value.
TEST(KrollApiUtils, PatientLookupLinesShowThePatientWholeOnlyWithLogVerbose) {
  const TKrollLinkSettings Saved = GetKrollLinkSettings();
  for (const bool Verbose : {false, true}) {
    SCOPED_TRACE(Verbose ? "log_verbose on" : "log_verbose off");
    TKrollLinkSettings Settings = Saved;
    Settings.LogVerbose = Verbose;
    SetKrollLinkSettings(Settings);
    TKrollPeer Peer;
    InstallPatients(Peer);
    TNameValueList Result;
    // Namesakes with other health numbers: the number is compared and logged.
    FindPatientFallback(Peer.Box.get(), "9876 543 211", "Public", "Jane", "1999-12-31", Result,
                        kKrollDateDelta, Peer.Log);
    std::string All;
    for (const std::string& Line : Peer.Lines) All += Line + "\n";
    // Each raw value must appear somewhere in the log exactly when Verbose is on. With it off,
    // only the masked forms may appear.
    for (const char* Value : {"9876543211", "Public", "Jane", "1999-12-31"})
      EXPECT_EQ(All.find(Value) != std::string::npos, Verbose) << Value << "\n" << All;
    EXPECT_EQ(Peer.Logged("Kroll patient API PHN/clientid matched 0 patients for PHN=*******211"),
              !Verbose);
  }
  SetKrollLinkSettings(Saved);
}

TEST(KrollApiUtils, PatientFallbackSendsTheStagesSearches) {
  TKrollPeer Peer;
  InstallPatients(Peer);
  TNameValueList Result;
  // Every stage runs and finds nothing, then again swapped.
  EXPECT_EQ(FindPatientFallback(Peer.Box.get(), "99999999", "Nobody", "Here", "1999-12-31", Result, kKrollDateDelta,
                                Peer.Log),
            0);
  const auto Sent = Peer.Responder().RequestsOf<TSearchPatRequest>();
  // Six requests: per name order, three stages (name with plans for the health number, name+DOB,
  // name-only), first in the fax's order, then swapped.
  ASSERT_EQ(Sent.size(), 6u);
  const double Birthday = KrollDay(1999, 12, 31);
  struct TExpected {
    const char* Last;
    const char* First;
    bool Plans;
    bool WithBirthday;
  };
  const TExpected Expected[] = {{"Nobody", "Here", true, false}, {"Nobody", "Here", false, true},
                                {"Nobody", "Here", false, false}, {"Here", "Nobody", true, false},
                                {"Here", "Nobody", false, true},  {"Here", "Nobody", false, false}};
  for (size_t Index = 0; Index < Sent.size(); ++Index) {
    const TPatSearchCriteria& Criteria = *Sent[Index]->SearchCriteria;
    EXPECT_EQ(Criteria.LastName, Expected[Index].Last) << Index;
    EXPECT_EQ(Criteria.FirstName, Expected[Index].First) << Index;
    // Both name operators stay at the enum's zero value in every stage.
    EXPECT_EQ(static_cast<int>(Criteria.LastNameComparisonOperator), 0) << Index;
    EXPECT_EQ(static_cast<int>(Criteria.FirstNameComparisonOperator), 0) << Index;
    EXPECT_FALSE(Criteria.IdSpecified) << Index;
    EXPECT_EQ(Criteria.BirthdaySpecified, Expected[Index].WithBirthday) << Index;
    // When no birthday is specified, the field stays 0.0 rather than carrying the fax date.
    EXPECT_EQ(Criteria.Birthday, Expected[Index].WithBirthday ? Birthday : 0.0) << Index;
    EXPECT_EQ(Sent[Index]->SearchOptions->IncludePlans, Expected[Index].Plans) << Index;
    EXPECT_FALSE(Sent[Index]->SearchOptions->IncludePhone) << Index;
    EXPECT_FALSE(Sent[Index]->SearchOptions->IncludeGroups) << Index;
  }
  EXPECT_TRUE(Peer.Logged("Kroll patient API fallback search name+DOB dob=****-**-** last=N. first=H."));
  EXPECT_TRUE(Peer.Logged("Kroll patient API fallback PHN/clientid returned 0 patients"));
  EXPECT_EQ(Result.Count(), 0u);
}

TEST(KrollApiUtils, PatientFallbackErrorsAndNoClient) {
  {
    TKrollPeer Peer;
    // The fake answers SearchPat with error 42. Unlike the by-id reads, the fallback reports this
    // as -4 and a log line instead of raising, and leaves the list untouched.
    Peer.Responder().FailRequest("SearchPatRequest", 42, "Store is offline");
    TNameValueList Result(Lines{"keep=1"});
    EXPECT_EQ(FindPatientFallback(Peer.Box.get(), "", "Smith", "John", "", Result, kKrollDateDelta, Peer.Log), -4);
    EXPECT_EQ(Result.Lines(), Lines{"keep=1"});
    EXPECT_TRUE(Peer.LoggedStart("Kroll patient API fallback error: "));
    EXPECT_NE(Peer.Lines.back().find("Store is offline"), std::string::npos);
  }
  {
    // The box's address uses a port from FreeTcpPort with no fake server started on it. The failed
    // connect also ends as -4 with the same log prefix.
    auto Closed = test::MakeLookupBox("127.0.0.1:" + std::to_string(test::FreeTcpPort()));
    Lines Logged;
    TNameValueList Result;
    EXPECT_EQ(FindPatientFallback(Closed.get(), "", "Smith", "John", "", Result, kKrollDateDelta,
                                  [&](const std::string& Line) { Logged.push_back(Line); }),
              -4);
    ASSERT_FALSE(Logged.empty());
    EXPECT_EQ(Logged.back().rfind("Kroll patient API fallback error: ", 0), 0u);
  }
  {
    Lines Logged;
    TNameValueList Result;
    // With a null box the result is -3, even with a health number, names and birth date all valid.
    // The list stays empty and the last log line gives the result.
    EXPECT_EQ(FindPatientFallback(nullptr, "9876543210", "Smith", "John", "1975-06-07", Result, kKrollDateDelta,
                                  [&](const std::string& Line) { Logged.push_back(Line); }),
              -3);
    EXPECT_EQ(Result.Count(), 0u);
    EXPECT_EQ(Logged.back(), "Kroll patient API fallback no single match result=-3");
  }
}

}  // namespace
}  // namespace orv
