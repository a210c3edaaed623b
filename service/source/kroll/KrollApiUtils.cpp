/*
 * Parses recognised fax text (names, dates, health and phone numbers) and runs Kroll lookups over
 * a TKrollBox. Each lookup builds a search request, then connects and sends through Exchange,
 * which returns the answer only when it has the expected type. The drug, patient and prescriber
 * fallback finders each keep one call's state in a private class. That class runs its searches in
 * a fixed order, ranks or counts the results and writes the chosen record into the caller's
 * TNameValueList. The detail getters append one record per result found by id, and the override
 * searches turn results into capped comma-text rows.
 */
#include "kroll/KrollApiUtils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "kroll/KrollResultXml.h"
#include "kroll/KrollTextUnits.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/KrollConn.h"

namespace orv {

namespace {

using namespace textunits;

// Three-letter heads compared with the upper-cased first three characters of a piece, so "March"
// and "mar" both give 3.
constexpr std::array<std::u16string_view, 12> kMonths = {u"JAN", u"FEB", u"MAR", u"APR", u"MAY", u"JUN",
                                                         u"JUL", u"AUG", u"SEP", u"OCT", u"NOV", u"DEC"};

// A positive integer is taken as the month without a range check, since ParseDateText checks it
// later. Otherwise the first three letters are matched against kMonths; failing that,
// IntegerOrZero's reading is returned, and ParseDateText rejects it unless it lies in 1 to 12.
int MonthFromUnits(const TUnits& Text) {
  int Value = 0;
  if (TryInteger(Text, Value) && Value > 0) return Value;
  const TUnits Head = Upper(Trim(Text)).substr(0, 3);
  for (size_t Index = 0; Index < kMonths.size(); ++Index) {
    if (Head == kMonths[Index]) return static_cast<int>(Index) + 1;
  }
  return IntegerOrZero(Text);
}

// Pieces of a date: split at blanks, "-", "/" and line breaks, empty pieces dropped; a
// piece opened by a double quote runs to its closing quote ("" inside stands for one).
std::vector<TUnits> SplitDatePieces(const TUnits& Text) {
  std::vector<TUnits> Pieces;
  TUnits Piece;
  bool Quoted = false;
  auto Flush = [&] {
    if (!Piece.empty()) Pieces.push_back(std::move(Piece));
    Piece.clear();
  };
  for (size_t Pos = 0; Pos < Text.size(); ++Pos) {
    const char16_t Ch = Text[Pos];
    if (Quoted) {
      if (Ch != u'"') {
        Piece.push_back(Ch);
      } else if (Pos + 1 < Text.size() && Text[Pos + 1] == u'"') {
        Piece.push_back(u'"');
        ++Pos;
      } else {
        Quoted = false;
      }
    } else if (Ch == u'"' && Piece.empty()) {
      Quoted = true;
    } else if (Ch == u' ' || Ch == u'-' || Ch == u'/' || Ch == u'\r' || Ch == u'\n') {
      Flush();
    } else {
      Piece.push_back(Ch);
    }
  }
  // The last piece has no separator after it, so it is flushed here.
  Flush();
  return Pieces;
}

}  // namespace

// Everything is lowered first. A lower-case letter is then raised when it begins the text or
// follows a non-word character, so "o'NEIL-smith" becomes "O'Neil-Smith" while "3RD" becomes
// "3rd", because a digit belongs to the word.
std::string ProperCaseName(std::string_view Text) {
  TUnits Units = Trim(ToUnits(Text));
  std::transform(Units.begin(), Units.end(), Units.begin(), LowerUnit);
  // Characters beyond ASCII count as letters, so an accented letter does not open a word.
  auto IsWordChar = [](char16_t Ch) { return IsLowerLetter(Ch) || IsUpperLetter(Ch) || IsDigit(Ch) || Ch > 0x7F; };
  for (size_t Pos = 0; Pos < Units.size(); ++Pos) {
    if (IsLowerLetter(Units[Pos]) && (Pos == 0 || !IsWordChar(Units[Pos - 1]))) Units[Pos] = UpperUnit(Units[Pos]);
  }
  return ToUtf8(Units);
}

// Only ASCII letters and digits survive, with letters raised: "ab-12 c" gives "AB12C", and the
// bytes of non-ASCII characters are dropped.
std::string AlnumUpper(std::string_view Text) {
  std::string Out;
  for (char Ch : Text) {
    if (Ch >= 'a' && Ch <= 'z') {
      Out += static_cast<char>(Ch - 32);
    } else if ((Ch >= 'A' && Ch <= 'Z') || (Ch >= '0' && Ch <= '9')) {
      Out += Ch;
    }
  }
  return Out;
}

// Nine or more digits anywhere in the text, whatever separates them.
bool LooksLikePhoneNumber(std::string_view Text) { return DigitsOnly(Text).size() >= 9; }

// Blank text is not flagged. Parentheses, or 13 or more digits, mark the text as something other
// than a health number.
bool LooksLikeNonHealthNumber(std::string_view Text) {
  const TUnits Trimmed = Trim(ToUnits(Text));
  if (Trimmed.empty()) return false;
  if (Trimmed.find_first_of(u"()") != TUnits::npos) return true;
  return DigitsOnly(Text).size() >= 13;
}

int MonthFromText(std::string_view Text) { return MonthFromUnits(ToUnits(Text)); }

// Commas are dropped and exactly three pieces are required. A four-character first piece means
// year-month-day, and a nonzero integer first piece, or one that is no month name, means
// day-month-year, so "05/03/2020" is 5 March. Anything else is month-day-year, so "Mar 5, 2020"
// gives 5 March 2020. The year must lie in 1 to 9999, the month in 1 to 12, and the day must
// exist, so 31 April fails ok().
bool ParseDateText(std::string_view Text, std::chrono::year_month_day& Date) {
  TUnits Units = Trim(ToUnits(Text));
  if (Units.empty() || Upper(Units) == u"NULL") return false;
  std::erase(Units, u',');
  const std::vector<TUnits> Pieces = SplitDatePieces(Units);
  if (Pieces.size() != 3) return false;
  int Year = 0;
  int Month = 0;
  int Day = 0;
  int FirstValue = 0;
  if (Pieces[0].size() == 4) {
    Year = IntegerOrZero(Pieces[0]);
    Month = MonthFromUnits(Pieces[1]);
    Day = IntegerOrZero(Pieces[2]);
  } else if ((TryInteger(Pieces[0], FirstValue) && FirstValue != 0) || MonthFromUnits(Pieces[0]) <= 0) {
    Day = IntegerOrZero(Pieces[0]);
    Month = MonthFromUnits(Pieces[1]);
    Year = IntegerOrZero(Pieces[2]);
  } else {
    Month = MonthFromUnits(Pieces[0]);
    Day = IntegerOrZero(Pieces[1]);
    Year = IntegerOrZero(Pieces[2]);
  }
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > 31) return false;
  const std::chrono::year_month_day Candidate{std::chrono::year{Year}, std::chrono::month{static_cast<unsigned>(Month)},
                                              std::chrono::day{static_cast<unsigned>(Day)}};
  if (!Candidate.ok()) return false;
  // Date is written only on success; on every false return it keeps its previous value.
  Date = Candidate;
  return true;
}

// ---- Lookups ---------------------------------------------------------------------------

