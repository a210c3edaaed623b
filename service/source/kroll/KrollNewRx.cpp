/*
 * Turns parsed fax data, held as name-value lists, into Kroll new-prescription to-dos. InsertNewrx
 * builds one TNewRxCreation state and sends one of two things. With no drug lines it sends a
 * single comment-only to-do. Otherwise SendDrugTodo sends one to-do per drug line, filling a fresh
 * request from the prescriber, patient, drug, copy-from and image fields in a fixed order. Every
 * send goes through SendAndRecord, which writes a result row and updates the RequestSent and
 * OutcomeUnknown flags that a guard copies into the caller's outcome.
 */
#include "kroll/KrollNewRx.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

#include "core/MiscUtils.h"
#include "kroll/KrollRxLookup.h"
#include "kroll/KrollTextUnits.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoResponse_Unit.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/KrollConn.h"

namespace orv {

namespace {

std::string Trimmed(std::string_view Text) { return std::string(TrimBlanks(Text)); }

// Characters a number run may hold: digits, both signs, and both "," and ".", since ParseNumber
// turns each comma into the point.
bool IsNumberChar(char Ch) {
  return (Ch >= '0' && Ch <= '9') || Ch == '+' || Ch == ',' || Ch == '-' || Ch == '.';
}

// A whole run as a decimal number with "." as the point: an optional sign, digits with at
// most one point. False with the reason otherwise.
bool ConvertRun(const std::string& Run, double& Value, std::string& Reason) {
  const char* First = Run.data();
  const char* Last = Run.data() + Run.size();
  // from_chars takes no "+", and after one it must not find a second sign.
  const bool Plus = *First == '+';
  if (Plus) ++First;
  double Parsed = 0;
  // A run that is empty after a leading "+", or has a second sign right after it, fails at once:
  // "+" and "+-3" are refused, while "-3.5" parses. The fixed format takes no exponent, and End
  // must reach the run's end, so "1.2.3" fails at its second point.
  const bool Starts = First != Last && !(Plus && *First == '-');
  if (Starts) {
    const auto [End, Error] = std::from_chars(First, Last, Parsed, std::chars_format::fixed);
    if (Error == std::errc() && End == Last && std::isfinite(Parsed)) {
      Value = Parsed;
      return true;
    }
  }
  Reason = "'" + Run + "' is not a valid floating point value";
  return false;
}

namespace tu = textunits;

constexpr double kDueAfterSeconds = 14400;

// Only a lone "Y" after trimming, in either case, counts; "Yes" is false.
bool IsYes(std::string_view Text) { return UpperAscii(Trimmed(Text)) == "Y"; }

int IntegerOrZero(std::string_view Text) { return tu::IntegerOrZero(tu::Trim(tu::ToUnits(Text))); }

int IntegerOr(std::string_view Text, int Default) {
  int Value = 0;
  return tu::TryInteger(tu::Trim(tu::ToUnits(Text)), Value) ? Value : Default;
}

// A length in the units of textunits::ToUnits, not in bytes.
size_t Length(std::string_view Text) { return tu::ToUnits(Text).size(); }

const char* TrueFalse(bool Value) { return Value ? "True" : "False"; }

std::string ListText(const TNameValueList& List) {
  std::string Text;
  for (const std::string& Line : List.Lines()) Text += Line + "\n";
  return Text;
}

std::string ShortestDecimal(double Value) {
  char Buffer[64];
  const auto Result = std::to_chars(Buffer, Buffer + sizeof Buffer, Value);
  return std::string(Buffer, Result.ptr);
}

// Now plus four hours as a Kroll day count: the local date-time's day number less
// DateDelta.
double DueDate(double DateDelta) {
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  // UTC seconds plus the zone's offset give local seconds; dividing by 86400 gives the local day
  // number from 1970 with the time of day as its fraction, e.g. 10:00 local plus four hours is
  // 14:00, fraction 0.583.
  const double LocalSeconds =
      static_cast<double>(Now) + static_cast<double>(Local.tm_gmtoff) + kDueAfterSeconds;
  return LocalSeconds / 86400.0 + kKrollDateDelta - DateDelta;
}

// Sends the current request and records its answer under RowIndex.
void SendAndRecord(TNewRxCreation& State, int RowIndex, bool CommentOnly) {
  // A missing box raises before anything else, and the connection is made before the hook, so a
  // failure to connect leaves the hook unrun.
  if (State.Box == nullptr) throw EKroll(kKrollNotConnected);
  State.Box->BlockingConnect();
  // Emptied before it runs: it runs once even if it raises, which ends the call here.
  if (State.BeforeFirstTodo) std::exchange(State.BeforeFirstTodo, nullptr)();
  // Reset before sending, so an exception from the send leaves no earlier to-do's answer in
  // LastResponse.
  State.LastResponse.reset();
  State.LastResponse = State.Box->SendAndGetResponse(*State.Request, &State.RequestSent);
  const auto* Answer = dynamic_cast<const TCreateToDoNewRxResponse*>(State.LastResponse.get());
  if (Answer == nullptr || !Answer->ResponseData) {
    // Kroll took the request but did not say what became of it: it may hold a to-do.
    State.OutcomeUnknown = true;
    State.Log("newrx todo answer without ResponseData; outcome unknown");
    AddTodoResultRow(State, RowIndex, TCreateToDoNewRxResponseData(), false,
                     "NotAccepted: no ResponseData");
    return;
  }
  const TCreateToDoNewRxResponseData& Data = *Answer->ResponseData;
  // ResponseType as a number is appended to the result text, e.g. type 3 gives "NotAccepted3".
  const std::string Type = std::to_string(static_cast<unsigned>(Data.ResponseType));
  if (Data.IsAccepted) {
    if (CommentOnly) State.Log("Accepted");
    AddTodoResultRow(State, RowIndex, Data, true, "Accepted");
  } else {
    if (CommentOnly) State.Log("NotACCEPTEd" + Type);
    AddTodoResultRow(State, RowIndex, Data, false, "NotAccepted" + Type);
  }
}

// Does not call NewRequest: it sends the request State was built with, whose due date InsertNewrx
// set. Its comment places it as 1 of 1 and ties it to the scan with "DRF=<scan id>|0". A created
// image is attached only when its id is at least 1, and the answer goes into row 0.
void SendCommentOnlyTodo(TNewRxCreation& State) {
  TCreateToDoNewRxRequestData& Data = State.Data();
  Data.ToDoOrigin = "Efax";
  StartTodoComment(State);
  AddPositionPiece(State, 0, 1);
  AddScanIdPiece(State);
  if (!State.ScanId.empty()) AddCommentPiece(State, "DRF=" + State.ScanId + "|0");
  AddClassificationPiece(State);
  AddFaxAiPieces(State);
  if (State.CreatedImageId >= 1) {
    Data.ScriptImageId = State.CreatedImageId;
    Data.ScriptImageIdSpecified = true;
  }
  ApplyDocumentWorkOrder(State);
  State.Log("beforeapi call");
  SendAndRecord(State, 0, true);
}

// "docid" wins over "doctorid"; a text that is not a positive integer leaves DocIdSpecified false,
// with the name cleared before the final "Unknown" check. Without either id, a lookup last name of
// two units or more replaces "docname" as "last,first": "Li" and "Ann" give "Li,Ann".
void ApplyPrescriber(TNewRxCreation& State) {
  TCreateToDoNewRxRequestData& Data = State.Data();
  const TNameValueList& Doctor = State.Doctor;
  const std::string DocIdText = Doctor.Value("docid");
  const std::string DoctorIdText = Doctor.Value("doctorid");
  if (!DocIdText.empty() || !DoctorIdText.empty()) {
    Data.DocId = IntegerOr(DocIdText.empty() ? DoctorIdText : DocIdText, -1);
    Data.DocIdSpecified = Data.DocId > 0;
    Data.DoctorName.clear();
  } else {
    if (Length(Doctor.Value("docname")) >= 2) Data.DoctorName = Doctor.Value("docname");
    if (Length(Doctor.Value("doclookupLastname")) >= 2) {
      Data.DoctorName =
          Doctor.Value("doclookupLastname") + "," + Doctor.Value("doclookupfirstname");
    }
  }
  Data.DoctorName = CleanDoctorName(Data.DoctorName);
  ApplyDoctorLocation(State);
  State.Log("at doc license");
  if (!Data.DocIdSpecified && Data.DoctorName.empty()) Data.DoctorName = "Unknown";
}

// The name is always built from the lists, but with a usable patid it is kept only when it came
// from the rx lookup. A patid is skipped when the name source holds DOB or PHN text. Without a
// specified id, the name, or "Unknown,Unknown", goes into the comment instead.
void ApplyPatient(TNewRxCreation& State) {
  TCreateToDoNewRxRequestData& Data = State.Data();
  const TNameValueList& Patient = State.Patient;
  Data.PatientName = PatientNameFromLists(Patient);
  if (!Patient.Value("patid").empty()) {
    if (PatientNameContaminated(Patient)) {
      State.Log(
          "Skipping PatId on new-rx todo because patient name source contains DOB/PHN text. "
          "Clean PatientName=" +
          KrollLogName(Data.PatientName));
    } else {
      Data.PatId = IntegerOr(Patient.Value("patid"), -1);
      Data.PatIdSpecified = true;
      if (!IsYes(Patient.Value("patnamefromrxlookup"))) Data.PatientName.clear();
    }
  }
  if (!Data.PatIdSpecified) {
    if (Data.PatientName.empty()) Data.PatientName = "Unknown,Unknown";
    AddCommentPiece(State, "Patient=" + Data.PatientName);
  }
  State.Log("newrx todo patient request PatId=" + std::to_string(Data.PatId) + " PatIdSpecified=" +
            TrueFalse(Data.PatIdSpecified) + " PatientName=" + KrollLogName(Data.PatientName));
}

// Runs only when the row has no drug id of at least 1 and the patient list does not ask to skip
// it; only a result of exactly 1 is taken as a selection. A selection rewrites the row, so this
// must run before ApplyDrug, which reads "drugid" from it.
void RunDrugFallback(TNewRxCreation& State) {
  TNameValueList& Row = State.DrugRow;
  if (IntegerOrZero(Row.Value("drugid")) >= 1 || IsYes(State.Patient.Value("skipkrolldruglookup")))
    return;
  State.Log("KROLL DRUG FALLBACK todo start drugname=" + Row.Value("drugname") + " strength=" +
            Row.Value("strength") + " qty=" + Row.Value("QTY") + " form=" + Row.Value("form"));
  std::string DrugId;
  double PackSize = 0;
  TNameValueList Detail;
  const int32_t Found = FindDrugFallback(State.Box, Row.Value("drugname"), Row.Value("strength"),
                                         ParseNumber(Row.Value("QTY"), 0, State.LogProc), DrugId,
                                         PackSize, &Detail, State.LogProc, Row.Value("form"));
  if (Found != 1) {
    State.Log("KROLL DRUG FALLBACK todo no selection");
    return;
  }
  Row.SetValue("drugid", DrugId);
  Row.SetValue("drugnamefromkrollfallback", "Y");
  Row.SetValue("drugfallbackreason", Detail.Value("reason"));
  if (!Detail.Value("din").empty()) Row.SetValue("din", Detail.Value("din"));
  if (!Detail.Value("brandname").empty()) Row.SetValue("drugname", Detail.Value("brandname"));
  if (!Detail.Value("strength").empty()) Row.SetValue("strength", Detail.Value("strength"));
  if (PackSize > 0) Row.SetValue("packsize", ShortestDecimal(PackSize));
  State.Log("KROLL DRUG FALLBACK todo selected drgid=" + Row.Value("drugid") +
            " reason=" + Row.Value("drugfallbackreason") + " brand=" + Detail.Value("brandname") +
            " mfr=" + Detail.Value("mfr"));
}

// A mixture id of 1 or more wins and clears the drug id and name. Otherwise a drug id clears the
// free-text name unless the name came from the rx lookup, and only with a drug id is a pack size
// of 1 or more sent. With neither, the name is "drugname strength", e.g. "amoxicillin 500mg",
// before ProperCaseName. The DIN is sent unless a mixture is set or it reads "NODIN".
void ApplyDrug(TNewRxCreation& State) {
  TCreateToDoNewRxRequestData& Data = State.Data();
  const TNameValueList& Row = State.DrugRow;
  const int MixId = IntegerOrZero(Row.Value("mixid"));
  const int DrugId = IntegerOrZero(Row.Value("drugid"));
  if (MixId >= 1) {
    Data.MixId = MixId;
    Data.MixIdSpecified = true;
    Data.DrgId = 0;
    Data.DrgIdSpecified = false;
    Data.DrugName.clear();
    State.Log("newrx mixture override selected mixid=" + std::to_string(MixId));
  } else if (DrugId >= 1) {
    Data.DrgId = DrugId;
    Data.DrgIdSpecified = true;
    Data.DrugName.clear();
    if (IsYes(Row.Value("drugnamefromrxlookup"))) {
      Data.DrugName = Trimmed(Row.Value("drugname") + " " + Row.Value("strength"));
    }
    const int PackSize = IntegerOrZero(Row.Value("packsize"));
    if (PackSize >= 1) {
      Data.PackSize = PackSize;
      Data.PackSizeSpecified = true;
    }
  } else {
    Data.DrgId = 0;
    Data.DrgIdSpecified = false;
    if (!Row.Value("drugname").empty())
      Data.DrugName = Row.Value("drugname") + " " + Row.Value("strength");
  }
  Data.DrugName = ProperCaseName(Data.DrugName);
  if (!Data.MixIdSpecified && Row.Value("din") != "NODIN") Data.DIN = Row.Value("din");
}

// An rx number from the row ("rxnumber", else "rxnum") is used when ValidateCopyFromRx accepts it.
// Otherwise the active profile is searched by Data.DrgId, so this must follow ApplyDrug, and a
// number found there is written back to the row and noted in the comment.
void ApplyCopyFrom(TNewRxCreation& State) {
  TCreateToDoNewRxRequestData& Data = State.Data();
  std::string RxNumber = Trimmed(State.DrugRow.Value("rxnumber"));
  if (RxNumber.empty()) RxNumber = Trimmed(State.DrugRow.Value("rxnum"));
  if (ValidateCopyFromRx(State, RxNumber)) {
    Data.CopyFromRxNum = IntegerOrZero(RxNumber);
    Data.CopyFromRxNumSpecified = true;
    State.Log("CopyFromRxNum set to " + RxNumber + " source=json");
    return;
  }
  RxNumber.clear();
  if (FindProfileCopyFrom(State, std::to_string(Data.DrgId), RxNumber) &&
      ValidateCopyFromRx(State, RxNumber)) {
    Data.CopyFromRxNum = IntegerOrZero(RxNumber);
    Data.CopyFromRxNumSpecified = true;
    State.DrugRow.SetValue("rxnumber", RxNumber);
    AddCommentPiece(State, "ProfileCopyFrom=" + RxNumber);
    State.Log("CopyFromRxNum set to " + RxNumber + " source=active-profile");
  }
}

void SendDrugTodo(TNewRxCreation& State, int Index, int Count) {
  State.Log("processing-" + std::to_string(Index));
  // DrugRow is replaced by line Index parsed as comma text, and NewRequest runs before any field
  // of this drug's request is set.
  State.DrugRow = TNameValueList::FromCommaText(State.Drugs.Lines()[static_cast<size_t>(Index)]);
  State.Log(ListText(State.DrugRow));
  State.NewRequest();
  TCreateToDoNewRxRequestData& Data = State.Data();
  const TNameValueList& Row = State.DrugRow;
  const TNameValueList& Patient = State.Patient;
  Data.DueDate = DueDate(State.DateDelta);
  Data.DueDateSpecified = true;
  Data.ToDoOrigin = "Efax";
  State.Log("At Origin");

  StartTodoComment(State);
  AddPositionPiece(State, Index, Count);
  AddScanIdPiece(State);
  // ADT text is skipped when the lookup last name reads "null". An adtid below 1, or not a number,
  // names the patient as "ADT="; a positive one names it as "Patient=", but only when a patid is
  // present.
  if (!Patient.Value("adtid").empty() && Patient.Value("patlookupLastname") != "null") {
    if (IntegerOrZero(Patient.Value("adtid")) < 1) {
      AddCommentPiece(State, "ADT=" + PatientNameFromLists(Patient));
    } else if (!Trimmed(Patient.Value("patid")).empty()) {
      AddCommentPiece(State, "Patient=" + PatientNameFromLists(Patient));
    }
  }
  if (!Row.Value("bundleid").empty()) {
    // Some bundles name the request "reqid"; without it the piece would lose the request.
    std::string RequestId = Row.Value("medreqid");
    if (RequestId.empty()) RequestId = Row.Value("reqid");
    AddCommentPiece(State, "DRF=" + Row.Value("bundleid") + "|" + RequestId);
  }
  LookupRxNumber(State);
  AddClassificationPiece(State);
  AddFaxAiPieces(State);
  State.Log("at comment");
  Data.OralWritten = rxoralwrittenRxOralWrittenFaxed;

  ApplyPrescriber(State);
  ApplyPatient(State);
  Data.Sig = Row.Value("Sig");
  const std::string Quantity = Row.Value("QTY");
  if (!Quantity.empty()) {
    // An unparsable or zero quantity is sent as 9999: "30 tabs" gives 30, and "none" gives 9999.
    Data.DispQty = ParseNumber(Quantity, 0, State.LogProc);
    if (Data.DispQty == 0) Data.DispQty = 9999;
    Data.DispQtySpecified = true;
  }
  RunDrugFallback(State);
  ApplyDrug(State);
  ApplyCopyFrom(State);

  State.Log("imageid=" + Row.Value("imageid") +
            " createdimgid=" + std::to_string(State.CreatedImageId));
  // An image created for this fax wins over the row's own "imageid".
  if (State.CreatedImageId >= 1) {
    Data.ScriptImageId = State.CreatedImageId;
    Data.ScriptImageIdSpecified = true;
  } else if (IntegerOrZero(Row.Value("imageid")) >= 1) {
    Data.ScriptImageId = IntegerOrZero(Row.Value("imageid"));
    Data.ScriptImageIdSpecified = true;
  }
  State.Log("at image");

  // Only "TRUE" or "FALSE", in any case and with no surrounding spaces, set the product selection;
  // anything else leaves it as the request had it.
  const std::string Substitution = UpperAscii(Row.Value("substitution"));
  if (Substitution == "TRUE")
    Data.ProductSelection = productselectionProductSelectionPharmacistsChoice;
  if (Substitution == "FALSE")
    Data.ProductSelection = productselectionProductSelectionPrescribersChoice;
  const std::string Sig = Row.Value("Sig");
  if (!Sig.empty()) {
    Data.Sig = Sig;
    const std::string UpperSig = UpperAscii(Sig);
    // A sig naming additional instructions or "DAY 1" is also copied into the rx comment.
    if (UpperSig.find("ADDITIONAL INSTRUCTIONS") != std::string::npos ||
        UpperSig.find("DAY 1") != std::string::npos) {
      Data.RxComment = Sig;
    }
  }
  if (!Row.Value("refills").empty()) {
    // The authorised quantity is the quantity times refills plus one: QTY 30 with 2 refills gives
    // 90. A zero product, which an empty QTY also gives, becomes 9999.
    Data.AuthQty = ParseNumber(Quantity, 0, State.LogProc) *
                   (static_cast<double>(IntegerOrZero(Row.Value("refills"))) + 1);
    if (Data.AuthQty == 0) Data.AuthQty = 9999;
    Data.AuthQtySpecified = true;
  }
  if (!Row.Value("dayssupply").empty()) {
    // A non-numeric days supply is sent as 0 and still marked specified.
    Data.DaysSupply = IntegerOrZero(Row.Value("dayssupply"));
    Data.DaysSupplySpecified = true;
  }
  State.Log("at duration");

  ApplyDocumentWorkOrder(State);
  Data.RxStatus = rxstatusRxStatusFill;
  State.Log("newrx drug request DrgId=" + std::to_string(Data.DrgId) + " DrgIdSpecified=" +
            TrueFalse(Data.DrgIdSpecified) + " DrugName=" + Data.DrugName + " Sig=" + Data.Sig);
  State.Log("imageid b4 blockingconnect=" + std::to_string(Data.ScriptImageId));
  SendAndRecord(State, Index, false);
  State.Log("after insert-" + State.Drugs.Lines()[static_cast<size_t>(Index)]);
}

}  // namespace

// Outcome is cleared first. BeforeFirstTodo is handed to the state and run only by the first
// SendAndRecord. An exception from any send ends the loop, so later drug lines are not sent, and
// it reaches the caller after the flags are copied out.
void InsertNewrx(TKrollBox* Box, TNameValueList& Patient, TNameValueList& Doctor,
                 TNameValueList& Drugs, TNameValueList& Results, int32_t CreatedImageId,
                 double DateDelta, const std::string& ScanId, const KrollLogProc& Log,
                 TNewRxOutcome& Outcome, const std::function<void()>& BeforeFirstTodo) {
  Outcome = TNewRxOutcome();
  TNewRxCreation State(Box, Patient, Doctor, Drugs, Results, CreatedImageId, DateDelta, ScanId,
                       Log);
  State.BeforeFirstTodo = BeforeFirstTodo;
  // The flags are handed out however the call ends: a later exception must not hide them.
  struct TFlagsOut {
    TNewRxCreation& State;
    TNewRxOutcome& Out;
    ~TFlagsOut() {
      Out.RequestSent = State.RequestSent;
      Out.OutcomeUnknown = State.OutcomeUnknown;
    }
  } FlagsOut{State, Outcome};

  State.Log("Entering InsertNewrx");
  State.Log(ListText(Patient));
  State.Log(ListText(Doctor));
  State.Log(ListText(Drugs));
  // Sets the due date of the request that the comment-only path sends; each drug to-do sets its
  // own after NewRequest.
  State.Data().DueDate = DueDate(DateDelta);
  State.Data().DueDateSpecified = true;
  State.Log("check blank =-1");
  const int Count = State.DrugLineCount();
  State.Log("insertinto newrx numrxs=" + std::to_string(Count));
  if (Count == 0) {
    SendCommentOnlyTodo(State);
    return;
  }
  for (int Index = 0; Index < Count; ++Index) SendDrugTodo(State, Index, Count);
}

// Returns 0, never raising, in each of these cases: a non-positive id, no box, a connect result
// other than 1, an answer of another type, or no matching to-do with a positive work order. A
// std::exception also gives 0 and is logged. The search includes pending new-rx to-dos.
int32_t LookupTodoWorkOrder(TNewRxCreation& State, int32_t TodoId) {
  if (TodoId <= 0) return 0;
  try {
    TSearchToDoRequest Request;
    Request.SearchCriteria = std::make_unique<TToDoSearchCriteria>();
    Request.SearchCriteria->Id = TodoId;
    Request.SearchCriteria->IdSpecified = true;
    Request.SearchOptions = std::make_unique<TToDoSearchOptions>();
    Request.SearchOptions->IncludePendingNewRx = true;
    if (State.Box == nullptr || State.Box->BlockingConnect() != 1) return 0;
    const std::unique_ptr<TProtoMessage> Answer = State.Box->SendAndGetResponse(Request);
    const auto* Found = dynamic_cast<const TSearchToDoResponse*>(Answer.get());
    if (Found == nullptr) return 0;
    for (const TToDo& Todo : Found->SearchResults) {
      if (Todo.Id == TodoId && Todo.WorkOrderId > 0) return Todo.WorkOrderId;
    }
    return 0;
  } catch (const std::exception& Error) {
    State.Log("newrx todo WorkOrderId lookup failed todoid=" + std::to_string(TodoId) + ": " +
              Error.what());
    return 0;
  }
}

// Example: "Qty: 1,5 tabs" in double quotes loses its quotes, then everything through the first
// colon, then the text before the first number character; the run "1,5" becomes "1.5" and gives
// 1.5. Empty text, "NULL" in any case, or no run gives Default without a log line, while a run
// that fails to convert, like "1-2", is logged and gives Default.
double ParseNumber(std::string_view Text, double Default, const KrollLogProc& Log) {
  std::string Work = Trimmed(Text);
  if (Work.empty()) return Default;
  std::string Upper = Work;
  for (char& Ch : Upper) Ch = static_cast<char>(Ch >= 'a' && Ch <= 'z' ? Ch - 32 : Ch);
  if (Upper == "NULL") return Default;
  if (Work.size() >= 2 && ((Work.front() == '"' && Work.back() == '"') ||
                           (Work.front() == '\'' && Work.back() == '\''))) {
    Work = Work.substr(1, Work.size() - 2);
  }
  const size_t Colon = Work.find(':');
  if (Colon != std::string::npos) Work.erase(0, Colon + 1);

  size_t Start = 0;
  while (Start < Work.size() && !IsNumberChar(Work[Start])) ++Start;
  size_t End = Start;
  while (End < Work.size() && IsNumberChar(Work[End])) ++End;
  std::string Run = Work.substr(Start, End - Start);
  if (Run.empty()) return Default;
  for (char& Ch : Run) {
    if (Ch == ',') Ch = '.';
  }
  double Value = 0;
  std::string Reason;
  if (ConvertRun(Run, Value, Reason)) return Value;
  if (Log) Log("Invalid numeric value \"" + std::string(Text) + "\": " + Reason);
  return Default;
}

}  // namespace orv
