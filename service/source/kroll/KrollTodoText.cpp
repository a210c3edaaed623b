/*
 * Builds the text parts of a new-prescription to-do: the "/"-joined comment, two request fields,
 * the result line, the rewritten drug line, the per-to-do JSON, and the patient and prescriber
 * names. Each routine reads the caller's lists through one TNewRxCreation and writes into its
 * current request data through Data(), so a request must exist; the constructor makes the first
 * one. Comment pieces appear in the order the caller adds them, and StartTodoComment empties the
 * comment first. AddTodoResultRow builds the JSON only after it may have taken over Kroll's work
 * order, so the JSON and the rewritten drug line carry the same value.
 */
#include "kroll/KrollTodoText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "core/MiscUtils.h"
#include "kroll/KrollNewRx.h"
#include "kroll/KrollTextUnits.h"

namespace orv {

namespace {

namespace tu = textunits;

std::string Trimmed(std::string_view Text) { return std::string(TrimBlanks(Text)); }

// ASCII letters only, so byte positions in the result match those in Text.
bool IsYes(std::string_view Text) { return UpperAscii(Trimmed(Text)) == "Y"; }

// Compared without trimming; FirstNonNull trims the text before it calls this.
bool IsNullWord(std::string_view Text) { return UpperAscii(Text) == "NULL"; }

// The text is converted to 16-bit units and trimmed before it is read, so blanks around a
// work-order id do not stop it from being read.
int IntegerOrZero(std::string_view Text) { return tu::IntegerOrZero(tu::Trim(tu::ToUnits(Text))); }

// A whole text as a decimal number, "+" allowed in front; false for anything else,
// infinities and NaN included.
bool ReadDecimal(std::string_view Text, double& Value) {
  // The decimal point must be "." (AddClassificationPiece swaps "," first). The fixed format takes
  // no exponent, so "1e2" stops at "e" and fails the End test. "-0.5" parses, while "+-1" and a
  // lone "+" fail. Value is left untouched on any failure.
  const char* First = Text.data();
  const char* Last = Text.data() + Text.size();
  // from_chars takes no "+", and after one it must not find a second sign.
  const bool Plus = First != Last && *First == '+';
  if (Plus) ++First;
  if (First == Last || (Plus && *First == '-')) return false;
  double Parsed = 0;
  const auto [End, Error] = std::from_chars(First, Last, Parsed, std::chars_format::fixed);
  // from_chars reads "inf" and "nan" whatever the format, hence the isfinite test.
  if (Error != std::errc() || End != Last || !std::isfinite(Parsed)) return false;
  Value = Parsed;
  return true;
}

// Up to 15 significant digits, no thousands separators, "." as the decimal point.
std::string JsonNumber(double Value) {
  // to_chars ignores the locale, and 64 bytes hold any 15-digit general form. For example, 88.0
  // gives "88", 0.1 gives "0.1" and 1e20 gives "1e+20".
  char Buffer[64];
  const auto Result =
      std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::general, 15);
  return std::string(Buffer, Result.ptr);
}

const char* JsonBool(bool Value) { return Value ? "true" : "false"; }

// The last Count characters (16-bit code units) of Text.
std::string LastUnits(std::string_view Text, size_t Count) {
  // Counted in 16-bit units, a non-ASCII character is one unit (two for a surrogate pair) rather
  // than its UTF-8 byte count. A text of Count units or fewer comes back as given.
  const tu::TUnits Units = tu::ToUnits(Text);
  if (Units.size() <= Count) return std::string(Text);
  return tu::ToUtf8(Units.substr(Units.size() - Count));
}

bool ContainsAny(std::string_view Text, std::initializer_list<std::string_view> Words) {
  // This is a substring test, not a whole-word one: "BIRTHDATE" matches "BIRTH".
  return std::any_of(Words.begin(), Words.end(), [&](std::string_view Word) {
    return Text.find(Word) != std::string_view::npos;
  });
}

}  // namespace

TNewRxCreation::TNewRxCreation(TKrollBox* Box, TNameValueList& Patient, TNameValueList& Doctor,
                               TNameValueList& Drugs, TNameValueList& Results,
                               int32_t CreatedImageId, double DateDelta, std::string ScanId,
                               KrollLogProc LogProc)
    : Box(Box),
      Patient(Patient),
      Doctor(Doctor),
      Drugs(Drugs),
      Results(Results),
      CreatedImageId(CreatedImageId),
      DateDelta(DateDelta),
      ScanId(std::move(ScanId)),
      LogProc(std::move(LogProc)) {
  // Makes the first request here so that Data() can be dereferenced from construction on; later
  // requests replace it through NewRequest.
  NewRequest();
}