namespace {

// The lookups' texts are UTF-8; every rule below classes or cases ASCII characters only,
// so working on bytes gives the same result as working on code units.

void Emit(const KrollLogProc& Log, const std::string& Line) {
  // Skipped when no logging callback was given.
  if (Log) Log(Line);
}

// Returns an owned copy, so the result can outlive the view it came from.
std::string TrimText(std::string_view Text) { return std::string(TrimBlanks(Text)); }

bool Contains(std::string_view Text, std::string_view Part) { return Text.find(Part) != std::string_view::npos; }

// Every occurrence of What (ignoring case) replaced by With, scanning left to right
// without overlap.
std::string ReplaceAllNoCase(std::string_view Text, std::string_view What, std::string_view With) {
  // An empty needle would never advance, so the text comes back unchanged. Matches are found in
  // upper-cased copies while pieces are copied from the original, which keeps the case outside the
  // matches and relies on UpperAscii keeping the length. ReplaceAllNoCase("Dr. Lee", "dr.", "")
  // gives " Lee".
  if (What.empty()) return std::string(Text);
  const std::string UpperHaystack = UpperAscii(Text);
  const std::string UpperNeedle = UpperAscii(What);
  std::string Out;
  size_t Pos = 0;
  for (size_t Found = UpperHaystack.find(UpperNeedle); Found != std::string::npos;
       Found = UpperHaystack.find(UpperNeedle, Pos)) {
    Out.append(Text.substr(Pos, Found - Pos));
    Out.append(With);
    Pos = Found + What.size();
  }
  Out.append(Text.substr(Pos));
  return Out;
}

// Only runs of the space character collapse to one space; tabs and line breaks stay.
std::string CollapseSpaces(std::string_view Text) {
  std::string Out;
  for (char Ch : Text) {
    if (Ch == ' ' && !Out.empty() && Out.back() == ' ') continue;
    Out += Ch;
  }
  return Out;
}

// Numbers in list values and log lines: up to 15 significant digits, no trailing zeros.
std::string FloatText(double Value) {
  // "%.15g" prints 2.5 as "2.5" and 12.0 as "12".
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%.15g", Value);
  return Buffer;
}

std::string FlagText(bool Value) { return Value ? "True" : "False"; }

// A Kroll id as the request carries it; not a whole 32-bit number raises.
int32_t ParseKrollId(std::string_view Id) {
  int32_t Value = 0;
  // Whatever TryReadInteger rejects raises std::invalid_argument. getpatbasicapi logs and rethrows
  // it, while GetDoctorDetails and GetDrugDetails let it pass unlogged.
  if (!TryReadInteger(Id, Value)) {
    throw std::invalid_argument(Format("'%s' is not a valid integer value", std::string(Id)));
  }
  return Value;
}

std::string DateText(const std::chrono::year_month_day& Date) {
  // Year, month and day are zero-padded, so 2020-3-5 prints as "2020-03-05".
  return Format("%04d-%02u-%02u", static_cast<int>(Date.year()), static_cast<unsigned>(Date.month()),
                static_cast<unsigned>(Date.day()));
}

// A day count of the service's calendar (day 0 = 1899-12-30) as "YYYY-MM-DD"; "" for a
// count outside the years 1 to 9999, which no birthday can have.
std::string DayCountText(double Days) {
  // The negated range test also turns a NaN into "". Day 0 lies 25569 days before the Unix epoch,
  // so 25569.75 gives "1970-01-01". The floor drops the time of day and puts a negative fraction
  // on the earlier day.
  if (!(Days >= -693593.0 && Days < 2958466.0)) return "";
  const std::chrono::sys_days Day{std::chrono::days{static_cast<int64_t>(std::floor(Days)) - 25569}};
  return DateText(std::chrono::year_month_day{Day});
}

// A date as a day count of the service's calendar.
double DateDayCount(const std::chrono::year_month_day& Date) {
  // The inverse of DayCountText for whole days: 1970-01-01 gives 25569.
  return static_cast<double>(std::chrono::sys_days{Date}.time_since_epoch().count()) + 25569.0;
}

// Connects and sends Request; the answer as TResponse, or null when there is none or it
// is of another kind.
template <class TResponse>
std::unique_ptr<TResponse> Exchange(TKrollBox& Client, const TProtoMessage& Request) {
  // A failed connect or send propagates to the caller. Ownership passes to the typed pointer only
  // after a successful cast; an answer of another type is freed when Answer leaves scope.
  Client.BlockingConnect();
  std::unique_ptr<TProtoMessage> Answer = Client.SendAndGetResponse(Request);
  if (auto* Typed = dynamic_cast<TResponse*>(Answer.get())) {
    Answer.release();
    return std::unique_ptr<TResponse>(Typed);
  }
  return nullptr;
}

std::unique_ptr<TSearchPatRequest> NewPatRequest() {
  auto Request = std::make_unique<TSearchPatRequest>();
  Request->SearchCriteria = std::make_unique<TPatSearchCriteria>();
  Request->SearchOptions = std::make_unique<TPatSearchOptions>();
  return Request;
}

// Addresses, telephones and licences are requested because the prescriber scoring, Accept and
// GetDoctorDetails read them.
std::unique_ptr<TSearchDocRequest> NewDocRequest() {
  auto Request = std::make_unique<TSearchDocRequest>();
  Request->SearchCriteria = std::make_unique<TDocSearchCriteria>();
  Request->SearchOptions = std::make_unique<TDocSearchOptions>();
  Request->SearchOptions->IncludeAddress = true;
  Request->SearchOptions->IncludePhone = true;
  Request->SearchOptions->IncludeLicences = true;
  return Request;
}

std::unique_ptr<TSearchDrgRequest> NewDrgRequest() {
  auto Request = std::make_unique<TSearchDrgRequest>();
  Request->SearchCriteria = std::make_unique<TDrgSearchCriteria>();
  Request->SearchOptions = std::make_unique<TDrgSearchOptions>();
  return Request;
}

// ---- Drug lookup ----

constexpr std::array<std::string_view, 20> kDosageFormWords = {
    "TABLET", "TABLETS", "TAB",      "TABS", "CAPSULE",  "CAPSULES",   "CAP",  "CAPS",  "INJECTION", "INJ",
    "CREAM",  "OINTMENT", "SOLUTION", "SOLN", "SUSPENSION", "SUSP", "DROPS", "DROP", "PATCH", "PATCHES"};

// Priorities below 1 are replaced by this value, and HasPriority treats it as having none.
constexpr int32_t kNoPriority = 999999;
constexpr double kNoUnitPrice = 999999999.0;

// Upper-cased letters and digits, everything else a single space, trimmed.
std::string DrugWords(std::string_view Text) {
  // Letters are raised before the filter, so "Tylenol-3 (tab)" becomes "TYLENOL 3 TAB".
  std::string Out = UpperAscii(TrimText(Text));
  for (char& Ch : Out) {
    if (!((Ch >= '0' && Ch <= '9') || (Ch >= 'A' && Ch <= 'Z'))) Ch = ' ';
  }
  return TrimText(CollapseSpaces(Out));
}

// Blanks are removed and letters raised, so "500 mg" and "500MG" give the same key.
std::string StrengthKey(std::string_view Text) {
  std::string Out = TrimText(Text);
  std::erase(Out, ' ');
  return UpperAscii(Out);
}

// Text without Word where it stands as a whole blank-separated word (ignoring case).
std::string RemoveWord(std::string_view Text, std::string_view Word) {
  // Padding with spaces lets the first and last words match " WORD ". "caps" is removed from
  // "Amoxil caps", but "capsaicin" is left alone.
  const std::string Trimmed = TrimText(Word);
  if (Trimmed.empty()) return std::string(Text);
  const std::string Padded = " " + std::string(Text) + " ";
  return TrimText(CollapseSpaces(ReplaceAllNoCase(Padded, " " + Trimmed + " ", " ")));
}

std::vector<std::string> SplitAtSpaces(std::string_view Text) {
  // Empty pieces from repeated spaces are skipped. Pos runs one past the end so that the last
  // piece is taken.
  std::vector<std::string> Pieces;
  size_t Pos = 0;
  while (Pos <= Text.size()) {
    size_t End = Text.find(' ', Pos);
    if (End == std::string_view::npos) End = Text.size();
    if (End > Pos) Pieces.emplace_back(Text.substr(Pos, End - Pos));
    Pos = End + 1;
  }
  return Pieces;
}

// One FindDrugFallback call: the searches, the candidates seen and the best so far.
class TDrugFallback {
 public:
  // FCallersId holds the drug id the caller passed in and is used only for the final tie-break.
  // The lookup name is cleaned once here and shared by every search of the call.
  TDrugFallback(TKrollBox* Client, std::string_view DrugName, std::string_view Strength, double Quantity,
                std::string_view CallersId, std::string_view DosageForm, const KrollLogProc& Log)
      : FClient(Client),
        FStrength(Strength),
        FQuantity(Quantity),
        FCallersId(TrimText(CallersId)),
        FDosageForm(DosageForm),
        FLog(Log) {
    FLookupName = CleanDrugLookupName(DrugName, Strength);
  }

  const std::string& LookupName() const { return FLookupName; }
  const TDrugCandidate& Best() const { return FBest; }

  // Brand, generic, then the generic names the first two found.
  void Run() {
    Search("brand", FLookupName, true);
    Search("generic", FLookupName, false);
    // Evaluate can queue new generic names while the searches below run, which would invalidate
    // iteration over FGenerics. The copy fixes the list to the names known after the brand and
    // generic searches.
    const std::vector<std::string> Generics = FGenerics;
    for (const std::string& Generic : Generics) Search("interchangeable-generic", Generic, false);
  }

 private:
  void Search(const std::string& Source, const std::string& Name, bool ByBrand) {
    auto Request = NewDrgRequest();
    TDrgSearchCriteria& Criteria = *Request->SearchCriteria;
    Criteria.Active = true;
    Criteria.ActiveSpecified = true;
    // Operator 8: Kroll's "contains".
    if (ByBrand) {
      Criteria.BrandName = Name;
      Criteria.BrandNameComparisonOperator = static_cast<StringComparisonOperator>(8);
    } else {
      Criteria.GenericName = Name;
      Criteria.GenericNameComparisonOperator = static_cast<StringComparisonOperator>(8);
    }
    Request->SearchOptions->IncludeFormulary = true;
    Request->SearchOptions->IncludePacks = true;
    // Without a client the search is skipped silently, leaving the candidates as they were.
    if (FClient == nullptr) return;
    FClient->BlockingConnect();
    Emit(FLog, "KROLL DRUG FALLBACK search source=" + Source + " drugname=" + Name + " strength=" + FStrength);
    const auto Answer = Exchange<TSearchDrgResponse>(*FClient, *Request);
    // An answer of another type is ignored like a missing one; each returned drug then goes
    // through Evaluate.
    if (!Answer) return;
    Emit(FLog, "KROLL DRUG FALLBACK search source=" + Source + " count=" +
                   std::to_string(Answer->SearchResults.size()));
    for (const TDrg& Drg : Answer->SearchResults) Evaluate(Source, Drg);
  }

