/*
 * Resolves Rx numbers quoted on a fax against Kroll and picks copy sources for new prescriptions.
 * getrx runs one SearchRx by number and flattens each found Rx into patid, docid, drgid and rxnum
 * lines. PatientMatchesRx then decides whether that Rx belongs to the fax patient, by id or by
 * name similarity, and records the verdict with AddCommentPiece. ValidateCopyFromRx and
 * LookupRxNumber build on those two; the latter copies the Rx's ids and names into the shared
 * TNewRxCreation lists. FindProfileCopyFrom instead scans the patient's whole profile through
 * TProfileSearch.
 */
#include "kroll/KrollRxLookup.h"

#include <charconv>
#include <exception>
#include <memory>

#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "kroll/KrollTextMatch.h"
#include "kroll/KrollTextUnits.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxResponse_Unit.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/KrollConn.h"

namespace orv {

namespace {

namespace tu = textunits;

std::string Trimmed(std::string_view Text) { return std::string(TrimBlanks(Text)); }

int IntegerOrZero(std::string_view Text) { return tu::IntegerOrZero(tu::Trim(tu::ToUnits(Text))); }

// Up to 15 significant digits in general form with trailing zeros dropped, so 45000.5 logs as
// 45000.5 and 45000 as 45000.
std::string DayCount(double Value) {
  char Buffer[64];
  const auto Result =
      std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::general, 15);
  return std::string(Buffer, Result.ptr);
}

// A name that is blank after trimming scores 0, so a missing name can never reach the thresholds
// below.
double NameScore(std::string_view A, std::string_view B) {
  if (Trimmed(A).empty() || Trimmed(B).empty()) return 0;
  return NameSimilarity(A, B);
}

// Both parts must pass: last 0.85 with first 0.80 agrees, last 0.85 with first 0.70 does not.
bool NamesAgree(double LastScore, double FirstScore) {
  return LastScore >= 0.82 && FirstScore >= 0.75;
}

std::string FirstNonEmptyTrimmed(std::string_view A, std::string_view B, std::string_view C,
                                 std::string_view D) {
  for (std::string_view Candidate : {A, B, C}) {
    std::string Value = Trimmed(Candidate);
    if (!Value.empty()) return Value;
  }
  return Trimmed(D);
}

std::unique_ptr<TSearchRxRequest> NewRxSearch() {
  auto Request = std::make_unique<TSearchRxRequest>();
  Request->SearchCriteria = std::make_unique<TRxSearchCriteria>();
  Request->SearchOptions = std::make_unique<TRxSearchOptions>();
  return Request;
}

// The best copy source of one profile search, against the drug the to-do names.
class TProfileSearch {
 public:
  TProfileSearch(TNewRxCreation& State, int32_t DrugId) : FState(State), FDrugId(DrugId) {}

  // Set by FindProfileCopyFrom from the wanted drug before any Consider call; left empty, they
  // narrow equivalence to the exact drug id.
  std::string Generic;
  std::string Strength;
  std::string Din;

  void Consider(const TRx& Rx) {
    const std::string Number = std::to_string(Rx.RxNum);
    const std::string Drug = std::to_string(Rx.DrgId);
    if (!IsUsableCopySource(Rx)) {
      FState.Log("profile copyfrom candidate rejected rx=" + Number + " drgid=" + Drug +
                 " inactive=" + (Rx.Inactive ? "True" : "False") +
                 " status=" + std::to_string(static_cast<int>(Rx.Status)) +
                 " copiedto=" + std::to_string(Rx.CopiedTo));
      return;
    }
    const std::string Reason = EquivalenceReason(Rx);
    if (Reason.empty()) {
      FState.Log("profile copyfrom candidate not equivalent rx=" + Number + " drgid=" + Drug);
      return;
    }
    FState.Log("profile copyfrom candidate accepted rx=" + Number + " drgid=" + Drug +
               " filldate=" + DayCount(Rx.FillDate) + " reason=" + Reason);
    // Equal fill dates keep the Rx that came first.
    if (FBest.empty() || Rx.FillDate > FBestFillDate) {
      FBest = Number;
      FBestFillDate = Rx.FillDate;
      FState.Log("profile copyfrom new best rx=" + FBest + " reason=" + Reason);
    }
  }

  const std::string& Best() const { return FBest; }

 private:
  // A CopiedTo value blocks the Rx only when its Specified flag is also set.
  static bool IsUsableCopySource(const TRx& Rx) {
    return Rx.RxNum > 0 && !Rx.Inactive && Rx.Status == rxstatusRxStatusFill &&
           !(Rx.CopiedTo != 0 && Rx.CopiedToSpecified);
  }