void TNewRxCreation::Log(const std::string& Line) const {
  if (LogProc) LogProc(Line);
}

int TNewRxCreation::DrugLineCount() const {
  // Only the exact value "Blank" marks a fax without drugs. The count is then 0, and
  // AddTodoResultRow's range test turns away every row index.
  return Drugs.Value("Rxnode") == "Blank" ? 0 : static_cast<int>(Drugs.Count());
}

void TNewRxCreation::NewRequest() {
  // Resetting first frees the old request before the new one is made.
  Request.reset();
  Request = std::make_unique<TCreateToDoNewRxRequest>();
  Request->RequestData = std::make_unique<TCreateToDoNewRxRequestData>();
}

void AddCommentPiece(TNewRxCreation& State, std::string_view Piece) {
  // Only the test trims; the piece is appended as passed, blanks included.
  if (Trimmed(Piece).empty()) return;
  std::string& Comment = State.Data().ToDoComment;
  if (Comment.empty()) {
    Comment = Piece;
    return;
  }
  const char Last = Comment.back();
  // The "/" is left out after a line break or an existing "/". So "EFAX" then "ADT=12" gives
  // "EFAX/ADT=12", while a note ending in "\n" is followed directly by "EFAX".
  if (Last != '\n' && Last != '\r' && Last != '/') Comment += '/';
  Comment += Piece;
}

void StartTodoComment(TNewRxCreation& State) {
  State.Data().ToDoComment.clear();
  if (IsYes(State.Patient.Value("patientdoctorcorrected"))) {
    AddCommentPiece(State, Trimmed(State.Patient.Value("patientdoctorcorrectionnote")));
  }
  AddCommentPiece(State, "EFAX");
  AddAdtIdPiece(State);
}

void AddAdtIdPiece(TNewRxCreation& State) {
  const std::string AdtId = Trimmed(State.Patient.Value("adtid"));
  if (AdtId.empty()) {
    State.Log("todo comment ADTID blank");
    return;
  }
  int Value = 0;
  // Text that is not an integer, and values of 0 or below such as "0" or "-3", are logged and left
  // out, so only positive ids reach the comment.
  if (!tu::TryInteger(tu::ToUnits(AdtId), Value) || Value < 1) {
    State.Log("todo comment ADTID not a Kroll id, suppressed " + AdtId);
    return;
  }
  AddCommentPiece(State, "ADT=" + AdtId);
  State.Log("todo comment ADTID " + AdtId);
}

void AddPositionPiece(TNewRxCreation& State, int Index, int Count) {
  // Index is zero-based: Index 0 with Count 3 gives "[1 of 3]", and Count 0 gives "[1 of 1]".
  AddCommentPiece(
      State, "[" + std::to_string(Index + 1) + " of " + std::to_string(std::max(Count, 1)) + "]");
}

void AddScanIdPiece(TNewRxCreation& State) {
  std::string ScanId = Trimmed(State.Patient.Value("scanid"));
  if (ScanId.empty()) return;
  // For example, scanid "SCAN20481234" with rxnumber "7731" gives "1234-7731"; with no Rx digits
  // it gives "ScanId=1234".
  ScanId = LastUnits(ScanId, 4);
  std::string RxDigits = DigitsOnly(State.DrugRow.Value("rxnumber"));
  // rxnum is read only when rxnumber yields no digits.
  if (RxDigits.empty()) RxDigits = DigitsOnly(State.DrugRow.Value("rxnum"));
  // Digits that LooksLikePhoneNumber accepts are dropped, which leads to the "ScanId=" form.
  if (LooksLikePhoneNumber(RxDigits)) RxDigits.clear();
  AddCommentPiece(State, RxDigits.empty() ? "ScanId=" + ScanId : ScanId + "-" + RxDigits);
}