  // An empty requested strength accepts every candidate. Otherwise the blank-free, upper-cased
  // texts must be equal. The one exception is an injectable, judged by the requested form, the
  // candidate's form or its description, requested in mg and listed per mL, such as "10 mg/mL".
  bool StrengthAccepted(const TDrg& Drg) const {
    const std::string Requested = TrimText(FStrength);
    if (Requested.empty()) return true;
    const std::string CandidateKey = StrengthKey(Drg.Strength);
    if (CandidateKey == StrengthKey(Requested)) return true;
    // A pen or injectable is often listed by concentration while the fax gives the dose.
    const std::string Kind = UpperAscii(FDosageForm + " " + Drg.Form + " " + Drg.Description);
    const bool Injectable =
        Contains(Kind, "PEN") || Contains(Kind, "INJ") || Contains(Kind, "INJECT") || Contains(Kind, "DOSE");
    if (Injectable && Contains(StrengthKey(Requested), "MG") &&
        (Contains(CandidateKey, "/ML") || Contains(CandidateKey, "MG/ML"))) {
      Emit(FLog, "KROLL DRUG FALLBACK relaxed injectable strength match drgid=" + std::to_string(Drg.Id) +
                     " requested=" + FStrength + " candidate=" + Drg.Strength + " form=" + FDosageForm + "/" +
                     Drg.Form);
      return true;
    }
    return false;
  }

  // Containment runs both ways on normalised words, so the lookup "AMOXIL" matches the brand
  // "AMOXIL 250" and the reverse also holds. A brand match scores 100, a generic match 80, and no
  // match 0.
  double NameScore(const TDrg& Drg) const {
    const std::string Wanted = DrugWords(FLookupName);
    const std::string Brand = DrugWords(Drg.BrandName);
    const std::string Generic = DrugWords(Drg.GenericName);
    if (Wanted.empty()) return 0;
    if (!Brand.empty() && (Contains(Brand, Wanted) || Contains(Wanted, Brand))) return 100;
    if (!Generic.empty() && (Contains(Generic, Wanted) || Contains(Wanted, Generic))) return 80;
    return 0;
  }

  // Only active packs count for stock and pack size. OnHand is the largest on-hand quantity among
  // them, PackSize the first positive pack size, and UnitPrice the lowest acquisition cost per
  // unit (cost 50 over 100 units gives 0.5). Every formulary entry's positive unit cost can lower
  // the price further, active or not. With no requested quantity (0 or less) a candidate always
  // counts as able to fill.
  TDrugCandidate Facts(const TDrg& Drg) const {
    TDrugCandidate Facts;
    Facts.OnHand = 0;
    for (const TDrgPack& Pack : Drg.Packs) {
      if (!Pack.Active) continue;
      if (!Facts.ActivePack || Pack.OnHandQty > Facts.OnHand) Facts.OnHand = Pack.OnHandQty;
      Facts.ActivePack = true;
      if (Pack.AcqCost > 0 && Pack.PackSize > 0) Facts.UnitPrice = std::min(Facts.UnitPrice, Pack.AcqCost / Pack.PackSize);
      if (Facts.PackSize <= 0 && Pack.PackSize > 0) Facts.PackSize = Pack.PackSize;
    }
    for (const TDrgFormulary& Entry : Drg.Formulary) {
      if (Entry.UnitCost > 0) Facts.UnitPrice = std::min(Facts.UnitPrice, Entry.UnitCost);
    }
    Facts.CanFill = FQuantity <= 0 || Facts.OnHand >= FQuantity;
    Facts.Priority = Drg.InterchangeablePriority < 1 ? kNoPriority : Drg.InterchangeablePriority;
    Facts.HasPriority = Facts.Priority < kNoPriority;
    // Any non-blank auto-dispense location marks the drug as auto-dispensed.
    Facts.AutoDispense = !TrimText(Drg.AutoDispLocation).empty();
    Facts.HasOnHand = Facts.OnHand > 0;
    Facts.NameScore = NameScore(Drg);
    Facts.Id = std::to_string(Drg.Id);
    // The caller's id can match only when it is non-blank.
    Facts.CallersDrug = !FCallersId.empty() && FCallersId == Facts.Id;
    Facts.BrandName = Drg.BrandName;
    Facts.GenericName = Drg.GenericName;
    Facts.Manufacturer = Drg.Manufacturer;
    Facts.Din = Drg.Din;
    Facts.Form = Drg.Form;
    Facts.Strength = Drg.Strength;
    return Facts;
  }

  void Evaluate(const std::string& Source, const TDrg& Drg) {
    // A drug returned by several searches is judged only once.
    if (std::find(FSeen.begin(), FSeen.end(), Drg.Id) != FSeen.end()) return;
    FSeen.push_back(Drg.Id);
    const std::string Id = std::to_string(Drg.Id);
    if (!StrengthAccepted(Drg)) {
      Emit(FLog, "KROLL DRUG FALLBACK candidate rejected strength drgid=" + Id + " brand=" + Drg.BrandName +
                     " strength=" + Drg.Strength + " requested=" + FStrength);
      return;
    }
    // A generic name that differs from the lookup name and is new to this call is queued for Run's
    // interchangeable searches. Only candidates that passed the strength check contribute names.
    const std::string Generic = TrimText(Drg.GenericName);
    if (!Generic.empty() && DrugWords(Generic) != DrugWords(FLookupName) &&
        std::none_of(FGenerics.begin(), FGenerics.end(), [&](const std::string& Known) { return SameTextIgnoringCase(Known, Generic); })) {
      FGenerics.push_back(Generic);
      Emit(FLog, "KROLL DRUG FALLBACK interchangeable generic candidate search=" + Generic);
    }
    TDrugCandidate Candidate = Facts(Drg);
    Emit(FLog, "KROLL DRUG FALLBACK candidate source=" + Source + " drgid=" + Id + " brand=" + Drg.BrandName +
                   " generic=" + Drg.GenericName + " mfr=" + Drg.Manufacturer + " din=" + Drg.Din +
                   " strength=" + Drg.Strength + " form=" + Drg.Form + " activepack=" + FlagText(Candidate.ActivePack) +
                   " autodisp=" + FlagText(Candidate.AutoDispense) + " priority=" + std::to_string(Candidate.Priority) +
                   " onhand=" + FloatText(Candidate.OnHand) + " requestedqty=" + FloatText(FQuantity) +
                   " canfill=" + FlagText(Candidate.CanFill) + " unitprice=" + FloatText(Candidate.UnitPrice) +
                   " namescore=" + FloatText(Candidate.NameScore));
    // CompareDrugCandidates writes the winning reason into the candidate itself, before the
    // candidate is moved into FBest.
    if (CompareDrugCandidates(Candidate, FBest, FQuantity, Candidate.Reason)) {
      FBest = std::move(Candidate);
      Emit(FLog, "KROLL DRUG FALLBACK new best drgid=" + FBest.Id + " reason=" + FBest.Reason);
    }
  }

  TKrollBox* FClient;
  std::string FStrength;
  double FQuantity;
  std::string FCallersId;
  std::string FDosageForm;
  // Held by reference, so the callback must outlive this object, which exists for one
  // FindDrugFallback call only.
  const KrollLogProc& FLog;
  std::string FLookupName;
  // Ids already evaluated, across all searches of this call.
  std::vector<int32_t> FSeen;
  std::vector<std::string> FGenerics;  // generic names to search, in the order found
  TDrugCandidate FBest;
};

// ---- Patient lookup ----

// One FindPatientFallback call: the names (swapped by the retry), the fax's health
// number and birth date, and the answer of the last search.
class TPatientFallback {
 public:
  TPatientFallback(TKrollBox* Client, std::string_view HealthNumber, std::string_view BirthDate,
                   TNameValueList& Result, double DateDelta, const KrollLogProc& Log)
      : FClient(Client),
        FRawHealth(HealthNumber),
        FHealth(AlnumUpper(TrimText(HealthNumber))),
        FHealthDigits(DigitsOnly(FHealth)),
        FRawBirth(BirthDate),
        FResult(Result),
        FDateDelta(DateDelta),
        FLog(Log) {}

