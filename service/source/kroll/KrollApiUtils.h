#pragma once
// What the Kroll lookups (patient, prescriber, drug, ADT) share: small normalisers and
// checks for the texts recognition read off a fax (alphanumeric filter, proper
// casing of names, telephone and health-number tests, a tolerant date reader), the log
// callback they report through, and Kroll's day count for dates; and the patient,
// prescriber and drug lookups themselves.
//
// Texts come in and go out as UTF-8; lengths and positions are taken over 16-bit code
// units and casing touches the ASCII letters only, as in KrollTextMatch. The normalisers
// keep no state, never raise, and are safe on any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Where a lookup reports what it did; an empty callback drops the line. The direct
// transport passes TKrollLogger's Log, which keeps outcome lines only.
using KrollLogProc = std::function<void(const std::string& Line)>;

// The day number of 1970-01-01 in the service's date-time count (day 0 = 1899-12-30).
// Kroll counts record dates from 1970-01-01: a Kroll date B is the local date
// B + kKrollDateDelta, and a local date D is sent as D - kKrollDateDelta.
constexpr double kKrollDateDelta = 25569.0;

// Trimmed and lower-cased, then a letter upper-cased where it opens the text or follows a
// character that is neither a letter nor a digit ("O'BRIEN-SMITH" -> "O'Brien-Smith").
std::string ProperCaseName(std::string_view Text);

// The ASCII letters (upper-cased) and digits of Text, in order.
std::string AlnumUpper(std::string_view Text);

// True when Text holds 9 or more digits, whatever stands between them.
bool LooksLikePhoneNumber(std::string_view Text);

// True when Text cannot be a health number: it holds a parenthesis, or 13 or more digits.
bool LooksLikeNonHealthNumber(std::string_view Text);

// A positive integer as itself; else a month name by its first three letters (JAN = 1 ..
// DEC = 12, any case); else the integer value (0 for a text that is not a number).
int MonthFromText(std::string_view Text);

// Reads "2024-01-05", "05/01/2024" (day first), "Jan 5, 2024" and the like. True and Date
// set when the text holds exactly three pieces that form a calendar date in years 1 to
// 9999; otherwise false and Date left as it was.
bool ParseDateText(std::string_view Text, std::chrono::year_month_day& Date);

// ---- Lookups over the Kroll link ----------------------------------------------------
//
// Each lookup runs on the caller's thread and blocks on the link: it connects the client
// when needed (TKrollBox::BlockingConnect, EKroll 300 when no connection can be made) and
// sends one request at a time. A null Client means "no Kroll link": nothing is sent. Ids
// are Kroll's numeric ids as text; an id that is not a whole number (after trimming)
// raises std::invalid_argument. Results go into the caller's name=value list, which is
// written only when a lookup accepts. Lines are reported through Log.
//
// Codes: 1 found or accepted; 0 nothing found or nothing to search; -1 not read; -2 more
// than one candidate and no single best; -3 no client; -4 an error was caught and logged.

class TKrollBox;
class TNameValueList;

// Reads one patient by id and sets "id", "Lastname", "Firstname" and, when Kroll knows
// the birthday, "Birthday" (the local day count: Kroll's day + DateDelta) and "DOB"
// ("YYYY-MM-DD"). 1 when the answer held a patient, else -1; an empty id gives -1
// without connecting. A bad id or a link error is logged and raised again.
int32_t getpatbasicapi(TKrollBox* Client, std::string_view PatId, TNameValueList& Result,
                       double DateDelta, const KrollLogProc& Log);

// Finds the one Kroll patient that the fax names: by health number among the namesakes'
// plan client ids, then by name and birth date, then by name alone, and the same again
// with first and last name swapped. On acceptance (1) sets "patid", "patlookuplastname",
// "patlastname", "patlookupfirstname", "patfirstname", "patbirthdate" (when known),
// "patientfromapi" = "Y" and "patientapimatch" (the stage's mode). Otherwise 0, -2, -3
// or -4 and the list untouched. Never raises.
int32_t FindPatientFallback(TKrollBox* Client, std::string_view HealthNumber,
                            std::string_view LastName, std::string_view FirstName,
                            std::string_view BirthDate, TNameValueList& Result, double DateDelta,
                            const KrollLogProc& Log);

// Finds the one active Kroll prescriber that the fax names: by licence, then by name,
// then by the name reversed; among several, the one whose addresses and telephones fit
// the fax's best. On acceptance (1) sets "doctorid", "id", "lastname",
// "doclookuplastname", "firstname", "doclookupfirstname", "docname", "license",
// "doctorfromapi" = "Y", "doctorapimatch", "Docaddresslocation" and, when there is one,
// "address", "Fulladdress" and "phone". Otherwise 0, -2, -3 or -4. Never raises.
int32_t FindDoctorFallback(TKrollBox* Client, std::string_view License, std::string_view Name,
                           std::string_view Address, std::string_view Phone, std::string_view Fax,
                           TNameValueList& Result, const KrollLogProc& Log);

// Reads one prescriber by id and appends (never replaces) its lines: "id=", "lastname=",
// "firstname=", "address=" with "Fulladdress=", "phone=", "Licences=", "NoPhonerefills=",
// "NoFaxrefills=". The address and telephone are those of the location named by the
// list's "docaddresslocation" (the first ones when it is empty or none matches). 1 when
// the answer held a prescriber, else -1; an empty id gives -1 without connecting. A bad
// id or a link error is raised.
int32_t GetDoctorDetails(TKrollBox* Client, std::string_view DocId, TNameValueList& List,
                         const KrollLogProc& Log);