  // The cheapest check runs first: the same drug id needs no exchange, while any other drug costs
  // one drug-details lookup. A lookup that does not return 1 counts as not equivalent. Generic and
  // strength must both be known and must both agree.
  std::string EquivalenceReason(const TRx& Rx) {
    if (Rx.DrgId == FDrugId) return "exact drgid";
    if (Rx.DrgId <= 0) return {};
    TNameValueList Detail;
    if (GetDrugDetails(FState.Box, std::to_string(Rx.DrgId), Detail, FState.LogProc) != 1)
      return {};
    if (!Din.empty() && AlnumUpper(Detail.Value("Din")) == Din) return "same din";
    if (!Generic.empty() && !Strength.empty() &&
        AlnumUpper(Detail.Value("Genericname")) == Generic &&
        AlnumUpper(Detail.Value("Strength")) == Strength) {
      return "generic/strength equivalent";
    }
    return {};
  }

  TNewRxCreation& FState;
  int32_t FDrugId;
  std::string FBest;
  double FBestFillDate = 0;
};

}  // namespace

// Returns 1 when RxList holds any line after the search and -3 otherwise. The count includes lines
// the list already held, so callers pass an empty list. With no box nothing is sent, and an answer
// that is not a SearchRx response adds nothing. Exceptions are logged and raised again.
int32_t getrx(TKrollBox* Box, std::string_view RxNumber, TNameValueList& RxList,
              const KrollLogProc& Log) {
  auto Say = [&Log](const std::string& Line) {
    if (Log) Log(Line);
  };
  try {
    Say("Searching-" + std::string(RxNumber));
    std::unique_ptr<TSearchRxRequest> Request = NewRxSearch();
    Request->SearchCriteria->RxNum = tu::IntegerOrZero(tu::ToUnits(RxNumber));
    Request->SearchCriteria->RxNumSpecified = true;
    if (Box != nullptr) {
      Box->BlockingConnect();
      const std::unique_ptr<TProtoMessage> Answer = Box->SendAndGetResponse(*Request);
      if (const auto* Found = dynamic_cast<const TSearchRxResponse*>(Answer.get())) {
        for (const TRx& Rx : Found->SearchResults) {
          Say("rxid=" + std::to_string(Rx.Id));
          // Kroll answers an unknown number with an empty record: not an Rx to use.
          if (Rx.Id == 0) {
            Say("Rx not found");
            continue;
          }
          // Each usable record adds its four lines, and Value then reads those of the first.
          RxList.Add("patid=" + std::to_string(Rx.PatId));
          RxList.Add("docid=" + std::to_string(Rx.DocId));
          RxList.Add("drgid=" + std::to_string(Rx.DrgId));
          RxList.Add("rxnum=" + std::to_string(Rx.RxNum));
        }
      }
    }
    return RxList.Count() > 0 ? 1 : -3;
  } catch (const std::exception& Error) {
    Say(std::string("Error in getrx:") + Error.what());
    throw;
  }
}

bool PatientMatchesRx(TNewRxCreation& State, const TNameValueList& RxList,
                      const std::string& RxNumber) {
  const TNameValueList& Patient = State.Patient;
  const int Current = IntegerOrZero(Patient.Value("patid"));
  const int RxPatient = IntegerOrZero(RxList.Value("patid"));
  // Equal positive ids settle the match without a name lookup. Differing ids still go on to the
  // name comparison, so an Rx filed under another patient id can pass by name.
  if (Current > 0 && RxPatient > 0 && Current == RxPatient) {
    State.Log("rxnumber patient match rx=" + RxNumber + " patid=" + std::to_string(Current));
    return true;
  }

  const std::string Last =
      FirstNonEmptyTrimmed(Patient.Value("patlookuplastname"), Patient.Value("patlastname"),
                           Patient.Value("patient_lastname"), Patient.Value("lastname"));
  const std::string First =
      FirstNonEmptyTrimmed(Patient.Value("patlookupfirstname"), Patient.Value("patfirstname"),
                           Patient.Value("patient_firstname"), Patient.Value("firstname"));
  std::string RxLast;
  std::string RxFirst;
  // Without a positive Rx patient id, or when that lookup fails, the Rx names stay empty and every
  // score is 0, which gives a mismatch.
  if (RxPatient > 0) {
    TNameValueList Found;
    if (getpatbasicapi(State.Box, std::to_string(RxPatient), Found, State.DateDelta,
                       State.LogProc) == 1) {
      RxLast = Trimmed(Found.Value("Lastname"));
      RxFirst = Trimmed(Found.Value("Firstname"));
    }
  }
  const double S1 = NameScore(Last, RxLast);
  const double S2 = NameScore(First, RxFirst);
  // The swapped pair catches names given in reverse order: fax Last=John First=Smith against Kroll
  // Smith, John passes through S3 and S4.
  const double S3 = NameScore(Last, RxFirst);
  const double S4 = NameScore(First, RxLast);
  const bool Match = NamesAgree(S1, S2) || NamesAgree(S3, S4);
  State.Log(
      Format("%s%s currentpatid=%s rxpatid=%s current=%s rx=%s scores=%.2f/%.2f swapped=%.2f/%.2f",
             Match ? "rxnumber patient name match rx=" : "rxnumber patient mismatch rx=", RxNumber,
             Patient.Value("patid"), RxList.Value("patid"), KrollLogName(Trimmed(Last + "," + First)),
             KrollLogName(Trimmed(RxLast + "," + RxFirst)), S1, S2, S3, S4));
  if (Match) {
    AddCommentPiece(State, "RxLookupPatNameMatch=" + RxNumber);
    return true;
  }
  AddCommentPiece(State, "RxLookupPatMismatch=" + RxNumber + " Pat=" + Patient.Value("patid") +
                             " RxPat=" + RxList.Value("patid"));
  return false;
}

