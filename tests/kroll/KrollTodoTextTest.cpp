/*
 * Checks the text that the new-Rx to-do code builds: the comment joined from pieces, the
 * work-order and doctor-location choices, the JSON record stored per drug line, the rewritten drug
 * lines, and the helpers that clean patient and doctor names. TStateFixture builds a creation
 * state over lists the test fills and records every log line. Each test calls one helper on that
 * state and reads back State.Data() or the lists. The JSON tests also parse the output with
 * nlohmann::json to show it reads back as sent.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kroll/KrollTodoText.h"

namespace orv {
namespace {

// A creation state without a Kroll client, over lists the test fills.
struct TStateFixture {
  // State reads these lists as they are when a helper runs, and tests replace Patient after
  // construction, so the lists must be declared before State.
  TNameValueList Patient;
  TNameValueList Doctor;
  TNameValueList Drugs;
  TNameValueList Results;
  std::vector<std::string> Lines;
  // The null first argument leaves the state without a client, and the last argument collects log
  // lines for Logged.
  TNewRxCreation State{
      nullptr,         Patient, Doctor,
      Drugs,           Results, 0,
      kKrollDateDelta, "",      [this](const std::string& Line) { Lines.push_back(Line); }};

  const std::string& Comment() { return State.Data().ToDoComment; }
  bool Logged(const std::string& Line) const {
    return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
  }
};

TEST(KrollTodoText, CommentPiecesAreJoinedBySlashOnce) {
  TStateFixture F;
  // Pieces are joined with one '/', blank pieces are skipped, and the position is one-based; a
  // total of 0 is shown as 1.
  AddCommentPiece(F.State, "EFAX");
  AddCommentPiece(F.State, "   ");
  AddCommentPiece(F.State, "ADT=12");
  AddPositionPiece(F.State, 0, 2);
  EXPECT_EQ(F.Comment(), "EFAX/ADT=12/[1 of 2]");

  // No '/' is added after a comment that already ends in '/' or a newline.
  F.State.Data().ToDoComment = "note/";
  AddCommentPiece(F.State, "EFAX");
  EXPECT_EQ(F.Comment(), "note/EFAX");
  F.State.Data().ToDoComment = "note\n";
  AddCommentPiece(F.State, "EFAX");
  EXPECT_EQ(F.Comment(), "note\nEFAX");

  F.State.Data().ToDoComment.clear();
  AddPositionPiece(F.State, 0, 0);
  EXPECT_EQ(F.Comment(), "[1 of 1]");
}

TEST(KrollTodoText, StartTodoCommentAddsCorrectionOriginAndOnlyPositiveAdtIds) {
  struct TCase {
    std::vector<std::string> Patient;
    std::string Comment;
    std::string Log;
  } Cases[] = {
      {{"adtid= 12 "}, "EFAX/ADT=12", "todo comment ADTID 12"},
      {{}, "EFAX", "todo comment ADTID blank"},
      {{"adtid=0"}, "EFAX", "todo comment ADTID not a Kroll id, suppressed 0"},
      {{"adtid=A-77"}, "EFAX", "todo comment ADTID not a Kroll id, suppressed A-77"},
      {{"patientdoctorcorrected=y", "patientdoctorcorrectionnote= Doctor corrected by staff ",
        "adtid=5"},
       "Doctor corrected by staff/EFAX/ADT=5",
       "todo comment ADTID 5"},
      {{"patientdoctorcorrected=N", "patientdoctorcorrectionnote=ignored"},
       "EFAX",
       "todo comment ADTID blank"},
  };
  for (const TCase& Case : Cases) {
    TStateFixture F;
    F.Patient = TNameValueList(Case.Patient);
    F.State.Data().ToDoComment = "left over";
    // StartTodoComment replaces any earlier comment. A correction note comes first only when the
    // corrected flag is y in either case, and EFAX follows. ADT=id is added only for a positive
    // whole number after trimming, with a log line for each outcome.
    StartTodoComment(F.State);
    EXPECT_EQ(F.Comment(), Case.Comment);
    EXPECT_TRUE(F.Logged(Case.Log)) << Case.Comment;
  }
}

TEST(KrollTodoText, ScanIdPieceKeepsLastFourAndDropsTelephoneNumbers) {
  struct TCase {
    std::string ScanId;
    std::vector<std::string> Row;
    std::string Comment;
  } Cases[] = {
      {"20240105123456789", {"rxnumber=12345"}, "6789-12345"},
      {"20240105123456789", {"rxnumber=604-555-1234"}, "ScanId=6789"},
      {"20240105123456789", {"rxnumber=Rx#", "rxnum=Rx 777"}, "6789-777"},
      {"  789 ", {}, "ScanId=789"},
      {"", {"rxnumber=12345"}, ""},
  };
  for (const TCase& Case : Cases) {
    TStateFixture F;
    F.Patient.SetValue("scanid", Case.ScanId);
    F.State.DrugRow = TNameValueList(Case.Row);
    // The last four characters of the trimmed scan id are kept. A numeric rxnumber is appended
    // after '-', while one shaped like a phone number gives ScanId= instead. A non-numeric
    // rxnumber falls back to the digits of rxnum, and an empty scan id adds nothing.
    AddScanIdPiece(F.State);
    EXPECT_EQ(F.Comment(), Case.Comment) << Case.ScanId;
  }
}

TEST(KrollTodoText, ClassificationPieceRoundsHalfToEvenWithTwoDigits) {
  struct TCase {
    std::string Confidence;
    std::string Piece;
  } Cases[] = {
      {"0.93", "cl=7 93%"},  {"93", "cl=7 93%"},    {"1", "cl=7 100%"},  {"0.05", "cl=7 05%"},
      {"0.125", "cl=7 12%"}, {"0,135", "cl=7 14%"}, {"2.5", "cl=7 02%"}, {"3.5", "cl=7 04%"},
      {"0", "cl=7 00%"},     {"high", "cl=7"},      {"", "cl=7"},        {"-0.5", "cl=7"},
      {"93%", "cl=7"},       {"1,000.5", "cl=7"},
  };
  for (const TCase& Case : Cases) {
    TStateFixture F;
    F.State.DrugRow.SetValue("documentclassid", "7");
    F.State.DrugRow.SetValue("documentclassconfidence", Case.Confidence);
    // Values up to 1 are fractions and larger ones are already percents; both are rounded half to
    // even and padded to two digits. So 0.125 gives 12.5 and then 12, 2.5 gives 02, and 3.5 gives
    // 04, and a decimal comma is accepted. Negatives, percent signs, thousands separators and
    // non-numbers leave just the class.
    AddClassificationPiece(F.State);
    EXPECT_EQ(F.Comment(), Case.Piece) << Case.Confidence;
  }
}

TEST(KrollTodoText, ClassificationFallsBackToThePatientList) {
  TStateFixture F;
  AddClassificationPiece(F.State);
  EXPECT_EQ(F.Comment(), "");

  F.Patient.SetValue("documentclassid", "3");
  F.Patient.SetValue("documentclassconfidence", "0.5");
  AddClassificationPiece(F.State);
  EXPECT_EQ(F.Comment(), "cl=3 50%");

  F.State.Data().ToDoComment.clear();
  F.State.DrugRow.SetValue("documentclassid", "9");
  // Each value falls back to the patient list on its own, so the drug row's class 9 is paired with
  // the patient's confidence.
  AddClassificationPiece(F.State);
  EXPECT_EQ(F.Comment(), "cl=9 50%");
}

TEST(KrollTodoText, FaxAiPiecesComeFromDoctorPatientAndDrugRowInOrder) {
  TStateFixture F;
  F.Patient.SetValue("faxairule", "P1");
  F.Doctor.SetValue("faxairule", " D1 ");
  F.State.DrugRow.SetValue("faxaisigrule", "S1");
  F.State.DrugRow.SetValue("faxairule", "R1");
  // The order is the doctor rule, the patient rule, the drug-row rule, then the drug row's sig
  // rule, each trimmed and prefixed with FAXAI=.
  AddFaxAiPieces(F.State);
  EXPECT_EQ(F.Comment(), "FAXAI=D1/FAXAI=P1/FAXAI=R1/FAXAI=S1");
}

TEST(KrollTodoText, DocumentWorkOrderIsTheFirstPositiveLineWorkOrder) {
  TStateFixture F;
  F.State.DrugRow.SetValue("workorderid", "abc");
  // A non-numeric work order is ignored and sets nothing.
  ApplyDocumentWorkOrder(F.State);
  EXPECT_FALSE(F.State.Data().WorkOrderIdSpecified);
  EXPECT_EQ(F.State.DocumentWorkOrder, 0);

  F.State.DrugRow.SetValue("workorderid", "77");
  ApplyDocumentWorkOrder(F.State);
  EXPECT_EQ(F.State.DocumentWorkOrder, 77);
  EXPECT_TRUE(F.State.Data().WorkOrderIdSpecified);
  EXPECT_EQ(F.State.Data().WorkOrderId, 77);
  EXPECT_TRUE(F.Logged("newrx todo using document WorkOrderId=77"));

  // A later line's own work order does not replace the document's.
  F.State.NewRequest();
  F.State.DrugRow.SetValue("workorderid", "88");
  ApplyDocumentWorkOrder(F.State);
  EXPECT_EQ(F.State.Data().WorkOrderId, 77);
}

TEST(KrollTodoText, DoctorLocationFromEitherKey) {
  TStateFixture F;
  ApplyDoctorLocation(F.State);
  EXPECT_EQ(F.State.Data().DocAddressLoc, "");
  EXPECT_TRUE(F.Logged("newrx todo doctor location blank"));

  F.Doctor.SetValue("DocAddressLoc", " 2 ");
  // Both key spellings are read and trimmed, and docaddresslocation wins when both are set.
  ApplyDoctorLocation(F.State);
  EXPECT_EQ(F.State.Data().DocAddressLoc, "2");
  F.Doctor.SetValue("docaddresslocation", "3");
  ApplyDoctorLocation(F.State);
  EXPECT_EQ(F.State.Data().DocAddressLoc, "3");
  EXPECT_TRUE(F.Logged("newrx todo doctor location DocAddressLoc=3"));
}

TEST(KrollTodoText, TodoJsonHasItsMembersInFixedOrder) {
  TStateFixture F;
  TCreateToDoNewRxRequestData& Sent = F.State.Data();
  Sent.PatId = 5;
  Sent.PatIdSpecified = true;
  Sent.PatientName = "Smith,Jane";
  Sent.DocId = -1;
  Sent.WorkOrderId = 77;
  Sent.WorkOrderIdSpecified = true;
  Sent.DrgId = 1234;
  Sent.DrgIdSpecified = true;
  Sent.DispQty = 2.5;
  Sent.DispQtySpecified = true;
  Sent.AuthQty = 9999;
  Sent.AuthQtySpecified = true;
  Sent.DaysSupply = 30;
  Sent.DaysSupplySpecified = true;
  Sent.DrugName = "Metformin 500 Mg";
  Sent.Sig = "one daily";
  F.State.DrugRow = TNameValueList({"QTY=2,5", "refills=0", "rxnumber=12345", "din=02242974",
                                    "dayssupply=30", "sigexpansion=", "longsig=one tablet daily"});
  TCreateToDoNewRxResponseData Answer;
  Answer.ToDoId = 5012;
  Answer.ResponseType = createtodonewrxresponsetypeCreateToDoNewRxResponseTypeDrgIdNotFound;

  // Members come out in a fixed order: numbers are unquoted and paired with their _specified
  // flags, and texts are quoted. qty, refills, rxnumber, din and dayssupply_text are copied raw
  // from the drug row, so QTY=2,5 stays 2,5. authqty_text is empty because the row has no such
  // key, an empty sigexpansion falls back to longsig, and the response type is written as its
  // number.
  EXPECT_EQ(
      BuildTodoJson(F.State, Answer, true),
      "{\"todoid\":5012,\"accepted\":true,\"response_type\":5,\"patid\":5,\"patid_specified\":true,"
      "\"patientname\":\"Smith,Jane\",\"docid\":-1,\"docid_specified\":false,\"workorderid\":77,"
      "\"workorderid_specified\":true,\"drgid\":1234,\"drgid_specified\":true,\"mixid\":0,"
      "\"mixid_specified\":false,\"dispqty\":2.5,\"dispqty_specified\":true,\"authqty\":9999,"
      "\"authqty_specified\":true,\"dayssupply\":30,\"dayssupply_specified\":true,\"qty\":\"2,5\","
      "\"authqty_text\":\"\",\"dayssupply_text\":\"30\",\"refills\":\"0\",\"rxnumber\":\"12345\","
      "\"din\":\"02242974\",\"drugname\":\"Metformin 500 Mg\",\"sig\":\"one daily\","
      "\"sigexpansion\":\"one tablet daily\"}");
}

TEST(KrollTodoText, TodoJsonStringsAreEscapedWithBackslashesOnly) {
  struct TCase {
    std::string In;
    std::string Out;
  } Cases[] = {
      {"Smith \"Jr\"\tJohn", "Smith \\\"Jr\\\"\\tJohn"},
      {"a\\b", "a\\\\b"},
      {std::string("x\x01y\x1Fz"), "x y z"},
      {"\b\n\f\r", "\\b\\n\\f\\r"},
      {"Ren\xC3\xA9"
       "e",
       "Ren\xC3\xA9"
       "e"},
  };
  // Quotes, backslashes and the five named control characters get backslash escapes. Any other
  // control character becomes a blank, and UTF-8 bytes pass through unescaped.
  for (const TCase& Case : Cases) EXPECT_EQ(EscapeTodoJsonString(Case.In), Case.Out) << Case.Out;

  TStateFixture F;
  F.State.Data().PatientName = "O\"Neil\tMary\x01";
  TCreateToDoNewRxResponseData Answer;
  const std::string Json = BuildTodoJson(F.State, Answer, false);
  // The same escaping is applied to patientname inside BuildTodoJson.
  EXPECT_NE(Json.find("\"patientname\":\"O\\\"Neil\\tMary \""), std::string::npos) << Json;
}

TEST(KrollTodoText, TodoJsonReadsBackWithAJsonParser) {
  // Reconciliation parses the JSON: every text must come back as sent, control
  // characters other than the named ones as blanks.
  struct TCase {
    std::string Sent;
    std::string Read;
  } Cases[] = {
      {"O'Brien \"Jr\", Ann", "O'Brien \"Jr\", Ann"},
      {"C:\\path\\", "C:\\path\\"},
      {"line\r\nbreak\ttab\b\f", "line\r\nbreak\ttab\b\f"},
      {std::string("nul\0x\x1B", 6), "nul x "},
      {"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x92\x8A", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x92\x8A"},
  };
  for (const TCase& Case : Cases) {
    TStateFixture F;
    F.State.Data().PatientName = Case.Sent;
    F.State.Data().Sig = Case.Sent;
    F.State.DrugRow.SetValue("sigexpansion", Case.Sent);
    const std::string Json = BuildTodoJson(F.State, TCreateToDoNewRxResponseData(), false);
    // Parsing with exceptions off yields a discarded value on bad input, which the is_object check
    // rejects. ordered_json keeps member order, so the first key can be checked.
    const nlohmann::ordered_json Read = nlohmann::ordered_json::parse(Json, nullptr, false);
    ASSERT_TRUE(Read.is_object()) << Json;
    EXPECT_EQ(Read["patientname"], Case.Read);
    EXPECT_EQ(Read["sig"], Case.Read);
    EXPECT_EQ(Read["sigexpansion"], Case.Read);
    // Twenty-nine members for every text shows that escaping never splits or merges members.
    EXPECT_EQ(Read.size(), 29u);
    EXPECT_EQ(Read.begin().key(), "todoid");
  }
}

TEST(KrollTodoText, ResultRowAndRewrittenDrugLine) {
  TStateFixture F;
  F.Drugs.Add("din=111,drugname=First");
  F.Drugs.Add("din=222,\"drugname=Second drug\",workorderid=abc");
  // The working copy differs from the line: its changes reach the JSON only.
  F.State.DrugRow = TNameValueList::FromCommaText(F.Drugs.Lines()[1]);
  F.State.DrugRow.SetValue("drugid", "999");

  TCreateToDoNewRxResponseData Accepted;
  Accepted.IsAccepted = true;
  Accepted.ToDoId = 5012;
  AddTodoResultRow(F.State, 1, Accepted, true, "Accepted");
  ASSERT_EQ(F.Results.Count(), 1u);
  EXPECT_EQ(F.Results.Lines()[0], "1=Accepted/0/5012/5012");
  EXPECT_EQ(F.Drugs.Lines()[0], "din=111,drugname=First");
  const TNameValueList Line = TNameValueList::FromCommaText(F.Drugs.Lines()[1]);
  EXPECT_EQ(Line.Value("drugname"), "Second drug");
  // drugid was set only on the working copy, so the rewritten line, rebuilt from its original
  // fields, lacks it.
  EXPECT_EQ(Line.Value("drugid"), "");
  EXPECT_EQ(Line.Value("InsertStatus"), "Accepted");
  EXPECT_EQ(Line.Value("todoid"), "5012");
  EXPECT_EQ(Line.Value("workorderid"), "abc");  // no work order on the request
  EXPECT_EQ(Line.Value("todojson"), BuildTodoJson(F.State, Accepted, true));

  TCreateToDoNewRxResponseData Rejected;
  Rejected.ResponseType = createtodonewrxresponsetypeCreateToDoNewRxResponseTypePatIdNotFound;
  F.State.Data().WorkOrderId = 77;
  F.State.Data().WorkOrderIdSpecified = true;
  AddTodoResultRow(F.State, 0, Rejected, false, "NotAccepted3");
  EXPECT_EQ(F.Results.Lines()[1], "0=NotAccepted3/3/0/0");
  const TNameValueList First = TNameValueList::FromCommaText(F.Drugs.Lines()[0]);
  EXPECT_EQ(First.Value("InsertStatus"), "NotAccepted3");
  EXPECT_EQ(First.Value("todoid"), "0");
  EXPECT_EQ(First.Value("workorderid"), "77");

  // The comment-only to-do has no drug line to rewrite.
  AddTodoResultRow(F.State, 2, Accepted, true, "Accepted");
  EXPECT_EQ(F.Results.Count(), 3u);
  EXPECT_EQ(F.Drugs.Count(), 2u);
}

TEST(KrollTodoText, NameHelpers) {
  // StripDobPhnTail cuts at a DOB or PHN marker or a '/', then trims. A word that merely starts
  // with those letters, such as Dobson, is left whole.
  EXPECT_EQ(StripDobPhnTail("SMITH DOB: 1950-01-02"), "SMITH");
  EXPECT_EQ(StripDobPhnTail("Smith/John"), "Smith");
  EXPECT_EQ(StripDobPhnTail("  Jones phn 9876543210 "), "Jones");
  EXPECT_EQ(StripDobPhnTail("Dobson"), "Dobson");
  // Month names, B.C., blanks, null and birth-date words count as junk, and so does MAYER, while
  // ONTARIO does not.
  for (const char* Junk : {"B.C.", "MAY", "June", "MAYER", "", " null ", "on", "DOB", "Birthday"}) {
    EXPECT_TRUE(NamePartIsJunk(Junk)) << Junk;
  }
  for (const char* Name : {"Smith", "Bob", "ONTARIO"}) EXPECT_FALSE(NamePartIsJunk(Name)) << Name;
  EXPECT_TRUE(ContainsDobPhnText("SMITH DOB 1950"));
  EXPECT_TRUE(ContainsDobPhnText("Smith phn 123"));
  EXPECT_FALSE(ContainsDobPhnText("MAY"));
  EXPECT_FALSE(ContainsDobPhnText("PHNOM"));
  // FirstNonNull trims each value and skips blank and null ones in any case.
  EXPECT_EQ(FirstNonNull(" ", "NULL", " x ", "y"), "x");
  EXPECT_EQ(FirstNonNull("", "null", "", " d "), "d");

  const TNameValueList List({"patlookupLastname=Upper", "patlookuplastname=Lower", "novalue"});
  // ExactPatientValue matches the key only with its exact case and gives nothing for an entry
  // without '='.
  EXPECT_EQ(ExactPatientValue(List, "patlookuplastname"), "Lower");
  EXPECT_EQ(ExactPatientValue(List, "PATLOOKUPLASTNAME"), "");
  EXPECT_EQ(ExactPatientValue(List, "novalue"), "");
}

TEST(KrollTodoText, PatientNameOnTodos) {
  struct TCase {
    const char* What;
    std::vector<std::string> Patient;
    std::string Name;
    bool Contaminated;
  } Cases[] = {
      {"lookup names", {"patlookuplastname=SMITH", "patlookupfirstname=JOHN"}, "Smith,John", false},
      {"birth date in the last name",
       {"patlookuplastname=SMITH DOB 1950-01-02", "patlookupfirstname=JOHN"},
       "Smith,John",
       true},
      {"junk first names everywhere",
       {"patlookuplastname=SMITH", "patlookupfirstname=June", "patfirstname=JUNE"},
       "Smith,June",
       true},
      {"no name keys", {"patid=5"}, "", false},
      {"conflict",
       {"patientdoctorconflict=y", "PatientName=Smith, John", "patlookuplastname=SMITH"},
       "",
       false},
      {"whole name first",
       {"PatientName=SMITH, JANE DOB 1950", "patlookuplastname=OTHER"},
       "Smith, Jane",
       false},
      {"junk whole name falls back",
       {"PatientName=MAY", "patlastname=Doe", "patfirstname=Ann"},
       "Doe,Ann",
       false},
      {"second chain by spelling",
       {"PatLookupLastName=Brown", "patlookupFirstname=null", "firstname=Tom"},
       "Brown,Tom",
       false},
      {"flag",
       {"patientnamecontaminated=Y", "patlastname=Lee", "patfirstname=Kim"},
       "Lee,Kim",
       true},
  };
  for (const TCase& Case : Cases) {
    const TNameValueList Patient(Case.Patient);
    // A y conflict flag yields no name. Otherwise the whole PatientName comes first, cut at DOB
    // and title-cased, unless it is junk; then come the lookup and plain last and first names.
    // Mixed-case keys such as PatLookupLastName are still found, and a null first name gives way
    // to firstname. DOB text, junk first names or the explicit flag mark a name contaminated.
    EXPECT_EQ(PatientNameFromLists(Patient), Case.Name) << Case.What;
    EXPECT_EQ(PatientNameContaminated(Patient), Case.Contaminated) << Case.What;
  }
}

TEST(KrollTodoText, DoctorNamePrefixesAreStrippedInOrder) {
  struct TCase {
    std::string In;
    std::string Out;
  } Cases[] = {
      {"DR. DR JANE DOE", "Jane Doe"},
      {"OSCAR RX Dr Smith", "Smith"},
      {"RX DR. SMITH", "Smith"},
      {"DR. OSCAR SMITH", "Oscar Smith"},
      {"  dr  dr adams ", "Adams"},
      {"Drew Carey", "Drew Carey"},
      {"", ""},
  };
  // Leading title and prefix words are removed repeatedly, in any case and with or without a dot,
  // then the rest is title-cased. A two-word prefix is removed only as its pair, so the fourth
  // case keeps its middle word, and Drew is not taken for Dr.
  for (const TCase& Case : Cases) EXPECT_EQ(CleanDoctorName(Case.In), Case.Out) << Case.In;
}

}  // namespace
}  // namespace orv
