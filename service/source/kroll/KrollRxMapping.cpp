/*
 * Turns the recognition result JSON into the patient, prescriber and drug name=value lists.
 * MapOcrReplyToKrollLists keeps the raw report, parses it, and puts the scan data on the patient
 * list. It then hands the root object to MapPatient, MapPrescriber and DrugLine. Every read goes
 * through FieldText and FirstOf, which turn a missing, non-scalar or null-looking member into an
 * empty text, and through Member, which gives an empty object in place of an absent one so lookups
 * chain without checks. Kroll ids are copied only from objects that TaggedByOverride accepts, and
 * OcrDownDrugRow supplies the one drug line when nothing usable was read.
 */
#include "kroll/KrollRxMapping.h"

#include <chrono>
#include <initializer_list>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/JsonText.h"
#include "core/MiscUtils.h"
#include "kroll/KrollApiUtils.h"
#include "platform/DateTime.h"

namespace orv {

namespace {

using json = nlohmann::json;

// Compares against "null" with only ASCII A-Z folded, so "NULL" and "Null" match too; any text not
// exactly four long fails at once.
bool IsNullText(std::string_view Text) {
  if (Text.size() != 4) return false;
  for (size_t Pos = 0; Pos < 4; ++Pos) {
    char Ch = Text[Pos];
    if (Ch >= 'A' && Ch <= 'Z') Ch = static_cast<char>(Ch + 32);
    if (Ch != "null"[Pos]) return false;
  }
  return true;
}

// The text of one member: a string as it stands, a number as its JSON text, a Boolean as
// true/false, trimmed; absent, null, objects, arrays and "null" give "".
std::string FieldText(const json& Object, const char* Name) {
  if (!Object.is_object()) return "";
  const auto Found = Object.find(Name);
  if (Found == Object.end()) return "";
  std::string Text;
  if (Found->is_string()) {
    Text = TrimBlanks(Found->get_ref<const std::string&>());
  } else if (Found->is_number()) {
    // A number keeps its JSON text, so 30 gives "30" and 2.5 gives "2.5".
    Text = Found->dump();
  } else if (Found->is_boolean()) {
    Text = Found->get<bool>() ? "true" : "false";
  }
  // The null test runs after trimming, so a string member " NULL " also yields an empty text.
  return IsNullText(Text) ? "" : Text;
}

// Tries the synonyms in the order given and returns the first non-empty text, so for {"quantity",
// "qty"} a quantity of "" or "null" falls through to qty; empty when none has a value.
std::string FirstOf(const json& Object, std::initializer_list<const char*> Names) {
  for (const char* Name : Names) {
    std::string Text = FieldText(Object, Name);
    if (!Text.empty()) return Text;
  }
  return "";
}

// Returns the member, or a static empty object when Object is not an object or lacks Name; the
// static outlives every caller, so the returned reference stays valid and calls can be chained.
const json& Member(const json& Object, const char* Name) {
  static const json kEmpty = json::object();
  if (!Object.is_object()) return kEmpty;
  const auto Found = Object.find(Name);
  return Found != Object.end() ? *Found : kEmpty;
}

// Only a pharmacy override rule may put a Kroll id on an object.
bool TaggedByOverride(const json& Object) { return !FieldText(Object, "override_rule_id").empty(); }

// The scan id used when the result carries none or cannot be parsed.
std::string LocalTimeScanId() {
  return FormatDateTime("yyyymmddhhnnsszzz", std::chrono::system_clock::now());
}

void MapPatient(const json& Root, TNameValueList& Patient) {
  const json& Source = Member(Root, "patient");
  std::string LastName = FieldText(Source, "patient_lastname");
  std::string FirstName = FieldText(Source, "patient_firstname");
  // With neither name field set, the free-form "name" is split on spaces, skipping the empty
  // pieces that repeated spaces leave: "Jane Ann Doe" gives first "Jane" and last "Doe", dropping
  // the middle, while a lone "Doe" becomes the last name only.
  if (LastName.empty() && FirstName.empty()) {
    std::vector<std::string> Pieces;
    const std::string Name = FieldText(Source, "name");
    size_t Pos = 0;
    while (Pos < Name.size()) {
      const size_t End = Name.find(' ', Pos);
      const size_t Stop = End == std::string::npos ? Name.size() : End;
      if (Stop > Pos) Pieces.push_back(Name.substr(Pos, Stop - Pos));
      Pos = Stop + 1;
    }
    if (Pieces.size() == 1) {
      LastName = Pieces[0];
    } else if (Pieces.size() >= 2) {
      FirstName = Pieces.front();
      LastName = Pieces.back();
    }
  }
  Patient.SetValue("patlastname", LastName);
  Patient.SetValue("patfirstname", FirstName);
  // The lookup names start out equal to the names read from the fax.
  Patient.SetValue("patlookuplastname", LastName);
  Patient.SetValue("patlookupfirstname", FirstName);
  Patient.SetValue("patphn", FirstOf(Source, {"patient_healthnum", "health_number", "phn"}));
  Patient.SetValue("patbirthdate", FirstOf(Source, {"patient_dob", "dob", "birthdate"}));
  std::string Address = FirstOf(Source, {"patient_address1", "address1"});
  // The address1 synonyms win; the plain address synonyms are read only when none of them has a
  // value.
  if (Address.empty()) Address = FirstOf(Source, {"patient_address", "address"});
  Patient.SetValue("pataddress1", Address);
  Patient.SetValue("patcity", FirstOf(Source, {"patient_city", "city"}));
  Patient.SetValue("patprov", FirstOf(Source, {"patient_province", "province", "prov"}));
  Patient.SetValue("patpostal", FirstOf(Source, {"patient_postalcode", "postalcode", "postal"}));
  Patient.SetValue("patphone", FirstOf(Source, {"patient_phone", "phone"}));
  if (TaggedByOverride(Source)) Patient.SetValue("patid", FirstOf(Source, {"kroll_id", "patid", "patient_id"}));
}

// Joins street, city, province and postal code with single spaces, skipping empty parts: "12 Main
// St", "", "SK", "S4P 1A1" gives "12 Main St SK S4P 1A1". Only when all four are empty does it
// fall back to the doctor's whole address, then to the prescriber's clinic or address.
std::string ClinicAddress(const json& Doctor, const json& Prescriber) {
  std::string Address;
  for (const std::string& Part :
       {FirstOf(Doctor, {"clinic_address1", "doctor_address1"}), FieldText(Doctor, "clinic_city"),
        FieldText(Doctor, "clinic_province"), FieldText(Doctor, "clinic_postalcode")}) {
    if (Part.empty()) continue;
    if (!Address.empty()) Address += ' ';
    Address += Part;
  }
  if (Address.empty()) Address = FirstOf(Doctor, {"doctor_address", "address"});
  if (Address.empty()) Address = FirstOf(Prescriber, {"clinic", "address"});
  return Address;
}

// Reads the "doctor" object first and, for name, phone and fax, falls back to the "prescriber"
// object field by field; the licence comes from the doctor object only.
void MapPrescriber(const json& Root, TNameValueList& List) {
  const json& Doctor = Member(Root, "doctor");
  const json& Prescriber = Member(Root, "prescriber");
  std::string Name = FieldText(Doctor, "doctor_name");
  if (Name.empty()) Name = TrimBlanks(FieldText(Doctor, "doctor_firstname") + " " + FieldText(Doctor, "doctor_lastname"));
  if (Name.empty()) Name = FieldText(Prescriber, "name");
  List.SetValue("docname", Name);
  List.SetValue("doclicense", FirstOf(Doctor, {"doctor_license_nums_cpsid", "doctor_license", "license"}));
  std::string Phone = FirstOf(Doctor, {"doctor_phone", "phone"});
  if (Phone.empty()) Phone = FieldText(Prescriber, "phone");
  List.SetValue("docphone", Phone);
  std::string Fax = FirstOf(Doctor, {"doctor_fax", "fax"});
  if (Fax.empty()) Fax = FieldText(Prescriber, "fax");
  List.SetValue("docfax", Fax);
  List.SetValue("docaddress", ClinicAddress(Doctor, Prescriber));
  if (TaggedByOverride(Doctor)) {
    const std::string Id = FirstOf(Doctor, {"kroll_id", "docid", "doctorid", "doctor_id"});
    // One id is written under both docid and doctorid.
    List.SetValue("docid", Id);
    List.SetValue("doctorid", Id);
  }
}

// Defaults keep every line usable: a DIN with no digits gives "NODIN", no quantity gives "0.00",
// no refills give "0", and no written date of its own gives the document-level date.
std::string DrugLine(const json& Drug, const std::string& ClassId, const std::string& DocumentDate) {
  const bool Tagged = TaggedByOverride(Drug);
  TNameValueList Line;
  std::string Din = DigitsOnly(FieldText(Drug, "din"));
  Line.SetValue("din", Din.empty() ? "NODIN" : Din);
  if (Tagged) Line.SetValue("mixid", DigitsOnly(FirstOf(Drug, {"mixid", "mix_id"})));
  Line.SetValue("drugname", FieldText(Drug, "drug_name"));
  Line.SetValue("strength", FieldText(Drug, "strength"));
  Line.SetValue("form", FieldText(Drug, "form"));
  const std::string Quantity = FirstOf(Drug, {"quantity", "qty"});
  Line.SetValue("QTY", Quantity.empty() ? "0.00" : Quantity);
  std::string Sig = FirstOf(Drug, {"dosage_instructions", "sig_printed"});
  const std::string Handwritten = FieldText(Drug, "sig_handwritten");
  std::string Override = FieldText(Drug, "handwritten_override");
  for (char& Ch : Override) {
    if (Ch >= 'A' && Ch <= 'Z') Ch = static_cast<char>(Ch + 32);
  }
  // The handwritten Sig replaces the printed one only when handwritten_override reads "true" in
  // any case (a JSON true reads the same) and a handwritten text exists.
  if (Override == "true" && !Handwritten.empty()) Sig = Handwritten;
  Line.SetValue("Sig", Sig);
  const std::string Refills = DigitsOnly(FirstOf(Drug, {"repeats", "refills"}));
  Line.SetValue("refills", Refills.empty() ? "0" : Refills);
  std::string Written = FirstOf(Drug, {"writtendate", "written_date", "prescription_date"});
  Line.SetValue("writtendate", Written.empty() ? DocumentDate : Written);
  Line.SetValue("rxnumber", FirstOf(Drug, {"rx_number", "rxnumber", "rx_no"}));
  if (Tagged) Line.SetValue("workorderid", FirstOf(Drug, {"workorderid", "work_order_id"}));
  Line.SetValue("documentclassid", ClassId);
  return Line.CommaText();
}

}  // namespace

std::string OcrDownDrugRow(std::string_view ClassId, std::string_view StatusText) {
  // The status is trimmed and ASCII-lowercased first, so " OCR_DOWN " still selects the OCR-down
  // wording.
  std::string Status(TrimBlanks(StatusText));
  for (char& Ch : Status) {
    if (Ch >= 'A' && Ch <= 'Z') Ch = static_cast<char>(Ch + 32);
  }
  TNameValueList Line;
  Line.SetValue("din", "NODIN");
  Line.SetValue("drugname", "Unknown");
  Line.SetValue("QTY", "0");
  Line.SetValue("Sig", Status == "ocr_down" ? "OCR down - verify source fax image" : "Unknown - verify source fax image");
  Line.SetValue("refills", "0");
  Line.SetValue("documentclassid", ClassId);
  return Line.CommaText();
}

void MapOcrReplyToKrollLists(std::string_view Report, TNameValueList& Patient, TNameValueList& Prescriber,
                             TNameValueList& Drugs, std::string& ScanId) {
  // Cleared first so that each call sets the scan id afresh.
  ScanId.clear();
  // The raw report goes onto the patient list before parsing, so it is kept even when parsing
  // fails.
  Patient.Add("drfjson=" + std::string(Report));
  const json Root = ParseJsonText<json>(Report);
  if (!Root.is_object()) {
    ScanId = LocalTimeScanId();
    Drugs.Add(OcrDownDrugRow("", ""));
    return;
  }
  ScanId = FieldText(Root, "scan_id");
  if (ScanId.empty()) ScanId = LocalTimeScanId();
  const json& DocumentClass = Member(Root, "document_class");
  const std::string ClassId = FieldText(DocumentClass, "id");
  // The document-level written date, which DrugLine uses for any drug without its own.
  const std::string DocumentDate = FirstOf(Root, {"prescription_date", "written_date", "writtendate"});

  Patient.SetValue("scanid", ScanId);
  Patient.SetValue("pagecount", FieldText(Root, "page_count"));
  Patient.SetValue("documentclassid", ClassId);
  Patient.SetValue("documentclassconfidence", FieldText(DocumentClass, "confidence"));
  MapPatient(Root, Patient);
  MapPrescriber(Root, Prescriber);

  const json* DrugArray = &Member(Root, "drugs");
  // "prescriptions" is read only when "drugs" is not an array or is empty.
  if (!DrugArray->is_array() || DrugArray->empty()) DrugArray = &Member(Root, "prescriptions");
  // Counting from Before, not testing for emptiness, adds the placeholder only when this call
  // added no line, even if Drugs already held lines.
  const size_t Before = Drugs.Count();
  if (DrugArray->is_array()) {
    for (const json& Drug : *DrugArray) {
      // An entry counts only if it is an object with a drug_name or a din; any other entry is
      // skipped silently.
      if (Drug.is_object() && !FirstOf(Drug, {"drug_name", "din"}).empty())
        Drugs.Add(DrugLine(Drug, ClassId, DocumentDate));
    }
  }
  // The placeholder's Sig is chosen from ocr_status, or from ocr_failure_status when that is
  // empty.
  if (Drugs.Count() == Before)
    Drugs.Add(OcrDownDrugRow(ClassId, FirstOf(Root, {"ocr_status", "ocr_failure_status"})));
}

}  // namespace orv
