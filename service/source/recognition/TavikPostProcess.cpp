#include "recognition/TavikPostProcess.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "recognition/ClassRecovery.h"
#include "recognition/PharmacyOverrides.h"
#include "recognition/ResultText.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// Every name under which the Kroll mapping takes a Kroll id off a patient, prescriber or
// drug, and the override tag that lets it. Only a pharmacy override rule may supply
// them: an id written by the model (or read off the fax) would skip every Kroll lookup.
constexpr std::array<std::string_view, 11> kKrollIdFields = {
    "override_rule_id", "kroll_id", "patid",  "patient_id",  "docid",        "doctorid",
    "doctor_id",        "mixid",    "mix_id", "workorderid", "work_order_id"};

void StripKrollIds(nlohmann::ordered_json& Object, const std::string& Where) {
  if (!Object.is_object()) return;
  std::string Removed;
  for (std::string_view Field : kKrollIdFields) {
    if (Object.erase(std::string(Field)) > 0)
      Removed += (Removed.empty() ? "" : ", ") + std::string(Field);
  }
  if (!Removed.empty())
    LogFmt("Post-processed removed model-supplied Kroll id fields from %s: %s", Where, Removed);
}

// The patient, the prescriber (both shapes) and each drug (both arrays), where the
// mapping reads ids.
void StripModelKrollIds(nlohmann::ordered_json& Root) {
  for (const char* Name : {"patient", "doctor", "prescriber"}) {
    if (auto Found = Root.find(Name); Found != Root.end()) StripKrollIds(*Found, Name);
  }
  for (const char* Name : {"drugs", "prescriptions"}) {
    auto Found = Root.find(Name);
    if (Found == Root.end() || !Found->is_array()) continue;
    for (size_t Index = 0; Index < Found->size(); ++Index) {
      StripKrollIds((*Found)[Index], std::string(Name) + "[" + std::to_string(Index) + "]");
    }
  }
}

using namespace resulttext;

// Older answers: "prescriptions", "prescriber" and a patient with "name" and
// "health_number", rebuilt into the canonical patient, doctor and drugs.
void CanonicalizeLegacyShape(TJson& Root) {
  TJson* Prescriptions = ArrayAt(Root, "prescriptions");
  TJson* Prescriber = ObjectAt(Root, "prescriber");
  if (!Prescriptions && !Prescriber) return;
  const auto TextOrNull = [](const std::string& Value) {
    return Value.empty() ? TJson(nullptr) : TJson(Value);
  };

  TJson Patient = TJson::object();
  {
    const TJson* Old = ObjectAt(Root, "patient");
    auto [First, Last] = SplitFullName(Text(Old, "name"));
    std::string Health = Text(Old, "health_number");
    std::string Phone;
    // Ten digits is a telephone number that the model took for the health number.
    if (HasTenDigits(Health)) std::swap(Phone, Health);
    Patient["patient_lastname"] = Last;
    Patient["patient_firstname"] = First;
    Patient["patient_dob"] = Text(Old, "dob");
    Patient["patient_healthnum"] = TextOrNull(Health);
    for (const char* Key : {"patient_address1", "patient_city", "patient_province",
                            "patient_postalcode", "patient_address"}) {
      Patient[Key] = nullptr;
    }
    Patient["patient_phone"] = TextOrNull(Phone);
  }

  TJson Doctor = TJson::object();
  {
    std::string Name = Text(Prescriber, "name");
    for (const char* Title : {"Dr.", "Dr "}) {
      for (size_t Pos = FindIgnoringCase(Name, Title); Pos != std::string::npos;
           Pos = FindIgnoringCase(Name, Title)) {
        Name.erase(Pos, std::string_view(Title).size());
      }
      Name = Trim(Name);
    }
    auto [First, Last] = SplitFullName(Name);
    Doctor["doctor_firstname"] = First;
    Doctor["doctor_lastname"] = Last;
    Doctor["doctor_name"] = Name;
    Doctor["doctor_license_nums_cpsid"] = "";
    Doctor["doctor_phone"] = Text(Prescriber, "phone");
    Doctor["doctor_fax"] = Text(Prescriber, "fax");
    for (const char* Key :
         {"clinic_address1", "clinic_city", "clinic_province", "clinic_postalcode"}) {
      Doctor[Key] = nullptr;
    }
    Doctor["doctor_address"] = TextOrNull(Text(Prescriber, "clinic"));
  }

  TJson Drugs = TJson::array();
  if (Prescriptions) {
    for (const TJson& Old : *Prescriptions) {
      if (!Old.is_object()) continue;
      TJson Drug = TJson::object();
      Drug["din"] = nullptr;
      Drug["rxnumber"] = nullptr;
      Drug["drug_name"] = Text(Old, "drug_name");
      Drug["strength"] = Text(Old, "strength");
      Drug["form"] = TextOrNull(Text(Old, "form"));
      Drug["quantity"] = Text(Old, "quantity");
      Drug["repeats"] = Text(Old, "repeats");
      Drug["dosage_instructions"] = Text(Old, "sig_printed");
      Drug["duration"] = "";
      Drug["sig_handwritten"] = TextOrNull(Text(Old, "sig_handwritten"));
      Drug["handwritten_override"] = Flag(Old, "handwritten_override");
      Drug["override_notes"] = TextOrNull(Text(Old, "override_notes"));
      Drugs.push_back(std::move(Drug));
    }
  }

  for (const char* Key :
       {"prescription_date", "patient", "prescriber", "prescriptions", "doctor", "drugs"}) {
    Root.erase(Key);
  }
  Root["prescription_date"] = "";
  Root["patient"] = std::move(Patient);
  Root["doctor"] = std::move(Doctor);
  Root["drugs"] = std::move(Drugs);
  Log("Post-processed legacy OCR JSON shape into canonical doctor/drugs schema");
}