// Rewrites RxNumber in place: it is reduced to digits, cleared when phone-like, and replaced by
// Kroll's own rxnum when found. Returns true only when the Rx exists and belongs to the fax
// patient. An empty or zero number returns false without a search. Exceptions from getrx
// propagate.
bool ValidateCopyFromRx(TNewRxCreation& State, std::string& RxNumber) {
  RxNumber = DigitsOnly(RxNumber);
  if (LooksLikePhoneNumber(RxNumber)) {
    State.Log("CopyFromRxNum ignored because it is invalid/too long/phone/fax: " + RxNumber);
    RxNumber.clear();
    return false;
  }
  if (RxNumber.empty() || IntegerOrZero(RxNumber) == 0) return false;
  TNameValueList RxList;
  if (getrx(State.Box, RxNumber, RxList, State.LogProc) != 1) {
    State.Log("CopyFromRxNum not found: " + RxNumber);
    return false;
  }
  const std::string Found = Trimmed(RxList.Value("rxnum"));
  if (!Found.empty()) RxNumber = DigitsOnly(Found);
  const bool Match = PatientMatchesRx(State, RxList, RxNumber);
  if (!Match) State.Log("CopyFromRxNum blocked by patient mismatch: " + RxNumber);
  return Match;
}

// Unlike the number lookups, this catches each std::exception and reports it as no copy source,
// with RxNumber left empty.
bool FindProfileCopyFrom(TNewRxCreation& State, std::string_view DrugId, std::string& RxNumber) {
  RxNumber.clear();
  const int PatId = IntegerOrZero(State.Patient.Value("patid"));
  const int DrgId = IntegerOrZero(DrugId);
  if (PatId < 1 || DrgId < 1) {
    State.Log("profile copyfrom skipped patid=" + std::to_string(PatId) +
              " drgid=" + std::to_string(DrgId));
    return false;
  }
  try {
    TProfileSearch Search(State, DrgId);
    TNameValueList Wanted;
    if (GetDrugDetails(State.Box, std::to_string(DrgId), Wanted, State.LogProc) == 1) {
      Search.Generic = AlnumUpper(Wanted.Value("Genericname"));
      Search.Strength = AlnumUpper(Wanted.Value("Strength"));
      Search.Din = AlnumUpper(Wanted.Value("Din"));
    }
    std::unique_ptr<TSearchRxRequest> Request = NewRxSearch();
    Request->SearchCriteria->PatId = PatId;
    Request->SearchCriteria->PatIdSpecified = true;
    State.Log("profile copyfrom search start patid=" + std::to_string(PatId) +
              " drgid=" + std::to_string(DrgId) + " generic=" + Search.Generic +
              " strength=" + Search.Strength + " din=" + Search.Din);
    // Here the connect result is checked: anything but 1 skips the search, and the call ends with
    // no copy source.
    if (State.Box != nullptr && State.Box->BlockingConnect() == 1) {
      const std::unique_ptr<TProtoMessage> Answer = State.Box->SendAndGetResponse(*Request);
      if (const auto* Found = dynamic_cast<const TSearchRxResponse*>(Answer.get())) {
        State.Log("profile copyfrom search returned count=" +
                  std::to_string(Found->SearchResults.size()));
        for (const TRx& Rx : Found->SearchResults) Search.Consider(Rx);
      }
    }
    if (Search.Best().empty()) {
      State.Log("profile copyfrom no active equivalent rx found");
      return false;
    }
    RxNumber = Search.Best();
    State.Log("profile copyfrom selected rx=" + RxNumber);
    return true;
  } catch (const std::exception& Error) {
    RxNumber.clear();
    State.Log(std::string("profile copyfrom error: ") + Error.what());
    return false;
  }
}