  // The retry is skipped when both names are equal ignoring case, since swapping would only repeat
  // the searches. The swapped pass marks its match mode with "-swapped". The result is that of the
  // last cascade: 1 matched, 0 none, -2 several, -3 no client.
  int32_t Run(const std::string& LastName, const std::string& FirstName) {
    FLast = LastName;
    FFirst = FirstName;
    int32_t Outcome = Cascade();
    if (Outcome != 1 && !SameTextIgnoringCase(FLast, FFirst)) {
      std::swap(FLast, FFirst);
      FSuffix = "-swapped";
      Emit(FLog, "Kroll patient API fallback retrying with first/last reversed");
      Outcome = Cascade();
    }
    return Outcome;
  }

 private:
  // Each stage runs only when the one before did not match. An ambiguous -2 from an earlier stage
  // is not kept, so the name-only stage's result is what returns.
  int32_t Cascade() {
    if (HealthNumberStage() == 1) return 1;
    if (NameAndBirthDateStage() == 1) return 1;
    return NameOnlyStage();
  }

  int32_t HealthNumberStage() {
    // Fewer than eight letters and digits after normalising count as no health number.
    if (FHealth.size() < 8) {
      Emit(FLog, "Kroll patient API PHN/clientid fallback skipped; missing valid PHN");
      return 0;
    }
    if (LooksLikeNonHealthNumber(FRawHealth)) {
      Emit(FLog, "Kroll patient API PHN/clientid fallback skipped; value does not look like a health number: " +
                     KrollLogHealthNumber(TrimText(FRawHealth)));
      return 0;
    }
    // The search goes by name with plans included; the health number itself is matched against
    // those plans below rather than sent to Kroll.
    const int32_t Count = NameSearch(false, true, "PHN/clientid");
    if (Count <= 0) return Count;
    int32_t Matched = 0;
    const TPat* Match = nullptr;
    for (const TPat& Pat : FAnswer->SearchResults) {
      for (const TPatPln& Plan : Pat.Plans) {
        const std::string ClientId = AlnumUpper(Plan.ClientId);
        const std::string ClientDigits = DigitsOnly(ClientId);
        // A plan matches on its letters and digits ignoring case, or else on digits alone, so
        // "ON-1234-567-890" and "1234567890ON" match through "1234567890". Each patient counts
        // once, however many of its plans match.
        if ((!ClientId.empty() && SameTextIgnoringCase(ClientId, FHealth)) ||
            (!ClientDigits.empty() && !FHealthDigits.empty() && ClientDigits == FHealthDigits)) {
          ++Matched;
          Match = &Pat;
          break;
        }
      }
    }
    Emit(FLog, "Kroll patient API PHN/clientid matched " + std::to_string(Matched) + " patients for PHN=" +
                   KrollLogHealthNumber(FHealth));
    if (Matched == 1) {
      Accept(*Match, "phn-clientid");
      return 1;
    }
    // Several matching patients give -2 and none gives 0.
    return Matched == 0 ? 0 : -2;
  }

  int32_t NameAndBirthDateStage() {
    std::chrono::year_month_day Date{};
    if (!ParseDateText(FRawBirth, Date)) {
      Emit(FLog, "Kroll patient API name+DOB fallback skipped; missing DOB");
      return 0;
    }
    // Kept for NameSearch's birthday criterion, and for Accept, which falls back to it when
    // Kroll's own birthday is unusable.
    FBirth = Date;
    const int32_t Count = NameSearch(true, false, "name+DOB dob=" + KrollLogBirthDate(DateText(Date)));
    if (Count == 1) {
      Accept(FAnswer->SearchResults.front(), "name-dob");
      return 1;
    }
    return Count > 1 ? -2 : Count;
  }

  int32_t NameOnlyStage() {
    const int32_t Count = NameSearch(false, false, "name-only");
    if (Count == 1) {
      Accept(FAnswer->SearchResults.front(), "name-only");
      return 1;
    }
    return Count > 1 ? -2 : Count;
  }

  // The number of patients found, 0 without an answer, -3 without a client.
  int32_t NameSearch(bool WithBirthDate, bool WithPlans, const std::string& Label) {
    // Resetting first means a failed exchange leaves no stale answer for the stages to read.
    FAnswer.reset();
    auto Request = NewPatRequest();
    TPatSearchCriteria& Criteria = *Request->SearchCriteria;
    Criteria.LastName = FLast;
    Criteria.LastNameComparisonOperator = static_cast<StringComparisonOperator>(0);
    Criteria.FirstName = FFirst;
    Criteria.FirstNameComparisonOperator = static_cast<StringComparisonOperator>(0);
    if (WithBirthDate) {
      // The fax's date as a local-calendar day count, minus DateDelta to reach Kroll's count.
      Criteria.Birthday = DateDayCount(*FBirth) - FDateDelta;
      Criteria.BirthdaySpecified = true;
    }
    Request->SearchOptions->IncludePlans = WithPlans;
    Emit(FLog, "Kroll patient API fallback search " + Label + " last=" + KrollLogName(FLast) +
                   " first=" + KrollLogName(FFirst));
    if (FClient == nullptr) return -3;
    FAnswer = Exchange<TSearchPatResponse>(*FClient, *Request);
    if (!FAnswer) return 0;
    const int32_t Count = static_cast<int32_t>(FAnswer->SearchResults.size());
    Emit(FLog, "Kroll patient API fallback " + Label + " returned " + std::to_string(Count) + " patients");
    return Count;
  }

  void Accept(const TPat& Pat, const std::string& Mode) {
    FResult.SetValue("patid", std::to_string(Pat.Id));
    FResult.SetValue("patlookuplastname", Pat.LastName);
    FResult.SetValue("patlastname", Pat.LastName);
    FResult.SetValue("patlookupfirstname", Pat.FirstName);
    FResult.SetValue("patfirstname", Pat.FirstName);
    // Kroll's birthday is shifted by DateDelta into the local calendar. A zero or out-of-range
    // count falls back to the date read from the fax, and with neither no birth date is written.
    const std::string KrollBirthDate = Pat.Birthday > 0 ? DayCountText(Pat.Birthday + FDateDelta) : "";
    if (!KrollBirthDate.empty()) {
      FResult.SetValue("patbirthdate", KrollBirthDate);
    } else if (FBirth) {
      FResult.SetValue("patbirthdate", DateText(*FBirth));
    }
    FResult.SetValue("patientfromapi", "Y");
    FResult.SetValue("patientapimatch", Mode + FSuffix);
  }

  TKrollBox* FClient;
  std::string FLast;
  std::string FFirst;
  std::string FSuffix;
  // Kept untrimmed for the non-health-number check and the log.
  std::string FRawHealth;
  std::string FHealth;  // letters and digits of the health number
  std::string FHealthDigits;
  std::string FRawBirth;
  std::optional<std::chrono::year_month_day> FBirth;  // once the birth-date stage read it
  TNameValueList& FResult;
  double FDateDelta;
  const KrollLogProc& FLog;
  // The answer of the most recent search; each stage reads its results right after calling
  // NameSearch.
  std::unique_ptr<TSearchPatResponse> FAnswer;
};

// ---- Prescriber lookup ----

// One FindDoctorFallback call: what the fax says of the prescriber and the searches.
class TDoctorFallback {
 public:
  TDoctorFallback(TKrollBox* Client, std::string_view License, std::string_view Name, std::string_view Address,
                  std::string_view Phone, std::string_view Fax, TNameValueList& Result, const KrollLogProc& Log)
      : FClient(Client),
        FLicence(TrimText(License)),
        FAddress(AlnumUpper(Address)),
        FPhone(DigitsOnly(Phone)),
        FFax(DigitsOnly(Fax)),
        FResult(Result),
        FLog(Log) {
    // The name is split once, so every search uses the same last and first name.
    SplitDoctorName(TrimText(Name), FLast, FFirst);
  }

  bool HasSomethingToSearch() const { return !FLicence.empty() || !FLast.empty(); }

  // Each later search runs only when the earlier one did not match, and the swapped search needs
  // both name parts. The result is the last search's: 1, 0, -2 or -3.
  int32_t Run() {
    int32_t Outcome = 0;
    if (!FLicence.empty()) Outcome = Search("license");
    if (Outcome != 1 && !FLast.empty()) Outcome = Search("name");
    if (Outcome != 1 && !FLast.empty() && !FFirst.empty()) Outcome = Search("name-swapped");
    return Outcome;
  }