void AddClassificationPiece(TNewRxCreation& State) {
  // Drug-row values win over the patient's, and each field is chosen on its own, so the class id
  // and the confidence may come from different lists.
  std::string ClassId = Trimmed(State.DrugRow.Value("documentclassid"));
  if (ClassId.empty()) ClassId = Trimmed(State.Patient.Value("documentclassid"));
  std::string Confidence = Trimmed(State.DrugRow.Value("documentclassconfidence"));
  if (Confidence.empty()) Confidence = Trimmed(State.Patient.Value("documentclassconfidence"));
  if (ClassId.empty() && Confidence.empty()) return;

  // A decimal comma becomes "." because ReadDecimal takes only "."; unreadable text becomes -1 and
  // leaves the piece without a percent.
  std::replace(Confidence.begin(), Confidence.end(), ',', '.');
  double Number = -1;
  if (!ReadDecimal(Confidence, Number)) Number = -1;
  if (Number < 0) {
    AddCommentPiece(State, "cl=" + ClassId);
    return;
  }
  // Values up to 1 are fractions, and larger ones are already percents. "0,125" gives 12.5, which
  // rounds to 12; "87" stays 87; "1" gives 100.
  if (Number <= 1) Number *= 100;
  // nearbyint rounds a half to the even neighbour in the default rounding mode.
  std::string Digits = JsonNumber(std::nearbyint(Number));
  // A single digit is padded: "0.04" gives 4, written "04%".
  if (Digits.size() < 2) Digits.insert(0, "0");
  AddCommentPiece(State, "cl=" + ClassId + " " + Digits + "%");
}

void AddFaxAiPieces(TNewRxCreation& State) {
  // The order is doctor, patient, drug row, then the sig rule. Each non-blank rule is its own
  // piece, so the same rule in two lists appears twice.
  for (const TNameValueList* List : {&State.Doctor, &State.Patient, &State.DrugRow}) {
    const std::string Rule = Trimmed(List->Value("faxairule"));
    if (!Rule.empty()) AddCommentPiece(State, "FAXAI=" + Rule);
  }
  const std::string SigRule = Trimmed(State.DrugRow.Value("faxaisigrule"));
  if (!SigRule.empty()) AddCommentPiece(State, "FAXAI=" + SigRule);
}

void ApplyDocumentWorkOrder(TNewRxCreation& State) {
  const int LineWorkOrder = IntegerOrZero(State.DrugRow.Value("workorderid"));
  // Only the first positive value sticks. Rows carrying 0, 55 and 77 send no work order on the
  // first request and 55 on the second and third. AddTodoResultRow may also set it from Kroll's
  // answer.
  if (State.DocumentWorkOrder <= 0 && LineWorkOrder > 0) State.DocumentWorkOrder = LineWorkOrder;
  if (State.DocumentWorkOrder > 0) {
    // The Specified flag must be set together with the id; AddTodoResultRow reads it to decide
    // whether to look a work order up.
    State.Data().WorkOrderId = State.DocumentWorkOrder;
    State.Data().WorkOrderIdSpecified = true;
    State.Log("newrx todo using document WorkOrderId=" + std::to_string(State.DocumentWorkOrder));
  }
}

void ApplyDoctorLocation(TNewRxCreation& State) {
  std::string Location = Trimmed(State.Doctor.Value("docaddresslocation"));
  // The second key, the request field's own name, is tried only when the first is blank.
  if (Location.empty()) Location = Trimmed(State.Doctor.Value("DocAddressLoc"));
  if (Location.empty()) {
    State.Log("newrx todo doctor location blank");
    return;
  }
  State.Data().DocAddressLoc = Location;
  State.Log("newrx todo doctor location DocAddressLoc=" + Location);
}

std::string EscapeTodoJsonString(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size() + 8);
  for (const char Ch : Text) {
    switch (Ch) {
      case '"':
        Out += "\\\"";
        break;
      case '\\':
        Out += "\\\\";
        break;
      case '\b':
        Out += "\\b";
        break;
      case '\t':
        Out += "\\t";
        break;
      case '\n':
        Out += "\\n";
        break;
      case '\f':
        Out += "\\f";
        break;
      case '\r':
        Out += "\\r";
        break;
      default:
        // Bytes from 0x80 up are 128 or more after the cast and pass unchanged, so UTF-8 sequences
        // survive; DEL (127) also passes.
        Out += static_cast<unsigned char>(Ch) < 32 ? ' ' : Ch;
    }
  }
  return Out;
}

