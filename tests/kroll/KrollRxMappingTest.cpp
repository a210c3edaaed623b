/*
 * Tests MapOcrReplyToKrollLists, which turns an OCR JSON report into patient, prescriber and drug
 * lists plus a scan id. Each drug comes out as one comma-text line, which DrugItems decodes back
 * into its items. ReadFixture loads report files from the source tree. IsLocalTimeScanId checks
 * the 17-digit scan id given when the report supplies none. The cases cover synonym keys, dropping
 * or keeping ids, name splitting, the prescriptions fallback, the OCR-down placeholder and input
 * that is not a JSON object.
 */
#include "kroll/KrollRxMapping.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orv {
namespace {

using TLines = std::vector<std::string>;

// Binary mode keeps the bytes unchanged, since the whole report is compared inside the drfjson
// line. An empty read fails the test and names the fixture.
std::string ReadFixture(const std::string& Name) {
  std::ifstream In(std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/kroll/" + Name, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  EXPECT_FALSE(Text.str().empty()) << "fixture " << Name;
  return Text.str();
}

struct TMapped {
  TNameValueList Patient;
  TNameValueList Prescriber;
  TNameValueList Drugs;
  std::string ScanId;
};

TMapped Map(const std::string& Report) {
  TMapped Out;
  MapOcrReplyToKrollLists(Report, Out.Patient, Out.Prescriber, Out.Drugs, Out.ScanId);
  return Out;
}

// at() throws on a missing drug instead of reading past the list.
TLines DrugItems(const TMapped& Mapped, size_t Index) {
  return TNameValueList::FromCommaText(Mapped.Drugs.Lines().at(Index)).Lines();
}

// Only the shape is checked: exactly 17 characters, all of them digits.
bool IsLocalTimeScanId(const std::string& ScanId) {
  return ScanId.size() == 17 && ScanId.find_first_not_of("0123456789") == std::string::npos;
}

TEST(KrollRxMapping, FullResultTakesTheFirstSynonymWithAValue) {
  const std::string Report = ReadFixture("rx_full.json");
  const TMapped Mapped = Map(Report);
  EXPECT_EQ(Mapped.ScanId, "SCAN-77");
  // The patient list opens with the whole raw report under drfjson, then scan and document-class
  // data. The name fields follow, each repeated as a lookup copy.
  const TLines Patient = {
      "drfjson=" + Report,
      "scanid=SCAN-77",
      "pagecount=2",
      "documentclassid=3",
      "documentclassconfidence=0.92",
      "patlastname=Tremblay",
      "patfirstname=Jos\xC3\xA9" "e",
      "patlookuplastname=Tremblay",
      "patlookupfirstname=Jos\xC3\xA9" "e",
      "patphn=9876 543 210",  // "null" and JSON null let the next synonym win
      "patbirthdate=1950-07-14",
      "pataddress1=12 Main St",
      "patcity=Kelowna",
      "patprov=BC",
      "patpostal=V1Y 2A3",
      "patphone=250-555-0101",
  };
  EXPECT_EQ(Mapped.Patient.Lines(), Patient);
  const TLines Prescriber = {
      "docname=Anna Berg",        "doclicense=12345", "docphone=250-555-0199", "docfax=250-555-0188",
      "docaddress=1 Clinic Rd Kelowna V1Y 9Z9",
  };
  EXPECT_EQ(Mapped.Prescriber.Lines(), Prescriber);

  ASSERT_EQ(Mapped.Drugs.Count(), 2u);  // the element without name or DIN and the text are skipped
  // The keys QTY and Sig keep their mixed case, and the sig's comma and quotes survive the
  // comma-text round trip. Every drug line repeats documentclassid.
  const TLines First = {
      "din=023",          "drugname=Metformin", "strength=500 mg",
      "form=tablet",      "QTY=60",             "Sig=Take 1 tablet, twice daily, with \"food\"",
      "refills=2",        "writtendate=2024-03-01", "rxnumber=RX-1",
      "documentclassid=3",
  };
  EXPECT_EQ(DrugItems(Mapped, 0), First);
  const TLines Second = {
      "din=NODIN",      "drugname=Compound cream",  "QTY=0.00",         "Sig=apply tid",
      "refills=0",      "writtendate=2024-02-28",  "documentclassid=3",
  };
  EXPECT_EQ(DrugItems(Mapped, 1), Second);
}

TEST(KrollRxMapping, IdsWrittenByTheFaxOrModelAreDropped) {
  // Ids found in the report are dropped from every list unless an override rule tags them.
  const TMapped Mapped = Map(ReadFixture("rx_full.json"));
  EXPECT_EQ(Mapped.Patient.Value("patid"), "");
  EXPECT_EQ(Mapped.Prescriber.Value("docid"), "");
  EXPECT_EQ(Mapped.Prescriber.Value("doctorid"), "");
  for (size_t Index = 0; Index < Mapped.Drugs.Count(); ++Index) {
    const TNameValueList Drug = TNameValueList::FromCommaText(Mapped.Drugs.Lines()[Index]);
    EXPECT_EQ(Drug.Value("mixid"), "");
    EXPECT_EQ(Drug.Value("workorderid"), "");
  }
}

TEST(KrollRxMapping, IdsOnObjectsTaggedByAnOverrideRuleAreKept) {
  const TMapped Mapped = Map(ReadFixture("rx_tagged.json"));
  EXPECT_EQ(Mapped.Patient.Value("patid"), "4412");
  // A tagged doctor id is written under both docid and doctorid.
  EXPECT_EQ(Mapped.Prescriber.Lines(), (TLines{"docname=Dr Who", "docid=901", "doctorid=901"}));
  ASSERT_EQ(Mapped.Drugs.Count(), 2u);
  EXPECT_EQ(DrugItems(Mapped, 0), (TLines{"din=NODIN", "mixid=77", "drugname=Insulin mix", "QTY=0.00", "refills=0",
                                          "workorderid=808", "documentclassid=5"}));
  // A null tag is no tag.
  const TNameValueList Plain = TNameValueList::FromCommaText(Mapped.Drugs.Lines()[1]);
  EXPECT_EQ(Plain.Value("mixid"), "");
  EXPECT_EQ(Plain.Value("workorderid"), "");
}

TEST(KrollRxMapping, PatientNameSplitting) {
  struct TCase {
    const char* Patient;
    const char* First;
    const char* Last;
  } const Cases[] = {
      {R"({"name": "  Mary   Ann  Smith "})", "Mary", "Smith"},
      {R"({"name": "John Smith"})", "John", "Smith"},
      {R"({"name": "Cher"})", "", "Cher"},
      {R"({"name": "   "})", "", ""},
      {R"({"patient_lastname": "Doe", "name": "John Smith"})", "", "Doe"},
      {R"({"patient_firstname": "Jane", "name": "John Smith"})", "Jane", ""},
      {R"({"patient_lastname": "null", "patient_firstname": null, "name": "Ann Lee"})", "Ann", "Lee"},
  };
  for (const auto& Case : Cases) {
    const TMapped Mapped = Map(std::string(R"({"scan_id": "S", "patient": )") + Case.Patient + "}");
    EXPECT_EQ(Mapped.Patient.Value("patfirstname"), Case.First) << Case.Patient;
    EXPECT_EQ(Mapped.Patient.Value("patlastname"), Case.Last) << Case.Patient;
    EXPECT_EQ(Mapped.Patient.Value("patlookupfirstname"), Case.First) << Case.Patient;
    EXPECT_EQ(Mapped.Patient.Value("patlookuplastname"), Case.Last) << Case.Patient;
  }
}

TEST(KrollRxMapping, PrescriptionsStandInForAnEmptyDrugsArray) {
  const TMapped Mapped = Map(ReadFixture("rx_prescriptions.json"));
  // The scan id is made up here and also copied into the patient list.
  EXPECT_TRUE(IsLocalTimeScanId(Mapped.ScanId)) << Mapped.ScanId;
  EXPECT_EQ(Mapped.Patient.Value("scanid"), Mapped.ScanId);
  EXPECT_EQ(Mapped.Prescriber.Lines(),
            (TLines{"docname=Dr Pres", "docphone=604-555-0000", "docaddress=Clinic One"}));
  ASSERT_EQ(Mapped.Drugs.Count(), 2u);
  EXPECT_EQ(DrugItems(Mapped, 0), (TLines{"din=NODIN", "drugname=Amoxicillin", "QTY=0.00", "refills=0",
                                          "writtendate=2024-04-01", "documentclassid=2"}));
  // A prescription with only a DIN writes no drugname line.
  EXPECT_EQ(DrugItems(Mapped, 1), (TLines{"din=02240001", "QTY=0.00", "refills=0", "writtendate=2024-04-04",
                                          "documentclassid=2"}));
}

TEST(KrollRxMapping, DrugsWithoutNameOrDinGiveThePlaceholderNotTheFallback) {
  // The only drug has no name and its "null" DIN counts as none, so it is skipped. Because the
  // drugs array is not empty, prescriptions are not consulted, and the placeholder row comes
  // instead.
  const TMapped Mapped =
      Map(R"({"document_class": {"id": 4}, "drugs": [{"strength": "5 mg", "din": "null"}],
              "prescriptions": [{"drug_name": "Not used"}]})");
  ASSERT_EQ(Mapped.Drugs.Count(), 1u);
  EXPECT_EQ(DrugItems(Mapped, 0), (TLines{"din=NODIN", "drugname=Unknown", "QTY=0",
                                          "Sig=Unknown - verify source fax image", "refills=0",
                                          "documentclassid=4"}));
}

TEST(KrollRxMapping, OcrDownReportGivesThePlaceholderWithItsScanAndClass) {
  const TMapped Mapped = Map(ReadFixture("rx_ocr_down.json"));
  EXPECT_EQ(Mapped.ScanId, "SCAN-79");
  // Four patient lines only: the raw report, the scan id and the class data.
  EXPECT_EQ(Mapped.Patient.Count(), 4u);
  EXPECT_EQ(Mapped.Patient.Value("documentclassconfidence"), "0.4");
  EXPECT_TRUE(Mapped.Prescriber.Lines().empty());
  ASSERT_EQ(Mapped.Drugs.Count(), 1u);
  // The row equals the helper's own output for class "12" and status "ocr_down".
  EXPECT_EQ(Mapped.Drugs.Lines()[0], OcrDownDrugRow("12", "ocr_down"));
  EXPECT_EQ(TNameValueList::FromCommaText(Mapped.Drugs.Lines()[0]).Value("Sig"), "OCR down - verify source fax image");
}

TEST(KrollRxMapping, ReportThatIsNotAJsonObject) {
  // Nesting 100000 levels deep must be handled like any other invalid report.
  const std::string TooDeep =
      "{\"drugs\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& Report :
       {std::string(), std::string("not json"), std::string("[1, 2]"), std::string("\"text\""),
        std::string("{\"patient\": "), TooDeep}) {
    const TMapped Mapped = Map(Report);
    // Each bad report leaves only its raw text in the patient list, a made-up scan id, and the
    // placeholder row with no class and no status.
    EXPECT_EQ(Mapped.Patient.Lines(), TLines{"drfjson=" + Report}) << Report;
    EXPECT_TRUE(Mapped.Prescriber.Lines().empty()) << Report;
    EXPECT_TRUE(IsLocalTimeScanId(Mapped.ScanId)) << Mapped.ScanId;
    ASSERT_EQ(Mapped.Drugs.Count(), 1u) << Report;
    EXPECT_EQ(Mapped.Drugs.Lines()[0], OcrDownDrugRow("", "")) << Report;
  }
}

