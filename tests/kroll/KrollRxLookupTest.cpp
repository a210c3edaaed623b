/*
 * Tests the Rx-number lookups against the fake Kroll link from TKrollLinkFixture. getrx lists the
 * records returned by a number search. LookupRxNumber uses a drug row's number to fill patient,
 * doctor and drug fields. ValidateCopyFromRx decides whether an Rx may be copied from, and
 * FindProfileCopyFrom picks the newest usable equivalent Rx in a patient's profile. Tests seed the
 * fixture's RxRecords, Patients, Doctors and Drugs maps that the fake answers from, then check the
 * requests sent, the log and the to-do comment.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kroll/KrollLinkFixture.h"
#include "kroll/KrollRxLookup.h"
#include "kroll/link/KrollBox.h"

namespace orv {
namespace {

using test::TFakeRx;

// Holds the lists a TNewRxCreation works on; the lookups write their results back into these
// members, as the checks on Patient and Doctor show.
class KrollRxLookup : public test::TKrollLinkFixture {
 protected:
  TNameValueList Patient;
  TNameValueList Doctor;
  TNameValueList DrugLines;
  TNameValueList Results;
  std::unique_ptr<TNewRxCreation> Made;

  // Builds the state on first use from the current lists, with zero, empty extras, the fixture's
  // date delta and its log sink. Later calls reuse it, so a test that swaps Patient resets Made
  // first.
  TNewRxCreation& State() {
    if (!Made) {
      Made = std::make_unique<TNewRxCreation>(Box.get(), Patient, Doctor, DrugLines, Results, 0,
                                              kKrollDateDelta, "", LogProc());
    }
    return *Made;
  }
  // The to-do comment the lookups append notes to; separate notes are joined with '/'.
  const std::string& Comment() { return State().Data().ToDoComment; }
  // Counts the search requests the fake received, showing whether a lookup went out at all.
  size_t RxSearches() { return Kroll().RequestsOf<TSearchRxRequest>().size(); }
};

TEST_F(KrollRxLookup, GetrxListsEveryRxFoundAndSkipsEmptyRecords) {
  // A record with Id 0 is Kroll's empty record. It adds nothing to the list, but the number is
  // still counted as searched.
  RxRecords = {{.Id = 1, .RxNum = 12345, .PatId = 501, .DocId = 77, .DrgId = 900},
               {.Id = 0, .RxNum = 12345},
               {.Id = 2, .RxNum = 12345, .PatId = 502, .DocId = 78, .DrgId = 901},
               {.Id = 0, .RxNum = 555}};
  TNameValueList List;
  // "0012345" is sent as RxNum 12345 with only the number criterion flagged. Each real record adds
  // four lines, and the return value is 1 when anything was found.
  EXPECT_EQ(getrx(Box.get(), "0012345", List, LogProc()), 1);
  EXPECT_EQ(List.Lines(),
            (std::vector<std::string>{"patid=501", "docid=77", "drgid=900", "rxnum=12345",
                                      "patid=502", "docid=78", "drgid=901", "rxnum=12345"}));
  const auto Sent = Kroll().RequestsOf<TSearchRxRequest>();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0]->SearchCriteria->RxNum, 12345);
  EXPECT_TRUE(Sent[0]->SearchCriteria->RxNumSpecified);
  EXPECT_FALSE(Sent[0]->SearchCriteria->PatIdSpecified);
  EXPECT_FALSE(Sent[0]->SearchOptions->IncludeComments);
  EXPECT_TRUE(Logged("Searching-0012345"));
  EXPECT_TRUE(Logged("rxid=0"));

  // Kroll's empty record for a number it does not know is "not found".
  TNameValueList None;
  // Number 555 has only an empty record and 999 has none; both return -3 with no lines. A null box
  // also returns -3.
  EXPECT_EQ(getrx(Box.get(), "555", None, LogProc()), -3);
  EXPECT_EQ(None.Count(), 0u);
  EXPECT_EQ(getrx(Box.get(), "999", None, LogProc()), -3);
  EXPECT_EQ(getrx(nullptr, "12345", None, LogProc()), -3);
}

TEST_F(KrollRxLookup, GetrxLogsAndPassesOnAKrollError) {
  // The fake fails the next search with code 77, which must reach the caller as an EKroll carrying
  // that code.
  Kroll().FailRequest("SearchRxRequest", 77, "Database offline");
  TNameValueList List;
  try {
    getrx(Box.get(), "12345", List, LogProc());
    FAIL() << "no exception";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), 77);
  }
  // The error is logged before it is passed on, and the list is left empty.
  EXPECT_TRUE(LoggedStart("Error in getrx:"));
  EXPECT_EQ(List.Count(), 0u);
}

TEST_F(KrollRxLookup, TelephoneNumberIsNeitherLookedUpNorKept) {
  // The number 6045551234 reads as a phone number, so it is never searched, and both rxnumber and
  // rxnum are removed from the row.
  State().DrugRow = TNameValueList({"rxnumber=604-555-1234", "rxnum=6045551234", "drugname=X"});
  LookupRxNumber(State());
  EXPECT_EQ(RxSearches(), 0u);
  EXPECT_EQ(State().DrugRow.Lines(), std::vector<std::string>{"drugname=X"});
  EXPECT_TRUE(Logged("rxnumber ignored because it is invalid/too long/phone/fax: 6045551234"));

  // On refusal ValidateCopyFromRx also clears the caller's number.
  std::string Number = "604-555-1234";
  EXPECT_FALSE(ValidateCopyFromRx(State(), Number));
  EXPECT_EQ(Number, "");
  EXPECT_EQ(RxSearches(), 0u);

  // An all-zero number sends no search and adds no note to the comment.
  State().DrugRow = TNameValueList({"rxnumber=000"});
  LookupRxNumber(State());
  EXPECT_EQ(RxSearches(), 0u);
  EXPECT_EQ(Comment(), "");
}

TEST_F(KrollRxLookup, RxOfTheFaxPatientByNameIsTakenOver) {
  RxRecords = {{.Id = 1, .RxNum = 12345, .PatId = 501, .DocId = 77, .DrgId = 900}};
  Patients[501] = {"SMITH", "JANE"};
  Doctors[77] = {"Jones", "Anna"};
  Drugs[900] = {"", "METFORMIN", "02242974", "500 MG"};

  struct TCase {
    const char* What;
    std::vector<std::string> Patient;
  } Cases[] = {
      {"in order", {"patlookuplastname=Smith", "patlookupfirstname=Jane"}},
      {"swapped", {"patlookuplastname=Jane", "patlookupfirstname=Smith"}},
  };
  // Both name orders must match: the fax's last and first names may be swapped relative to the Rx
  // patient's.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Patient = TNameValueList(Case.Patient);
    Doctor = TNameValueList();
    // Dropping the state makes the next State() call pick up this case's fresh Patient and Doctor.
    Made.reset();
    // "Rx# 0012345" is cut down to 12345, which is then written back to the row as rxnumber.
    State().DrugRow = TNameValueList({"rxnumber=Rx# 0012345", "drugname=Glucophage"});
    LookupRxNumber(State());
    EXPECT_EQ(Patient.Value("patid"), "501");
    EXPECT_EQ(Patient.Value("patlookuplastname"), "SMITH");
    EXPECT_EQ(Patient.Value("patlookupfirstname"), "JANE");
    EXPECT_EQ(Patient.Value("patnamefromrxlookup"), "Y");
    EXPECT_EQ(Doctor.Value("docid"), "77");
    // The mixed-case key still finds doclookuplastname because names are matched without regard to
    // case.
    EXPECT_EQ(Doctor.Value("doclookupLastname"), "Jones");
    EXPECT_EQ(Doctor.Value("doclookupfirstname"), "Anna");
    EXPECT_EQ(Doctor.Value("docnamefromrxlookup"), "Y");
    const TNameValueList& Row = State().DrugRow;
    EXPECT_EQ(Row.Value("rxnumber"), "12345");
    EXPECT_EQ(Row.Value("drugid"), "900");
    EXPECT_EQ(Row.Value("drugname"), "METFORMIN");  // no brand name: the generic one
    EXPECT_EQ(Row.Value("strength"), "500 MG");
    EXPECT_EQ(Row.Value("drugnamefromrxlookup"), "Y");
    // The name-match note comes first and the found note second, joined by '/'.
    EXPECT_EQ(Comment(), "RxLookupPatNameMatch=12345/RxLookupFound=12345 Pat=501 Doc=77 Drg=900");
    EXPECT_TRUE(Logged("rxnumber lookup found: rx=12345 patid=501 docid=77 drgid=900"));
  }
}

TEST_F(KrollRxLookup, SamePatientIdMatchesWithoutAPiece) {
  // The patient id is the same, so the Rx matches even though the names differ, and no match note
  // is added. DocId and DrgId of 0 appear as empty ids in the note.
  RxRecords = {{.Id = 1, .RxNum = 4242, .PatId = 501, .DocId = 0, .DrgId = 0}};
  Patients[501] = {"Smith", "Jane"};
  Patient = TNameValueList({"patid=501", "patlookuplastname=Someone", "patlookupfirstname=Else"});
  State().DrugRow = TNameValueList({"rxnum=4242"});
  LookupRxNumber(State());
  EXPECT_EQ(Comment(), "RxLookupFound=4242 Pat=501 Doc= Drg=");
  EXPECT_TRUE(Logged("rxnumber patient match rx=4242 patid=501"));
  EXPECT_EQ(State().DrugRow.Value("rxnumber"), "4242");
}

TEST_F(KrollRxLookup, RxOfAnotherPatientIsRefusedTwice) {
  // The Rx belongs to patient 502 while the fax is for 501. Nothing is copied: patid stays 501,
  // and docid and drugid stay empty.
  RxRecords = {{.Id = 1, .RxNum = 12345, .PatId = 502, .DocId = 77, .DrgId = 900}};
  Patients[502] = {"Brown", "Tom"};
  Patient = TNameValueList({"patid=501", "patlookuplastname=Smith", "patlookupfirstname=Jane"});
  State().DrugRow = TNameValueList({"rxnumber=12345"});
  LookupRxNumber(State());
  EXPECT_EQ(Patient.Value("patid"), "501");
  EXPECT_EQ(Doctor.Value("docid"), "");
  EXPECT_EQ(State().DrugRow.Value("drugid"), "");
  EXPECT_TRUE(Logged("rxnumber lookup found but ids not copied due to patient mismatch: rx=12345"));
  // The mismatch log shows only initials of both names, followed by the match scores.
  EXPECT_TRUE(
      LoggedStart("rxnumber patient mismatch rx=12345 currentpatid=501 rxpatid=502 "
                  "current=S.,J. rx=B.,T. scores="));

  // The second refusal appends a second identical mismatch note to the comment.
  std::string Number = "12345";
  EXPECT_FALSE(ValidateCopyFromRx(State(), Number));
  EXPECT_TRUE(Logged("CopyFromRxNum blocked by patient mismatch: 12345"));
  EXPECT_EQ(
      Comment(),
      "RxLookupPatMismatch=12345 Pat=501 RxPat=502/RxLookupPatMismatch=12345 Pat=501 RxPat=502");
}

TEST_F(KrollRxLookup, UnknownRxNumberIsNotedInTheComment) {
  // A number with only an empty record leaves a NotFound note and cannot be copied from.
  RxRecords = {{.Id = 0, .RxNum = 777}};
  State().DrugRow = TNameValueList({"rxnumber=777"});
  LookupRxNumber(State());
  EXPECT_EQ(Comment(), "RxLookupNotFound=777");
  std::string Number = "777";
  EXPECT_FALSE(ValidateCopyFromRx(State(), Number));
  EXPECT_TRUE(Logged("CopyFromRxNum not found: 777"));
}

TEST_F(KrollRxLookup, CopyFromRxOfTheSamePatient) {
  RxRecords = {{.Id = 1, .RxNum = 12345, .PatId = 501}};
  Patient = TNameValueList({"patid=501"});
  // The accepted number is written back cut down to its digits without leading zeros.
  std::string Number = "Rx 0012345";
  EXPECT_TRUE(ValidateCopyFromRx(State(), Number));
  EXPECT_EQ(Number, "12345");
}

TEST_F(KrollRxLookup, KrollErrorInTheRxNumberLookupPassesOn) {
  // A Kroll error in the number lookup escapes LookupRxNumber, whereas FindProfileCopyFrom reports
  // such an error as false.
  Kroll().FailRequest("SearchRxRequest", 77, "Database offline");
  State().DrugRow = TNameValueList({"rxnumber=12345"});
  EXPECT_THROW(LookupRxNumber(State()), EKroll);
}

TEST_F(KrollRxLookup, ProfileCopyFromTakesTheLatestFillKeepingTheFirstOfEqualDates) {
  Patient = TNameValueList({"patid=501"});
  // The search is by patient, and count=3 shows the fake returns only patient 501's records. Rx
  // 200 and 300 share the latest fill date, 19500, and the first of them is kept. Rx 400 is newer
  // but belongs to patient 999.
  RxRecords = {{.Id = 1, .RxNum = 100, .PatId = 501, .DrgId = 900, .FillDate = 19000},
               {.Id = 2, .RxNum = 200, .PatId = 501, .DrgId = 900, .FillDate = 19500},
               {.Id = 3, .RxNum = 300, .PatId = 501, .DrgId = 900, .FillDate = 19500},
               {.Id = 4, .RxNum = 400, .PatId = 999, .DrgId = 900, .FillDate = 20000}};
  // A leftover value in the out parameter is replaced by the chosen number.
  std::string Number = "left over";
  EXPECT_TRUE(FindProfileCopyFrom(State(), "900", Number));
  EXPECT_EQ(Number, "200");
  EXPECT_TRUE(Logged("profile copyfrom search returned count=3"));
  EXPECT_TRUE(Logged(
      "profile copyfrom candidate accepted rx=200 drgid=900 filldate=19500 reason=exact drgid"));
  EXPECT_TRUE(Logged("profile copyfrom selected rx=200"));
  const auto Sent = Kroll().RequestsOf<TSearchRxRequest>();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_TRUE(Sent[0]->SearchCriteria->PatIdSpecified);
  EXPECT_EQ(Sent[0]->SearchCriteria->PatId, 501);
  EXPECT_FALSE(Sent[0]->SearchCriteria->RxNumSpecified);
}

TEST_F(KrollRxLookup, ProfileCopyFromSkipsUnusableRx) {
  Patient = TNameValueList({"patid=501"});
  // Rx 100 is copied-to with its flag set, 200 is inactive, and 300 has status 2, so all three are
  // refused. Only 400 remains, even though its fill date is the oldest.
  RxRecords = {
      {.Id = 1,
       .RxNum = 100,
       .PatId = 501,
       .DrgId = 900,
       .FillDate = 19900,
       .CopiedTo = 555,
       .CopiedToSpecified = true},
      {.Id = 2, .RxNum = 200, .PatId = 501, .DrgId = 900, .FillDate = 19800, .Inactive = true},
      {.Id = 3,
       .RxNum = 300,
       .PatId = 501,
       .DrgId = 900,
       .FillDate = 19700,
       .Status = static_cast<TRxStatus>(2)},
      {.Id = 4, .RxNum = 400, .PatId = 501, .DrgId = 900, .FillDate = 19000, .CopiedTo = 555}};
  std::string Number;
  EXPECT_TRUE(FindProfileCopyFrom(State(), "900", Number));
  EXPECT_EQ(Number, "400");  // CopiedTo without its flag does not count
  EXPECT_TRUE(Logged(
      "profile copyfrom candidate rejected rx=100 drgid=900 inactive=False status=1 copiedto=555"));
  EXPECT_TRUE(Logged(
      "profile copyfrom candidate rejected rx=200 drgid=900 inactive=True status=1 copiedto=0"));
  EXPECT_TRUE(Logged(
      "profile copyfrom candidate rejected rx=300 drgid=900 inactive=False status=2 copiedto=0"));

  // Removing rx 400 leaves no usable Rx, so the call returns false and clears the number.
  RxRecords.pop_back();
  EXPECT_FALSE(FindProfileCopyFrom(State(), "900", Number));
  EXPECT_EQ(Number, "");
  EXPECT_TRUE(Logged("profile copyfrom no active equivalent rx found"));
}

TEST_F(KrollRxLookup, ProfileCopyFromAcceptsEquivalentDrugs) {
  Patient = TNameValueList({"patid=501"});
  // The wanted drug 900 has no DIN, so equivalence falls back to generic name and strength. "500
  // mg" is compared as 500MG and the generic name without regard to case, so 901 matches. Drug 902
  // is 1000 MG, so its newer rx 100 is passed over.
  Drugs[900] = {"GLUCOPHAGE", "METFORMIN", "", "500 mg"};
  Drugs[901] = {"APO-METFORMIN", "Metformin", "02242974", "500MG"};
  Drugs[902] = {"METFORMIN XR", "METFORMIN", "02242975", "1000 MG"};
  RxRecords = {{.Id = 1, .RxNum = 100, .PatId = 501, .DrgId = 902, .FillDate = 19900},
               {.Id = 2, .RxNum = 200, .PatId = 501, .DrgId = 901, .FillDate = 19000}};
  std::string Number;
  EXPECT_TRUE(FindProfileCopyFrom(State(), "900", Number));
  EXPECT_EQ(Number, "200");
  EXPECT_TRUE(Logged(
      "profile copyfrom search start patid=501 drgid=900 generic=METFORMIN strength=500MG din="));
  EXPECT_TRUE(Logged("profile copyfrom candidate not equivalent rx=100 drgid=902"));
  EXPECT_TRUE(Logged("profile copyfrom new best rx=200 reason=generic/strength equivalent"));

  // With a DIN on the wanted drug, the same DIN decides first.
  Drugs[900].Din = "02242975";
  LogLines.clear();
  EXPECT_TRUE(FindProfileCopyFrom(State(), "900", Number));
  EXPECT_EQ(Number, "100");
  EXPECT_TRUE(Logged("profile copyfrom new best rx=100 reason=same din"));
}

TEST_F(KrollRxLookup, ProfileCopyFromReportsNothingOnBadInputOrErrors) {
  std::string Number = "x";
  // Without a patient id, and with a drug id that is not a number, the search is skipped. Both
  // show as 0 in the log, and no request is sent.
  EXPECT_FALSE(FindProfileCopyFrom(State(), "900", Number));  // no patient id
  EXPECT_EQ(Number, "");
  EXPECT_TRUE(Logged("profile copyfrom skipped patid=0 drgid=900"));
  Patient.SetValue("patid", "501");
  EXPECT_FALSE(FindProfileCopyFrom(State(), "abc", Number));
  EXPECT_TRUE(Logged("profile copyfrom skipped patid=501 drgid=0"));
  EXPECT_EQ(RxSearches(), 0u);

  // A Kroll error here is logged and turned into false with the number cleared; nothing is thrown.
  Kroll().FailRequest("SearchRxRequest", 77, "Database offline");
  Number = "x";
  EXPECT_FALSE(FindProfileCopyFrom(State(), "900", Number));
  EXPECT_EQ(Number, "");
  EXPECT_TRUE(LoggedStart("profile copyfrom error: "));
}

}  // namespace
}  // namespace orv
