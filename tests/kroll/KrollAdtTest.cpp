/*
 * Tests addtoadt, insertadt, SearchADT and CleanPatientName against a fake Kroll server reached
 * through a lookup box. Each test gets a fresh server and a box aimed at it, tells the server how
 * to answer SearchAdtRequest and SubmitAdtRequest, makes one or more calls, and then checks three
 * things: the requests the server recorded, the lines passed to the logger, and the values written
 * back through the output arguments. The fixture's AdtId and Rejection start as "stale" and {true,
 * 99}, so a test can tell whether a call overwrote them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/LogMask.h"
#include "fakes/FakeKrollServer.h"
#include "kroll/KrollAdt.h"
#include "kroll/KrollLookupTestSupport.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchAdtRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchAdtResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SubmitAdtRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SubmitAdtResponse_Unit.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/KrollConn.h"
#include "platform/DateTime.h"

namespace orv {

namespace {

using TSearches = std::vector<std::shared_ptr<const TSearchAdtRequest>>;
using TSubmissions = std::vector<std::shared_ptr<const TSubmitAdtRequest>>;

// The local clock as days since 1899-12-30.
double LocalNowDays() {
  // The time zone offset comes from localtime_r and tm_gmtoff, which are POSIX and BSD additions
  // rather than standard C++.
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  // Adding tm_gmtoff turns UTC seconds into local wall-clock seconds, and dividing by 86400 gives
  // days since 1970-01-01. The 25569 then moves that count to the 1899-12-30 epoch; for example,
  // Now = 0 in a UTC zone gives 25569.0.
  return (static_cast<double>(Now) + Local.tm_gmtoff) / 86400.0 + 25569.0;
}

// Matches whole lines exactly, so any difference in masking or spacing in a logged line makes the
// check fail.
bool Contains(const std::vector<std::string>& Lines, const std::string& Line) {
  return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

// This is also true for an empty string, because all_of holds on an empty range. The callers
// therefore check the length separately.
bool AllDigits(const std::string& Text) {
  return std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; });
}

// What addtoadt is given, with a plausible patient by default.
struct TAdtInput {
  // The surrounding spaces let the tests show that searches and submissions carry the trimmed
  // "9876 543 210" while the caller's argument keeps its spaces.
  std::string HealthNumber = " 9876 543 210 ";
  std::string LastName = "SMITH";
  std::string FirstName = "Jane";
  // A leap day, which the admission test expects to arrive as day 3711.
  std::string BirthDate = "1980-02-29";
  std::string Address = " 12 Main St ";
  std::string City = " Kelowna ";
  std::string Province = " BC ";
  std::string PostalCode = "V1Y 1A1";
  std::string Phone = " 250-555-0100 ";
  // Used as the external reference when the health number is blank or is not taken as a health
  // number.
  std::string Fallback = "SCAN-7";
  // Returned by addtoadt on success. With 0 the same success returns -3 instead.
  int32_t PlaceholderId = 50;
};

}  // namespace

// Named after the module, as every suite is.
class KrollAdt : public ::testing::Test {
 protected:
  // A new server for every test keeps recorded requests and scripted answers from one test out of
  // the next.
  void SetUp() override {
    Server = std::make_unique<test::TFakeKrollServer>(test::LookupCertificates());
    Box = test::MakeLookupBox(Server->Address());
  }

  KrollLogProc Logger() {
    // Captures this, so the returned logger must not outlive the fixture. Lines keeps the log
    // lines in the order they were logged.
    return [this](const std::string& Line) { Lines.push_back(Line); };
  }

  // In is passed by non-const reference because addtoadt writes back into HealthNumber: either the
  // number as given or the reference used instead. AdtId and Rejection are passed as outputs, so
  // every call can overwrite them.
  int32_t Register(TAdtInput& In, TKrollBox* Client) {
    return addtoadt(Client, In.HealthNumber, In.LastName, In.FirstName, In.BirthDate, In.Address,
                    In.City, In.Province, In.PostalCode, In.Phone, In.Fallback, kKrollDateDelta,
                    In.PlaceholderId, AdtId, Rejection, Logger());
  }
  int32_t Register(TAdtInput& In) { return Register(In, Box.get()); }

  // ADTs found for every search: their ids, in order.
  void ExistingAdts(std::vector<int32_t> Ids) {
    // Every search answered after this call gets one TAdt per id, in the given order, with only Id
    // set.
    Server->Responder().OnRequest<TSearchAdtRequest, TSearchAdtResponse>(
        [Ids](const TSearchAdtRequest&, TSearchAdtResponse& Response) {
          for (int32_t Id : Ids) {
            TAdt Found;
            Found.Id = Id;
            Response.SearchResults.push_back(std::move(Found));
          }
        });
  }

  void AnswerSubmissions(bool Accepted, TSubmitAdtResponseType Type, int32_t Id) {
    Server->Responder().OnRequest<TSubmitAdtRequest, TSubmitAdtResponse>(
        [=](const TSubmitAdtRequest&, TSubmitAdtResponse& Response) {
          Response.ResponseData = std::make_unique<TSubmitAdtResponseData>();
          Response.ResponseData->IsAccepted = Accepted;
          Response.ResponseData->ResponseType = Type;
          Response.ResponseData->AdtId = Id;
          // AdtIdSpecified follows Id, so passing 0 produces the "EADTIdSpecified=False" line that
          // the insertadt test expects.
          Response.ResponseData->AdtIdSpecified = Id != 0;
        });
  }

  TSearches Searches() const { return Server->Responder().RequestsOf<TSearchAdtRequest>(); }
  TSubmissions Submissions() const { return Server->Responder().RequestsOf<TSubmitAdtRequest>(); }
  // The one patient of the one submission.
  const TAdtPat& SubmittedPatient() {
    // Holding the shared pointers in the member Kept keeps the returned reference valid after this
    // call returns. A local copy would be destroyed on return and the reference would dangle. Each
    // call refetches, so the reference tracks the latest submission.
    Kept = Submissions();
    EXPECT_EQ(Kept.size(), 1u);
    EXPECT_EQ(Kept.back()->RequestData->AdtPat.size(), 1u);
    return Kept.back()->RequestData->AdtPat.front();
  }

  std::unique_ptr<test::TFakeKrollServer> Server;
  std::unique_ptr<TKrollBox> Box;
  TSubmissions Kept;
  std::vector<std::string> Lines;
  std::string AdtId = "stale";
  TAdtRejection Rejection{true, 99};
};


// PATIENT and NAME are dropped as leading words in any letter case, and repeats are dropped too. A
// marker such as DOB, d.o.b, Date of Birth, birthdate, MRN or PHN cuts off itself and everything
// after it. As ANNA HINTON and PAUL DOVER show, a following word can be cut even when it looks
// like a name. The result is trimmed, letters outside ASCII survive, and all-blank input gives "".
TEST_F(KrollAdt, CleanPatientNameDropsLeadingWordsAndEverythingFromAMarker) {
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"PATIENT NAME SMITH", "SMITH"},
      {"patient Name  Smith ", "Smith"},
      {"PATIENT PATIENT Lee", "Lee"},
      {"NAME PATIENT Lee", "PATIENT Lee"},  // the words are tried in their order
      {"SMITH DOB: 1980-01-01", "SMITH"},
      {"Smith d.o.b 1/1/80", "Smith"},
      {"ANNA HINTON", "ANNA"},
      {"PAUL DOVER", "PAUL"},
      {"Jones Date of Birth 1990", "Jones"},
      {"Jones birthdate 1990", "Jones"},
      {"Li Healthcare Centre", "Li"},
      {"Lee MRN: 5 DOB 1", "Lee"},
      {"Olsen PHN:123", "Olsen"},
      {"Zoë Brontë DOB x", "Zoë Brontë"},
      {"  O'Brien-Smith ", "O'Brien-Smith"},
      {"DOB 1980", "DOB 1980"},  // a marker needs the space before it
      {"PATIENT", "PATIENT"},
      {"   ", ""},
  };
  // Streaming Raw into each expectation names the failing input in the test output.
  for (const auto& [Raw, Clean] : Cases) EXPECT_EQ(CleanPatientName(Raw), Clean) << Raw;
}

// A usable health number makes one search by the trimmed number, then one admission submission.
// That submission uses the number as message reference, patient reference, provincial plan client
// id and plan client id.
TEST_F(KrollAdt, PlausibleHealthNumberIsTheReferenceAndTheProvincialPlan) {
  AnswerSubmissions(true, submitadtresponsetypeSubmitAdtResponseTypeAccepted, 321);
  TAdtInput In;
  // Read before the call, so the dates produced inside addtoadt can only be later. The tolerance
  // of 1/1440 day below allows one minute.
  const double Before = LocalNowDays();

  EXPECT_EQ(Register(In), 50);

  EXPECT_EQ(AdtId, "321");
  EXPECT_FALSE(Rejection.Rejected);
  EXPECT_EQ(In.HealthNumber, " 9876 543 210 ");  // the caller's text, as given
  const TSearches Found = Searches();
  ASSERT_EQ(Found.size(), 1u);
  ASSERT_TRUE(Found[0]->SearchCriteria && Found[0]->SearchOptions);
  EXPECT_EQ(Found[0]->SearchCriteria->ExternalPatReference, "9876 543 210");
  EXPECT_FALSE(Found[0]->SearchCriteria->IdSpecified);
  EXPECT_FALSE(Found[0]->SearchOptions->IncludeAdtPat);

  const TSubmissions Sent = Submissions();
  ASSERT_EQ(Sent.size(), 1u);
  const TSubmitAdtRequestData& Data = *Sent[0]->RequestData;
  EXPECT_EQ(Data.AdtType, adttypeAdtTypePatientAdmission);
  EXPECT_FALSE(Data.IsCancelRequest);
  EXPECT_EQ(Data.Description, "ADT Request");
  for (double Date : {Data.MessageTransmissionDate, Data.EffectiveDate, Data.InitiatedOnDate})
    EXPECT_NEAR(Date, Before - kKrollDateDelta, 1.0 / 1440);
  // The message id is the unshifted local day count written as decimal text. The next check shows
  // it uses a point, not a comma, as the decimal separator.
  EXPECT_NEAR(std::stod(Data.ExternalMessageId), Before, 1.0 / 1440);
  EXPECT_EQ(Data.ExternalMessageId.find(','), std::string::npos);
  EXPECT_EQ(Data.ExternalReference, "9876 543 210");
  EXPECT_EQ(Data.InitiatedBy, "EL");
  EXPECT_EQ(Data.StoreId, 1);
  EXPECT_TRUE(Data.StoreIdSpecified);
  EXPECT_EQ(Data.RawRequestData, "");

  const TAdtPat& Patient = SubmittedPatient();
  EXPECT_EQ(Patient.PatIdSpecifiedBy, adtpatidspecifiedbytypeAdtPatIdSpecifiedByTypeExternal);
  EXPECT_EQ(Patient.ExternalReference, "9876 543 210");
  EXPECT_EQ(Patient.LastName, "SMITH");
  EXPECT_TRUE(Patient.LastNameSpecified);
  EXPECT_EQ(Patient.FirstName, "Jane");
  EXPECT_TRUE(Patient.FirstNameSpecified);
  // 1980-02-29 is day 3711 counted from 1970-01-01.
  EXPECT_DOUBLE_EQ(Patient.Birthday, 3711.0);
  EXPECT_TRUE(Patient.BirthdaySpecified);
  // Address, city, province, postal code and phone are sent untrimmed, unlike the health number.
  EXPECT_EQ(Patient.Address1, " 12 Main St ");
  EXPECT_TRUE(Patient.Address1Specified);
  EXPECT_EQ(Patient.City, " Kelowna ");
  EXPECT_TRUE(Patient.CitySpecified);
  EXPECT_EQ(Patient.Prov, " BC ");
  EXPECT_TRUE(Patient.ProvSpecified);
  EXPECT_EQ(Patient.Postal, "V1Y 1A1");
  EXPECT_TRUE(Patient.PostalSpecified);
  EXPECT_EQ(Patient.ProvincialPlanClientId, "9876 543 210");
  EXPECT_TRUE(Patient.ProvincialPlanClientIdSpecified);

  ASSERT_EQ(Patient.AdtPatPln.size(), 1u);
  const TAdtPatPln& Plan = Patient.AdtPatPln[0];
  EXPECT_EQ(Plan.AdtPatPlnType, adtpatplntypeAdtPatPlnTypeInsert);
  // The description and sub-plan code come from the trimmed province, " BC " becoming "BC".
  EXPECT_EQ(Plan.PlanDescription, "BC Provincial Plan");
  EXPECT_TRUE(Plan.PlanDescriptionSpecified);
  EXPECT_EQ(Plan.SubPlanCode, "BC");
  EXPECT_TRUE(Plan.SubPlanCodeSpecified);
  EXPECT_TRUE(Plan.IsProvincialPlan);
  EXPECT_EQ(Plan.ClientId, "9876 543 210");
  EXPECT_TRUE(Plan.ClientIdSpecified);
  EXPECT_EQ(Plan.CardholderLastName, "SMITH");
  EXPECT_TRUE(Plan.CardholderLastNameSpecified);
  EXPECT_EQ(Plan.CardholderFirstName, "Jane");
  EXPECT_TRUE(Plan.CardholderFirstNameSpecified);
  EXPECT_TRUE(Plan.AlwaysUseInRx);
  EXPECT_TRUE(Plan.AlwaysUseInRxSpecified);

  ASSERT_EQ(Patient.AdtPatPhone.size(), 1u);
  const TAdtPatPhone& Phone = Patient.AdtPatPhone[0];
  EXPECT_EQ(Phone.AdtPatPhoneType, adtpatphonetypeAdtPatPhoneTypeInsert);
  EXPECT_EQ(Phone.Description, "Cell");
  EXPECT_TRUE(Phone.DescriptionSpecified);
  EXPECT_EQ(Phone.Phone, " 250-555-0100 ");
  EXPECT_TRUE(Phone.PhoneSpecified);

  // The log must match exactly and in order. In the plan line only the last three digits stay
  // visible, so "9876 543 210" becomes "**** *** 210". The two adjacent literals further down join
  // into one expected line whose fields are separated by \r\n.
  EXPECT_EQ(Lines, (std::vector<std::string>{
                       "In SearchADT",
                       "externamlreference-9876 543 210",
                       "Response<>nil",
                       "addtoadt added provincial plan clientid=**** *** 210",
                       "in insertadt",
                       "adttype set to1",
                       "adtresponsetype=Responsetype=0",
                       "adt return"
                       "IsAccepted=True\r\nADTid=321\r\nEADTIdSpecified=True\r\nResponsetype=0",
                       "adt id returned 321",
                   }));
}

TEST_F(KrollAdt, ExternalReferenceIsTheHealthNumberElseTheFallbackElseTheClock) {
  AnswerSubmissions(true, submitadtresponsetypeSubmitAdtResponseTypeAccepted, 9);
  struct TCase {
    const char* Name;
    std::string HealthNumber, Phone, Fallback;
    std::string Reference;  // empty: 17 digits from the clock
    bool Plan;
    std::string Line;
  };
  // In the logged masks every digit but the last three becomes '*' and other characters stay, e.g.
  // "(250) 555-0199" gives "(***) ***-*199". A number with the same digits as the phone, one in
  // parentheses, or two numbers together are not used as a plan. A blank number falls back to the
  // trimmed fallback, and a blank fallback falls back to a 17-digit reference built from the
  // clock.
  const std::vector<TCase> Cases = {
      {"health number", "9876543210", "250 555 0100", "SCAN-7", "9876543210", true,
       "addtoadt added provincial plan clientid=*******210"},
      {"same digits as the telephone", "250-555-0100", "(250) 555 0100", " SCAN-7 ", "SCAN-7",
       false, "addtoadt phn equals patient phone; not using as provincial plan ***-***-*100"},
      {"in parentheses", "(250) 555-0199", "", "SCAN-7", "SCAN-7", false,
       "addtoadt phn does not look like a health number; ignored: (***) ***-*199"},
      {"two telephone numbers", "250 555 0100 / 250 555 0111", "", "SCAN-7", "SCAN-7", false,
       "addtoadt phn does not look like a health number; ignored: *** *** **** / *** *** *111"},
      {"blank", "  ", "", "SCAN-7", "SCAN-7", false,
       "addtoadt phn blank; using scanid external reference SCAN-7"},
      {"nothing at all", "", "", " ", "", false, ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Lines.clear();
    // With no search answer, no search in this loop finds an existing ADT, so each case goes on to
    // the one submission that the size check below requires.
    Server->Responder().ClearAnswer("SearchAdtRequest");
    // The server keeps requests across cases, so the count before the call is the baseline.
    const size_t Before = Submissions().size();
    TAdtInput In;
    In.HealthNumber = Case.HealthNumber;
    In.Phone = Case.Phone;
    In.Fallback = Case.Fallback;
    // Taken before the call; the clock-based reference must start with this yyyymmdd date.
    const std::string Today = FormatDateTime("yyyymmdd", std::chrono::system_clock::now());

    EXPECT_EQ(Register(In), 50);

    const TSubmissions Sent = Submissions();
    ASSERT_EQ(Sent.size(), Before + 1);
    const TAdtPat& Patient = Sent.back()->RequestData->AdtPat.front();
    const std::string Reference = Patient.ExternalReference;
    if (Case.Reference.empty()) {
      EXPECT_EQ(Reference.size(), 17u);
      EXPECT_TRUE(AllDigits(Reference)) << Reference;
      EXPECT_EQ(Reference.substr(0, 8), Today);
      EXPECT_TRUE(Contains(
          Lines, "addtoadt phn and scanid blank; generated external reference " + Reference));
    } else {
      EXPECT_EQ(Reference, Case.Reference);
      EXPECT_TRUE(Contains(Lines, Case.Line));
    }
    // Whichever reference is chosen, the same text goes to the search, the message and the
    // patient.
    EXPECT_EQ(Searches().back()->SearchCriteria->ExternalPatReference, Reference);
    EXPECT_EQ(Sent.back()->RequestData->ExternalReference, Reference);
    // The argument returns the health number as given, or the reference used instead.
    EXPECT_EQ(In.HealthNumber, Case.Plan ? Case.HealthNumber : Reference);
    // A plan and a provincial plan client id are only sent when the health number is used. A phone
    // entry is sent in every case, even when Phone is "".
    EXPECT_EQ(Patient.AdtPatPln.size(), Case.Plan ? 1u : 0u);
    EXPECT_EQ(Patient.ProvincialPlanClientIdSpecified, Case.Plan);
    EXPECT_EQ(Patient.AdtPatPhone.size(), 1u);
  }
}

// With ADTs 5 and 8 found, addtoadt reuses the last one and submits nothing. The second call shows
// that a reused ADT with placeholder 0 still returns -3 and sets AdtId.
TEST_F(KrollAdt, PendingAdtIsReusedWithoutSubmission) {
  ExistingAdts({5, 8});
  TAdtInput In;
  EXPECT_EQ(Register(In), 50);
  EXPECT_EQ(AdtId, "8");  // the last one found
  EXPECT_TRUE(Contains(Lines, "dynarr>0"));
  EXPECT_TRUE(Contains(Lines, "adt already exists 8"));

  In.PlaceholderId = 0;
  EXPECT_EQ(Register(In), -3);
  EXPECT_EQ(AdtId, "8");
  EXPECT_EQ(Searches().size(), 2u);
  EXPECT_TRUE(Submissions().empty());
}

// Accepted returns the placeholder, or -3 without one. A rejection of type 3 returns -3, type 4
// returns -4 and type 0 returns -1, each with Rejected set. A response without data returns -1 and
// an error answer returns -2, both unrejected. Every failure clears AdtId to "".
TEST_F(KrollAdt, SubmissionOutcomes) {
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    int32_t Placeholder;
    int32_t Result;
    std::string AdtId;
    bool Rejected;
    int32_t ResponseType;
  };
  const std::vector<TCase> Cases = {
      {"accepted",
       [this] { AnswerSubmissions(true, submitadtresponsetypeSubmitAdtResponseTypeAccepted, 640); },
       50, 50, "640", false, 0},
      {"accepted, no placeholder",
       [this] { AnswerSubmissions(true, submitadtresponsetypeSubmitAdtResponseTypeAccepted, 641); },
       0, -3, "641", false, 0},
      {"rejected, type 3",
       [this] {
         AnswerSubmissions(
             false, submitadtresponsetypeSubmitAdtResponseTypeExternalMessageIdNotSpecified, 0);
       },
       50, -3, "", true, 3},
      {"rejected, type 4",
       [this] {
         AnswerSubmissions(false, submitadtresponsetypeSubmitAdtResponseTypeExternalMessageIdError,
                           0);
       },
       50, -4, "", true, 4},
      {"rejected, type 0",
       [this] { AnswerSubmissions(false, submitadtresponsetypeSubmitAdtResponseTypeAccepted, 0); },
       50, -1, "", true, 0},
      {"no response data", [this] { Server->Responder().ClearAnswer("SubmitAdtRequest"); }, 50, -1,
       "", false, 0},
      {"error answer",
       [this] { Server->Responder().FailRequest("SubmitAdtRequest", 77, "ADT closed"); }, 50, -2,
       "", false, 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Lines.clear();
    Case.Arrange();
    TAdtInput In;
    In.PlaceholderId = Case.Placeholder;
    EXPECT_EQ(Register(In), Case.Result);
    EXPECT_EQ(AdtId, Case.AdtId);
    EXPECT_EQ(Rejection.Rejected, Case.Rejected);
    // ResponseType is reset to 0 whenever the submission is not rejected, replacing the fixture's
    // initial 99.
    EXPECT_EQ(Rejection.ResponseType, Case.ResponseType);
  }
  // Each case submits exactly once, including the failing ones, so the total equals the number of
  // cases.
  EXPECT_EQ(Submissions().size(), Cases.size());
}

// A blank first name stops addtoadt before any network traffic and returns -4, but it still clears
// AdtId and Rejection. The log masks each name word down to its first character and a period, so
// "SMITH" becomes "S.".
TEST_F(KrollAdt, BlankNameSendsNothing) {
  TAdtInput In;
  In.FirstName = "  ";
  EXPECT_EQ(Register(In), -4);
  EXPECT_EQ(Lines, std::vector<std::string>{"addtoadt skipped blank patient name Last=\"S.\" "
                                            "First=\"\" RawLast=\"S.\" RawFirst=\"\""});
  EXPECT_TRUE(Server->Frames().empty());
  EXPECT_EQ(AdtId, "");
  EXPECT_FALSE(Rejection.Rejected);
}

// The raw text is masked run by run, so "1980-01-01" shows as "1.-0.-0.". Only the cleaned names
// are sent.
TEST_F(KrollAdt, CleanedNamesAreLoggedAndSent) {
  AnswerSubmissions(true, submitadtresponsetypeSubmitAdtResponseTypeAccepted, 1);
  TAdtInput In;
  In.LastName = "PATIENT NAME SMITH";
  In.FirstName = "Jane DOB: 1980-01-01";
  EXPECT_EQ(Register(In), 50);
  EXPECT_EQ(Lines.front(),
            "addtoadt cleaned patient name from \"P. N. S.,J. D. 1.-0.-0.\" to \"S.,J.\"");
  EXPECT_EQ(SubmittedPatient().LastName, "SMITH");
  EXPECT_EQ(SubmittedPatient().FirstName, "Jane");
}

TEST_F(KrollAdt, TheServiceLogShowsThePatientWholeOnlyWithLogVerbose) {
  AnswerSubmissions(true, submitadtresponsetypeSubmitAdtResponseTypeAccepted, 1);
  // The link settings are global, so the saved copy is restored after the loop. Because only
  // EXPECT checks are used, a failure cannot skip the restore.
  const TKrollLinkSettings Saved = GetKrollLinkSettings();
  for (const bool Verbose : {false, true}) {
    SCOPED_TRACE(Verbose ? "log_verbose on" : "log_verbose off");
    TKrollLinkSettings Settings = Saved;
    Settings.LogVerbose = Verbose;
    SetKrollLinkSettings(Settings);
    test::TLogCapture Logs;
    TAdtInput In;
    In.LastName = "PATIENT SMITH";
    In.BirthDate = "spring 1980";
    // Here the logger writes to TKrollLogger instead of Lines, so TLogCapture sees what the
    // service log would hold.
    addtoadt(Box.get(), In.HealthNumber, In.LastName, In.FirstName, In.BirthDate, In.Address,
             In.City, In.Province, In.PostalCode, In.Phone, In.Fallback, kKrollDateDelta,
             In.PlaceholderId, AdtId, Rejection,
             [](const std::string& Line) { TKrollLogger().Log(Line); });
    const std::string Text = Logs.Text();
    for (const char* Value : {"SMITH", "Jane", "9876 543 210", "spring 1980"})
      EXPECT_EQ(Text.find(Value) != std::string::npos, Verbose) << Value << "\n" << Text;
    // With verbose logging off the masked plan line appears, with the "addtoadt " prefix replaced
    // by "Kroll: ADT: ". With it on, the raw values appear instead and this masked line is absent.
    EXPECT_EQ(Logs.Has("Kroll: ADT: added provincial plan clientid=**** *** 210"), !Verbose) << Text;
  }
  SetKrollLinkSettings(Saved);
}

TEST_F(KrollAdt, OptionalPatientFieldsAndBirthDates) {
  AnswerSubmissions(true, submitadtresponsetypeSubmitAdtResponseTypeAccepted, 1);
  struct TCase {
    std::string BirthDate;
    bool Birthday;
    bool NotParsedLine;
  };
  // "null" in any letter case, even padded with spaces, and "" leave the birthday unset without a
  // log line. Text that cannot be parsed also leaves it unset but logs the masked input. "Mar 5,
  // 1975" parses.
  const std::vector<TCase> Cases = {
      {"null", false, false},       {" NULL ", false, false},
      {"", false, false},           {"sometime in spring", false, true},
      {"Mar 5, 1975", true, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.BirthDate);
    Lines.clear();
    TAdtInput In;
    In.BirthDate = Case.BirthDate;
    In.Address = "";
    In.City = "   ";
    In.Province = "";
    In.PostalCode = " ";
    ASSERT_EQ(Register(In), 50);
    const TAdtPat& Patient = Submissions().back()->RequestData->AdtPat.front();
    EXPECT_EQ(Patient.BirthdaySpecified, Case.Birthday);
    EXPECT_EQ(Contains(Lines, "addtoadt birthday not parsed: " + MaskCharacters(Case.BirthDate)),
              Case.NotParsedLine);
    EXPECT_EQ(Patient.Address1, "");
    // An empty Address1 is still flagged as specified, whereas blank city, province and postal
    // code are left unspecified.
    EXPECT_TRUE(Patient.Address1Specified);
    EXPECT_FALSE(Patient.CitySpecified);
    EXPECT_FALSE(Patient.ProvSpecified);
    EXPECT_FALSE(Patient.PostalSpecified);
    // Without a province the plan is a plain one.
    ASSERT_EQ(Patient.AdtPatPln.size(), 1u);
    EXPECT_EQ(Patient.AdtPatPln[0].PlanDescription, "Provincial Plan");
    EXPECT_FALSE(Patient.AdtPatPln[0].SubPlanCodeSpecified);
  }
  // 1975-03-05 is day 1889 counted from 1970-01-01.
  EXPECT_DOUBLE_EQ(Submissions().back()->RequestData->AdtPat.front().Birthday, 1889.0);
}

TEST_F(KrollAdt, NoClientOrNoConnection) {
  TAdtInput In;
  // A null client returns -1 before any request is made and leaves Rejection cleared.
  EXPECT_EQ(Register(In, nullptr), -1);
  EXPECT_TRUE(Contains(Lines, "insertadt skipped: no Kroll connection"));
  EXPECT_FALSE(Rejection.Rejected);

  // A box aimed at a port other than the fake server's makes the connection fail; that returns -2
  // and sends no frames to the server.
  const auto Refusing = test::MakeLookupBox("127.0.0.1:" + std::to_string(test::FreeTcpPort()));
  EXPECT_EQ(Register(In, Refusing.get()), -2);
  EXPECT_TRUE(Server->Frames().empty());
}

// A patient identified by Kroll is sent as an update (type 5) using the Description from the list.
// The response is then appended to the same list as name=value lines. The rejected type 11 comes
// back as -11.
TEST_F(KrollAdt, InsertAdtForAKrollPatientUpdatesWithTheListsDescription) {
  AnswerSubmissions(false, submitadtresponsetypeSubmitAdtResponseTypePatientNotFound, 0);
  TAdtPat Patient;
  Patient.PatIdSpecifiedBy = adtpatidspecifiedbytypeAdtPatIdSpecifiedByTypeKroll;
  Patient.ExternalReference = "REF-1";
  TNameValueList List({"Description=Address change"});

  EXPECT_EQ(insertadt(Box.get(), std::move(Patient), List, kKrollDateDelta, Logger()), -11);

  const TSubmitAdtRequestData& Data = *Submissions().back()->RequestData;
  EXPECT_EQ(Data.AdtType, adttypeAdtTypeUpdatePatientInfo);
  EXPECT_EQ(Data.Description, "Address change");
  EXPECT_EQ(Data.ExternalReference, "REF-1");
  EXPECT_EQ(List.Lines(),
            (std::vector<std::string>{"Description=Address change", "IsAccepted=False", "ADTid=0",
                                      "EADTIdSpecified=False", "Responsetype=11"}));
  EXPECT_TRUE(Contains(Lines, "adttype set to5"));
}

// A null client returns -1 without a frame, and so does a search with no results. A result whose
// id is 0 returns 0, so the return value is the found id rather than a success flag.
TEST_F(KrollAdt, SearchAdtWithoutClientOrResults) {
  EXPECT_EQ(SearchADT(nullptr, "REF", Logger()), -1);
  EXPECT_TRUE(Server->Frames().empty());
  EXPECT_EQ(SearchADT(Box.get(), "REF", Logger()), -1);
  ExistingAdts({0});
  EXPECT_EQ(SearchADT(Box.get(), "REF", Logger()), 0);
  EXPECT_EQ(Searches().size(), 2u);
}

}  // namespace orv