 private:
  int32_t Search(const std::string& Mode) {
    auto Request = NewDocRequest();
    TDocSearchCriteria& Criteria = *Request->SearchCriteria;
    Criteria.Active = true;
    Criteria.ActiveSpecified = true;
    // The mode picks the criteria: the licence alone, or the last name plus any first name,
    // exchanged for "name-swapped".
    if (Mode == "license") {
      Criteria.License1 = FLicence;
      Criteria.License1Specified = static_cast<StringComparisonOperator>(0);
    } else {
      const bool Swapped = Mode == "name-swapped";
      Criteria.LastName = Swapped ? FFirst : FLast;
      Criteria.LastNameComparisonOperator = static_cast<StringComparisonOperator>(0);
      const std::string& First = Swapped ? FLast : FFirst;
      if (!First.empty()) {
        Criteria.FirstName = First;
        Criteria.FirstNameComparisonOperator = static_cast<StringComparisonOperator>(0);
      }
    }
    Emit(FLog, "Kroll doctor API fallback search " + Mode + " license=" + FLicence + " last=" + FLast +
                   " first=" + FFirst);
    if (FClient == nullptr) return -3;
    const auto Answer = Exchange<TSearchDocResponse>(*FClient, *Request);
    if (!Answer) return 0;
    const TDynArrayDoc& Docs = Answer->SearchResults;
    Emit(FLog, "Kroll doctor API fallback " + Mode + " returned " + std::to_string(Docs.size()) + " doctors");
    // A single result is taken without any scoring.
    if (Docs.size() == 1) {
      Accept(Docs.front(), Mode);
      return 1;
    }
    if (Docs.empty()) return 0;
    std::vector<int> Scores;
    size_t BestIndex = 0;
    for (size_t Index = 0; Index < Docs.size(); ++Index) {
      int AddressIndex = -1;
      const int Score = DoctorScore(Docs[Index], AddressIndex);
      Emit(FLog, "Kroll doctor API fallback candidate docid=" + std::to_string(Docs[Index].Id) + " name=" +
                     Docs[Index].FirstName + " " + Docs[Index].LastName + " locationIndex=" +
                     std::to_string(AddressIndex) + " score=" + std::to_string(Score));
      // Only a strictly higher score moves BestIndex, so ties keep the earlier doctor. Scores
      // holds Index entries at this point, so index 0 must be excluded before Scores[BestIndex]
      // exists.
      if (Index > 0 && Score > Scores[BestIndex]) BestIndex = Index;
      Scores.push_back(Score);
    }
    const int BestScore = Scores[BestIndex];
    const auto BestCount = std::count(Scores.begin(), Scores.end(), BestScore);
    const auto Positive = std::count_if(Scores.begin(), Scores.end(), [](int Score) { return Score > 0; });
    Emit(FLog, "Kroll doctor API fallback location narrowed " + std::to_string(Positive) +
                   " doctors bestscore=" + std::to_string(BestScore) + " bestcount=" + std::to_string(BestCount));
    // A doctor is chosen only when its score is positive and no other doctor shares it, so scores
    // of 32, 7 and 32 give -2.
    if (BestScore > 0 && BestCount == 1) {
      Accept(Docs[BestIndex], Mode + "-location");
      return 1;
    }
    return -2;
  }

  bool IsWantedNumber(std::string_view Number) const {
    const std::string Digits = DigitsOnly(Number);
    // Empty phone or fax digits never match, so a fax without numbers scores no telephones.
    return (!FPhone.empty() && Digits == FPhone) || (!FFax.empty() && Digits == FFax);
  }

  // An empty location means none.
  int PhoneScore(const TDoc& Doc, const std::string& Location) const {
    // Each telephone described as the location adds 5. The wanted number adds 30 when there is no
    // location or it sits at the location, and 15 elsewhere, so a wanted number at location "Main"
    // scores 35.
    int Score = 0;
    for (const TDocPhone& Phone : Doc.Phone) {
      const bool AtLocation = !Location.empty() && SameTextIgnoringCase(Phone.Description, Location);
      if (AtLocation) Score += 5;
      if (IsWantedNumber(Phone.Phone)) Score += (Location.empty() || AtLocation) ? 30 : 15;
    }
    return Score;
  }

  // Both sides keep only letters and digits, so spacing and punctuation do not matter. A postal
  // code "M5V 1A1" found in the fax's address adds 30, and either address containing the other
  // adds 25.
  int AddressScore(const TDocAdd& Address) const {
    if (FAddress.empty()) return 0;
    const std::string Full = AlnumUpper(Address.Address1 + " " + Address.Address2 + " " + Address.City + " " +
                                        Address.Province + " " + Address.PostalCode);
    const std::string Postal = AlnumUpper(Address.PostalCode);
    int Score = 0;
    if (!Postal.empty() && Contains(FAddress, Postal)) Score += 30;
    if (!Full.empty() && (Contains(Full, FAddress) || Contains(FAddress, Full))) Score += 25;
    return Score;
  }

  // The prescriber's score and the index of its best address (-1 without addresses).
  int DoctorScore(const TDoc& Doc, int& AddressIndex) const {
    // Each address is scored together with its location's telephones, and the best total is kept,
    // the first on ties; without addresses only the telephones count. A matching licence adds 5
    // and an active record 2, so an active doctor with one address worth 30 and one location
    // telephone worth 5 totals 37.
    int Score = 0;
    AddressIndex = -1;
    if (Doc.Address.empty()) {
      Score = PhoneScore(Doc, "");
    } else {
      for (size_t Index = 0; Index < Doc.Address.size(); ++Index) {
        const int AddressTotal = AddressScore(Doc.Address[Index]) + PhoneScore(Doc, Doc.Address[Index].Location);
        if (AddressIndex < 0 || AddressTotal > Score) {
          Score = AddressTotal;
          AddressIndex = static_cast<int>(Index);
        }
      }
    }
    if (!FLicence.empty() && SameTextIgnoringCase(Doc.License1, FLicence)) Score += 5;
    if (Doc.Active) Score += 2;
    return Score;
  }

  void Accept(const TDoc& Doc, const std::string& Mode) {
    int AddressIndex = -1;
    // Scoring again finds the address that won for this doctor, and its location steers the choice
    // of telephone.
    DoctorScore(Doc, AddressIndex);
    const TDocAdd* Address = AddressIndex >= 0 ? &Doc.Address[static_cast<size_t>(AddressIndex)] : nullptr;
    const std::string Location = Address != nullptr ? Address->Location : std::string();
    // The wanted number at the location wins at once; else a telephone of the location,
    // else the wanted number elsewhere, else the first.
    const TDocPhone* Phone = nullptr;
    const TDocPhone* Candidate = nullptr;
    for (const TDocPhone& Item : Doc.Phone) {
      const bool AtLocation = !Location.empty() && SameTextIgnoringCase(Item.Description, Location);
      // A later location telephone replaces an earlier one, and a location telephone overrides a
      // wanted number found elsewhere. With no location, any wanted number wins at once.
      if (AtLocation) Candidate = &Item;
      if (IsWantedNumber(Item.Phone)) {
        if (Location.empty() || AtLocation) {
          Phone = &Item;
          break;
        }
        if (Candidate == nullptr) Candidate = &Item;
      }
    }
    if (Phone == nullptr) Phone = Candidate;
    if (Phone == nullptr && !Doc.Phone.empty()) Phone = &Doc.Phone.front();

    const std::string Id = std::to_string(Doc.Id);
    FResult.SetValue("doctorid", Id);
    FResult.SetValue("id", Id);
    FResult.SetValue("lastname", Doc.LastName);
    FResult.SetValue("doclookuplastname", Doc.LastName);
    FResult.SetValue("firstname", Doc.FirstName);
    FResult.SetValue("doclookupfirstname", Doc.FirstName);
    FResult.SetValue("docname", TrimText(Doc.FirstName + " " + Doc.LastName));
    FResult.SetValue("license", Doc.License1);
    FResult.SetValue("doctorfromapi", "Y");
    FResult.SetValue("doctorapimatch", Mode);
    FResult.SetValue("docaddresslocation", Location);
    FResult.SetValue("Docaddresslocation", Location);
    if (Address != nullptr) {
      FResult.SetValue("address", Address->Address1);
      FResult.SetValue("Fulladdress", TrimText(Address->Address1 + " " + Address->City + " " + Address->Province +
                                               " " + Address->PostalCode));
    }
    if (Phone != nullptr) FResult.SetValue("phone", Phone->Phone);
  }

  TKrollBox* FClient;
  std::string FLicence;
  std::string FLast;
  std::string FFirst;
  std::string FAddress;  // letters and digits of the fax's clinic address
  std::string FPhone;    // digits
  std::string FFax;      // digits
  TNameValueList& FResult;
  const KrollLogProc& FLog;
};

}  // namespace

int32_t getpatbasicapi(TKrollBox* Client, std::string_view PatId, TNameValueList& Result,
                       double DateDelta, const KrollLogProc& Log) {
  // A blank id gives -1 without a request. A non-numeric id raises inside the try, as does a link
  // failure, and both are logged and rethrown.
  if (TrimText(PatId).empty()) return -1;
  try {
    auto Request = NewPatRequest();
    Request->SearchCriteria->Id = ParseKrollId(PatId);
    Request->SearchCriteria->IdSpecified = true;
    if (Client == nullptr) return -1;
    const auto Answer = Exchange<TSearchPatResponse>(*Client, *Request);
    if (!Answer || Answer->SearchResults.empty()) return -1;
    const TPat& Pat = Answer->SearchResults.front();
    Result.SetValue("id", std::to_string(Pat.Id));
    Result.SetValue("Lastname", Pat.LastName);
    Result.SetValue("Firstname", Pat.FirstName);
    if (Pat.Birthday > 0) {
      // "Birthday" carries the local-calendar day count and "DOB" its date text.
      Result.SetValue("Birthday", FloatText(Pat.Birthday + DateDelta));
      Result.SetValue("DOB", DayCountText(Pat.Birthday + DateDelta));
    }
    return 1;
  } catch (const std::exception& Error) {
    Emit(Log, "Error in getpatbasicapi " + std::string(Error.what()));
    throw;
  }
}

