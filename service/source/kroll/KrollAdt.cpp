/*
 * Builds and submits Kroll ADT patient-admission requests from recognised fax data. addtoadt
 * resets its outputs and hands over to AddToAdt, which turns anything raised into -2. AddToAdt
 * cleans the names and settles the external reference, writing it back through HealthNumber. It
 * asks SearchADT for an existing ADT and, only when there is none, fills a TAdtPat and passes it
 * to insertadt. insertadt wraps the patient in a submit request stamped with the local clock and
 * sends it over the TKrollBox. It reports the answer both as a return code and as name=value lines
 * that AddToAdt reads back.
 */
#include "kroll/KrollAdt.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

#include "core/MiscUtils.h"
#include "kroll/KrollTextUnits.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.AdtPat_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchAdtRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchAdtResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SubmitAdtRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SubmitAdtResponse_Unit.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/KrollConn.h"
#include "platform/DateTime.h"

namespace orv {

namespace {

using textunits::TUnits;

// Words recognition puts before a name, and markers after which a name is over, in the
// order they are tried.
constexpr const char16_t* kLeadingWords[] = {u"PATIENT ", u"NAME "};
// Each marker is searched in the text that earlier cuts left, and the text is cut just before it.
// "JOHN PHN: 1234 DOB 1980" is first cut at " DOB" to "JOHN PHN: 1234", then at " PHN" to "JOHN".
constexpr const char16_t* kCutMarkers[] = {
    u" DOB",           u" DOB:",      u" D.O.B",      u" D.O.B:", u" DOV",  u" DOV:",
    u" DATE OF BIRTH", u" BIRTHDATE", u" BIRTH DATE", u" PHN",    u" PHN:", u" HEALTH",
    u" HEALTH INS",    u" HIN",       u" HCN",        u" MRN"};

// Used when the caller's list carries no "Description" value.
constexpr const char* kDefaultDescription = "ADT Request";
// Sent unchanged as InitiatedBy in every submission; kStoreId is likewise sent unchanged as
// StoreId.
constexpr const char* kInitiatedBy = "EL";
constexpr int32_t kStoreId = 1;

// A line goes out only when the caller supplied a logging callback, so a null one makes every
// report a no-op.
void Report(const KrollLogProc& Log, const std::string& Line) {
  if (Log) Log(Line);
}

// Trims through UTF-16 units, so the same blank rules as CleanPatientName apply, and then returns
// UTF-8.
std::string Trimmed(std::string_view Text) {
  return textunits::ToUtf8(textunits::Trim(textunits::ToUnits(Text)));
}

// insertadt writes these words into its result list and AddToAdt compares against them, so both
// sides must keep using this function.
const char* TrueFalse(bool Value) { return Value ? "True" : "False"; }

// Now as a local date-time value: days since 1899-12-30, the time of day as the fraction.
double LocalNowValue() {
  const auto Now = std::chrono::system_clock::now();
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(Now);
  std::tm Local{};
  localtime_r(&Seconds, &Local);
  // tm_gmtoff is the local zone's offset east of UTC in seconds, so adding it turns UTC seconds
  // into local wall-clock seconds. At UTC-5, 12:00 UTC becomes 07:00, and the fraction of the day
  // is 7/24, about 0.2917.
  const double UnixSeconds =
      std::chrono::duration<double>(Now.time_since_epoch()).count() + Local.tm_gmtoff;
  // Dividing by 86400 seconds gives days since the Unix epoch, and kKrollDateDelta then shifts
  // that count to the 1899-12-30 origin.
  return UnixSeconds / 86400.0 + kKrollDateDelta;
}

// A date-time value as the shortest text of up to 15 significant digits, point decimal.
std::string DateTimeValueText(double Value) {
  // Fifteen significant digits in general format keep the day count and its fraction. The 64-byte
  // buffer holds any such double, and the text ends at to_chars's returned pointer because nothing
  // is null-terminated.
  char Buffer[64];
  const auto Result =
      std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::general, 15);
  return std::string(Buffer, Result.ptr);
}

// The description names the province when one is given ("ON" gives "ON Provincial Plan"), and only
// then is the province carried as the sub-plan code. The health number becomes the client id and
// the cleaned names become the cardholder.
TAdtPatPln ProvincialPlan(const std::string& HealthNumber, const std::string& Province,
                          const std::string& LastName, const std::string& FirstName) {
  TAdtPatPln Plan;
  Plan.AdtPatPlnType = adtpatplntypeAdtPatPlnTypeInsert;
  Plan.PlanDescription = Province.empty() ? "Provincial Plan" : Province + " Provincial Plan";
  Plan.PlanDescriptionSpecified = true;
  if (!Province.empty()) {
    Plan.SubPlanCode = Province;
    Plan.SubPlanCodeSpecified = true;
  }
  Plan.IsProvincialPlan = true;
  Plan.ClientId = HealthNumber;
  Plan.ClientIdSpecified = true;
  Plan.CardholderLastName = LastName;
  Plan.CardholderLastNameSpecified = true;
  Plan.CardholderFirstName = FirstName;
  Plan.CardholderFirstNameSpecified = true;
  Plan.AlwaysUseInRx = true;
  Plan.AlwaysUseInRxSpecified = true;
  return Plan;
}

// Sets Field and its flag when Text is more than blanks; the text goes untrimmed.
void SetWhenPresent(const std::string& Text, std::string& Field, bool& Specified) {
  // Blank-only text leaves both Field and Specified as they were.
  if (Trimmed(Text).empty()) return;
  Field = Text;
  Specified = true;
}

// Lines are separated by CRLF with none after the last, so an empty list gives "".
std::string JoinLines(const TNameValueList& List) {
  std::string Text;
  for (const std::string& Line : List.Lines()) {
    if (!Text.empty()) Text += "\r\n";
    Text += Line;
  }
  return Text;
}

int32_t AddToAdt(TKrollBox* Box, std::string& HealthNumber, const std::string& LastName,
                 const std::string& FirstName, const std::string& BirthDate,
                 const std::string& Address, const std::string& City, const std::string& Province,
                 const std::string& PostalCode, const std::string& Phone,
                 const std::string& FallbackReference, double DateDelta, int32_t PlaceholderId,
                 std::string& AdtId, TAdtRejection& Rejection, const KrollLogProc& Log) {
  // This is the value returned on success: the placeholder patient's id when it is 1 or more, else
  // -3.
  const int32_t Registered = PlaceholderId >= 1 ? PlaceholderId : -3;
  TNameValueList List;

  const std::string Last = CleanPatientName(LastName);
  const std::string First = CleanPatientName(FirstName);
  const std::string RawLast = Trimmed(LastName);
  const std::string RawFirst = Trimmed(FirstName);
  // The cleaned names are compared with the trimmed raw ones only so that a change made by
  // cleaning gets logged.
  if (Last != RawLast || First != RawFirst)
    Report(Log, "addtoadt cleaned patient name from \"" + KrollLogName(LastName + "," + FirstName) +
                    "\" to \"" + KrollLogName(Last + "," + First) + "\"");
  // A name part that cleaning emptied, such as "PATIENT DOB 1980", stops the call before anything
  // is sent.
  if (Last.empty() || First.empty()) {
    Report(Log, "addtoadt skipped blank patient name Last=\"" + KrollLogName(Last) + "\" First=\"" +
                    KrollLogName(First) + "\" RawLast=\"" + KrollLogName(RawLast) + "\" RawFirst=\"" +
                    KrollLogName(RawFirst) + "\"");
    return -4;
  }

  std::string Health = Trimmed(HealthNumber);
  const std::string HealthDigits = DigitsOnly(Health);
  // A number whose digits equal the telephone's came from the phone field. It is dropped from both
  // the local copy and the caller's argument.
  if (!HealthDigits.empty() && HealthDigits == DigitsOnly(Phone)) {
    Report(Log, "addtoadt phn equals patient phone; not using as provincial plan " +
                    KrollLogHealthNumber(Health));
    Health.clear();
    HealthNumber.clear();
  } else if (LooksLikeNonHealthNumber(Health)) {
    Report(Log, "addtoadt phn does not look like a health number; ignored: " + KrollLogHealthNumber(Health));
    Health.clear();
    HealthNumber.clear();
  }

  // The reference identifies the ADT. It is the kept health number, else the trimmed fallback,
  // else a millisecond timestamp taken from the clock.
  std::string Reference = Health;
  if (Reference.empty()) {
    const std::string Fallback = Trimmed(FallbackReference);
    if (!Fallback.empty()) {
      Reference = Fallback;
      Report(Log, "addtoadt phn blank; using scanid external reference " + Reference);
    } else {
      Reference = FormatDateTime("yyyymmddhhnnsszzz", std::chrono::system_clock::now());
      Report(Log, "addtoadt phn and scanid blank; generated external reference " + Reference);
    }
    // The caller's HealthNumber is replaced only when no health number survived, so it returns the
    // reference actually used.
    HealthNumber = Reference;
  }

  // An existing ADT for this reference counts as success without a second submission; SearchADT
  // returns -1 when there is none.
  const int32_t Existing = SearchADT(Box, Reference, Log);
  if (Existing > 0) {
    AdtId = std::to_string(Existing);
    Report(Log, "adt already exists " + AdtId);
    return Registered;
  }

  TAdtPat Patient;
  Patient.PatIdSpecifiedBy = adtpatidspecifiedbytypeAdtPatIdSpecifiedByTypeExternal;
  Patient.ExternalReference = Reference;
  Patient.LastName = Last;
  Patient.LastNameSpecified = true;
  Patient.FirstName = First;
  Patient.FirstNameSpecified = true;
  std::chrono::year_month_day Birthday{};
  if (ParseDateText(BirthDate, Birthday)) {
    // The birth date's Unix day count plus kKrollDateDelta gives the local-calendar day count, and
    // subtracting DateDelta turns it into Kroll's count.
    const double LocalDate =
        std::chrono::sys_days(Birthday).time_since_epoch().count() + kKrollDateDelta;
    Patient.Birthday = LocalDate - DateDelta;
    Patient.BirthdaySpecified = true;
  } else {
    // "null" is how recognition writes a date it did not find.
    const TUnits Text = textunits::Trim(textunits::ToUnits(BirthDate));
    if (!Text.empty() && textunits::Upper(Text) != u"NULL")
      Report(Log, "addtoadt birthday not parsed: " + KrollLogBirthDate(BirthDate));
  }
  // Address is marked present even when blank, unlike the city, province and postal code below.
  Patient.Address1 = Address;
  Patient.Address1Specified = true;
  SetWhenPresent(City, Patient.City, Patient.CitySpecified);
  SetWhenPresent(Province, Patient.Prov, Patient.ProvSpecified);
  SetWhenPresent(PostalCode, Patient.Postal, Patient.PostalSpecified);
  // A provincial plan is attached only for a health number that survived the checks, so a fallback
  // or generated reference never becomes a client id.
  if (!Health.empty()) {
    Patient.ProvincialPlanClientId = Health;
    Patient.ProvincialPlanClientIdSpecified = true;
    Patient.AdtPatPln.push_back(ProvincialPlan(Health, Trimmed(Province), Last, First));
    Report(Log, "addtoadt added provincial plan clientid=" + KrollLogHealthNumber(Health));
  }
  // A telephone entry described as "Cell" is always added, even when the number is empty.
  TAdtPatPhone Telephone;
  Telephone.AdtPatPhoneType = adtpatphonetypeAdtPatPhoneTypeInsert;
  Telephone.Description = "Cell";
  Telephone.DescriptionSpecified = true;
  Telephone.Phone = Phone;
  Telephone.PhoneSpecified = true;
  Patient.AdtPatPhone.push_back(std::move(Telephone));

  // When Kroll answered with response data, insertadt fills List with "IsAccepted=", "ADTid=",
  // "EADTIdSpecified=" and "Responsetype=" lines; the log line below shows them all.
  const int32_t Result = insertadt(Box, std::move(Patient), List, DateDelta, Log);
  Report(Log, "adt return" + JoinLines(List));
  if (Result > 0) {
    AdtId = List.Value("ADTid");
    Report(Log, "adt id returned " + AdtId);
    return Registered;
  }
  // A refusal is recorded only when the answer said IsAccepted False. A missing answer leaves List
  // without that line and Rejection cleared. A Responsetype that stoi cannot read raises, and
  // addtoadt turns that into -2.
  if (List.Value("IsAccepted") == TrueFalse(false)) {
    Rejection.Rejected = true;
    Rejection.ResponseType = std::stoi(List.Value("Responsetype"));
  }
  return Result;
}

}  // namespace

