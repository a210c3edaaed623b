#include "recognition/TavikPostProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kroll/KrollResultXml.h"
#include "kroll/KrollRxMapping.h"
#include "recognition/ScanResult.h"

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
  "prescriber": {"name": "Greg House", "kroll_id": "205", "override_rule_id": "7"},
  "drugs": [
    {"drug_name": "METFORMIN", "override_rule_id": "7", "kroll_id": "301", "mixid": "302", "mix_id": "303",
     "workorderid": "304", "work_order_id": "305", "strength": "500 MG"},
    "not an object",
    {"drug_name": "RAMIPRIL", "mixid": 306}
  ],
  "prescriptions": [{"drug_name": "LIPITOR", "override_rule_id": "7", "mixid": "307", "workorderid": "308"}],
  "kroll_id": "top level stays"
})";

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
  EXPECT_EQ(KeysOf(Root["prescriber"]), (Keys{"name"}));
  EXPECT_EQ(KeysOf(Root["drugs"][0]), (Keys{"drug_name", "strength"}));
  EXPECT_EQ(Root["drugs"][1], "not an object");
  EXPECT_EQ(KeysOf(Root["drugs"][2]), (Keys{"drug_name"}));
  EXPECT_EQ(KeysOf(Root["prescriptions"][0]), (Keys{"drug_name"}));
  // Only the objects the mapping reads ids from are touched.
  EXPECT_EQ(Root["kroll_id"], "top level stays");
  EXPECT_EQ(Root["patient"]["patient_lastname"], "Public");
}

TEST(TavikPostProcess, LeavesOtherShapesAlone) {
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
  EXPECT_EQ(RawPatient.Value("patid"), "101");
  EXPECT_EQ(RawPrescriber.Value("docid"), "201");
}

}  // namespace
}  // namespace orv