std::string BuildTodoJson(const TNewRxCreation& State, const TCreateToDoNewRxResponseData& Answer,
                          bool Accepted) {
  // Sent is the request as it stands, including any work order AddTodoResultRow has just taken
  // over.
  const TCreateToDoNewRxRequestData& Sent = *State.Request->RequestData;
  const TNameValueList& Row = State.DrugRow;
  std::string SigExpansion = Row.Value("sigexpansion");
  // longsig stands in when sigexpansion is empty.
  if (SigExpansion.empty()) SigExpansion = Row.Value("longsig");

  std::string Json = "{";
  // Member takes a value that is already JSON: a number, true/false, or a string quoted by Text. A
  // comma goes before every member except the first, which is added while Json holds only "{".
  auto Member = [&Json](std::string_view Key, const std::string& Value) {
    if (Json.size() > 1) Json += ',';
    Json += '"';
    Json += Key;
    Json += "\":";
    Json += Value;
  };
  auto Text = [](std::string_view Value) { return "\"" + EscapeTodoJsonString(Value) + "\""; };
  Member("todoid", std::to_string(Answer.ToDoId));
  Member("accepted", JsonBool(Accepted));
  Member("response_type", std::to_string(static_cast<unsigned>(Answer.ResponseType)));
  Member("patid", std::to_string(Sent.PatId));
  Member("patid_specified", JsonBool(Sent.PatIdSpecified));
  Member("patientname", Text(Sent.PatientName));
  Member("docid", std::to_string(Sent.DocId));
  Member("docid_specified", JsonBool(Sent.DocIdSpecified));
  Member("workorderid", std::to_string(Sent.WorkOrderId));
  Member("workorderid_specified", JsonBool(Sent.WorkOrderIdSpecified));
  Member("drgid", std::to_string(Sent.DrgId));
  Member("drgid_specified", JsonBool(Sent.DrgIdSpecified));
  Member("mixid", std::to_string(Sent.MixId));
  Member("mixid_specified", JsonBool(Sent.MixIdSpecified));
  Member("dispqty", JsonNumber(Sent.DispQty));
  Member("dispqty_specified", JsonBool(Sent.DispQtySpecified));
  Member("authqty", JsonNumber(Sent.AuthQty));
  Member("authqty_specified", JsonBool(Sent.AuthQtySpecified));
  Member("dayssupply", std::to_string(Sent.DaysSupply));
  Member("dayssupply_specified", JsonBool(Sent.DaysSupplySpecified));
  // These members hold the drug row's raw texts, beside the numbers that went into the request;
  // for example, qty as written in the row sits next to dispqty from the request.
  Member("qty", Text(Row.Value("qty")));
  Member("authqty_text", Text(Row.Value("authqty")));
  Member("dayssupply_text", Text(Row.Value("dayssupply")));
  Member("refills", Text(Row.Value("refills")));
  Member("rxnumber", Text(Row.Value("rxnumber")));
  Member("din", Text(Row.Value("din")));
  Member("drugname", Text(Sent.DrugName));
  Member("sig", Text(Sent.Sig));
  Member("sigexpansion", Text(SigExpansion));
  Json += '}';
  return Json;
}

void AddTodoResultRow(TNewRxCreation& State, int RowIndex,
                      const TCreateToDoNewRxResponseData& Answer, bool Accepted,
                      const std::string& Status) {
  TCreateToDoNewRxRequestData& Sent = State.Data();
  // The lookup runs only for an accepted to-do whose request carried no work order. A work order
  // it finds also becomes the document work order, which ApplyDocumentWorkOrder then puts on the
  // following requests.
  if (Accepted && !Sent.WorkOrderIdSpecified) {
    const int32_t WorkOrder = LookupTodoWorkOrder(State, Answer.ToDoId);
    // A result of 0 or below leaves the request and the document work order as they were.
    if (WorkOrder > 0) {
      Sent.WorkOrderId = WorkOrder;
      Sent.WorkOrderIdSpecified = true;
      State.DocumentWorkOrder = WorkOrder;
      State.Log("newrx todo WorkOrderId returned todoid=" + std::to_string(Answer.ToDoId) +
                " workorderid=" + std::to_string(WorkOrder));
    }
  }
  // Built after the work-order step so that the JSON shows an id that has just been taken over.
  const std::string Json = BuildTodoJson(State, Answer, Accepted);
  const std::string TodoId = std::to_string(Answer.ToDoId);
  // The result line is added for every row index, even one that matches no drug line. For example,
  // RowIndex 0, Status "OK", type 1 and to-do 345 give "0=OK/1/345/345".
  State.Results.Add(std::to_string(RowIndex) + "=" + Status + "/" +
                    std::to_string(static_cast<unsigned>(Answer.ResponseType)) + "/" + TodoId +
                    "/" + TodoId);

  // Out-of-range rows, and every row when the drug list is "Rxnode=Blank", stop here with only the
  // result line written.
  if (RowIndex < 0 || RowIndex >= State.DrugLineCount()) return;
  // The line as the caller handed it in: the working copy's changes live in the JSON only.
  TNameValueList Line =
      TNameValueList::FromCommaText(State.Drugs.Lines()[static_cast<size_t>(RowIndex)]);
  Line.SetValue("InsertStatus", Status);
  Line.SetValue("todoid", TodoId);
  if (Sent.WorkOrderIdSpecified) Line.SetValue("workorderid", std::to_string(Sent.WorkOrderId));
  Line.SetValue("todojson", Json);
  // The line is replaced in a copy of all lines, and the list is rebuilt from that copy; the other
  // lines keep their text.
  std::vector<std::string> Lines = State.Drugs.Lines();
  Lines[static_cast<size_t>(RowIndex)] = Line.CommaText();
  State.Drugs = TNameValueList(std::move(Lines));
}