TEST(KrollRxMapping, OcrDownDrugRowWireText) {
  // The status is trimmed and compared without regard to case, so "  OCR_DOWN " gives the OCR-down
  // sig. Other statuses give the Unknown sig, and an empty class id leaves out documentclassid.
  EXPECT_EQ(OcrDownDrugRow("7", "  OCR_DOWN "),
            "din=NODIN,drugname=Unknown,QTY=0,\"Sig=OCR down - verify source fax image\",refills=0,documentclassid=7");
  EXPECT_EQ(OcrDownDrugRow("", "ocr_failed"),
            "din=NODIN,drugname=Unknown,QTY=0,\"Sig=Unknown - verify source fax image\",refills=0");
}

TEST(KrollRxMapping, FieldValuesOfOtherJsonTypes) {
  // Numbers are written as their JSON text and true as "true". Object and array names count as
  // empty, so "name" is split instead. With handwritten_override true, sig_handwritten supplies
  // the Sig.
  const TMapped Mapped = Map(R"({"scan_id": 123456, "page_count": 1.5, "document_class": {"id": true},
      "patient": {"patient_lastname": {"x": 1}, "patient_firstname": ["a"], "name": "Ann Lee", "phn": 9876543210},
      "drugs": [{"drug_name": "X", "quantity": 2.5, "refills": 3, "sig_handwritten": "h", "handwritten_override": true}]})");
  EXPECT_EQ(Mapped.ScanId, "123456");
  EXPECT_EQ(Mapped.Patient.Value("pagecount"), "1.5");
  EXPECT_EQ(Mapped.Patient.Value("documentclassid"), "true");
  EXPECT_EQ(Mapped.Patient.Value("patlastname"), "Lee");  // object and array count as empty
  EXPECT_EQ(Mapped.Patient.Value("patphn"), "9876543210");
  const TNameValueList Drug = TNameValueList::FromCommaText(Mapped.Drugs.Lines().at(0));
  EXPECT_EQ(Drug.Value("QTY"), "2.5");
  EXPECT_EQ(Drug.Value("refills"), "3");
  EXPECT_EQ(Drug.Value("Sig"), "h");
}

}  // namespace
}  // namespace orv