// An account, invoice, telephone or similar number that the model reported as the
// prescription number: by its own label words, or by the label words around it in the
// transcription when no Rx label stands there too.
bool IsInvalidRxNumber(const std::string& Rx, const std::string& Ocr) {
  static const std::vector<std::string_view> kLabels1 = {
      "acc",       "acct",    "account", "access",  "auth",     "authorization", "order",
      "itemorder", "invoice", "claim",   "phone",   "fax",      "phn",           "hin",
      "health",    "din",     "drugid",  "license", "provider", "store"};
  static const std::vector<std::string_view> kLabels2 = {
      "acc",         "acct",      "account",   "accesscode",   "auth",  "authorization",
      "ordernumber", "itemorder", "invoice",   "claim",        "phone", "fax",
      "phn",         "hin",       "healthins", "healthnumber", "din",   "drugid",
      "license",     "provider",  "store",     "to",           "from",  "page"};
  static const std::vector<std::string_view> kRxLabels = {"rx", "rxno", "rxnumber",
                                                          "prescriptionno", "prescriptionnumber"};
  const std::string Key = AlnumKey(Rx);
  if (Key.empty()) return false;
  if (ContainsAnyText(Key, kLabels1)) return true;
  const std::string Digits = DigitsOnly(Rx);
  if (Digits.empty() || Ocr.empty()) return false;
  // Only ASCII letters and digits remain, so bytes are characters here.
  const std::string Text = AlnumKey(Ocr);
  for (size_t Pos = Text.find(Digits); Pos != std::string::npos;
       Pos = Text.find(Digits, Pos + Digits.size())) {
    const size_t Start = Pos > 35 ? Pos - 35 : 0;
    const std::string_view Window = std::string_view(Text).substr(Start, Digits.size() + 70);
    if (ContainsAnyText(Window, kLabels2) && !ContainsAnyText(Window, kRxLabels)) return true;
  }
  return false;
}

void NullInvalidRxNumbers(TJson& Root) {
  TJson* Drugs = ArrayAt(Root, "drugs");
  if (!Drugs) return;
  const std::string Ocr = Text(Root, "ocr_text");
  for (TJson& Drug : *Drugs) {
    if (!Drug.is_object()) continue;
    const std::string Rx = Text(Drug, "rxnumber");
    if (!IsInvalidRxNumber(Rx, Ocr)) continue;
    SetNull(Drug, "rxnumber");
    LogFmt("Post-processed invalid rxnumber source to null: %s", LoggedText(Rx));
  }
}