void LookupRxNumber(TNewRxCreation& State) {
  TNameValueList& Row = State.DrugRow;
  std::string RxNumber = Trimmed(Row.Value("rxnumber"));
  if (RxNumber.empty()) RxNumber = Trimmed(Row.Value("rxnum"));
  RxNumber = DigitsOnly(RxNumber);
  // A phone-like value is removed under both names, so later steps cannot reuse it.
  if (LooksLikePhoneNumber(RxNumber)) {
    State.Log("rxnumber ignored because it is invalid/too long/phone/fax: " + RxNumber);
    Row.SetValue("rxnumber", "");
    Row.SetValue("rxnum", "");
    return;
  }
  if (RxNumber.empty() || IntegerOrZero(RxNumber) == 0) return;

  State.Log("rxnumber lookup start: " + RxNumber);
  TNameValueList RxList;
  if (getrx(State.Box, RxNumber, RxList, State.LogProc) != 1) {
    State.Log("rxnumber lookup not found: " + RxNumber);
    AddCommentPiece(State, "RxLookupNotFound=" + RxNumber);
    return;
  }
  const std::string Found = Trimmed(RxList.Value("rxnum"));
  if (!Found.empty()) {
    RxNumber = DigitsOnly(Found);
    // Kroll's number replaces the quoted one in the row even when the patient check below fails.
    Row.SetValue("rxnumber", RxNumber);
  }
  if (!PatientMatchesRx(State, RxList, RxNumber)) {
    State.Log("rxnumber lookup found but ids not copied due to patient mismatch: rx=" + RxNumber);
    return;
  }

  // Details is emptied before each lookup because Value reads the first matching line; a list
  // reused as is would answer with the previous record.
  TNameValueList Details;
  const int PatId = IntegerOrZero(RxList.Value("patid"));
  if (PatId > 0) {
    // The id is stored before its name lookup, so a failed lookup still leaves the Rx's id.
    State.Patient.SetValue("patid", std::to_string(PatId));
    Details = TNameValueList();
    if (getpatbasicapi(State.Box, std::to_string(PatId), Details, State.DateDelta, State.LogProc) ==
        1) {
      // An empty name from Kroll removes the stored lookup name, because SetValue deletes on an
      // empty value.
      State.Patient.SetValue("patlookuplastname", Details.Value("Lastname"));
      State.Patient.SetValue("patlookupfirstname", Details.Value("Firstname"));
      State.Patient.SetValue("patnamefromrxlookup", "Y");
    }
  }
  const int DocId = IntegerOrZero(RxList.Value("docid"));
  if (DocId > 0) {
    State.Doctor.SetValue("docid", std::to_string(DocId));
    Details = TNameValueList();
    if (GetDoctorDetails(State.Box, std::to_string(DocId), Details, State.LogProc) == 1) {
      State.Doctor.SetValue("doclookupLastname", Details.Value("lastname"));
      State.Doctor.SetValue("doclookupfirstname", Details.Value("firstname"));
      State.Doctor.SetValue("docnamefromrxlookup", "Y");
    }
  }
  const int DrgId = IntegerOrZero(RxList.Value("drgid"));
  if (DrgId > 0) {
    Row.SetValue("drugid", std::to_string(DrgId));
    Details = TNameValueList();
    if (GetDrugDetails(State.Box, std::to_string(DrgId), Details, State.LogProc) == 1) {
      Row.SetValue("drugname", Trimmed(Details.Value("Brandname")));
      if (Row.Value("drugname").empty())
        Row.SetValue("drugname", Trimmed(Details.Value("Genericname")));
      Row.SetValue("strength", Trimmed(Details.Value("Strength")));
      Row.SetValue("drugnamefromrxlookup", "Y");
    }
  }
  // Read after the updates, so an id the Rx did not carry shows what the lists already held.
  const std::string Ids = " Pat=" + State.Patient.Value("patid") +
                          " Doc=" + State.Doctor.Value("docid") + " Drg=" + Row.Value("drugid");
  State.Log("rxnumber lookup found: rx=" + RxNumber + " patid=" + State.Patient.Value("patid") +
            " docid=" + State.Doctor.Value("docid") + " drgid=" + Row.Value("drugid"));
  AddCommentPiece(State, "RxLookupFound=" + RxNumber + Ids);
}

}  // namespace orv