int32_t GetDoctorDetails(TKrollBox* Client, std::string_view DocId, TNameValueList& List,
                         const KrollLogProc& Log) {
  if (TrimText(DocId).empty()) return -1;
  // The location written by the prescriber fallback's Accept decides which address and telephone
  // are reported.
  const std::string Location = List.Value("docaddresslocation");
  Emit(Log, "searching docid=" + std::string(DocId));
  auto Request = NewDocRequest();
  Request->SearchCriteria->Id = ParseKrollId(DocId);
  Request->SearchCriteria->IdSpecified = true;
  if (Client == nullptr) return -1;
  const auto Answer = Exchange<TSearchDocResponse>(*Client, *Request);
  if (!Answer) return -1;
  Emit(Log, "docs=" + std::to_string(Answer->SearchResults.size()));
  // Each doctor's lines are appended, not set, so several results repeat the same names in List.
  for (const TDoc& Doc : Answer->SearchResults) {
    Emit(Log, "docaddresses=" + std::to_string(Doc.Address.size()));
    Emit(Log, "docphones=" + std::to_string(Doc.Phone.size()));
    // The location's last address and telephone; the first ones when it names none.
    const TDocAdd* Address = Doc.Address.empty() ? nullptr : &Doc.Address.front();
    const TDocPhone* Phone = Doc.Phone.empty() ? nullptr : &Doc.Phone.front();
    if (!Location.empty()) {
      for (const TDocAdd& Item : Doc.Address) {
        if (Item.Location == Location) Address = &Item;
      }
      for (const TDocPhone& Item : Doc.Phone) {
        if (Item.Description == Location) Phone = &Item;
      }
    }
    List.Add("id=" + std::to_string(Doc.Id));
    List.Add("lastname=" + Doc.LastName);
    List.Add("firstname=" + Doc.FirstName);
    if (Address != nullptr) {
      List.Add("address=" + Address->Address1);
      List.Add("Fulladdress=" + Address->Address1 + " " + Address->City + " " + Address->Province + " " +
               Address->PostalCode);
    } else {
      List.Add("address=");
    }
    List.Add("phone=" + (Phone != nullptr ? Phone->Phone : std::string()));
    std::string Licences = "Licences=";
    for (size_t Index = 0; Index < Doc.Licences.size(); ++Index) {
      // Each licence is written as index/ref/licence followed by "^", for example
      // "Licences=0/AB/1234^1/CD/5678^".
      Licences += std::to_string(Index) + "/" + Doc.Licences[Index].Ref + "/" + Doc.Licences[Index].Licence + "^";
    }
    List.Add(Licences);
    List.Add("NoPhonerefills=" + FlagText(Doc.NoPhoneRefills));
    List.Add("NoFaxrefills=" + FlagText(Doc.NoFaxRefills));
  }
  // -1 also when the answer holds no doctors.
  return Answer->SearchResults.empty() ? -1 : 1;
}

int32_t GetDrugDetails(TKrollBox* Client, std::string_view DrugId, TNameValueList& List,
                       const KrollLogProc& Log) {
  if (TrimText(DrugId).empty()) return -1;
  Emit(Log, "drugid=" + std::string(DrugId));
  auto Request = NewDrgRequest();
  Request->SearchCriteria->Id = ParseKrollId(DrugId);
  Request->SearchCriteria->IdSpecified = true;
  Emit(Log, "after searchcriteria");
  if (Client == nullptr) return -1;
  std::unique_ptr<TSearchDrgResponse> Answer;
  try {
    // A failed exchange is logged with its message and rethrown.
    Answer = Exchange<TSearchDrgResponse>(*Client, *Request);
  } catch (const std::exception& Error) {
    Emit(Log, "exception" + std::string(Error.what()));
    throw;
  }
  if (!Answer) return -1;
  Emit(Log, "response<>nil");
  int32_t Found = -1;
  for (const TDrg& Drg : Answer->SearchResults) {
    Emit(Log, "adding to stringlist for drug");
    List.Add("id=" + std::to_string(Drg.Id));
    List.Add("Brandname=" + Drg.BrandName);
    List.Add("Genericname=" + Drg.GenericName);
    List.Add("Din=" + Drg.Din);
    List.Add("Strength=" + Drg.Strength);
    List.Add("Schedule=" + Drg.Schedule);
    List.Add("Form=" + Drg.Form);
    List.Add("Feeforservicetype=" + std::to_string(static_cast<int>(Drg.FeeForServiceType)));
    List.Add("Mfr=" + Drg.Manufacturer);
    // The two marking fields are joined without a separator.
    List.Add("Markings=" + Drg.Markings1 + Drg.Markings2);
    List.Add("Substitute=" + std::to_string(Drg.SubstituteDrgId));
    List.Add(std::string("Narcotic=") + (Drg.IsNarcotic ? "Y" : "N"));
    List.Add(std::string("Controlled=") + (Drg.IsControlled ? "Y" : "N"));
    Emit(Log, "result=1");
    Found = 1;
  }
  // 1 when the answer carried at least one drug.
  return Found;
}

// The whole strength text is removed first, then each of its words where it stands alone, then the
// dosage-form words. "Amoxicillin 500 mg capsules" with strength "500 mg" becomes "Amoxicillin". A
// name made only of such words, like "Tabs", comes back unchanged because nothing would be left.
std::string CleanDrugLookupName(std::string_view DrugName, std::string_view Strength) {
  const std::string Original = TrimText(DrugName);
  std::string Name = Original;
  const std::string TrimmedStrength = TrimText(Strength);
  if (!TrimmedStrength.empty()) {
    Name = ReplaceAllNoCase(Name, TrimmedStrength, "");
    for (const std::string& Piece : SplitAtSpaces(TrimmedStrength)) Name = RemoveWord(Name, Piece);
  }
  for (std::string_view Word : kDosageFormWords) Name = RemoveWord(Name, Word);
  Name = TrimText(CollapseSpaces(Name));
  return Name.empty() ? Original : Name;
}

bool CompareDrugCandidates(const TDrugCandidate& Candidate, const TDrugCandidate& Best, double Quantity,
                           std::string& Reason) {
  // The first criterion on which the two differ decides; the reason is kept only for a win.
  auto Decide = [&Reason](bool CandidateBetter, const char* Why) {
    if (CandidateBetter) Reason = Why;
    return CandidateBetter;
  };
  // The criteria, in order: an active pack, enough stock for the quantity, having a priority, a
  // lower priority, an auto-dispense location, a lower unit price, any stock, more stock, a better
  // name score, and being the caller's own drug.
  if (Candidate.ActivePack != Best.ActivePack) return Decide(Candidate.ActivePack, "has active Kroll pack");
  // Stock decides here only when a quantity was requested.
  if (Quantity > 0 && Candidate.CanFill != Best.CanFill)
    return Decide(Candidate.CanFill, "has enough Kroll onhand to fill requested quantity");
  if (Candidate.HasPriority != Best.HasPriority) return Decide(Candidate.HasPriority, "has interchangeable priority");
  if (Candidate.HasPriority && Best.HasPriority && Candidate.Priority != Best.Priority)
    return Decide(Candidate.Priority < Best.Priority, "lower interchangeable priority");
  if (Candidate.AutoDispense != Best.AutoDispense) return Decide(Candidate.AutoDispense, "has auto dispense location");
  // Prices within 0.001 of each other count as equal, so 0.5 against 0.5005 falls through to the
  // stock criteria.
  if (std::fabs(Candidate.UnitPrice - Best.UnitPrice) > 0.001)
    return Decide(Candidate.UnitPrice < Best.UnitPrice, "lowest active Kroll unit price");
  if (Candidate.HasOnHand != Best.HasOnHand) return Decide(Candidate.HasOnHand, "has Kroll onhand inventory");
  if (Candidate.OnHand != Best.OnHand)
    return Decide(Candidate.OnHand > Best.OnHand, "higher Kroll onhand inventory tie-break");
  if (Candidate.NameScore != Best.NameScore) return Decide(Candidate.NameScore > Best.NameScore, "better Kroll name score");
  if (Candidate.CallersDrug != Best.CallersDrug) return Decide(Candidate.CallersDrug, "original Kroll drug id tie-break");
  // A full tie keeps the current best, so the earlier candidate stays.
  return false;
}

