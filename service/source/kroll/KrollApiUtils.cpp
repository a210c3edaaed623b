#include "kroll/KrollApiUtils.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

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

namespace orv {

namespace {

using namespace textunits;

constexpr std::array<std::u16string_view, 12> kMonths = {u"JAN", u"FEB", u"MAR", u"APR", u"MAY", u"JUN",
                                                         u"JUL", u"AUG", u"SEP", u"OCT", u"NOV", u"DEC"};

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
  Flush();
  return Pieces;
}

}  // namespace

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

std::string DigitsOnly(std::string_view Text) {
  std::string Out;
  for (char Ch : Text) {
    if (Ch >= '0' && Ch <= '9') Out += Ch;
  }
  return Out;
}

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

bool LooksLikePhoneNumber(std::string_view Text) { return DigitsOnly(Text).size() >= 9; }

bool LooksLikeNonHealthNumber(std::string_view Text) {
  const TUnits Trimmed = Trim(ToUnits(Text));
  if (Trimmed.empty()) return false;
  if (Trimmed.find_first_of(u"()") != TUnits::npos) return true;
  return DigitsOnly(Text).size() >= 13;
}

int MonthFromText(std::string_view Text) { return MonthFromUnits(ToUnits(Text)); }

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
  Date = Candidate;
  return true;
}

// ---- Lookups ---------------------------------------------------------------------------

namespace {

// The lookups' texts are UTF-8; every rule below classes or cases ASCII characters only,
// so working on bytes gives the same result as working on code units.

void Emit(const KrollLogProc& Log, const std::string& Line) {
  if (Log) Log(Line);
}

bool IsBlankByte(char Ch) { return static_cast<unsigned char>(Ch) <= 0x20; }

std::string TrimText(std::string_view Text) {
  size_t Begin = 0;
  size_t End = Text.size();
  while (Begin < End && IsBlankByte(Text[Begin])) ++Begin;
  while (End > Begin && IsBlankByte(Text[End - 1])) --End;
  return std::string(Text.substr(Begin, End - Begin));
}

// Numbers in list values and log lines: up to 15 significant digits, no trailing zeros.
std::string FloatText(double Value) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%.15g", Value);
  return Buffer;
}

std::string FlagText(bool Value) { return Value ? "True" : "False"; }

// A Kroll id as the request carries it; not a whole 32-bit number raises.
int32_t ParseKrollId(std::string_view Id) {
  const std::string Text = TrimText(Id);
  const char* First = Text.data();
  const char* Last = Text.data() + Text.size();
  if (First != Last && *First == '+') ++First;
  int32_t Value = 0;
  const auto [Ptr, Error] = std::from_chars(First, Last, Value);
  if (Text.empty() || Error != std::errc() || Ptr != Last) {
    throw std::invalid_argument(Format("'%s' is not a valid integer value", std::string(Id)));
  }
  return Value;
}

// A day count of the service's calendar (day 0 = 1899-12-30) as "YYYY-MM-DD".
std::string DayCountText(double Days) {
  const std::chrono::sys_days Day{std::chrono::days{static_cast<int64_t>(std::floor(Days)) - 25569}};
  const std::chrono::year_month_day Date{Day};
  return Format("%04d-%02u-%02u", static_cast<int>(Date.year()), static_cast<unsigned>(Date.month()),
                static_cast<unsigned>(Date.day()));
}

// Connects and sends Request; the answer as TResponse, or null when there is none or it
// is of another kind.
template <class TResponse>
std::unique_ptr<TResponse> Exchange(TKrollBox& Client, const TProtoMessage& Request) {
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

}  // namespace

int32_t getpatbasicapi(TKrollBox* Client, std::string_view PatId, TNameValueList& Result,
                       double DateDelta, const KrollLogProc& Log) {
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
  const std::string Location = List.Value("docaddresslocation");
  Emit(Log, "searching docid=" + std::string(DocId));
  auto Request = NewDocRequest();
  Request->SearchCriteria->Id = ParseKrollId(DocId);
  Request->SearchCriteria->IdSpecified = true;
  if (Client == nullptr) return -1;
  const auto Answer = Exchange<TSearchDocResponse>(*Client, *Request);
  if (!Answer) return -1;
  Emit(Log, "docs=" + std::to_string(Answer->SearchResults.size()));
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
      Licences += std::to_string(Index) + "/" + Doc.Licences[Index].Ref + "/" + Doc.Licences[Index].Licence + "^";
    }
    List.Add(Licences);
    List.Add("NoPhonerefills=" + FlagText(Doc.NoPhoneRefills));
    List.Add("NoFaxrefills=" + FlagText(Doc.NoFaxRefills));
  }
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
    List.Add("Markings=" + Drg.Markings1 + Drg.Markings2);
    List.Add("Substitute=" + std::to_string(Drg.SubstituteDrgId));
    List.Add(std::string("Narcotic=") + (Drg.IsNarcotic ? "Y" : "N"));
    List.Add(std::string("Controlled=") + (Drg.IsControlled ? "Y" : "N"));
    Emit(Log, "result=1");
    Found = 1;
  }
  return Found;
}

}  // namespace orv
