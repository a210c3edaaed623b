/*
 * Checks PostProcessOcrJson, which rewrites a model's parsed answer in place. It strips ids and
 * override tags the model wrote itself, and rebuilds the older patient, prescriber and
 * prescriptions shape into patient, doctor and drugs. It also nulls rx numbers that sit beside
 * other labels in ocr_text, recovers a full dose from ocr_text, and turns OD into QD on solid
 * forms. One test passes an answer through BuildScanResult and MapOcrReplyToKrollLists to show
 * that no id reaches the mapped lists. The last test expects a second run to change nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kroll/KrollResultXml.h"
#include "kroll/KrollRxMapping.h"
#include "recognition/ScanResult.h"
#include "recognition/TavikPostProcess.h"

namespace orv {
namespace {

using TJson = nlohmann::ordered_json;

// A model's answer that tags every object itself and writes a Kroll id under every
// spelling the Kroll mapping reads.
const char* const kSelfTaggedAnswer = R"({
  "patient": {"patient_lastname": "Public", "override_rule_id": "7", "kroll_id": "101", "patid": "102",
              "patient_id": "103", "patient_firstname": "Jane"},
  "doctor": {"doctor_name": "Greg House", "override_rule_id": 7, "kroll_id": "201", "docid": "202",
             "doctorid": "203", "doctor_id": "204", "doctor_fax": "604-555-0199"},
  "drugs": [
    {"drug_name": "METFORMIN", "override_rule_id": "7", "kroll_id": "301", "mixid": "302", "mix_id": "303",
     "workorderid": "304", "work_order_id": "305", "strength": "500 MG"},
    "not an object",
    {"drug_name": "RAMIPRIL", "mixid": 306}
  ],
  "kroll_id": "top level stays"
})";

// ordered_json keeps insertion order, so the returned keys show both what was removed and that the
// rest kept their order.
std::vector<std::string> KeysOf(const TJson& Object) {
  std::vector<std::string> Keys;
  for (const auto& Item : Object.items()) Keys.push_back(Item.key());
  return Keys;
}

TEST(TavikPostProcess, RemovesTheModelsKrollIdsAndOverrideTags) {
  TJson Root = TJson::parse(kSelfTaggedAnswer);
  PostProcessOcrJson(Root, TRxClassifyResult{}, "S1");
  using Keys = std::vector<std::string>;
  EXPECT_EQ(KeysOf(Root["patient"]), (Keys{"patient_lastname", "patient_firstname"}));
  EXPECT_EQ(KeysOf(Root["doctor"]), (Keys{"doctor_name", "doctor_fax"}));
  // Every id spelling and the override tag are dropped, whether the value is a string or a number.
  // A non-object entry in drugs is left as it is.
  EXPECT_EQ(KeysOf(Root["drugs"][0]), (Keys{"drug_name", "strength"}));
  EXPECT_EQ(Root["drugs"][1], "not an object");
  EXPECT_EQ(KeysOf(Root["drugs"][2]), (Keys{"drug_name"}));
  // Only the objects the mapping reads ids from are touched.
  EXPECT_EQ(Root["kroll_id"], "top level stays");
  EXPECT_EQ(Root["patient"]["patient_lastname"], "Public");
}

// The older shape is rebuilt from the fields it names, so the ids it carried go too.
TEST(TavikPostProcess, RemovesTheModelsKrollIdsFromTheOlderShape) {
  TJson Root = TJson::parse(R"({
    "patient": {"name": "Jane Public", "patid": "102", "kroll_id": "101"},
    "prescriber": {"name": "Greg House", "kroll_id": "205", "override_rule_id": "7", "docid": "1"},
    "prescriptions": [{"drug_name": "LIPITOR", "override_rule_id": "7", "mixid": "307", "workorderid": "308"}]})");
  PostProcessOcrJson(Root, TRxClassifyResult{}, "S1");
  const std::string Text = Root.dump();
  // Searching the whole dump checks that neither the id values nor those key names reappear
  // anywhere in the rebuilt shape.
  for (const char* Id : {"101", "102", "205", "307", "308", "override_rule_id", "docid", "mixid"}) {
    EXPECT_EQ(Text.find(Id), std::string::npos) << Id << " in " << Text;
  }
  // The prescriber's name is split, so Greg House yields the last name House.
  EXPECT_EQ(Root["doctor"]["doctor_lastname"], "House");
  EXPECT_EQ(Root["drugs"][0]["drug_name"], "LIPITOR");
}

TEST(TavikPostProcess, LeavesOtherShapesAlone) {
  // None of these has the shape the repairs expect: sections that are not objects, empty sections,
  // and a top level that is an array. Each must come back equal to its input.
  const char* const Answers[] = {
      R"({"patient": "Jane Public", "doctor": null, "drugs": {"mixid": "1"}, "prescriptions": 5})",
      R"({"patient": {}, "drugs": []})",
      R"([{"patient": {"patid": "1"}}])",
  };
  for (const char* Answer : Answers) {
    TJson Root = TJson::parse(Answer);
    const TJson Before = Root;
    PostProcessOcrJson(Root, TRxClassifyResult{}, "S1");
    EXPECT_EQ(Root, Before) << Answer;
  }
}

// The whole road: a self-tagged answer through the scan result and the Kroll mapping
// reaches the Kroll side without a single id, so every lookup runs.
TEST(TavikPostProcess, ASelfTaggedAnswerCarriesNoIdToTheKrollSide) {
  // The scan result is built from the raw answer text, and its dump is what the mapping then
  // reads.
  const TJson Result = BuildScanResult(kSelfTaggedAnswer, TRxClassifyResult{}, 1, 10, "S1", "");
  TNameValueList Patient;
  TNameValueList Prescriber;
  TNameValueList Drugs;
  std::string ScanId;
  MapOcrReplyToKrollLists(Result.dump(), Patient, Prescriber, Drugs, ScanId);
  EXPECT_EQ(Patient.Value("patid"), "");
  EXPECT_EQ(Patient.Value("patlastname"), "Public");
  EXPECT_EQ(Prescriber.Value("docid"), "");
  EXPECT_EQ(Prescriber.Value("doctorid"), "");
  EXPECT_EQ(Prescriber.Value("docname"), "Greg House");
  // Only the two object entries become drug lines; the string entry yields none.
  ASSERT_EQ(Drugs.Count(), 2u);
  for (const std::string& Line : Drugs.Lines()) {
    const TNameValueList Drug = TNameValueList::FromCommaText(Line);
    EXPECT_EQ(Drug.Value("mixid"), "") << Line;
    EXPECT_EQ(Drug.Value("workorderid"), "") << Line;
    EXPECT_NE(Drug.Value("drugname"), "") << Line;
  }

  // The same answer unrepaired would have handed the ids on.
  TNameValueList RawPatient;
  TNameValueList RawPrescriber;
  TNameValueList RawDrugs;
  MapOcrReplyToKrollLists(kSelfTaggedAnswer, RawPatient, RawPrescriber, RawDrugs, ScanId);
  // The raw answer maps to the model's own kroll_id values, 101 and 201, so these ids would
  // otherwise reach the mapped lists.
  EXPECT_EQ(RawPatient.Value("patid"), "101");
  EXPECT_EQ(RawPrescriber.Value("docid"), "201");
}

// ---- the general repairs ----

TJson Process(const std::string& Answer, TRxClassifyResult Class = {}) {
  // Parses Answer, runs the repairs once with the given classification and scan id S1, and returns
  // the result.
  TJson Root = TJson::parse(Answer);
  PostProcessOcrJson(Root, Class, "S1");
  return Root;
}

// The expected dump fixes the rebuilt shape exactly. Unknown keys such as other stay first, and
// the date is blanked. Names lose extra spaces and the Dr. title, and are split into first and
// last. Numbers become strings, empty strings become null, TRUE becomes true, and sig_printed
// becomes dosage_instructions. The non-object prescription 7 is dropped, and the spaced
// health_number lands in patient_phone.
TEST(TavikPostProcess, LegacyShapeIsRebuiltIntoTheCanonicalOne) {
  const TJson Root = Process(R"({"prescription_date": "2024-01-02", "other": 1,
    "patient": {"name": " Jane  Q  Public ", "health_number": "416 555 0199", "dob": "1970-01-01"},
    "prescriber": {"name": "Dr. Jane Smith", "phone": "604", "fax": "605", "clinic": "1 Main St"},
    "prescriptions": [{"drug_name": "METFORMIN", "strength": "500 MG", "form": "", "quantity": 60,
                       "repeats": "3", "sig_printed": "1 tab BID", "sig_handwritten": "",
                       "handwritten_override": "TRUE", "override_notes": "n"}, 7]})");
  EXPECT_EQ(
      Root.dump(),
      R"({"other":1,"prescription_date":"","patient":{"patient_lastname":"Public","patient_firstname":"Jane Q",)"
      R"("patient_dob":"1970-01-01","patient_healthnum":null,"patient_address1":null,"patient_city":null,)"
      R"("patient_province":null,"patient_postalcode":null,"patient_address":null,"patient_phone":"416 555 0199"},)"
      R"("doctor":{"doctor_firstname":"Jane","doctor_lastname":"Smith","doctor_name":"Jane Smith",)"
      R"("doctor_license_nums_cpsid":"","doctor_phone":"604","doctor_fax":"605","clinic_address1":null,)"
      R"("clinic_city":null,"clinic_province":null,"clinic_postalcode":null,"doctor_address":"1 Main St"},)"
      R"("drugs":[{"din":null,"rxnumber":null,"drug_name":"METFORMIN","strength":"500 MG","form":null,)"
      R"("quantity":"60","repeats":"3","dosage_instructions":"1 tab BID","duration":"","sig_handwritten":null,)"
      R"("handwritten_override":true,"override_notes":"n"}]})");
}

TEST(TavikPostProcess, LegacyEdgeCases) {
  TJson Root = Process(
      R"({"prescriber": {"name": "House"}, "patient": {"health_number": "1234-567-890-AB"}})");
  EXPECT_EQ(Root["drugs"], TJson::array());
  EXPECT_EQ(Root["prescription_date"], "");
  EXPECT_EQ(Root["doctor"]["doctor_lastname"], "House");
  EXPECT_EQ(Root["doctor"]["doctor_firstname"], "");
  EXPECT_TRUE(Root["doctor"]["doctor_address"].is_null());
  // A health number holding letters goes to patient_phone, leaving patient_healthnum null.
  EXPECT_EQ(Root["patient"]["patient_phone"], "1234-567-890-AB");
  EXPECT_TRUE(Root["patient"]["patient_healthnum"].is_null());

  Root = Process(R"({"prescriptions": [], "patient": {"health_number": "12345678901"}})");
  // Eleven plain digits stay a health number, and the phone stays null.
  EXPECT_EQ(Root["patient"]["patient_healthnum"], "12345678901");
  EXPECT_TRUE(Root["patient"]["patient_phone"].is_null());
  // A missing prescriber still yields a doctor object, with empty names and null clinic fields.
  EXPECT_EQ(Root["doctor"]["doctor_name"], "");
  EXPECT_TRUE(Root["doctor"]["clinic_city"].is_null());
}

// Each case puts one rx number beside some ocr_text and expects it nulled or kept. A number
// containing a label such as Acct or Phone is nulled even with no transcription. Otherwise it is
// nulled only when some occurrence in ocr_text has a label in its window. A window that also holds
// Rx keeps the number, but an Rx window at one occurrence does not save a labelled window at
// another. An empty number, and ABCDEF beside Invoice, are kept.
TEST(TavikPostProcess, InvalidRxNumbersBecomeNull) {
  struct TCase {
    const char* Rx;
    std::string Ocr;
    bool Nulled;
  };
  // Two copies of Far put 80 characters between the two occurrences, so no window holds both.
  const std::string Far(40, 'x');
  // Worked windows, with the start clamped at 0. With the number at offset 35 the window starts at
  // 0 and still holds fax; at offset 36 it starts at 1 and cuts fax off. With the number at 0 the
  // window covers characters 0 to 75, so fax at 73 is inside and fax at 74 is not.
  const TCase Cases[] = {
      {"Acct 123456", "", true},
      {"Phone#", "", true},
      {"123456", "Invoice No 123456", true},
      {"123456", "Rx #123456", false},
      {"123456", "Invoice No 123456 Rx", false},
      {"123456", "", false},
      {"ABCDEF", "Invoice ABCDEF", false},
      {"", "Invoice", false},
      // The window starts 35 characters before the number and is 70 longer than it.
      {"123456", "fax" + std::string(32, 'y') + "123456", true},
      {"123456", "fax" + std::string(33, 'y') + "123456", false},
      {"123456", "123456" + std::string(67, 'y') + "fax", true},
      {"123456", "123456" + std::string(68, 'y') + "fax", false},
      // Every occurrence is tried until one has a label.
      {"123456", "Rx 123456 " + Far + Far + " Claim 123456", true},
      // Labels are found across word breaks; short ones inside words.
      {"4711", "Account #: 4711", true},
      {"4711", "Tomorrow 4711", true},
  };
  for (const TCase& Case : Cases) {
    TJson Root = TJson::object();
    Root["ocr_text"] = Case.Ocr;
    // The rx number is read from drugs, and the transcription from the top-level ocr_text.
    Root["drugs"] = TJson::array({TJson{{"rxnumber", Case.Rx}}});
    PostProcessOcrJson(Root, TRxClassifyResult{}, "S1");
    EXPECT_EQ(Root["drugs"][0]["rxnumber"].is_null(), Case.Nulled) << Case.Rx << " / " << Case.Ocr;
  }
}

// A dose that is only a frequency is replaced by the text after the drug name in ocr_text, up to a
// label such as Qty: or Repeats:, with extra spaces removed; b.i.d. matches BID. The dose is kept
// when the name is absent, when the text after the name lacks the dose, or when the dose already
// has more words. It is also kept when the tail is too long: with no label, the tail after
// METFORMIN is taken at 120 characters and refused at 121.
TEST(TavikPostProcess, BareDoseIsRecoveredFromTheTranscription) {
  struct TCase {
    const char* Dose;
    std::string Ocr;
    std::string Expected;
  };
  const std::string Long = "METFORMIN 1 tab BID " + std::string(111, 'w');
  const TCase Cases[] = {
      {"BID", "Rx METFORMIN 1 tab BID with meals Qty: 60", "1 tab BID with meals"},
      {"b.i.d.", "metformin  1 TAB BID  Repeats: 2", "1 TAB BID"},
      {"BID", "METFORMIN Take 1 tab BID", "BID"},
      {"BID", Long, "BID"},
      {"BID", Long.substr(0, Long.size() - 1), "1 tab BID " + std::string(110, 'w')},
      {"BID", "METFORMIN 1 tab daily", "BID"},
      {"BID", "LIPITOR 1 tab BID", "BID"},
      {"Take 1 tab BID", "METFORMIN 1 tab BID twice", "Take 1 tab BID"},
      {"daily", "METFORMIN 1 tab daily" + std::string(200, 'z'), "daily"},
  };
  for (const TCase& Case : Cases) {
    TJson Root = TJson::object();
    Root["ocr_text"] = Case.Ocr;
    Root["drugs"] =
        TJson::array({TJson{{"drug_name", "METFORMIN"}, {"dosage_instructions", Case.Dose}}});
    PostProcessOcrJson(Root, TRxClassifyResult{}, "S1");
    EXPECT_EQ(Root["drugs"][0]["dosage_instructions"], Case.Expected) << Case.Ocr;
  }
}

TEST(TavikPostProcess, DoseTailCountsCharactersNotBytes) {
  // 170 two-byte characters after the name: a byte count would cut the tail at 90.
  std::string Accents;
  for (int Index = 0; Index < 170; ++Index) Accents += "\xC3\xA9";
  TJson Root = TJson::object();
  Root["ocr_text"] = "METFORMIN 1 BID" + Accents + " Qty: 60";
  Root["drugs"] = TJson::array({TJson{{"drug_name", "METFORMIN"}, {"dosage_instructions", "BID"}}});
  PostProcessOcrJson(Root, TRxClassifyResult{}, "S1");
  // The tail of 180 characters ends inside the accents, before the marker: 185 characters,
  // too long to take.
  EXPECT_EQ(Root["drugs"][0]["dosage_instructions"], "BID");
  // One hundred accents give a tail of 106 characters but 206 bytes, and it is taken.
  std::string Short;
  for (int Index = 0; Index < 100; ++Index) Short += "\xC3\xA9";
  Root["ocr_text"] = "METFORMIN 1 BID " + Short + " Qty: 60";
  PostProcessOcrJson(Root, TRxClassifyResult{}, "S1");
  EXPECT_EQ(Root["drugs"][0]["dosage_instructions"], "1 BID " + Short);
}

// OD is replaced as a whole word, in any case, in both dosage_instructions and sig_printed, when
// the form is tablet or the name holds CAP. FOOD and ODT are untouched, and eye drops keep OD.
// PENTOXIFYLLINE and CLEARTAB tablets keep it too. The note is added only when something changed.
TEST(TavikPostProcess, OdBecomesQdOnSolidFormsOnly) {
  struct TCase {
    const char* Form;
    const char* Name;
    const char* Sig;
    const char* Expected;
  };
  const TCase Cases[] = {
      {"tablet", "RAMIPRIL", "Take 1 tablet OD", "Take 1 tablet QD"},
      {"", "RAMIPRIL CAP", "1 od", "1 QD"},
      {"tablet", "RAMIPRIL", "Take with FOOD", "Take with FOOD"},
      {"ODT", "ONDANSETRON", "1 ODT prn", "1 ODT prn"},
      {"eye drops", "LATANOPROST", "1 drop OD", "1 drop OD"},
      {"tablet", "PENTOXIFYLLINE", "1 OD", "1 OD"},
      {"tablet", "CLEARTAB", "1 OD", "1 OD"},
  };
  for (const TCase& Case : Cases) {
    TJson Root = TJson::object();
    Root["drugs"] = TJson::array({TJson{{"form", Case.Form},
                                        {"drug_name", Case.Name},
                                        {"dosage_instructions", Case.Sig},
                                        {"sig_printed", Case.Sig}}});
    PostProcessOcrJson(Root, TRxClassifyResult{}, "S1");
    const TJson& Drug = Root["drugs"][0];
    EXPECT_EQ(Drug["dosage_instructions"], Case.Expected) << Case.Name;
    EXPECT_EQ(Drug["sig_printed"], Case.Expected) << Case.Name;
    const bool Changed = std::string(Case.Sig) != Case.Expected;
    EXPECT_EQ(Drug.contains("override_notes"), Changed) << Case.Name;
    if (Changed) {
      EXPECT_EQ(Drug["override_notes"], "Normalized OD to QD for solid dosage form");
    }
  }
}

// Running the repairs on their own output changes nothing. The note is appended to an existing one
// after a semicolon only once, the recovered dose with QD is kept, and the canonical shape is not
// rebuilt.
TEST(TavikPostProcess, GeneralRepairsChangeNothingTheSecondTime) {
  const TJson Once = Process(R"({
    "ocr_text": "Invoice No 123456 METFORMIN 1 tab OD with meals Qty: 60 Account 999",
    "patient": {"name": "Jane Public", "health_number": "4165550199"},
    "prescriber": {"name": "Dr Greg House"},
    "prescriptions": [{"drug_name": "METFORMIN", "form": "tab", "sig_printed": "OD", "override_notes": "x"}]})");
  EXPECT_EQ(Once["drugs"][0]["dosage_instructions"], "1 tab QD with meals");
  EXPECT_EQ(Once["drugs"][0]["override_notes"], "x; Normalized OD to QD for solid dosage form");
  TJson Twice = Once;
  PostProcessOcrJson(Twice, TRxClassifyResult{}, "S1");
  EXPECT_EQ(Twice.dump(), Once.dump());
}

}  // namespace
}  // namespace orv
