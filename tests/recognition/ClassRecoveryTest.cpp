/*
 * Tests the rules that recover patient and prescriber fields from raw OCR text when the model's
 * JSON is missing or doubtful. Result builds a root with ocr_text, patient, doctor and drugs, then
 * one recovery step runs and its fields are checked. The small text helpers (name splitting, label
 * extraction, postal and phone formatting) are checked on their own first. Ordered JSON keeps
 * insertion order, so each dump() comparison also fixes the order in which fields are written. The
 * last test runs the whole PostProcessOcrJson, where the document class decides which steps apply.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "TestSupport.h"
#include "recognition/ClassRecovery.h"
#include "recognition/TavikPostProcess.h"

namespace orv {
namespace {

using TJson = nlohmann::ordered_json;
using TPair = std::pair<std::string, std::string>;

// Patient, Doctor and Drugs arrive as JSON text and are parsed here, so malformed text would throw
// from parse.
TJson Result(const std::string& Ocr, const std::string& Patient = "{}",
             const std::string& Doctor = "{}", const std::string& Drugs = "[]") {
  TJson Root = TJson::object();
  Root["ocr_text"] = Ocr;
  Root["patient"] = TJson::parse(Patient);
  Root["doctor"] = TJson::parse(Doctor);
  Root["drugs"] = TJson::parse(Drugs);
  return Root;
}

// Marks a classification as successful with the given id. A default TRxClassifyResult serves below
// as the case with no class.
TRxClassifyResult Class(int Id) {
  TRxClassifyResult Info;
  Info.Success = true;
  Info.ClassId = Id;
  return Info;
}

}  // namespace

// With a comma, the part before it is the last name and a trailing title is dropped. A second part
// starting with a digit or '#' gives no first name. Without a comma, the last word is the last
// name and the rest is the first name, so ", JOHN SMITH" keeps its stray comma.
TEST(ClassRecovery, SplitPersonNameCases) {
  const std::pair<const char*, TPair> Cases[] = {
      {"SMITH, JOHN", {"JOHN", "SMITH"}},
      {"SMITH, JOHN, MR", {"JOHN", "SMITH"}},
      {"SMITH, 12 King St", {"", "SMITH"}},
      {"SMITH, #4 King St", {"", "SMITH"}},
      {"Jane Mary Doe", {"Jane Mary", "Doe"}},
      {", JOHN SMITH", {", JOHN", "SMITH"}},
      {"SMITH,", {"", "SMITH"}},
  };
  for (const auto& [Text, Expected] : Cases) EXPECT_EQ(SplitPersonName(Text), Expected) << Text;
}

// As the cases show, "Rx", "ON", "TEL" and "HEALTH" are passed over, but "INS" is taken. A
// two-letter word before '#' is glued onto the second name ("DOE JANEAB"). A single letter, a word
// with a digit, or mixed case gives no pair at all.
TEST(ClassRecovery, FindUpperCaseNamePairCases) {
  const std::pair<const char*, const char*> Cases[] = {
      {"Rx DOE JANE 12 Main St", "DOE JANE"},
      {"DOE JANE AB #1234", "DOE JANEAB"},
      {"ON DOE JANE", "DOE JANE"},
      {"TEL DOE JANE", "DOE JANE"},
      {"HEALTH INS DOE JANE", "INS DOE"},
      {"DOE JANE ABCDE #1", "DOE JANE"},
      {"DOE JANE AB CD", "DOE JANE"},
      {"DOE J 12", ""},
      {"DOE2 JANE SMITH", "JANE SMITH"},
      {"Doe Jane", ""},
      {"", ""},
  };
  for (const auto& [Text, Expected] : Cases)
    EXPECT_EQ(FindUpperCaseNamePair(Text), Expected) << Text;
}

TEST(ClassRecovery, SmallTextHelpers) {
  // The value starts after the label, skipping '#', ':' and spaces, and ends at the first stop.
  // Trailing ';' and ',' are trimmed, so "SMITH, JOHN;" becomes "SMITH, JOHN".
  EXPECT_EQ(ExtractAfterLabel("x Patient: # : SMITH, JOHN;, DOB 1", {"Patient:"}, {", DOB"}),
            "SMITH, JOHN");
  // Tel: is used although Phone: comes first in the list. With no stops, the value runs to the end
  // of the text.
  EXPECT_EQ(ExtractAfterLabel("Tel: 1 Phone: 2", {"Phone:", "Tel:"}, {}), "1 Phone: 2");
  EXPECT_EQ(ExtractAfterLabel("nothing", {"Phone:"}, {}), "");
  // A stop before the label's value does not end it.
  EXPECT_EQ(ExtractAfterLabel(", DOB Patient: A B, DOB 2", {"Patient:"}, {", DOB"}), "A B");
  // The cut falls at '/', at '#' (with a preceding comma) or at a number, and spaces are trimmed.
  // A line starting with '/' is returned whole.
  EXPECT_EQ(CleanNameLine(" SMITH, JOHN / MRN 5 "), "SMITH, JOHN");
  EXPECT_EQ(CleanNameLine("SMITH JOHN, #12"), "SMITH JOHN");
  EXPECT_EQ(CleanNameLine("SMITH JOHN #12"), "SMITH JOHN");
  EXPECT_EQ(CleanNameLine("SMITH JOHN 12 Main"), "SMITH JOHN");
  EXPECT_EQ(CleanNameLine("/SMITH 1"), "/SMITH 1");
  // The accepted form is letter, digit, letter, an optional space, then digit, letter, digit, in
  // any case.
  EXPECT_TRUE(LooksLikePostalCode("m5v 1a1"));
  EXPECT_FALSE(LooksLikePostalCode("M5V 1A"));
  EXPECT_FALSE(LooksLikePostalCode("5MV1A1"));
  // Upper-cases the code and sets one space between its halves. A plain five-digit code is only
  // trimmed.
  EXPECT_EQ(FormatPostalCode("m5v-1a1"), "M5V 1A1");
  EXPECT_EQ(FormatPostalCode(" 12345 "), "12345");
  // Eleven digits are cut to the first ten and written 3-3-4. Six digits come back unchanged.
  EXPECT_EQ(FormatPhoneNumber("41655501991"), "416-555-0199");
  EXPECT_EQ(FormatPhoneNumber("416555"), "416555");
}

// Parts are split at commas: the street, the city, then the province followed by the postal code.
// Empty parts are skipped, the trailing country is dropped, and the postal code is formatted,
// while patient_address keeps the whole trimmed text. With only two parts, the whole text becomes
// address1 with no city. A blank address leaves the existing patient_address as it was.
TEST(ClassRecovery, SetPatientAddressSplitsStreetCityProvincePostal) {
  TJson Patient = TJson::object();
  SetPatientAddress(Patient, " 12 Main St, Toronto, ON m5v1a1, Canada ");
  EXPECT_EQ(
      Patient.dump(),
      R"({"patient_address1":"12 Main St","patient_city":"Toronto","patient_province":"ON",)"
      R"("patient_postalcode":"M5V 1A1","patient_address":"12 Main St, Toronto, ON m5v1a1, Canada"})");
  Patient = TJson::object();
  SetPatientAddress(Patient, "12 Main St, Toronto,, ON");
  EXPECT_EQ(Patient.dump(),
            R"({"patient_address1":"12 Main St","patient_city":"Toronto","patient_province":"ON",)"
            R"("patient_address":"12 Main St, Toronto,, ON"})");
  Patient = TJson::object();
  SetPatientAddress(Patient, "12 Main St, Toronto");
  EXPECT_EQ(
      Patient.dump(),
      R"({"patient_address1":"12 Main St, Toronto","patient_address":"12 Main St, Toronto"})");
  SetPatientAddress(Patient, "  ");
  EXPECT_EQ(Patient["patient_address"], "12 Main St, Toronto");
}

const char* const kSummary =
    "Patient: SMITH, JOHN, DOB 1970-01-01, HCN: 1234567890, Address: 12 Main St, Toronto, ON "
    "M5V1A1, "
    "Phone: 416 555 0199, Doctor: Greg House. Rx: METFORMIN 500 MG";

TEST(ClassRecovery, LabelledSummaryGivesEveryPatientField) {
  test::TLogCapture Log;
  TJson Root = Result(kSummary, "{}", R"({"doctor_firstname": "Greg", "doctor_lastname": "House"})",
                      R"([{"drug_name": "METFORMIN"}])");
  // Each value ends where the next ", Label:" begins. The address keeps the raw "M5V1A1", while
  // patient_postalcode gets the formatted "M5V 1A1" and the phone is written 416-555-0199.
  RecoverLabelledSummaryPatient(Root);
  const TJson& Patient = Root["patient"];
  EXPECT_EQ(Patient["patient_firstname"], "JOHN");
  EXPECT_EQ(Patient["patient_lastname"], "SMITH");
  EXPECT_EQ(Patient["patient_healthnum"], "1234567890");
  EXPECT_EQ(Patient["patient_address1"], "12 Main St");
  EXPECT_EQ(Patient["patient_city"], "Toronto");
  EXPECT_EQ(Patient["patient_province"], "ON");
  EXPECT_EQ(Patient["patient_postalcode"], "M5V 1A1");
  EXPECT_EQ(Patient["patient_address"], "12 Main St, Toronto, ON M5V1A1");
  EXPECT_EQ(Patient["patient_phone"], "416-555-0199");
  // The name is masked in the log at default settings.
  EXPECT_TRUE(Log.Has("Post-processed patient from labeled OCR summary: S., J.")) << Log.Text();
}

TEST(ClassRecovery, LabelledSummaryNeedsTheColons) {
  // Without colons after HCN and Phone those values are not read, though the name after "Patient:"
  // still is.
  TJson Root = Result("Patient: SMITH, JOHN, HCN 1234567890, Phone 416 555 0199", "{}", "{}");
  RecoverLabelledSummaryPatient(Root);
  EXPECT_EQ(Root["patient"]["patient_lastname"], "SMITH");
  EXPECT_FALSE(Root["patient"].contains("patient_healthnum"));
  EXPECT_FALSE(Root["patient"].contains("patient_phone"));
}

TEST(ClassRecovery, LabelledSummaryOnTesseractTextStaysOnItsLines) {
  // Tesseract starts a line with each label where the model's summary has a blank.
  struct TCase {
    const char* Name;
    std::string Ocr;
    std::string Drugs;
    // Expected patient fields; "-" for a field that must stay absent.
    std::string First, Last, Health, Address, Province, Postal, Phone;
  };
  // Seven cases cover a label on each line, CR LF endings, and a block ended by an Rx line or by a
  // known drug name. For health numbers, "1234 567" on one line gives no number, because the next
  // line is never appended. Sixteen digits are refused, and twelve on one line ("1234 5678 9012")
  // are kept as 123456789012.
  const TCase Cases[] = {
      {"every label on its own line",
       "Patient: SMITH, JOHN\nDOB: 1970-01-01\nHCN: 1234567890\nAddress: 12 Main St, Toronto, ON "
       "M5V1A1\nPhone: 416 555 0199\nRx:\nMETFORMIN 500 MG 1 tab twice daily\nQty 60 #4471 "
       "Refills 2\nDoctor: Greg House",
       "[]", "JOHN", "SMITH", "1234567890", "12 Main St, Toronto, ON M5V1A1", "ON", "M5V 1A1",
       "416-555-0199"},
      {"line ends in CR LF",
       "Patient: SMITH, JOHN\r\nHCN: 1234567890\r\nAddress: 12 Main St, Toronto, ON "
       "M5V1A1\r\nRx: METFORMIN 500 MG\r\nQty 60 Refills 2 0012 3456 789",
       "[]", "JOHN", "SMITH", "1234567890", "12 Main St, Toronto, ON M5V1A1", "ON", "M5V 1A1", "-"},
      {"Rx line ends the address before the drug lines",
       "Patient: DOE, JANE\nAddress: 5 Elm Rd, Ottawa, ON K1A0B1\nRx: AMOXICILLIN 500MG\nTake 1 "
       "capsule three times daily, 21 capsules\nSig 2 4 6 8 10 12 14 16 18 20 22 24",
       "[]", "JANE", "DOE", "-", "5 Elm Rd, Ottawa, ON K1A0B1", "ON", "K1A 0B1", "-"},
      {"health number split over two lines is not glued together",
       "Patient: DOE, JANE\nHCN: 1234 567\n890 123 4567 Main Street\nMedication\nAMOXIL 500MG", "[]",
       "JANE", "DOE", "-", "-", "-", "-", "-"},
      {"health number above twelve digits is refused",
       "Patient: DOE, JANE\nHCN: 1234567890123456\nRx: AMOXIL", "[]", "JANE", "DOE", "-", "-", "-",
       "-", "-"},
      {"twelve digits on one line are kept",
       "Patient: DOE, JANE\nHCN: 1234 5678 9012\n555 0199\nRx: AMOXIL", "[]", "JANE", "DOE",
       "123456789012", "-", "-", "-", "-"},
      {"a drug name before any marker ends the block",
       "Patient: DOE, JANE\nAddress: 5 Elm Rd, Ottawa, ON K1A0B1\nAMOXIL 500MG 21 caps 0123456789",
       R"([{"drug_name": "AMOXIL"}])", "JANE", "DOE", "-", "5 Elm Rd, Ottawa, ON K1A0B1", "ON",
       "K1A 0B1", "-"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TJson Root = Result(Case.Ocr, "{}",
                        R"({"doctor_firstname": "Greg", "doctor_lastname": "House"})", Case.Drugs);
    RecoverLabelledSummaryPatient(Root);
    const TJson& Patient = Root["patient"];
    const std::pair<const char*, std::string> Expected[] = {
        {"patient_firstname", Case.First},     {"patient_lastname", Case.Last},
        {"patient_healthnum", Case.Health},    {"patient_address", Case.Address},
        {"patient_province", Case.Province},   {"patient_postalcode", Case.Postal},
        {"patient_phone", Case.Phone}};
    // "-" means the key must be absent. Any other value must match, and a missing key reads as
    // "(absent)" so the failure shows it.
    for (const auto& [Key, Value] : Expected) {
      if (Value == "-")
        EXPECT_FALSE(Patient.contains(Key)) << Key << ": " << Patient.dump();
      else
        EXPECT_EQ(Patient.value(Key, "(absent)"), Value) << Key;
    }
  }
}

TEST(ClassRecovery, LabelledNameOfThePrescriberLeavesThePatientAlone) {
  // The labelled name matches the prescriber's names, ignoring case.
  const std::string Ocr = "Patient: Greg House, HCN: 1234567890, Phone: 416 555 0199";
  const std::string Doctor =
      R"({"doctor_firstname": "GREG", "doctor_lastname": "house", "doctor_license_nums_cpsid": "99"})";
  TJson Root = Result(
      Ocr, R"({"patient_firstname": "A", "patient_lastname": "B", "patient_healthnum": "123"})",
      Doctor);
  // Against a health number of plain digits, both names are emptied and written again, which moves
  // them after the health number in dump order. The number from the text is not taken.
  RecoverLabelledSummaryPatient(Root);
  EXPECT_EQ(Root["patient"].dump(),
            R"({"patient_healthnum":"123","patient_firstname":"","patient_lastname":""})");
  Root = Result(
      Ocr, R"({"patient_firstname": "A", "patient_lastname": "B", "patient_healthnum": "9-9"})",
      Doctor);
  // With "9-9" as the model's health number, the same text leaves the patient exactly as given.
  RecoverLabelledSummaryPatient(Root);
  EXPECT_EQ(Root["patient"].dump(),
            R"({"patient_firstname":"A","patient_lastname":"B","patient_healthnum":"9-9"})");
}

TEST(ClassRecovery, ResidentialBlockBehindEitherLabel) {
  for (const char* Label : {"Name & Full Residential Address of Patient:",
                            "Name and Full Residential Address of Patient:"}) {
    // Before the label, Fax: fills doctor_fax. After it, "LAST, FIRST", the street, the city, the
    // province and the postal code run up to "Phone", then "Phone H:" gives the phone and PHN the
    // health number.
    TJson Root = Result(std::string("Fax: 604 555 0100 ") + Label +
                            " DOE, JANE 12 Main St Vancouver BC V5K 0A1 Phone H: 604-555-0123 PHN "
                            "9876543210 Date of "
                            "Birth 1970",
                        "{}", R"({"clinic_city": "Surrey", "doctor_address": "NULL"})");
    RecoverResidentialBlockPatient(Root);
    const TJson& Patient = Root["patient"];
    EXPECT_EQ(Patient["patient_firstname"], "JANE") << Label;
    EXPECT_EQ(Patient["patient_lastname"], "DOE");
    EXPECT_EQ(Patient["patient_address1"], "12 Main St");
    EXPECT_EQ(Patient["patient_city"], "Vancouver");
    EXPECT_EQ(Patient["patient_province"], "BC");
    EXPECT_EQ(Patient["patient_postalcode"], "V5K 0A1");
    EXPECT_EQ(Patient["patient_address"], "12 Main St, Vancouver BC V5K 0A1");
    EXPECT_EQ(Patient["patient_healthnum"], "9876543210");
    EXPECT_EQ(Patient["patient_phone"], "604-555-0123");
    EXPECT_EQ(Root["doctor"]["doctor_fax"], "604-555-0100");
    // A "NULL" doctor address is rebuilt from the clinic fields. With only clinic_city known, this
    // gives ", Surrey".
    EXPECT_EQ(Root["doctor"]["doctor_address"], ", Surrey");
  }
}

TEST(ClassRecovery, ResidentialBlockWithoutProvinceBeforePostalSetsNoAddress) {
  // The province must come directly before the postal code. When it is missing, or when the postal
  // code comes before the city, the name is still read but no city or address is set.
  const char* const Blocks[] = {"DOE, JANE 12 Main St Vancouver V5K 0A1",
                                "DOE, JANE 12 Main St V5K 0A1 Vancouver BC"};
  for (const char* Block : Blocks) {
    TJson Root =
        Result(std::string("Name & Full Residential Address of Patient: ") + Block + " Phone: x",
               "{}", R"({"doctor_address": ""})");
    RecoverResidentialBlockPatient(Root);
    EXPECT_EQ(Root["patient"]["patient_lastname"], "DOE") << Block;
    EXPECT_FALSE(Root["patient"].contains("patient_city")) << Block;
    EXPECT_FALSE(Root["patient"].contains("patient_address")) << Block;
    // Clinic parts all empty: the doctor's address stays empty.
    EXPECT_EQ(Root["doctor"]["doctor_address"], "");
  }
}

// The layout is a head line with the prescriber and a role in parentheses, then the clinic name,
// the street and the city line, then a Tel line carrying the practitioner number, more phones and
// the fax.
const char* const kOscar =
    "Beverly Crusher (Family)\nRiverside Clinic\n100 River Rd\nToronto ON M4M 1A1\nTel: "
    "416-555-0111 "
    "Pract. No.: 123456 Tel: 416-555-0122 Fax: 416 555 0133\nPatient: ...";

TEST(ClassRecovery, OscarPrescriberBlock) {
  TJson Root = Result(kOscar);
  // The name is taken from the head line with its role dropped. The phone taken is the Tel after
  // the practitioner number, not the first one, and the fax is formatted. doctor_address joins the
  // street and city lines with spaces.
  RecoverOscarPrescriber(Root);
  const TJson& Doctor = Root["doctor"];
  EXPECT_EQ(Doctor["doctor_firstname"], "Beverly");
  EXPECT_EQ(Doctor["doctor_lastname"], "Crusher");
  EXPECT_EQ(Doctor["doctor_name"], "Beverly Crusher");
  EXPECT_EQ(Doctor["doctor_license_nums_cpsid"], "123456");
  EXPECT_EQ(Doctor["doctor_phone"], "416-555-0122");
  EXPECT_EQ(Doctor["doctor_fax"], "416-555-0133");
  EXPECT_EQ(Doctor["clinic_address1"], "100 River Rd");
  EXPECT_EQ(Doctor["doctor_address"], "100 River Rd Toronto ON M4M 1A1");

  // MRP wins over the head; a head of two lines gives no clinic; no Tel: near the label.
  Root = Result("Header (x)\nTel: 416 555 0111 Pract. No. 7" + std::string(140, ' ') +
                "Tel: 416 555 0199 MRP: Smith, Anne (GP) Created by: x");
  RecoverOscarPrescriber(Root);
  // The MRP's "Last, First" is written first name then last name.
  EXPECT_EQ(Root["doctor"]["doctor_name"], "Anne Smith");
  EXPECT_EQ(Root["doctor"]["doctor_license_nums_cpsid"], "7");
  EXPECT_FALSE(Root["doctor"].contains("doctor_phone"));
  EXPECT_FALSE(Root["doctor"].contains("clinic_address1"));
}

TEST(ClassRecovery, Class1PatientLineAboveTheDrug) {
  // The model's first name "X" is replaced. The upper-case pair after Rx keeps its order, so DOE
  // becomes the first name.
  TJson Root = Result(
      "Clinic header January 5 2024 Rx DOE JANE 12 Main St Toronto Tel: 416 555 0199 "
      "Health Ins.# 1234 567 890 METFORMIN 500 MG",
      R"({"patient_firstname": "X"})",
      R"({"doctor_firstname": "Greg", "doctor_lastname": "House"})",
      R"([{"drug_name": "metformin"}])");
  RecoverClass1Patient(Root);
  const TJson& Patient = Root["patient"];
  EXPECT_EQ(Patient["patient_firstname"], "DOE");
  EXPECT_EQ(Patient["patient_lastname"], "JANE");
  // The street runs up to "Tel:" without a city split. "Health Ins.#" yields only its first digit
  // group, 1234.
  EXPECT_EQ(Patient["patient_address1"], "12 Main St Toronto");
  EXPECT_TRUE(Patient["patient_city"].is_null());
  EXPECT_EQ(Patient["patient_healthnum"], "1234");
  EXPECT_EQ(Patient["patient_phone"], "416-555-0199");

  // A complete patient distinct from the prescriber is left as the model gave it.
  const std::string Complete =
      R"({"patient_firstname": "A", "patient_lastname": "B", "patient_healthnum": "1", "patient_phone": "2"})";
  // This patient is complete, and its phone "2" differs from the prescriber's "3", so no recovery
  // applies.
  Root = Result("DOE JANE METFORMIN", Complete, R"({"doctor_phone": "3"})",
                R"([{"drug_name": "METFORMIN"}])");
  RecoverClass1Patient(Root);
  EXPECT_EQ(Root["patient"], TJson::parse(Complete));
}

TEST(ClassRecovery, RxForBlockOfClass11) {
  // The name is the words after "For:" up to the first digit. The model's health number, which
  // looks like a postal code, is cleared to "".
  TJson Root = Result("Pharmacy Rx For: Jane Doe 12 Main St 416-555-0199 (H) Quantity: 30",
                      R"({"patient_healthnum": "M5V 1A1"})",
                      R"({"doctor_firstname": "Greg", "doctor_lastname": "House"})");
  RecoverRxForPatient(Root);
  const TJson& Patient = Root["patient"];
  EXPECT_EQ(Patient["patient_firstname"], "Jane");
  EXPECT_EQ(Patient["patient_lastname"], "Doe");
  EXPECT_EQ(Patient["patient_healthnum"], "");
  EXPECT_EQ(Patient["patient_phone"], "416-555-0199");

  // No digit: nothing recovered. A single-word name: only the postal-looking health number goes.
  Root = Result("RX FOR: Jane Doe", R"({"patient_healthnum": "M5V 1A1"})");
  RecoverRxForPatient(Root);
  EXPECT_EQ(Root["patient"]["patient_healthnum"], "M5V 1A1");
  // A one-word name recovers no person, but the postal-looking health number is still cleared.
  Root = Result("For: Doe 12", R"({"patient_healthnum": "M5V 1A1"})");
  RecoverRxForPatient(Root);
  EXPECT_EQ(Root["patient"].dump(), R"({"patient_healthnum":""})");
  // The prescriber's own name is not a patient.
  Root = Result("Rx for: Greg House 416 555 0199", "{}",
                R"({"doctor_firstname": "Greg", "doctor_lastname": "House"})");
  RecoverRxForPatient(Root);
  EXPECT_EQ(Root["patient"], TJson::object());
}

// The class decides which recovery runs inside the whole post-processing.
TEST(ClassRecovery, StepsRunByDocumentClass) {
  // With no class, the labelled summary gives SMITH. Class 11 runs the "Rx for" step, so Lee wins
  // as the name while the health number still comes from the summary. Class 1 reads the prescriber
  // from the head block, and its patient gets no health number even though the summary holds one.
  const std::string Ocr =
      std::string(kSummary) + " Rx for: Ann Lee 12 Elm (H) 416 555 0177 Quantity: 1";
  const std::string Doctor = R"({"doctor_firstname": "Greg", "doctor_lastname": "House"})";
  TJson Generic = Result(Ocr, "{}", Doctor);
  PostProcessOcrJson(Generic, TRxClassifyResult{}, "S1");
  EXPECT_EQ(Generic["patient"]["patient_lastname"], "SMITH");

  TJson Class11 = Result(Ocr, "{}", Doctor);
  PostProcessOcrJson(Class11, Class(11), "S1");
  EXPECT_EQ(Class11["patient"]["patient_lastname"], "Lee");
  EXPECT_EQ(Class11["patient"]["patient_healthnum"], "1234567890");

  TJson Class1 =
      Result(std::string(kOscar) + " " + kSummary, "{}", "{}", R"([{"drug_name": "METFORMIN"}])");
  PostProcessOcrJson(Class1, Class(1), "S1");
  EXPECT_EQ(Class1["doctor"]["doctor_lastname"], "Crusher");
  EXPECT_FALSE(Class1["patient"].contains("patient_healthnum"));
}

}  // namespace orv