std::string ExactPatientValue(const TNameValueList& List, std::string_view Name) {
  for (const std::string& Line : List.Lines()) {
    // Lines without "=" are skipped. The value is everything after the first "=", so it may itself
    // contain "=".
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos) continue;
    // Case counts: "PatientName" does not match "patientname".
    if (std::string_view(Line).substr(0, Eq) == Name) return Line.substr(Eq + 1);
  }
  return {};
}

std::string FirstNonNull(std::string_view A, std::string_view B, std::string_view C,
                         std::string_view D) {
  for (std::string_view Candidate : {A, B, C, D}) {
    std::string Value = Trimmed(Candidate);
    if (!Value.empty() && !IsNullWord(Value)) return Value;
  }
  // When all four are blank or null, D comes back trimmed even if it reads "null";
  // PatientNameFromLists catches that with NamePartIsJunk.
  return Trimmed(D);
}

std::string StripDobPhnTail(std::string_view Text) {
  static constexpr std::string_view kTailMarkers[] = {
      " DOB",           " DOB:",      " D.O.B",      " D.O.B:", " DOV",  " DOV:",
      " DATE OF BIRTH", " BIRTHDATE", " BIRTH DATE", " PHN",    " PHN:", " HEALTH",
      " HEALTH INS",    " HIN",       " HCN",        " MRN",    "/"};
  std::string Out = Trimmed(Text);
  for (std::string_view Marker : kTailMarkers) {
    // Markers are tried in list order on the shrinking text, and each cuts at its first match in
    // the uppercased copy. "Smith DOB: 1970/01/02 PHN 9" is cut at " DOB" to "Smith"; "Smith/John"
    // is cut at "/" to "Smith".
    const size_t Pos = UpperAscii(Out).find(Marker);
    if (Pos != std::string::npos) Out = Trimmed(std::string_view(Out).substr(0, Pos));
  }
  return Trimmed(Out);
}

bool NamePartIsJunk(std::string_view Text) {
  std::string Upper = UpperAscii(Trimmed(Text));
  // Dots are removed before matching, so "B.C." counts as the code "BC" and "D.O.B" as "DOB".
  std::erase(Upper, '.');
  if (Upper.empty() || Upper == "NULL") return true;
  // Month and birth words match anywhere in the part, while province codes match only as the whole
  // part.
  if (ContainsAny(Upper, {"DOB", "DOV", "DATE OF BIRTH", "BIRTH", "JANUARY", "FEBRUARY", "MARCH",
                          "APRIL", "MAY", "JUNE", "JULY", "AUGUST", "SEPTEMBER", "OCTOBER",
                          "NOVEMBER", "DECEMBER"})) {
    return true;
  }
  static constexpr std::string_view kProvinces[] = {"BC", "B C", "ON", "AB", "SK", "MB", "QC",
                                                    "NB", "NS",  "NL", "PE", "YT", "NT", "NU"};
  return std::find(std::begin(kProvinces), std::end(kProvinces), Upper) != std::end(kProvinces);
}

