#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>

#include "kroll/RxReconcileCompare.h"

namespace orv {
namespace {

using TJson = nlohmann::ordered_json;

// The document summary with one sent to-do (id 501) made of Members.
std::string Summary(const std::string& Members) {
  // Before 501 the array holds an entry for another id ("9") and a non-object ("odd"), so the
  // lookup must skip both. Here 501 is a JSON number, while the id looked up is a padded string.
  return R"J({"todoids":"501","todos":[{"todoid":"9"},"odd",{"todoid":501,)J" + Members + "}]}";
}

// The changes JSON for the filled attributes Attributes of to-do 501.
TJson Compare(const std::string& TodoJson, const std::string& Attributes,
              const std::string& TodoId = " 501 ") {
  pugi::xml_document Document;
  const std::string Xml = "<todoapi><todo Id=\"501\" " + Attributes + "/></todoapi>";
  EXPECT_TRUE(Document.load_string(Xml.c_str()));
  // The default id " 501 " is padded with blanks, so a match shows the id is trimmed before it is
  // compared.
  const std::string Text =
      CompareSentWithFilled(TodoJson, TodoId, Document.select_node("//todo").node());
  // Every byte of the result must be below 128, so non-ASCII text such as the é in a name has to
  // come out escaped.
  for (const unsigned char Ch : Text) EXPECT_LT(Ch, 128) << Text;
  return TJson::parse(Text);
}

// "sent|filled|status" of the named entry.
std::string Entry(const TJson& Changes, const std::string& Name) {
  for (const TJson& Field : Changes["fields"]) {
    if (Field["name"] == Name)
      return Field["sent"].get<std::string>() + "|" + Field["filled"].get<std::string>() + "|" +
             Field["status"].get<std::string>();
  }
  // A missing entry returns "<missing>", so the failed comparison prints a readable value.
  return "<missing>";
}

TEST(RxReconcileCompare, FieldEntriesFollowTheSentAndFilledValues) {
  struct TCase {
    const char* What;
    std::string Sent;        // members of the sent to-do
    std::string Attributes;  // of the filled to-do
    std::map<std::string, std::string> Expected;
  };
  // Quantities match within a thousandth: 30.0004 differs from 30 by 0.0004 (same), while 30.002
  // differs by 0.002 (changed). Refills are derived as authorized over filled quantity, rounded to
  // even, minus the first fill: 90/30 is 3 fills, so 2 refills; 75/30 is 2.5, which rounds to 2
  // fills and 1 refill; 70/20 is 3.5, which rounds to 4 fills and 3 refills. A value only on the
  // filled side is "assigned", and one only on the sent side is "unknown".
  const TCase Cases[] = {
      {"quantity within a thousandth", R"J("dispqty":30,"dispqty_specified":true)J",
       R"J(filledqty="30.0004")J", {{"qty", "30|30.0004|same"}}},
      {"quantity beyond a thousandth", R"J("dispqty":30,"dispqty_specified":true)J",
       R"J(filledqty="30.002")J", {{"qty", "30|30.002|changed"}}},
      {"decimal comma reads as a point", R"J("dispqty":"2,5")J", R"J(filledqty="2.5")J",
       {{"qty", "2,5|2.5|same"}}},
      {"a number that does not parse", R"J("dispqty":"thirty")J", R"J(filledqty="30")J",
       {{"qty", "thirty|30|changed"}}},
      {"zero without specified is not sent", R"J("patid":0)J", R"J(filledpatid="77")J",
       {{"patient", "|77|assigned"}}},
      {"zero with specified is compared", R"J("patid":0,"patid_specified":true)J",
       R"J(filledpatid="77")J", {{"patient", "0|77|changed"}}},
      {"specified false hides the value", R"J("docid":12,"docid_specified":false)J",
       R"J(filleddocid="12")J", {{"doctor", "|12|assigned"}}},
      {"null is not sent", R"J("docid":null)J", R"J(filleddocid="12")J", {{"doctor", "|12|assigned"}}},
      {"filled zero is nothing filled", R"J("docid":12)J", R"J(filleddocid="0")J",
       {{"doctor", "12||unknown"}}},
      {"texts compare ignoring case", R"J("patid":" ab7 ")J", R"J(filledpatid="AB7")J",
       {{"patient", "ab7|AB7|same"}}},
      {"refills from 90 in fills of 30", R"J("refills":"2")J",
       R"J(filledqty="30" filledauthorizedqty="90")J", {{"refills", "2|2|same"}}},
      {"refills: 2.5 fills round to even", R"J("refills":"2")J",
       R"J(filledqty="30" filledauthorizedqty="75")J", {{"refills", "2|1|changed"}}},
      {"refills: 3.5 fills round to even", R"J("refills":"3")J",
       R"J(filledqty="20" filledauthorizedqty="70")J", {{"refills", "3|3|same"}}},
      {"refills: no quantity", R"J("refills":"1")J",
       R"J(filledqty="0" filledauthorizedqty="90")J", {{"refills", "1||unknown"}}},
      {"refills: quantity above authorized", R"J("refills":"1")J",
       R"J(filledqty="100" filledauthorizedqty="90")J", {{"refills", "1||unknown"}}},
      {"refills: an authorized quantity past any count of fills", R"J("refills":"1")J",
       R"J(filledqty="1" filledauthorizedqty="1e300")J", {{"refills", "1||unknown"}}},
      {"sig differing in case and blanks", R"J("sig":"take  1 tab\tdaily")J",
       R"J(filledsig=" TAKE 1 TAB DAILY ")J", {{"sig", "take  1 tab\tdaily|TAKE 1 TAB DAILY|same"}}},
      {"sig expansion matches filled expansion",
       R"J("sig":"1T BID","sigexpansion":"Take one tablet twice a day")J",
       R"J(filledsig="1 BID" filledsigexpansion="take one tablet twice a day")J",
       {{"sig", "1T BID|1 BID take one tablet twice a day|same"}}},
      {"sig changed", R"J("sig":"1 OD")J", R"J(filledsig="2 OD")J", {{"sig", "1 OD|2 OD|changed"}}},
      {"sig nothing sent", "\"sig\":\"\"", R"J(filledsigexpansion="Once daily")J",
       {{"sig", "|Once daily|assigned"}}},
      {"drug ids compared", R"J("drgid":555,"drgid_specified":true)J", R"J(filleddrgid="556")J",
       {{"drug", "555|556|changed"}}},
      {"sent mixture and no filled one", R"J("drgid":555,"mixid":55)J", R"J(filleddrgid="555")J",
       {{"drug", "55||unknown"}}},
      {"days supply", R"J("dayssupply":30,"dayssupply_text":"30 days")J",
       R"J(filleddayssupply="28")J", {{"days_supply", "30|28|changed"}}},
  };
  for (const TCase& Case : Cases) {
    // Only the entries named in a case are checked; the other fields of the same result are not.
    const TJson Changes = Compare(Summary(Case.Sent), Case.Attributes);
    EXPECT_EQ(Changes["compared"], true) << Case.What;
    for (const auto& [Name, Expected] : Case.Expected)
      EXPECT_EQ(Entry(Changes, Name), Expected) << Case.What;
  }
}

// A full to-do against the exact expected object. The comparison is made as ordered_json, so key
// order counts as well as values.
TEST(RxReconcileCompare, WholeComparisonKeepsItsKeyOrderAndCountsChanges) {
  const std::string Sent =
      R"J("patid":4411,"patid_specified":true,"patientname":"Ren\u00e9 Roy","docid":900,)J"
      R"J("drgid":555,"din":"02242974","drugname":" Metformin ","dispqty":60,)J"
      R"J("dispqty_specified":true,"qty":"60","authqty":180,"authqty_text":"180 tabs",)J"
      R"J("dayssupply":30,"refills":"2","sig":"Take 1 tablet twice daily")J";
  const TJson Changes = Compare(
      Summary(Sent),
      R"J(filledrxnum="8123" resolvedtype="3" filledstatus="1" filledfilldate="20800" )J"
      R"J(filledpatid="4411" filleddocid="901" filleddrgid="555" filledqty="90" )J"
      R"J(filledauthorizedqty="180" filleddayssupply="30" filledsig="TAKE 1 TABLET TWICE DAILY")J");
  // changed_count is 3: doctor 900 to 901, quantity 60 to 90, and refills. The sig differs only in
  // case, so it stays same. The drug name is trimmed and the DIN appended in sent_text. The date
  // is passed through as text.
  const TJson Expected = TJson::parse(R"J({"todoid":"501","compared":true,"filled":true,
    "filled_rxnum":"8123","resolvedtype":"3","filled_status":"1","filled_date":"20800",
    "changed_count":3,"fields":[
    {"name":"patient","label":"Patient","sent":"4411","sent_text":"Ren\u00e9 Roy","filled":"4411","status":"same"},
    {"name":"doctor","label":"Doctor","sent":"900","filled":"901","status":"changed"},
    {"name":"drug","label":"Drug","sent":"555","sent_text":"Metformin (DIN 02242974)","sent_din":"02242974","filled":"555","status":"same"},
    {"name":"qty","label":"Quantity","sent":"60","filled":"90","status":"changed"},
    {"name":"authorized_qty","label":"Authorized qty","sent":"180","sent_text":"180 tabs","filled":"180","status":"same"},
    {"name":"days_supply","label":"Days supply","sent":"30","filled":"30","status":"same"},
    {"name":"refills","label":"Refills","sent":"2","filled":"1","status":"changed"},
    {"name":"sig","label":"Sig / directions","sent":"Take 1 tablet twice daily","filled":"TAKE 1 TABLET TWICE DAILY","status":"same"}]})J");
  // Refills: 180 in fills of 90 is one refill, not the two sent.
  EXPECT_EQ(Changes, Expected);
}

TEST(RxReconcileCompare, WithoutASentTodoOnlyKrollValuesCount) {
  for (const std::string& TodoJson :
       {std::string(), std::string("not json {"), std::string(R"J({"todos":{"todoid":501}})J"),
        std::string(R"J({"todos":[{"todoid":777,"patid":4411}]})J")}) {
    const TJson Changes = Compare(TodoJson, R"J(filledpatid="4411" filledsig="1 OD")J");
    EXPECT_EQ(Changes["compared"], false) << TodoJson;
    // All eight fields are present whether or not anything was sent. Each has an empty sent value
    // and is assigned where a filled value exists, unknown elsewhere.
    EXPECT_EQ(Changes["fields"].size(), 8u);
    for (const TJson& Field : Changes["fields"]) {
      EXPECT_EQ(Field["sent"], "") << TodoJson;
      const bool Filled = Field["name"] == "patient" || Field["name"] == "sig";
      EXPECT_EQ(Field["status"], Filled ? "assigned" : "unknown") << Field.dump();
    }
  }
  // No to-do id: nothing can be the sent one.
  EXPECT_EQ(Compare(Summary(R"J("patid":4411)J"), "", "  ")["compared"], false);
}

// An rx number of 0 is not a fill: filled is false and filled_rxnum is empty, but resolvedtype is
// still passed through. With nothing sent, nothing counts as changed.
TEST(RxReconcileCompare, ARxNumberOfZeroIsNotAFill) {
  const TJson Changes = Compare(Summary(""), R"J(filledrxnum="0" resolvedtype="2")J");
  EXPECT_EQ(Changes["filled"], false);
  EXPECT_EQ(Changes["filled_rxnum"], "");
  EXPECT_EQ(Changes["resolvedtype"], "2");
  EXPECT_EQ(Changes["changed_count"], 0);
}

// When either side has a mix id, the drug entry switches to the mix label, carries both mix ids
// and compares them instead of drug ids: 55 against 56 is changed.
TEST(RxReconcileCompare, MixtureLabelAndIdsWhenEitherSideHasOne) {
  const TJson Changes =
      Compare(Summary(R"J("mixid":55,"drugname":"Magic mouthwash")J"), R"J(filledmixid="56")J");
  const TJson& Drug = Changes["fields"][2];
  EXPECT_EQ(Drug.dump(), R"J({"name":"drug","label":"Drug (mix)","sent":"55",)J"
                         R"J("sent_text":"Magic mouthwash","sent_mixid":"55","filled_mixid":"56",)J"
                         R"J("filled":"56","status":"changed"})J");
}

TEST(RxReconcileCompare, NormalizedSigUpperCasesAndFoldsBlanks) {
  // Runs of blanks, tabs and line breaks fold to one space and the ends are trimmed. ASCII is
  // upper-cased, while the UTF-8 bytes of é pass through as they are.
  EXPECT_EQ(NormalizeSigText("  take\r\n1\t\ttab  caf\xC3\xA9 "), "TAKE 1 TAB CAF\xC3\xA9");
  EXPECT_EQ(NormalizeSigText(" \t "), "");
  // A comma reads as a point, so 1.0005 against 1 is within a thousandth. Trailing text and empty
  // input never compare equal.
  EXPECT_TRUE(NumbersEqual("1,0005", "1"));
  EXPECT_FALSE(NumbersEqual("1.5x", "1.5"));
  EXPECT_FALSE(NumbersEqual("", ""));
}

}  // namespace
}  // namespace orv