// Picks the Kroll drug a to-do should name from a drug name, strength, requested
// quantity and dosage form: searches active drugs by brand name, by generic name and by
// the generic names of the candidates found, drops those whose strength differs, and
// ranks the rest (CompareDrugCandidates). Only a drug with an active pack is taken: then
// DrugId is its id, PackSize its pack size, Result (when given) gets "drgid", "drugid",
// "brandname", "genericname", "mfr", "din", "form", "strength", "packsize", "onhand",
// "unitprice" and "reason", and the result is 1. Otherwise -1, DrugId unchanged and
// PackSize 0. DrugId on entry wins the last tie-break. A link error is not caught.
int32_t FindDrugFallback(TKrollBox* Client, std::string_view DrugName, std::string_view Strength,
                         double Quantity, std::string& DrugId, double& PackSize,
                         TNameValueList* Result, const KrollLogProc& Log,
                         std::string_view DosageForm);

// Reads one drug by id and appends its lines: "id=", "Brandname=", "Genericname=",
// "Din=", "Strength=", "Schedule=", "Form=", "Feeforservicetype=", "Mfr=", "Markings=",
// "Substitute=", "Narcotic=" and "Controlled=" (Y or N). 1 when the answer held a drug,
// else -1; an empty id gives -1 without connecting. A bad id raises; a link error is
// logged and raised again.
int32_t GetDrugDetails(TKrollBox* Client, std::string_view DrugId, TNameValueList& List,
                       const KrollLogProc& Log);

// The drug name with the strength and the dosage-form words taken out, as the drug
// search sends it ("METFORMIN 500 MG TABLETS", "500 MG" -> "METFORMIN"); the trimmed name
// itself when nothing would be left.
std::string CleanDrugLookupName(std::string_view DrugName, std::string_view Strength);

// The name as the prescriber search splits it, "Dr." and "Dr " removed: "Last, First";
// otherwise the last word is the last name and the words before it the first name.
void SplitDoctorName(std::string_view Name, std::string& LastName, std::string& FirstName);

// ---- Look-ups for the override editor ----
//
// Each clears Rows, then appends one row per Kroll record found: the comma text
// (TNameValueList::CommaText) of its name=value list, values that are empty left out.
// MaxRows above 0 caps the rows (a search that would start at the cap is skipped); 0 or
// less means no cap. The result is the row count. A null Client sends nothing. Nothing
// is caught: a failed connect, a Kroll error or a lost link raises EKroll, and the rows
// added before stay.

// Searches by name: "Last, First", "Last First" or "Last" (exact comparison). Rows:
// id, patid, patfirstname, patlastname, patbirthdate ("YYYY-MM-DD" of Kroll's birthday
// + DateDelta, when Kroll has one). 0 without a request for an empty query or last name.
int32_t SearchPatientsForOverride(TKrollBox* Client, std::string_view Query,
                                  std::vector<std::string>& Rows, double DateDelta,
                                  const KrollLogProc& Log, int32_t MaxRows);

// Active prescribers by licence when the query is more than 3 digits, else by name
// ("Dr." and "Dr " removed, then split as for patients). Rows: id, doctorid, firstname,
// lastname, docname, license, phone (the first telephone), Fulladdress (the first
// address). 0 without a request for an empty query.
int32_t SearchDoctorsForOverride(TKrollBox* Client, std::string_view Query,
                                 std::vector<std::string>& Rows, const KrollLogProc& Log,
                                 int32_t MaxRows);

// Active drugs by DIN (only when the query holds more than 5 digits), then by brand name
// and by generic name containing the query; a drug found twice is listed once. Rows: id,
// brandname, genericname, din, strength, form, mfr, priority (the interchangeable
// priority, 0 when none). 0 without a request for an empty query.
int32_t SearchDrugsForOverride(TKrollBox* Client, std::string_view Query,
                               std::vector<std::string>& Rows, const KrollLogProc& Log,
                               int32_t MaxRows);

// The active drugs with the generic name of drug DrugId and, when that drug has a
// strength, the same strength (compared without blanks or case); the drug itself among
// them. Rows as for SearchDrugsForOverride. 0 for an empty id, a drug Kroll does not
// return or one without a generic name; GetDrugDetails's failures pass on.
int32_t SearchInterchangeableDrugs(TKrollBox* Client, std::string_view DrugId,
                                   std::vector<std::string>& Rows, const KrollLogProc& Log,
                                   int32_t MaxRows);

// What the drug ranking knows of one candidate. The defaults are those of the initial
// best, which any real candidate beats.
struct TDrugCandidate {
  bool ActivePack = false;
  bool CanFill = false;       // requested quantity <= 0 or on-hand >= it
  bool HasPriority = false;   // Priority below 999999
  int32_t Priority = 999999;  // interchangeable priority; below 1 counts as none
  bool AutoDispense = false;  // has an auto-dispense location
  double UnitPrice = 999999999.0;
  bool HasOnHand = false;
  double OnHand = -1.0;  // the largest on-hand of the active packs
  double NameScore = -1.0;
  bool CallersDrug = false;  // the id the caller already had
  double PackSize = 0.0;
  std::string Id;  // empty: no candidate yet
  std::string BrandName;
  std::string GenericName;
  std::string Manufacturer;
  std::string Din;
  std::string Form;
  std::string Strength;
  std::string Reason;  // why it became the best
};

// True when Candidate ranks above Best; then Reason says on which criterion. The first
// criterion on which they differ decides: active pack, can fill (only for a Quantity
// above 0), has priority, the lower priority, auto-dispense, unit price (differences up
// to 0.001 are equal), has on-hand, more on-hand, name score, the caller's drug.
bool CompareDrugCandidates(const TDrugCandidate& Candidate, const TDrugCandidate& Best,
                           double Quantity, std::string& Reason);

}  // namespace orv