// Unlike NamePartIsJunk, " PHN" and " HEALTH" need a blank in front, so a field holding only "PHN"
// does not count. "D.O.B" is matched as written because no dots are removed here.
bool ContainsDobPhnText(std::string_view Text) {
  // May is left out on purpose: it is a common name part.
  return ContainsAny(UpperAscii(Trimmed(Text)),
                     {"DOB", "DOV", "D.O.B", "DATE OF BIRTH", "BIRTHDATE", "BIRTH DATE", " PHN",
                      " HEALTH", "JANUARY", "FEBRUARY", "MARCH", "APRIL", "JUNE", "JULY", "AUGUST",
                      "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"});
}

std::string PatientNameFromLists(const TNameValueList& Patient) {
  if (IsYes(Patient.Value("patientdoctorconflict"))) return {};
  auto Exact = [&Patient](std::string_view Name) { return ExactPatientValue(Patient, Name); };

  // The whole "PatientName" line is tried first. An empty result, a lone "," or junk such as a
  // province code falls through to the separate parts.
  const std::string Whole = ProperCaseName(StripDobPhnTail(Exact("PatientName")));
  if (!Whole.empty() && Whole != "," && !NamePartIsJunk(Whole)) return Whole;

  // Each part has up to three rounds: one set of exact keys; a second set only when the first
  // result is empty; and a third set when the result is junk, which includes the "null" that
  // FirstNonNull can hand back.
  std::string Last = StripDobPhnTail(FirstNonNull(Exact("patlookuplastname"), Exact("patlastname"),
                                                  Exact("Lastname"), Exact("patient_lastname")));
  if (Last.empty()) {
    Last = StripDobPhnTail(FirstNonNull(Exact("PatLookupLastName"), Exact("patlookupLastname"),
                                        Exact("lastname"), Patient.Value("patlastname")));
  }
  std::string First =
      StripDobPhnTail(FirstNonNull(Exact("patlookupfirstname"), Exact("patfirstname"),
                                   Exact("Firstname"), Exact("patient_firstname")));
  if (First.empty()) {
    First = StripDobPhnTail(FirstNonNull(Exact("PatLookupFirstName"), Exact("patlookupFirstname"),
                                         Exact("firstname"), Patient.Value("patfirstname")));
  }
  if (NamePartIsJunk(Last)) {
    Last = StripDobPhnTail(FirstNonNull(Patient.Value("patlastname"), Exact("Lastname"),
                                        Exact("patient_lastname"), Exact("lastname")));
  }
  if (NamePartIsJunk(First)) {
    First = StripDobPhnTail(FirstNonNull(Patient.Value("patfirstname"), Exact("Firstname"),
                                         Exact("patient_firstname"), Exact("firstname")));
  }
  // When both parts are empty, the text is ",", which is returned as empty.
  const std::string Name = Trimmed(ProperCaseName(Last + "," + First));
  return Name == "," ? std::string() : Name;
}

bool PatientNameContaminated(const TNameValueList& Patient) {
  if (IsYes(Patient.Value("patientnamecontaminated"))) return true;
  // Any letter case of the four field names counts; when the flag line above is Y, it settles the
  // answer before any field is read.
  for (const std::string& Line : Patient.Lines()) {
    const size_t Eq = Line.find('=');
    // For a line without "=", substr(0, npos) takes the whole line as the name; the Eq test below
    // keeps such a line from matching.
    const std::string Name = UpperAscii(std::string_view(Line).substr(0, Eq));
    if (Name != "PATLOOKUPLASTNAME" && Name != "PATLOOKUPFIRSTNAME" && Name != "PATLASTNAME" &&
        Name != "PATFIRSTNAME") {
      continue;
    }
    if (Eq != std::string::npos && ContainsDobPhnText(std::string_view(Line).substr(Eq + 1)))
      return true;
  }
  return false;
}

std::string CleanDoctorName(std::string_view Text) {
  // Order matters: "OSCAR RX " is tried before "OSCAR " and "RX ", and each prefix is removed
  // repeatedly while it still leads. So "OSCAR RX Dr. Jones" loses "OSCAR RX " and then "Dr. ",
  // leaving "Jones" before proper casing.
  static constexpr std::string_view kPrefixes[] = {"OSCAR RX ", "OSCARX ", "OSCAR ",
                                                   "RX ",       "DR. ",    "DR "};
  std::string Name = Trimmed(Text);
  for (std::string_view Prefix : kPrefixes) {
    while (UpperAscii(Name).starts_with(Prefix))
      Name = Trimmed(std::string_view(Name).substr(Prefix.size()));
  }
  return ProperCaseName(Name);
}

}  // namespace orv