int32_t FindDrugFallback(TKrollBox* Client, std::string_view DrugName, std::string_view Strength, double Quantity,
                         std::string& DrugId, double& PackSize, TNameValueList* Result, const KrollLogProc& Log,
                         std::string_view DosageForm) {
  // PackSize is cleared at once so a failure never leaves a stale size. DrugId is read as the
  // caller's id for the tie-break and is overwritten only on success.
  PackSize = 0;
  TDrugFallback Fallback(Client, DrugName, Strength, Quantity, DrugId, DosageForm, Log);
  const std::string& LookupName = Fallback.LookupName();
  if (TrimText(LookupName).empty()) {
    Emit(Log, "KROLL DRUG FALLBACK skipped blank drug name");
    return -1;
  }
  // The clean-up is logged only when it changed more than case and surrounding blanks.
  if (!SameTextIgnoringCase(TrimText(LookupName), TrimText(DrugName))) {
    Emit(Log, "KROLL DRUG FALLBACK lookup name cleaned original=\"" + std::string(DrugName) + "\" lookup=\"" +
                  LookupName + "\"");
  }
  Fallback.Run();
  const TDrugCandidate& Best = Fallback.Best();
  // A best candidate without an active pack is refused, even when it was the only candidate.
  if (!Best.ActivePack || Best.Id.empty()) {
    Emit(Log, "KROLL DRUG FALLBACK no active candidate selected drugname=" + std::string(DrugName) +
                  " strength=" + std::string(Strength));
    return -1;
  }
  DrugId = Best.Id;
  // The first positive size among the chosen drug's active packs, or 0 when none had one.
  PackSize = Best.PackSize;
  if (Result != nullptr) {
    // Both keys receive the same id.
    Result->SetValue("drgid", Best.Id);
    Result->SetValue("drugid", Best.Id);
    Result->SetValue("brandname", Best.BrandName);
    Result->SetValue("genericname", Best.GenericName);
    Result->SetValue("mfr", Best.Manufacturer);
    Result->SetValue("din", Best.Din);
    Result->SetValue("form", Best.Form);
    Result->SetValue("strength", Best.Strength);
    Result->SetValue("packsize", FloatText(Best.PackSize));
    Result->SetValue("onhand", FloatText(Best.OnHand));
    Result->SetValue("unitprice", FloatText(Best.UnitPrice));
    Result->SetValue("reason", Best.Reason);
  }
  Emit(Log, "KROLL DRUG FALLBACK selected drgid=" + Best.Id + " reason=" + Best.Reason + " brand=" + Best.BrandName +
                " mfr=" + Best.Manufacturer + " onhand=" + FloatText(Best.OnHand) +
                " unitprice=" + FloatText(Best.UnitPrice) + " packsize=" + FloatText(Best.PackSize));
  return 1;
}

void SplitDoctorName(std::string_view Name, std::string& LastName, std::string& FirstName) {
  // "Dr." and "Dr " are removed wherever they occur, ignoring case. With a comma the text is read
  // as "Last, First"; otherwise the last word is the last name, so "Dr. John A Smith" gives last
  // name "Smith" and first name "John A".
  std::string Text = TrimText(ReplaceAllNoCase(Name, "Dr.", ""));
  Text = TrimText(ReplaceAllNoCase(Text, "Dr ", ""));
  FirstName.clear();
  if (const size_t Comma = Text.find(','); Comma != std::string::npos) {
    LastName = TrimText(std::string_view(Text).substr(0, Comma));
    FirstName = TrimText(std::string_view(Text).substr(Comma + 1));
  } else if (const size_t Space = Text.rfind(' '); Space != std::string::npos) {
    FirstName = TrimText(std::string_view(Text).substr(0, Space));
    LastName = TrimText(std::string_view(Text).substr(Space + 1));
  } else {
    LastName = Text;
  }
}

int32_t FindPatientFallback(TKrollBox* Client, std::string_view HealthNumber, std::string_view LastName,
                            std::string_view FirstName, std::string_view BirthDate, TNameValueList& Result,
                            double DateDelta, const KrollLogProc& Log) {
  const std::string Last = TrimText(LastName);
  const std::string First = TrimText(FirstName);
  // "null" is treated as a missing name, and 0 is returned without any search.
  if (Last.empty() || First.empty() || SameTextIgnoringCase(Last, "null") || SameTextIgnoringCase(First, "null")) {
    Emit(Log, "Kroll patient API fallback skipped; missing name");
    return 0;
  }
  try {
    TPatientFallback Fallback(Client, HealthNumber, BirthDate, Result, DateDelta, Log);
    const int32_t Outcome = Fallback.Run(Last, First);
    if (Outcome == 1) {
      Emit(Log, "Kroll patient API fallback found patid=" + Result.Value("patid") +
                    " mode=" + Result.Value("patientapimatch"));
    } else {
      Emit(Log, "Kroll patient API fallback no single match result=" + std::to_string(Outcome));
    }
    return Outcome;
  } catch (const std::exception& Error) {
    Emit(Log, "Kroll patient API fallback error: " + std::string(Error.what()));
    // Any std::exception from the searches becomes -4 after logging; values already written to
    // Result stay there.
    return -4;
  }
}

int32_t FindDoctorFallback(TKrollBox* Client, std::string_view License, std::string_view Name,
                           std::string_view Address, std::string_view Phone, std::string_view Fax,
                           TNameValueList& Result, const KrollLogProc& Log) {
  try {
    TDoctorFallback Fallback(Client, License, Name, Address, Phone, Fax, Result, Log);
    // With neither a licence nor a last name, 0 is returned without a search.
    if (!Fallback.HasSomethingToSearch()) {
      Emit(Log, "Kroll doctor API fallback skipped; missing license/name");
      return 0;
    }
    const int32_t Outcome = Fallback.Run();
    if (Outcome == 1) {
      Emit(Log, "Kroll doctor API fallback found doctorid=" + Result.Value("doctorid") +
                    " mode=" + Result.Value("doctorapimatch"));
    } else {
      Emit(Log, "Kroll doctor API fallback no single match result=" + std::to_string(Outcome));
    }
    return Outcome;
  } catch (const std::exception& Error) {
    Emit(Log, "Kroll doctor API fallback error: " + std::string(Error.what()));
    // Any std::exception becomes -4 after logging; values already written to Result stay there.
    return -4;
  }
}

// ---- Look-ups for the override editor ----

namespace {

// The rows of one override look-up: the cap and the drug ids already listed.
class TOverrideRows {
 public:
  // Rows is cleared on construction, so every look-up starts its list afresh, even when it returns
  // early. MaxRows of 0 or below means no cap.
  TOverrideRows(std::vector<std::string>& Rows, int32_t MaxRows) : FRows(Rows), FMaxRows(MaxRows) {
    FRows.clear();
  }

  bool Full() const { return FMaxRows > 0 && FRows.size() >= static_cast<size_t>(FMaxRows); }
  int32_t Count() const { return static_cast<int32_t>(FRows.size()); }
  bool Listed(int32_t DrugId) const { return FDrugIds.count(DrugId) != 0; }

  // Values with an empty value are left out of the row.
  void Add(const std::vector<std::pair<const char*, std::string>>& Values) {
    // Pairs with an empty value are left out, and the row is the CommaText of what remains.
    TNameValueList Row;
    for (const auto& [Name, Value] : Values) {
      if (!Value.empty()) Row.Add(std::string(Name) + "=" + Value);
    }
    FRows.push_back(Row.CommaText());
  }

  void AddDrug(const TDrg& Drg) {
    // The id is recorded so that later searches of the same look-up skip this drug.
    FDrugIds.insert(Drg.Id);
    Add({{"id", std::to_string(Drg.Id)},
         {"brandname", Drg.BrandName},
         {"genericname", Drg.GenericName},
         {"din", Drg.Din},
         {"strength", Drg.Strength},
         {"form", Drg.Form},
         {"mfr", Drg.Manufacturer},
         {"priority", std::to_string(Drg.InterchangeablePriority)}});
  }

 private:
  std::vector<std::string>& FRows;
  const int32_t FMaxRows;
  std::set<int32_t> FDrugIds;
};

// "Last, First" splits at the first comma; otherwise the first word is the last name and
// the rest the first name.
void SplitOverrideQuery(const std::string& Query, std::string& LastName, std::string& FirstName) {
  // "Smith, John A" gives "Smith" and "John A", "Smith John" gives "Smith" and "John", and a
  // single word has no first name.
  size_t Cut = Query.find(',');
  if (Cut == std::string::npos) Cut = Query.find(' ');
  if (Cut == std::string::npos) {
    LastName = TrimText(Query);
    FirstName.clear();
    return;
  }
  LastName = TrimText(Query.substr(0, Cut));
  FirstName = TrimText(Query.substr(Cut + 1));
}

bool AllDigits(const std::string& Text) {
  // Empty text does not count as all digits.
  return !Text.empty() && std::all_of(Text.begin(), Text.end(), [](char Ch) { return Ch >= '0' && Ch <= '9'; });
}

// Active drugs only, with packs and formulary entries included.
std::unique_ptr<TSearchDrgRequest> NewActiveDrgRequest() {
  auto Request = NewDrgRequest();
  Request->SearchCriteria->Active = true;
  Request->SearchCriteria->ActiveSpecified = true;
  Request->SearchOptions->IncludePacks = true;
  Request->SearchOptions->IncludeFormulary = true;
  return Request;
}

}  // namespace