// Upper is kept in step with Work, so matching ignores case while each cut applies to the
// original-case text at the same position. Each leading word is stripped for as long as it leads,
// in list order, so "PATIENT PATIENT NAME Lee" becomes "Lee".
std::string CleanPatientName(std::string_view Raw) {
  TUnits Work = textunits::Trim(textunits::ToUnits(Raw));
  TUnits Upper = textunits::Upper(Work);
  for (const char16_t* Word : kLeadingWords) {
    const std::u16string_view Lead(Word);
    while (Upper.starts_with(Lead)) {
      Work = textunits::Trim(Work.substr(Lead.size()));
      Upper = textunits::Upper(Work);
    }
  }
  for (const char16_t* Marker : kCutMarkers) {
    const size_t Found = Upper.find(Marker);
    if (Found == TUnits::npos) continue;
    Work = textunits::Trim(Work.substr(0, Found));
    Upper = textunits::Upper(Work);
  }
  return textunits::ToUtf8(Work);
}

// When several ADTs share the reference, the Id of the last one in the answer is returned. An
// answer of another type, or one without results, gives -1, and a failed connect or send
// propagates to the caller.
int32_t SearchADT(TKrollBox* Box, const std::string& ExternalReference, const KrollLogProc& Log) {
  Report(Log, "In SearchADT");
  Report(Log, "externamlreference-" + ExternalReference);
  TSearchAdtRequest Request;
  Request.SearchCriteria = std::make_unique<TAdtSearchCriteria>();
  Request.SearchCriteria->ExternalPatReference = ExternalReference;
  Request.SearchOptions = std::make_unique<TAdtSearchOptions>();
  if (!Box) return -1;
  Box->BlockingConnect();
  const std::unique_ptr<TProtoMessage> Answer = Box->SendAndGetResponse(Request);
  const auto* Response = dynamic_cast<const TSearchAdtResponse*>(Answer.get());
  if (!Response) {
    Report(Log, "Response=nil");
    return -1;
  }
  Report(Log, "Response<>nil");
  if (Response->SearchResults.empty()) return -1;
  Report(Log, "dynarr>0");
  return Response->SearchResults.back().Id;
}

