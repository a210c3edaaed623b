/*
 * These tests drive InsertNewrx against the fake Kroll server of TKrollLinkFixture, and also check
 * ParseNumber directly. Each test fills the patient, doctor and drug-line lists, and sometimes the
 * catalogue and the creation outcomes, then runs the call once or more. It then inspects the
 * CreateToDoNewRx requests the fake received, the Results list, the drug lines the call rewrote,
 * the Outcome flags and the log lines. Sent() and Received() cover every run since the last SetUp,
 * so a second Run's request sits at index 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kroll/KrollLinkFixture.h"
#include "kroll/KrollNewRx.h"
#include "kroll/link/KrollBox.h"

namespace orv {
namespace {

using test::TCreateOutcome;
using TSentRequests = std::vector<std::shared_ptr<const TCreateToDoNewRxRequest>>;

// The members are the in-out arguments of InsertNewrx, kept between runs so that a test can check
// what the call wrote back into them.
class KrollNewRx : public test::TKrollLinkFixture {
 protected:
  TNameValueList Patient;
  TNameValueList Doctor;
  TNameValueList DrugLines;
  TNameValueList Results;
  int32_t ImageId = 0;
  // The to-do comments expected below carry only its last four characters, "ScanId=6789".
  std::string ScanId = "20240105123456789";
  TNewRxOutcome Outcome{true, true};

  // Joins name=value items into one comma text, the form a single drug line takes in DrugLines.
  static std::string Line(const std::vector<std::string>& Items) {
    return TNameValueList(Items).CommaText();
  }
  // Parses a drug line back into pairs after the call has rewritten it. at() throws when the line
  // does not exist.
  TNameValueList DrugLine(size_t Index) {
    return TNameValueList::FromCommaText(DrugLines.Lines().at(Index));
  }

  // BeforeFirstTodo is empty unless a test passes a step to run before the first to-do request.
  void Run(const std::function<void()>& BeforeFirstTodo = {}) {
    InsertNewrx(Box.get(), Patient, Doctor, DrugLines, Results, ImageId, kKrollDateDelta, ScanId,
                LogProc(), Outcome, BeforeFirstTodo);
  }
  TSentRequests Sent() { return Kroll().RequestsOf<TCreateToDoNewRxRequest>(); }
  // The names of the requests Kroll received, in arrival order.
  std::vector<std::string> Received() const {
    std::vector<std::string> Names;
    for (const test::TFakeKrollRequest& Request : Server->Responder().Requests())
      Names.push_back(Request.MessageName);
    return Names;
  }
  void FailSecondLine(TCreateOutcome::TKind Kind);
  // at() throws rather than reading past the requests received.
  static const TCreateToDoNewRxRequestData& DataOf(const TSentRequests& List, size_t Index) {
    return *List.at(Index)->RequestData;
  }
};

// As the cases show, the first numeric run counts and a comma between digits acts as a decimal
// point ("1,5" is 1.5), though "1,000" stops at 1. A malformed run such as "1.2.3", "+-5" or
// "5-10" gives the default of -1.
TEST_F(KrollNewRx, ParseNumberTakesTheFirstNumberOfAText) {
  struct TCase {
    std::string Text;
    double Expected;
  } Cases[] = {
      {"30", 30},   {" 2.5 ", 2.5}, {"Qty: 2.5 mL", 2.5}, {"1,000", 1},
      {"1,5", 1.5}, {"\"12\"", 12}, {"'7'", 7},           {"take 3 tabs", 3},
      {"-4", -4},   {"+.5", 0.5},   {"abc", -1},          {"", -1},
      {"NULL", -1}, {"null", -1},   {"Qty:", -1},         {"1.2.3", -1},
      {"+-5", -1},  {"-", -1},      {"5-10", -1},         {"#1 of 2", 1},
  };
  for (const TCase& Case : Cases)
    EXPECT_DOUBLE_EQ(ParseNumber(Case.Text, -1), Case.Expected) << Case.Text;
}

TEST_F(KrollNewRx, ParseNumberLogsARunThatDoesNotConvert) {
  std::vector<std::string> Lines;
  const KrollLogProc Log = [&Lines](const std::string& Line) { Lines.push_back(Line); };
  // A run that is there but does not convert returns the default of 9 and writes exactly one log
  // line.
  EXPECT_DOUBLE_EQ(ParseNumber(" 1.2.3 tabs", 9, Log), 9);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0],
            "Invalid numeric value \" 1.2.3 tabs\": '1.2.3' is not a valid floating point value");
  EXPECT_DOUBLE_EQ(ParseNumber("none", 9, Log), 9);
  EXPECT_EQ(Lines.size(), 1u);  // no number at all is not a fault
}

// The first request goes out without a work order. The fake accepts it as 5001, and the to-do
// search for 5001 finds work order 77, which the second request then carries.
TEST_F(KrollNewRx, TwoLinesShareTheWorkOrderKrollGaveTheFirst) {
  Patient = TNameValueList({"patid=501", "scanid=20240105123456789", "adtid=12"});
  Doctor = TNameValueList({"docid=77", "docaddresslocation=2"});
  DrugLines.Add(
      Line({"drugid=900", "QTY=30", "refills=2", "Sig=Take 2 tablets on Day 1 then 1 daily",
            "din=02242974", "dayssupply=30", "documentclassid=7", "documentclassconfidence=0.93"}));
  DrugLines.Add(
      Line({"drugid=901", "QTY=abc", "refills=0", "Sig=Take 1 daily", "substitution=true"}));
  CreateOutcomes = {{TCreateOutcome::Accept, 5001}, {TCreateOutcome::Accept, 5002}};
  // Without this entry the to-do search would find no work order for 5001.
  TodoWorkOrders[5001] = 77;
  ImageId = 31;
  Run();

  EXPECT_FALSE(Outcome.OutcomeUnknown);
  const TSentRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), 2u);
  const TCreateToDoNewRxRequestData& First = DataOf(Requests, 0);
  const TCreateToDoNewRxRequestData& Second = DataOf(Requests, 1);
  EXPECT_FALSE(First.WorkOrderIdSpecified);
  EXPECT_TRUE(Second.WorkOrderIdSpecified);
  EXPECT_EQ(Second.WorkOrderId, 77);
  EXPECT_TRUE(Logged("newrx todo WorkOrderId returned todoid=5001 workorderid=77"));
  EXPECT_TRUE(Logged("newrx todo using document WorkOrderId=77"));
  const auto TodoSearches = Kroll().RequestsOf<TSearchToDoRequest>();
  ASSERT_EQ(TodoSearches.size(), 1u);  // the second to-do already had its work order
  EXPECT_EQ(TodoSearches[0]->SearchCriteria->Id, 5001);
  EXPECT_TRUE(TodoSearches[0]->SearchOptions->IncludePendingNewRx);

  EXPECT_EQ(First.ToDoComment, "EFAX/ADT=12/[1 of 2]/ScanId=6789/Patient=/cl=7 93%");
  EXPECT_EQ(Second.ToDoComment, "EFAX/ADT=12/[2 of 2]/ScanId=6789/Patient=");
  EXPECT_EQ(First.ToDoOrigin, "Efax");
  EXPECT_EQ(First.OralWritten, rxoralwrittenRxOralWrittenFaxed);
  EXPECT_EQ(First.RxStatus, rxstatusRxStatusFill);
  EXPECT_TRUE(First.PatIdSpecified);
  EXPECT_EQ(First.PatId, 501);
  EXPECT_EQ(First.PatientName, "");
  EXPECT_TRUE(First.DocIdSpecified);
  EXPECT_EQ(First.DocId, 77);
  EXPECT_EQ(First.DoctorName, "");
  EXPECT_EQ(First.DocAddressLoc, "2");
  EXPECT_EQ(First.DrgId, 900);
  EXPECT_EQ(First.DIN, "02242974");
  EXPECT_EQ(First.ScriptImageId, 31);
  EXPECT_TRUE(First.ScriptImageIdSpecified);
  EXPECT_DOUBLE_EQ(First.DispQty, 30);
  // 30 dispensed times (2 refills + 1) gives 90 authorised.
  EXPECT_DOUBLE_EQ(First.AuthQty, 90);
  EXPECT_EQ(First.DaysSupply, 30);
  EXPECT_EQ(First.RxComment, "Take 2 tablets on Day 1 then 1 daily");
  EXPECT_EQ(First.ProductSelection, 0);
  EXPECT_DOUBLE_EQ(Second.DispQty, 9999);
  EXPECT_DOUBLE_EQ(Second.AuthQty, 9999);
  EXPECT_TRUE(Second.AuthQtySpecified);
  EXPECT_FALSE(Second.DaysSupplySpecified);
  EXPECT_EQ(Second.RxComment, "");
  EXPECT_EQ(Second.Sig, "Take 1 daily");
  EXPECT_EQ(Second.ProductSelection, productselectionProductSelectionPharmacistsChoice);

  // Each result line has the form index=status/0/to-do id/to-do id, with the ids from
  // CreateOutcomes.
  EXPECT_EQ(Results.Lines(),
            (std::vector<std::string>{"0=Accepted/0/5001/5001", "1=Accepted/0/5002/5002"}));
  const TNameValueList Line0 = DrugLine(0);
  EXPECT_EQ(Line0.Value("InsertStatus"), "Accepted");
  EXPECT_EQ(Line0.Value("todoid"), "5001");
  EXPECT_EQ(Line0.Value("workorderid"), "77");
  EXPECT_EQ(Line0.Value("Sig"), "Take 2 tablets on Day 1 then 1 daily");
  // The JSON stored on the drug line records the work order as sent.
  EXPECT_NE(Line0.Value("todojson").find("\"workorderid\":77,\"workorderid_specified\":true"),
            std::string::npos);
  EXPECT_EQ(DrugLine(1).Value("workorderid"), "77");
}

// Where both values parse, AuthQty is DispQty times (refills + 1), worked in doubles. For example,
// 2.5 with 1 refill gives 5, and 30 with 2147483647 refills gives 30 × 2147483648 without
// overflow. A QTY of 0, null or text sends 9999 for both. An empty QTY sends no DispQty, and an
// empty refill count sends no AuthQty.
TEST_F(KrollNewRx, QuantitiesAndDirectionsFromTheDrugLine) {
  struct TCase {
    std::string Qty;
    std::string Refills;
    std::string Sig;
    double DispQty;  // -1: not sent
    double AuthQty;  // -1: not sent
    bool SigAsComment;
  } Cases[] = {
      {"30", "2", "Take 1 daily", 30, 90, false},
      {"0", "0", "Take 2 tablets on Day 1 then 1 daily", 9999, 9999, true},
      {"null", "0", "", 9999, 9999, false},
      {"abc", "0", "see additional instructions", 9999, 9999, true},
      {"30", "", "", 30, -1, false},
      {"", "3", "", -1, 9999, false},
      {"Qty: 2.5 mL", "1", "", 2.5, 5, false},
      {"1,000", "x", "", 1, 1, false},
      {"30", "2147483647", "", 30, 30 * 2147483648.0, false},
  };
  // Drug lookups are switched off, so each line goes out with the drug id it names.
  Patient = TNameValueList({"patid=501", "skipkrolldruglookup=Y"});
  Doctor = TNameValueList({"docid=77"});
  for (const TCase& Case : Cases) {
    DrugLines.Add(
        Line({"drugid=900", "QTY=" + Case.Qty, "refills=" + Case.Refills, "Sig=" + Case.Sig}));
  }
  Run();
  const TSentRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), std::size(Cases));
  for (size_t Index = 0; Index < std::size(Cases); ++Index) {
    const TCase& Case = Cases[Index];
    const TCreateToDoNewRxRequestData& Data = DataOf(Requests, Index);
    SCOPED_TRACE("QTY=" + Case.Qty + " refills=" + Case.Refills);
    EXPECT_EQ(Data.DispQtySpecified, Case.DispQty >= 0);
    if (Case.DispQty >= 0) {
      EXPECT_DOUBLE_EQ(Data.DispQty, Case.DispQty);
    }
    EXPECT_EQ(Data.AuthQtySpecified, Case.AuthQty >= 0);
    if (Case.AuthQty >= 0) {
      EXPECT_DOUBLE_EQ(Data.AuthQty, Case.AuthQty);
    }
    EXPECT_EQ(Data.Sig, Case.Sig);
    EXPECT_EQ(Data.RxComment, Case.SigAsComment ? Case.Sig : "");
  }
}

// The DRF piece pairs bundleid with medreqid, falling back to reqid when there is no medreqid (B1
// uses M1, not R1). A line without bundleid gets no DRF piece.
TEST_F(KrollNewRx, DrfPieceNamesBundleAndRequest) {
  Patient = TNameValueList({"patid=501", "skipkrolldruglookup=Y"});
  Doctor = TNameValueList({"docid=77"});
  DrugLines.Add(Line({"drugid=900", "bundleid=B1", "medreqid=M1", "reqid=R1"}));
  DrugLines.Add(Line({"drugid=900", "bundleid=B2", "reqid=R2"}));
  DrugLines.Add(Line({"drugid=900", "medreqid=M3"}));
  Run();
  const TSentRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), 3u);
  EXPECT_EQ(DataOf(Requests, 0).ToDoComment, "EFAX/[1 of 3]/DRF=B1|M1");
  EXPECT_EQ(DataOf(Requests, 1).ToDoComment, "EFAX/[2 of 3]/DRF=B2|R2");
  EXPECT_EQ(DataOf(Requests, 2).ToDoComment, "EFAX/[3 of 3]");
}

TEST_F(KrollNewRx, LineWorkOrderServesWhenKrollGaveNone) {
  Patient = TNameValueList({"patid=501"});
  Doctor = TNameValueList({"docid=77"});
  DrugLines.Add(Line({"drugid=900", "QTY=1"}));
  DrugLines.Add(Line({"drugid=900", "QTY=1", "workorderid=88"}));
  Run();
  const TSentRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), 2u);
  EXPECT_FALSE(DataOf(Requests, 0).WorkOrderIdSpecified);  // Kroll gave the first to-do none
  EXPECT_EQ(DataOf(Requests, 1).WorkOrderId, 88);
  EXPECT_EQ(Kroll().RequestsOf<TSearchToDoRequest>().size(), 1u);
  // The line-0 record shows no work order because Kroll gave none for it.
  EXPECT_EQ(DrugLine(0).Value("workorderid"), "");
}

// Three kinds of line. A mixid replaces drug id, DIN and name. A drug id is sent with its packsize
// but without the name. A name-only line with din=NODIN goes through the drug fallback, which
// finds nothing in the empty catalogue.
TEST_F(KrollNewRx, MixtureDrugAndNameOnlyLines) {
  Patient = TNameValueList({"patid=501"});
  Doctor = TNameValueList({"docid=77"});
  DrugLines.Add(Line({"mixid=12", "drugid=900", "din=02242974", "drugname=Magic mouthwash"}));
  DrugLines.Add(Line({"drugid=900", "packsize=100", "din=02242974", "drugname=Metformin"}));
  DrugLines.Add(Line({"drugname=METFORMIN", "strength=500 mg", "din=NODIN", "form=tablet"}));
  Run();
  const TSentRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), 3u);
  const TCreateToDoNewRxRequestData& Mixture = DataOf(Requests, 0);
  EXPECT_EQ(Mixture.MixId, 12);
  EXPECT_TRUE(Mixture.MixIdSpecified);
  EXPECT_EQ(Mixture.DrgId, 0);
  EXPECT_FALSE(Mixture.DrgIdSpecified);
  EXPECT_EQ(Mixture.DIN, "");
  EXPECT_EQ(Mixture.DrugName, "");
  EXPECT_TRUE(Logged("newrx mixture override selected mixid=12"));

  const TCreateToDoNewRxRequestData& Drug = DataOf(Requests, 1);
  EXPECT_EQ(Drug.DrgId, 900);
  EXPECT_TRUE(Drug.DrgIdSpecified);
  EXPECT_FALSE(Drug.MixIdSpecified);
  EXPECT_EQ(Drug.DrugName, "");
  EXPECT_DOUBLE_EQ(Drug.PackSize, 100);
  EXPECT_TRUE(Drug.PackSizeSpecified);
  EXPECT_EQ(Drug.DIN, "02242974");

  const TCreateToDoNewRxRequestData& Named = DataOf(Requests, 2);
  EXPECT_FALSE(Named.DrgIdSpecified);
  // The name and strength are sent joined and in title case.
  EXPECT_EQ(Named.DrugName, "Metformin 500 Mg");
  EXPECT_EQ(Named.DIN, "");
  EXPECT_TRUE(
      Logged("KROLL DRUG FALLBACK todo start drugname=METFORMIN strength=500 mg qty= form=tablet"));
  EXPECT_TRUE(Logged("KROLL DRUG FALLBACK todo no selection"));
  // The profile copy-from is skipped for a line with no drug id.
  EXPECT_TRUE(Logged("profile copyfrom skipped patid=501 drgid=0"));
}

// The name-only line is matched by brand search. DIN and pack size then come from Kroll's record
// (drug 950), not from the fax.
TEST_F(KrollNewRx, DrugFallbackNamesTheDrugByKrollId) {
  Patient = TNameValueList({"patid=501"});
  Doctor = TNameValueList({"docid=77"});
  DrugsByBrand["LIPITOR"] = 950;
  Drugs[950] = {"LIPITOR", "ATORVASTATIN", "02230711", "20MG", 90};
  const std::string Original = Line({"drugname=LIPITOR", "strength=20 MG", "QTY=30", "din=NODIN"});
  DrugLines.Add(Original);
  Run();
  const TSentRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), 1u);
  const TCreateToDoNewRxRequestData& Data = DataOf(Requests, 0);
  EXPECT_EQ(Data.DrgId, 950);
  EXPECT_TRUE(Data.DrgIdSpecified);
  EXPECT_EQ(Data.DIN, "02230711");
  EXPECT_DOUBLE_EQ(Data.PackSize, 90);
  EXPECT_EQ(Data.DrugName, "");
  EXPECT_TRUE(LoggedStart("KROLL DRUG FALLBACK todo selected drgid=950 reason="));
  // The drug line keeps what the fax said; the JSON records what was sent.
  const TNameValueList Rewritten = DrugLine(0);
  EXPECT_EQ(Rewritten.Value("drugid"), "");
  EXPECT_EQ(Rewritten.Value("din"), "NODIN");
  EXPECT_NE(Rewritten.Value("todojson").find("\"drgid\":950,\"drgid_specified\":true"),
            std::string::npos);
  EXPECT_NE(Rewritten.Value("todojson").find("\"din\":\"02230711\""), std::string::npos);

  // With drug lookups switched off the recognised name goes out as text.
  Patient.SetValue("skipkrolldruglookup", "y");
  DrugLines = TNameValueList({Original});
  Run();
  // Index 1 is the second run's request, because Sent() covers both runs.
  EXPECT_FALSE(DataOf(Sent(), 1).DrgIdSpecified);
  EXPECT_EQ(DataOf(Sent(), 1).DrugName, "Lipitor 20 Mg");
}

// Rx 12345 belongs to patient 501 like the fax, so it is copied and its drug 900 taken over. Rx
// 222 belongs to patient 502, so it is not copied and the mismatch is written into the to-do
// comment.
TEST_F(KrollNewRx, CopyFromTheFaxRxNumberOnlyForTheSamePatient) {
  Patient = TNameValueList({"patid=501", "skipkrolldruglookup=Y"});
  Doctor = TNameValueList({"docid=77"});
  Patients[501] = {"Smith", "Jane"};
  Patients[502] = {"Brown", "Tom"};
  RxRecords = {{.Id = 1, .RxNum = 12345, .PatId = 501, .DocId = 77, .DrgId = 900},
               {.Id = 2, .RxNum = 222, .PatId = 502, .DocId = 78, .DrgId = 901}};
  DrugLines.Add(Line({"rxnumber=12345", "drugname=Metformin"}));
  DrugLines.Add(Line({"rxnumber=222", "drugname=Ramipril"}));
  Run();
  const TSentRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), 2u);
  const TCreateToDoNewRxRequestData& Same = DataOf(Requests, 0);
  EXPECT_TRUE(Same.CopyFromRxNumSpecified);
  EXPECT_EQ(Same.CopyFromRxNum, 12345);
  EXPECT_EQ(Same.DrgId, 900);  // taken over from the Rx
  EXPECT_TRUE(Logged("CopyFromRxNum set to 12345 source=json"));

  const TCreateToDoNewRxRequestData& Other = DataOf(Requests, 1);
  EXPECT_FALSE(Other.CopyFromRxNumSpecified);
  EXPECT_FALSE(Other.DrgIdSpecified);
  EXPECT_EQ(Other.DrugName, "Ramipril");
  EXPECT_NE(Other.ToDoComment.find("RxLookupPatMismatch=222 Pat=501 RxPat=502"), std::string::npos)
      << Other.ToDoComment;
  EXPECT_TRUE(Logged("CopyFromRxNum blocked by patient mismatch: 222"));
}

// With no rxnumber on the line, the patient's own Rx 300 for the same drug 900 becomes the
// copy-from source.
TEST_F(KrollNewRx, ProfileCopyFromWhenTheFaxQuotesNoRx) {
  Patient = TNameValueList({"patid=501"});
  Doctor = TNameValueList({"docid=77"});
  Patients[501] = {"Smith", "Jane"};
  RxRecords = {{.Id = 1, .RxNum = 300, .PatId = 501, .DrgId = 900, .FillDate = 19500}};
  DrugLines.Add(Line({"drugid=900", "QTY=30"}));
  Run();
  const TSentRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(DataOf(Requests, 0).CopyFromRxNum, 300);
  EXPECT_NE(DataOf(Requests, 0).ToDoComment.find("/ProfileCopyFrom=300"), std::string::npos);
  EXPECT_TRUE(Logged("CopyFromRxNum set to 300 source=active-profile"));
  EXPECT_NE(DrugLine(0).Value("todojson").find("\"rxnumber\":\"300\""), std::string::npos);
}

TEST_F(KrollNewRx, PatientAndPrescriberByName) {
  // The "DOB" text in the last name keeps PatId 5 off the request. Only the first word of the last
  // name is used, in title case, as "Smith,John".
  Patient = TNameValueList({"patid=5", "patlastname=SMITH DOB 1950", "patfirstname=John"});
  // A non-numeric doctor id gives DocId -1, not specified, with the doctor name "Unknown".
  Doctor = TNameValueList({"doctorid=abc"});
  DrugLines.Add(Line({"drugid=900"}));
  Run();
  const TSentRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), 1u);
  const TCreateToDoNewRxRequestData& Data = DataOf(Requests, 0);
  EXPECT_FALSE(Data.PatIdSpecified);
  EXPECT_EQ(Data.PatientName, "Smith,John");
  EXPECT_NE(Data.ToDoComment.find("/Patient=Smith,John"), std::string::npos) << Data.ToDoComment;
  EXPECT_TRUE(LoggedStart(
      "Skipping PatId on new-rx todo because patient name source contains DOB/PHN text."));
  EXPECT_EQ(Data.DocId, -1);
  EXPECT_FALSE(Data.DocIdSpecified);
  EXPECT_EQ(Data.DoctorName, "Unknown");

  // An empty patient list gives "Unknown,Unknown". "DR. JANE DOE" becomes "Jane Doe", and
  // substitution=yes leaves ProductSelection at 0, unlike substitution=true.
  Patient = TNameValueList();
  Doctor = TNameValueList({"docname=DR. JANE DOE", "doclookupLastname=x"});
  DrugLines = TNameValueList({Line({"drugid=900", "substitution=yes"})});
  Run();
  const TCreateToDoNewRxRequestData& Named = DataOf(Sent(), 1);
  EXPECT_EQ(Named.PatientName, "Unknown,Unknown");
  EXPECT_NE(Named.ToDoComment.find("/Patient=Unknown,Unknown"), std::string::npos);
  EXPECT_EQ(Named.DoctorName, "Jane Doe");
  EXPECT_EQ(Named.ProductSelection, 0);
}

// A fax with no drug lines still makes one to-do, carrying only the comment fields. The DRF piece
// there is the scan id followed by |0, and patid=501 is not sent as PatId.
TEST_F(KrollNewRx, CommentOnlyTodoForAFaxWithoutDrugLines) {
  Patient = TNameValueList({"adtid=12", "scanid=20240105123456789", "documentclassid=7",
                            "documentclassconfidence=0.93", "patid=501"});
  Doctor = TNameValueList({"docid=77"});
  ImageId = 31;
  CreateOutcomes = {{TCreateOutcome::Accept, 6001}};
  Run();
  const TSentRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), 1u);
  const TCreateToDoNewRxRequestData& Data = DataOf(Requests, 0);
  EXPECT_EQ(Data.ToDoComment, "EFAX/ADT=12/[1 of 1]/ScanId=6789/DRF=20240105123456789|0/cl=7 93%");
  EXPECT_EQ(Data.ToDoOrigin, "Efax");
  EXPECT_EQ(Data.ScriptImageId, 31);
  EXPECT_FALSE(Data.PatIdSpecified);
  EXPECT_FALSE(Data.DocIdSpecified);
  EXPECT_FALSE(Data.DrgIdSpecified);
  EXPECT_EQ(Data.PatientName, "");
  EXPECT_TRUE(Data.DueDateSpecified);
  EXPECT_EQ(Results.Lines(), std::vector<std::string>{"0=Accepted/0/6001/6001"});
  // No drug line is added to record the comment-only to-do.
  EXPECT_EQ(DrugLines.Count(), 0u);
  EXPECT_TRUE(Logged("Accepted"));

  // The blank marker counts as no drug line; a rejection is recorded all the same.
  DrugLines = TNameValueList({"Rxnode=Blank"});
  CreateOutcomes.push_back({TCreateOutcome::Reject, 0,
                            createtodonewrxresponsetypeCreateToDoNewRxResponseTypePatIdNotFound});
  Results = TNameValueList();
  Run();
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Results.Lines(), std::vector<std::string>{"0=NotAccepted3/3/0/0"});
  EXPECT_EQ(DrugLines.Lines(), std::vector<std::string>{"Rxnode=Blank"});
  EXPECT_TRUE(Logged("NotACCEPTEd3"));
}

// The expected value is local time plus 14400 s (four hours), in days since the Unix epoch, using
// the POSIX localtime_r and tm_gmtoff. A 5 s tolerance allows for the time the run takes.
TEST_F(KrollNewRx, DueDateIsFourHoursFromNowInKrollDays) {
  DrugLines.Add(Line({"drugid=900"}));
  const std::time_t Before = std::time(nullptr);
  Run();
  std::tm Local{};
  localtime_r(&Before, &Local);
  const double Expected =
      (static_cast<double>(Before) + static_cast<double>(Local.tm_gmtoff) + 14400) / 86400.0;
  const double Due = DataOf(Sent(), 0).DueDate;
  EXPECT_NEAR(Due, Expected, 5.0 / 86400);
  EXPECT_TRUE(DataOf(Sent(), 0).DueDateSpecified);
}

// An answer with no response data marks the outcome unknown and records to-do id 0 for that line,
// but the next line is still sent and accepted.
TEST_F(KrollNewRx, AnswerWithoutResponseDataIsRecordedAsUnknown) {
  Patient = TNameValueList({"patid=501"});
  DrugLines.Add(Line({"drugid=900", "QTY=10"}));
  DrugLines.Add(Line({"drugid=901", "QTY=20"}));
  CreateOutcomes = {{TCreateOutcome::NoResponseData}, {TCreateOutcome::Accept, 5002}};
  Run();
  EXPECT_TRUE(Outcome.OutcomeUnknown);
  EXPECT_EQ(Results.Lines(), (std::vector<std::string>{"0=NotAccepted: no ResponseData/0/0/0",
                                                       "1=Accepted/0/5002/5002"}));
  EXPECT_EQ(DrugLine(0).Value("InsertStatus"), "NotAccepted: no ResponseData");
  EXPECT_EQ(DrugLine(0).Value("todoid"), "0");
  EXPECT_EQ(Sent().size(), 2u);
}

// Kroll refuses (ErrorAnswer) or the link drops (DropLink) on the second of three lines.
void KrollNewRx::FailSecondLine(TCreateOutcome::TKind Kind) {
  // Three lines. The first is accepted as 5001, and the second fails in the manner of Kind.
  Patient = TNameValueList({"patid=501"});
  Doctor = TNameValueList({"docid=77"});
  DrugLines = TNameValueList({Line({"drugid=900", "QTY=10"}), Line({"drugid=901", "QTY=20"}),
                              Line({"drugid=902", "QTY=30"})});
  const std::string Untouched = DrugLines.Lines()[1];
  CreateOutcomes = {{TCreateOutcome::Accept, 5001}, {Kind}};
  try {
    Run();
    // FAIL() returns from this helper, so the checks below only run when an exception came.
    FAIL() << "no exception";
  } catch (const EKroll& Error) {
    if (Kind == TCreateOutcome::ErrorAnswer) {
      EXPECT_EQ(Error.Code(), 42);
      EXPECT_NE(std::string(Error.what()).find("Store is closed"), std::string::npos);
    }
  }
  EXPECT_EQ(Results.Lines(), std::vector<std::string>{"0=Accepted/0/5001/5001"});
  EXPECT_EQ(DrugLine(0).Value("InsertStatus"), "Accepted");
  EXPECT_EQ(DrugLine(0).Value("todoid"), "5001");
  // The failing line is left exactly as it was, and the third line is never stamped, because the
  // call stops at the failure.
  EXPECT_EQ(DrugLines.Lines()[1], Untouched);
  EXPECT_EQ(DrugLine(2).Value("InsertStatus"), "");
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_FALSE(Outcome.OutcomeUnknown);
  // The second request reached the link, so the call counts it as sent.
  EXPECT_TRUE(Outcome.RequestSent);
}

// A to-do request counts as sent once it is handed to the link, whether or not an answer
// comes; a failure before that (no link, a lookup of the creation) leaves none sent, and
// the step before the first to-do request has not run.
TEST_F(KrollNewRx, ATodoRequestCountsAsSentOnceHandedToTheLink) {
  struct TCase {
    const char* What;
    bool NoBox;
    bool FailDrugSearch;
    TCreateOutcome::TKind Creation;
    bool Raises;
    bool RequestSent;
  };
  const TCase Cases[] = {
      {"no link", true, false, TCreateOutcome::Accept, true, false},
      {"drug lookup refused before the first to-do", false, true, TCreateOutcome::Accept, true,
       false},
      {"link dropped on the first to-do", false, false, TCreateOutcome::DropLink, true, true},
      {"first to-do refused by Kroll", false, false, TCreateOutcome::ErrorAnswer, true, true},
      {"to-do made", false, false, TCreateOutcome::Accept, false, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // The catalogue, outcomes and log lines persist, so they are reset or overwritten below as
    // needed.
    SetUp();  // a fresh server and link for each case
    // Resetting the count makes this case's outcome the first one picked.
    CreateCount = 0;
    Results = TNameValueList();
    DrugLines = TNameValueList({Line({"drugname=Metformin", "strength=500 mg", "QTY=10"})});
    // A name-only line needs a drug lookup, so this refusal fails the call before any to-do
    // request.
    if (Case.FailDrugSearch) Kroll().FailRequest("SearchDrgRequest", 12, "drug table busy");
    CreateOutcomes = {{Case.Creation, 5001}};
    Outcome = TNewRxOutcome{!Case.RequestSent, true};
    int StepRuns = 0;
    bool Raised = false;
    try {
      InsertNewrx(Case.NoBox ? nullptr : Box.get(), Patient, Doctor, DrugLines, Results, ImageId,
                  kKrollDateDelta, ScanId, LogProc(), Outcome, [&StepRuns] { ++StepRuns; });
    } catch (const EKroll&) {
      Raised = true;
    }
    EXPECT_EQ(Raised, Case.Raises);
    EXPECT_EQ(Outcome.RequestSent, Case.RequestSent);
    // The step runs exactly when a to-do request went out.
    EXPECT_EQ(StepRuns, Case.RequestSent ? 1 : 0);
    EXPECT_FALSE(Outcome.OutcomeUnknown);
    EXPECT_EQ(Sent().size(), Case.RequestSent ? 1u : 0u);
  }
}

// The step before the first to-do request runs once, right before that request goes out:
// after every lookup of the first line, before the lookups of the later lines.
TEST_F(KrollNewRx, TheStepBeforeTheFirstTodoRunsOnceRightBeforeItGoesOut) {
  struct TCase {
    const char* What;
    std::vector<std::string> Lines;
    size_t Todos;
    bool LooksUpDrugs;
  };
  const TCase Cases[] = {
      {"two lines that each look their drug up",
       {Line({"drugname=LIPITOR", "strength=20 MG", "QTY=30"}),
        Line({"drugname=CRESTOR", "strength=10 MG", "QTY=30"})},
       2,
       true},
      {"a line that names its drug", {Line({"drugid=900", "QTY=10"})}, 1, false},
      {"a fax without drug lines", {"Rxnode=Blank"}, 1, false},
  };
  // Received() lists message names, so the expected names come from the message types.
  const std::string Todo = TCreateToDoNewRxRequest().NameOfProtoMessage();
  const std::string DrugSearch = TSearchDrgRequest().NameOfProtoMessage();
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    SetUp();  // a fresh server and link for each case
    CreateCount = 0;
    Results = TNameValueList();
    Patient = TNameValueList({"patid=501"});
    Doctor = TNameValueList({"docid=77"});
    // Both brands resolve, so each LIPITOR and CRESTOR line triggers its own drug search.
    DrugsByBrand = {{"LIPITOR", 950}, {"CRESTOR", 951}};
    Drugs[950] = {"LIPITOR", "ATORVASTATIN", "02230711", "20MG", 90};
    Drugs[951] = {"CRESTOR", "ROSUVASTATIN", "02247162", "10MG", 90};
    DrugLines = TNameValueList(Case.Lines);
    std::vector<std::vector<std::string>> Seen;  // what Kroll had received at each run
    // The step takes a snapshot of the requests Kroll has received at the moment it runs.
    Run([this, &Seen] { Seen.push_back(Received()); });

    ASSERT_EQ(Seen.size(), 1u);
    const std::vector<std::string> All = Received();
    const auto FirstTodo = std::find(All.begin(), All.end(), Todo);
    ASSERT_NE(FirstTodo, All.end());
    EXPECT_EQ(Seen[0], std::vector<std::string>(All.begin(), FirstTodo))
        << "every request before the first to-do, and nothing after it";
    EXPECT_EQ(static_cast<size_t>(std::count(All.begin(), All.end(), Todo)), Case.Todos);
    if (Case.LooksUpDrugs) {
      EXPECT_NE(std::find(Seen[0].begin(), Seen[0].end(), DrugSearch), Seen[0].end())
          << "the first line's drug lookup came before";
      // A drug search after the first to-do request shows that the later line's lookup waited
      // until after the step.
      EXPECT_NE(std::find(FirstTodo, All.end(), DrugSearch), All.end())
          << "the second line's drug lookup came after";
    }
  }
}

// A step before the first to-do request that fails (the caller could not record that
// to-dos are being made) ends the call there: no to-do request, none counted as sent.
TEST_F(KrollNewRx, AFailingStepBeforeTheFirstTodoEndsTheCallWithNoneSent) {
  Patient = TNameValueList({"patid=501"});
  Doctor = TNameValueList({"docid=77"});
  DrugLines = TNameValueList({Line({"drugid=900", "QTY=10"}), Line({"drugid=901", "QTY=20"})});
  int Runs = 0;
  // The exception from the step reaches the caller unchanged, as std::runtime_error.
  EXPECT_THROW(Run([&Runs] {
                 ++Runs;
                 throw std::runtime_error("database is locked");
               }),
               std::runtime_error);
  EXPECT_EQ(Runs, 1);
  EXPECT_FALSE(Outcome.RequestSent);
  EXPECT_FALSE(Outcome.OutcomeUnknown);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Results.Count(), 0u);
  // The first line carries no insert status, as no request was made for it.
  EXPECT_EQ(DrugLine(0).Value("InsertStatus"), "");
}

TEST_F(KrollNewRx, ErrorAnswerOnTheSecondLineKeepsTheFirstLinesRecord) {
  FailSecondLine(TCreateOutcome::ErrorAnswer);
}

TEST_F(KrollNewRx, DroppedLinkOnTheSecondLineKeepsTheFirstLinesRecord) {
  FailSecondLine(TCreateOutcome::DropLink);
}

TEST_F(KrollNewRx, NoLinkEndsTheCallBeforeAnyRecord) {
  DrugLines.Add(Line({"drugid=900"}));
  // The box is freed, and null is passed so the call has no link at all.
  Box.reset();
  EXPECT_THROW(InsertNewrx(nullptr, Patient, Doctor, DrugLines, Results, 0, kKrollDateDelta, ScanId,
                           LogProc(), Outcome),
               EKroll);
  EXPECT_EQ(Results.Count(), 0u);
  EXPECT_FALSE(Outcome.OutcomeUnknown);
}

}  // namespace
}  // namespace orv