int32_t SearchPatientsForOverride(TKrollBox* Client, std::string_view Query, std::vector<std::string>& Rows,
                                  double DateDelta, const KrollLogProc& Log, int32_t MaxRows) {
  // Found is created first, so Rows is cleared even for a blank query.
  TOverrideRows Found(Rows, MaxRows);
  const std::string Trimmed = TrimText(Query);
  if (Trimmed.empty()) return 0;
  std::string LastName, FirstName;
  SplitOverrideQuery(Trimmed, LastName, FirstName);
  if (LastName.empty()) return 0;

  auto Request = NewPatRequest();
  Request->SearchCriteria->LastName = LastName;
  Request->SearchCriteria->LastNameComparisonOperator = static_cast<StringComparisonOperator>(0);
  if (!FirstName.empty()) {
    Request->SearchCriteria->FirstName = FirstName;
    Request->SearchCriteria->FirstNameComparisonOperator = static_cast<StringComparisonOperator>(0);
  }
  Request->SearchOptions->IncludePhone = true;
  Request->SearchOptions->IncludePlans = true;
  Request->SearchOptions->IncludeGroups = false;
  // Without a client the count is 0, since Rows was just cleared.
  if (Client == nullptr) return Found.Count();
  Client->BlockingConnect();
  Emit(Log, "KROLL OVERRIDE PATIENT SEARCH name=" + KrollLogName(Trimmed));
  const auto Answer = Exchange<TSearchPatResponse>(*Client, *Request);
  if (!Answer) return Found.Count();
  for (const TPat& Pat : Answer->SearchResults) {
    if (Found.Full()) break;
    const std::string Id = std::to_string(Pat.Id);
    // The birth date text is filled only when Kroll has a positive birthday, shifted by DateDelta;
    // otherwise the value is empty and left out of the row.
    Found.Add({{"id", Id},
               {"patid", Id},
               {"patfirstname", Pat.FirstName},
               {"patlastname", Pat.LastName},
               {"patbirthdate", Pat.Birthday > 0 ? DayCountText(Pat.Birthday + DateDelta) : ""}});
  }
  return Found.Count();
}

int32_t SearchDoctorsForOverride(TKrollBox* Client, std::string_view Query, std::vector<std::string>& Rows,
                                 const KrollLogProc& Log, int32_t MaxRows) {
  TOverrideRows Found(Rows, MaxRows);
  const std::string Trimmed = TrimText(Query);
  if (Trimmed.empty()) return 0;
  const std::string Name = TrimText(ReplaceAllNoCase(TrimText(ReplaceAllNoCase(Trimmed, "Dr.", "")), "Dr ", ""));
  std::string LastName, FirstName;
  SplitOverrideQuery(Name, LastName, FirstName);

  auto Request = NewDocRequest();
  TDocSearchCriteria& Criteria = *Request->SearchCriteria;
  Criteria.Active = true;
  Criteria.ActiveSpecified = true;
  // A query of four or more digits and nothing else is searched as a licence. Any other query,
  // stripped of "Dr." and "Dr ", is searched by name parts.
  if (AllDigits(Trimmed) && Trimmed.size() > 3) {
    Criteria.License1 = Trimmed;
    Criteria.License1Specified = static_cast<StringComparisonOperator>(0);
  } else {
    Criteria.LastName = LastName;
    Criteria.LastNameComparisonOperator = static_cast<StringComparisonOperator>(0);
    if (!FirstName.empty()) {
      Criteria.FirstName = FirstName;
      Criteria.FirstNameComparisonOperator = static_cast<StringComparisonOperator>(0);
    }
  }
  if (Client == nullptr) return Found.Count();
  Client->BlockingConnect();
  Emit(Log, "KROLL OVERRIDE DOCTOR SEARCH query=" + Trimmed);
  const auto Answer = Exchange<TSearchDocResponse>(*Client, *Request);
  if (!Answer) return Found.Count();
  for (const TDoc& Doc : Answer->SearchResults) {
    if (Found.Full()) break;
    const std::string Id = std::to_string(Doc.Id);
    // Rows show the first address and the first telephone.
    const TDocAdd* Address = Doc.Address.empty() ? nullptr : &Doc.Address.front();
    Found.Add({{"id", Id},
               {"doctorid", Id},
               {"firstname", Doc.FirstName},
               {"lastname", Doc.LastName},
               {"docname", TrimText(Doc.FirstName + " " + Doc.LastName)},
               {"license", Doc.License1},
               {"phone", Doc.Phone.empty() ? "" : Doc.Phone.front().Phone},
               {"Fulladdress", Address == nullptr ? ""
                                                  : TrimText(Address->Address1 + " " + Address->City + " " +
                                                             Address->Province + " " + Address->PostalCode)}});
  }
  return Found.Count();
}

int32_t SearchDrugsForOverride(TKrollBox* Client, std::string_view Query, std::vector<std::string>& Rows,
                               const KrollLogProc& Log, int32_t MaxRows) {
  const std::string Trimmed = TrimText(Query);
  const std::string Digits = DigitsOnly(Trimmed);
  TOverrideRows Found(Rows, MaxRows);
  if (Trimmed.empty()) return 0;

  // Each search does nothing once the cap is reached or without a client. It skips drugs that an
  // earlier search already listed.
  auto Search = [&](const std::string& Source) {
    if (Found.Full()) return;
    auto Request = NewActiveDrgRequest();
    TDrgSearchCriteria& Criteria = *Request->SearchCriteria;
    // Operator 8: Kroll's "contains".
    if (Source == "din") {
      // No comparison operator is set for the DIN.
      Criteria.Din = Digits;
    } else if (Source == "brand") {
      Criteria.BrandName = Trimmed;
      Criteria.BrandNameComparisonOperator = static_cast<StringComparisonOperator>(8);
    } else {
      Criteria.GenericName = Trimmed;
      Criteria.GenericNameComparisonOperator = static_cast<StringComparisonOperator>(8);
    }
    if (Client == nullptr) return;
    Client->BlockingConnect();
    Emit(Log, "KROLL OVERRIDE DRUG SEARCH " + Source + "=" + Trimmed);
    const auto Answer = Exchange<TSearchDrgResponse>(*Client, *Request);
    if (!Answer) return;
    for (const TDrg& Drg : Answer->SearchResults) {
      if (Found.Full()) break;
      if (!Found.Listed(Drg.Id)) Found.AddDrug(Drg);
    }
  };
  // More than five digits in the query, as in "DIN 1234567", first run a DIN search on those
  // digits alone.
  if (Digits.size() > 5) Search("din");
  Search("brand");
  Search("generic");
  return Found.Count();
}

int32_t SearchInterchangeableDrugs(TKrollBox* Client, std::string_view DrugId, std::vector<std::string>& Rows,
                                   const KrollLogProc& Log, int32_t MaxRows) {
  TOverrideRows Found(Rows, MaxRows);
  const std::string Id = TrimText(DrugId);
  if (Id.empty()) return 0;
  TNameValueList Details;
  // The starting drug's generic name and strength come from its details; a failed lookup or a
  // blank generic name gives 0.
  if (GetDrugDetails(Client, Id, Details, Log) != 1) return 0;
  const std::string Generic = TrimText(Details.Value("Genericname"));
  const std::string Strength = TrimText(Details.Value("Strength"));
  if (Generic.empty()) return 0;

  auto Request = NewActiveDrgRequest();
  Request->SearchCriteria->GenericName = Generic;
  Request->SearchCriteria->GenericNameComparisonOperator = static_cast<StringComparisonOperator>(8);
  if (Client == nullptr) return Found.Count();
  Client->BlockingConnect();
  Emit(Log, "KROLL OVERRIDE DRUG INTERCHANGEABLE SEARCH drgid=" + Id + " generic=" + Generic +
                " strength=" + Strength);
  const auto Answer = Exchange<TSearchDrgResponse>(*Client, *Request);
  if (!Answer) return Found.Count();
  // With a strength, only drugs of the same blank-free, upper-cased strength are listed. The
  // starting drug itself is listed too when the search returns it.
  const std::string WantedStrength = StrengthKey(Strength);
  for (const TDrg& Drg : Answer->SearchResults) {
    if (Found.Listed(Drg.Id)) continue;
    if (!Strength.empty() && StrengthKey(Drg.Strength) != WantedStrength) continue;
    if (Found.Full()) continue;
    Found.AddDrug(Drg);
  }
  return Found.Count();
}

}  // namespace orv