// A bare frequency word where the transcription holds the full direction right after the
// drug's name.
void CleanDosageInstructions(TJson& Root) {
  static const std::vector<std::string_view> kBareDoses = {
      "weekly", "daily",     "qhs",        "bid", "tid",       "qid",
      "od",     "oncedaily", "twicedaily", "asd", "asdirected"};
  static const std::vector<std::string_view> kMarkers = {
      " Qty:", " Quantity:", " Repeats:", " Refills:",    " Mitte:",
      " DIN:", " Rx:",       " Rx#:",     " PREDNISONE ", " OZEMPIC "};
  const std::string Ocr = Text(Root, "ocr_text");
  TJson* Drugs = ArrayAt(Root, "drugs");
  if (Ocr.empty() || !Drugs) return;
  for (TJson& Drug : *Drugs) {
    if (!Drug.is_object()) continue;
    const std::string Dose = Text(Drug, "dosage_instructions");
    const std::string DoseKey = AlnumKey(Dose);
    if (std::find(kBareDoses.begin(), kBareDoses.end(), DoseKey) == kBareDoses.end()) continue;
    const std::string Name = Text(Drug, "drug_name");
    if (Name.empty()) continue;
    const size_t Found = FindIgnoringCase(Ocr, Name);
    if (Found == std::string::npos) continue;
    const std::string Tail = SliceChars(Ocr, Found + Name.size(), 180);
    const std::string Candidate = Trim(CutAtFirstMarker(Tail, kMarkers));
    if (Candidate.empty() || SameIgnoringCase(Candidate, Dose) || CharLength(Candidate) > 120 ||
        AlnumKey(Candidate).find(DoseKey) == std::string::npos || !IsDigitChar(Candidate[0])) {
      continue;
    }
    SetText(Drug, "dosage_instructions", Candidate);
    LogFmt("Post-processed dosage_instructions for %s: \"%s\" -> \"%s\"", LoggedText(Name), LoggedText(Dose),
           LoggedText(Candidate));
  }
}

bool IsSolidForm(const TJson& Drug) {
  static const std::vector<std::string_view> kSolid = {"tablet", "tab",     "capsule", "cap",
                                                       "caplet", "lozenge", "troche",  "chewable",
                                                       "odt",    "film",    "strip"};
  static const std::vector<std::string_view> kNotSolid = {
      "ophthalm", "opht",       "otic",   "eye",   "ear",    "drop",   "drops",     "gtt",
      "solution", "suspension", "liquid", "syrup", "elixir", "inhal",  "puff",      "spray",
      "cream",    "ointment",   "gel",    "patch", "suppos", "inject", "injection", "pen"};
  const std::string Form =
      Text(Drug, "form") + " " + Text(Drug, "drug_name") + " " + Text(Drug, "strength");
  return ContainsAnyText(Form, kSolid) && !ContainsAnyText(Form, kNotSolid);
}

// "OD" reads as "right eye" to a pharmacist; for tablets and the like it means once daily.
void NormalizeOdToQd(TJson& Root) {
  TJson* Drugs = ArrayAt(Root, "drugs");
  if (!Drugs) return;
  for (TJson& Drug : *Drugs) {
    if (!Drug.is_object() || !IsSolidForm(Drug)) continue;
    for (const char* Key : {"dosage_instructions", "sig_printed", "sig_handwritten"}) {
      const std::string Old = Text(Drug, Key);
      if (Old.empty() || !ContainsWholeWord(Old, "OD")) continue;
      const std::string New = ReplaceWholeWord(Old, "OD", "QD");
      if (New == Old) continue;
      SetText(Drug, Key, New);
      AppendOverrideNote(Drug, "Normalized OD to QD for solid dosage form");
      LogFmt("Post-processed %s OD->QD for solid dosage form: \"%s\" -> \"%s\"", Key,
             LoggedText(Old), LoggedText(New));
    }
  }
}

}  // namespace

// The model's Kroll ids are removed first so that only an override rule can set one; then
// the general repairs, the recovery of patient and prescriber fields that the document's
// class calls for, and last the pharmacy's overrides, on the repaired result.
void PostProcessOcrJson(nlohmann::ordered_json& Root, const TRxClassifyResult& ClassInfo,
                        const std::string& ScanId) {
  if (!Root.is_object()) return;
  StripModelKrollIds(Root);
  CanonicalizeLegacyShape(Root);
  NullInvalidRxNumbers(Root);
  CleanDosageInstructions(Root);
  NormalizeOdToQd(Root);
  const auto IsClass = [&ClassInfo](int ClassId) {
    return ClassInfo.Success && ClassInfo.ClassId == ClassId;
  };
  if (!IsClass(1)) RecoverLabelledSummaryPatient(Root);
  RecoverResidentialBlockPatient(Root);
  if (IsClass(1)) {
    RecoverOscarPrescriber(Root);
    RecoverClass1Patient(Root);
  }
  if (IsClass(11)) RecoverRxForPatient(Root);
  ApplyPharmacyOverrides(Root, ScanId);
}

}  // namespace orv