int32_t insertadt(TKrollBox* Box, TAdtPat Patient, TNameValueList& List, double DateDelta,
                  const KrollLogProc& Log) {
  Report(Log, "in insertadt");
  TSubmitAdtRequest Request;
  Request.RequestData = std::make_unique<TSubmitAdtRequestData>();
  TSubmitAdtRequestData& Data = *Request.RequestData;
  // Only an external or a Kroll patient id selects an ADT type; any other value leaves AdtType as
  // the request data was constructed.
  if (Patient.PatIdSpecifiedBy == adtpatidspecifiedbytypeAdtPatIdSpecifiedByTypeExternal)
    Data.AdtType = adttypeAdtTypePatientAdmission;
  else if (Patient.PatIdSpecifiedBy == adtpatidspecifiedbytypeAdtPatIdSpecifiedByTypeKroll)
    Data.AdtType = adttypeAdtTypeUpdatePatientInfo;
  Report(Log, "adttype set to" + std::to_string(static_cast<int>(Data.AdtType)));
  Data.IsCancelRequest = false;
  // Description is read before any result lines are appended, so a caller can preset it in List.
  const std::string Description = List.Value("Description");
  Data.Description = Description.empty() ? kDefaultDescription : Description;
  // All three dates take the local now minus DateDelta, while the message id is the unshifted
  // local value written as text.
  const double Now = LocalNowValue();
  Data.MessageTransmissionDate = Now - DateDelta;
  Data.EffectiveDate = Now - DateDelta;
  Data.InitiatedOnDate = Now - DateDelta;
  Data.ExternalMessageId = DateTimeValueText(Now);
  Data.ExternalReference = Patient.ExternalReference;
  Data.InitiatedBy = kInitiatedBy;
  Data.StoreId = kStoreId;
  Data.StoreIdSpecified = true;
  Data.RawRequestData.clear();
  Data.AdtPat.push_back(std::move(Patient));

  // The request is fully built before this check, so a null Box returns -1 without adding anything
  // to List.
  if (!Box) {
    Report(Log, "insertadt skipped: no Kroll connection");
    return -1;
  }
  Box->BlockingConnect();
  const std::unique_ptr<TProtoMessage> Answer = Box->SendAndGetResponse(Request);
  const auto* Response = dynamic_cast<const TSubmitAdtResponse*>(Answer.get());
  if (!Response) {
    Report(Log, "insertadt got no response");
    return -1;
  }
  if (!Response->ResponseData) {
    Report(Log, "insertadt response carried no ResponseData");
    return -1;
  }
  const TSubmitAdtResponseData& Result = *Response->ResponseData;
  const int32_t ResponseType = static_cast<int32_t>(Result.ResponseType);
  List.Add(std::string("IsAccepted=") + TrueFalse(Result.IsAccepted));
  List.Add("ADTid=" + std::to_string(Result.AdtId));
  List.Add(std::string("EADTIdSpecified=") + TrueFalse(Result.AdtIdSpecified));
  List.Add("Responsetype=" + std::to_string(ResponseType));
  Report(Log, "adtresponsetype=Responsetype=" + std::to_string(ResponseType));
  // An accepted answer gives 1. A refusal gives minus its response type, with type 0 folded into
  // -1 so that a refusal is never returned as 0; type 2, for example, gives -2.
  if (Result.IsAccepted) return 1;
  return ResponseType == 0 ? -1 : -ResponseType;
}

int32_t addtoadt(TKrollBox* Box, std::string& HealthNumber, const std::string& LastName,
                 const std::string& FirstName, const std::string& BirthDate,
                 const std::string& Address, const std::string& City, const std::string& Province,
                 const std::string& PostalCode, const std::string& Phone,
                 const std::string& FallbackReference, double DateDelta, int32_t PlaceholderId,
                 std::string& AdtId, TAdtRejection& Rejection, const KrollLogProc& Log) {
  // Both outputs are reset before the attempt, so a failure never leaves a previous call's id or
  // refusal behind.
  AdtId.clear();
  Rejection = TAdtRejection{};
  try {
    return AddToAdt(Box, HealthNumber, LastName, FirstName, BirthDate, Address, City, Province,
                    PostalCode, Phone, FallbackReference, DateDelta, PlaceholderId, AdtId,
                    Rejection, Log);
  } catch (...) {
    // Any failure here (a dropped link, an error answer) leaves the to-dos on the
    // placeholder patient; the caller goes on without an ADT.
    return -2;
  }
}

}  // namespace orv
