// The byte sizes and sequences quoted for the prescriber, drug and patient records, as
// one table: each row builds a record, writes it and checks what was quoted of it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Doc_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.DrgPackInvHist_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Drg_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Pat_Unit.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"
#include "kroll/link/WireTestSupport.h"

namespace orv {

namespace {

using test::Fresh;
using test::Built;
using test::ToHex;

// One quoted case per row; a member left at its default (-1, an empty string or an empty list)
// means nothing was quoted for it, and the loop skips that check.
struct TQuotedBytes {
  const char* Case;
  // Called once per row, and only the encoding of the message it returns is checked.
  std::function<std::unique_ptr<TProtoMessage>()> Make;
  int Size = -1;                           // the whole encoding's length, when quoted
  // An empty prefix always passes, because rfind of an empty string at position 0 returns 0.
  const char* Starts = "";                 // the encoding begins with these bytes
  std::vector<const char*> Contains = {};  // byte runs found in the encoding
  // Each entry is a space-separated run matched whole against the decoded order, so "7 9" matches
  // only 7 directly followed by 9 and never "17 9" or "7 91".
  std::vector<const char*> Runs = {};      // field numbers that follow each other on the wire
  int Count = -1;                          // fields on the wire
  int Last = -1;                           // number of the last field on the wire
};

// Callback for pbReadMessage: appends each field number the reader reports, in wire order, so a
// repeated field adds its number once per element.
void CollectNumber(const TpbProtoBufDecodeField& Field, std::vector<int32_t>& Numbers) {
  Numbers.push_back(Field.FieldNum);
}

// Space-joins the numbers with no leading or trailing space, e.g. {7, 8, 9} gives "7 8 9" and an
// empty list gives "".
std::string Joined(const std::vector<int32_t>& Numbers) {
  std::string Text;
  for (int32_t Number : Numbers) Text += (Text.empty() ? "" : " ") + std::to_string(Number);
  return Text;
}

// One element in every list of a patient.
void OneOfEachPart(TPat& Pat) {
  // Twenty lists each get one default element, which is why the built patient row expects 113
  // fields on the wire against 93 for a fresh one (93 + 20), and why its runs fill the gaps, e.g.
  // 102 to 118 with every number present.
  Pat.Address.emplace_back();
  Pat.Allergies.emplace_back();
  Pat.Conditions.emplace_back();
  Pat.Comments.emplace_back();
  Pat.Documents.emplace_back();
  Pat.Groups.emplace_back();
  Pat.Interventions.emplace_back();
  Pat.LimitedUse.emplace_back();
  Pat.NHOrders.emplace_back();
  Pat.OutboundCommunications.emplace_back();
  Pat.Plans.emplace_back();
  Pat.Phone.emplace_back();
  Pat.Charts.emplace_back();
  Pat.CreditCards.emplace_back();
  Pat.ExternalLinks.emplace_back();
  Pat.DrgAlertLinks.emplace_back();
  Pat.LeaveOfAbsence.emplace_back();
  Pat.Relationships.emplace_back();
  Pat.Consent.emplace_back();
  Pat.MedReviews.emplace_back();
}

// One element in every list of a drug, and its link.
void OneOfEachDrugPart(TDrg& Drg) {
  // Setting the link makes the embedded message present, so it is written. With the lists filled,
  // the built drug row expects 50 between 49 and 52, where a fresh drug has "49 52".
  Drg.CentralMaintLink = std::make_unique<TCentralMaintLink>();
  Drg.ExternalLinks.emplace_back();
  Drg.Comments.emplace_back();
  Drg.Exceptions.emplace_back();
  Drg.Formulary.emplace_back();
  Drg.Groups.emplace_back();
  Drg.Packs.emplace_back();
  Drg.Pictures.emplace_back();
  Drg.Plans.emplace_back();
  Drg.Alerts.emplace_back();
}

}  // namespace

// Checks only what each row quotes: size, leading bytes, contained byte runs, adjacent
// field-number runs, field count and last field number.
TEST(KrollApiRecordBytes, PrescriberDrugAndPatientRecords) {
  // Designated initializers must follow TQuotedBytes' member order; members a row leaves out keep
  // their defaults and are skipped.
  const std::vector<TQuotedBytes> Cases = {
      // Patient
      {.Case = "new TPat",
       .Make = Fresh<TPat>(),
       .Size = 341,
       .Starts = "08 00 12 00",
       .Runs = {"102 118", "121 124", "125 129"},
       .Count = 93,
       .Last = 134},
      {.Case = "TPat with one element in every part",
       .Make = Built<TPat>(OneOfEachPart),
       .Runs = {"102 103 104 105 106 107 108 109 110 111 112 113 114 115 116 117 118",
                "121 122 123 124", "125 126 127 128 129"},
       .Count = 113},
      {.Case = "new TPatAdd", .Make = Fresh<TPatAdd>(), .Size = 30, .Count = 15},
      {.Case = "new TPatAlg",
       .Make = Fresh<TPatAlg>(),
       .Size = 25,
       .Contains = {"48 01"},
       .Last = 9},
      {.Case = "new TPatCnd",
       .Make = Fresh<TPatCnd>(),
       .Size = 25,
       .Contains = {"48 01"},
       .Last = 9},
      {.Case = "TPatAlg with two links",
       .Make = Built<TPatAlg>([](TPatAlg& Alg) { Alg.ExternalLinks.resize(2); }),
       .Runs = {"8 9 10 10"},
       .Last = 10},
      {.Case = "new TExternalPatAlgLink", .Make = Fresh<TExternalPatAlgLink>(), .Size = 8},
      {.Case = "new TExternalPatCndLink", .Make = Fresh<TExternalPatCndLink>(), .Size = 8},
      {.Case = "new TPatConsent",
       .Make = Fresh<TPatConsent>(),
       .Size = 73,
       .Contains = {"88 01 FF FF FF FF 0F"},
       .Count = 21},
      {.Case = "new TPatCom", .Make = Fresh<TPatCom>(), .Size = 38, .Runs = {"7 9"}},
      {.Case = "new TPatDocument",
       .Make = Fresh<TPatDocument>(),
       .Size = 88,
       .Runs = {"1 3 5", "18 20"}},
      {.Case = "TPatDocument with two comments",
       .Make = Built<TPatDocument>([](TPatDocument& Doc) { Doc.Comments.resize(2); }),
       .Runs = {"18 19 19 20"}},
      {.Case = "new TPatDocumentComment", .Make = Fresh<TPatDocumentComment>(), .Size = 32},
      {.Case = "new TPatPhone",
       .Make = Fresh<TPatPhone>(),
       .Size = 14,
       .Starts = "08 00 10 00 1A 00 22 00 2A 00 30 00 38 00"},
      {.Case = "new TExternalPatLink",
       .Make = Fresh<TExternalPatLink>(),
       .Size = 8,
       .Starts = "08 00 10 00 18 00 22 00"},
      {.Case = "new TPatOCM",
       .Make = Fresh<TPatOCM>(),
       .Size = 12,
       .Starts = "08 00 10 00 18 00 20 00 28 00 32 00"},
      {.Case = "new TPatPln", .Make = Fresh<TPatPln>(), .Runs = {"14 16", "19 26"}},
      {.Case = "new TPatCreditCard",
       .Make = Fresh<TPatCreditCard>(),
       .Starts = "08 00 10 00 18 00",
       .Contains = {"32 00 39", "72 00 7A 00"},
       .Runs = {"15 17"}},
      {.Case = "new TPatGrp", .Make = Fresh<TPatGrp>(), .Runs = {"7 9"}},
      {.Case = "TPatGrp with a link",
       .Make = Built<TPatGrp>(
           [](TPatGrp& Grp) { Grp.CentralMaintLink = std::make_unique<TCentralMaintLink>(); }),
       .Contains = {"42 04 08 00 10 00"},
       .Runs = {"7 8 9"}},
      {.Case = "new TIntervention",
       .Make = Fresh<TIntervention>(),
       .Starts = "08 00 10 00 18 FF FF FF FF 0F 20 00",
       .Runs = {"37 39"}},
      {.Case = "TIntervention with two details",
       .Make = Built<TIntervention>([](TIntervention& Item) { Item.Details.resize(2); }),
       .Runs = {"37 38 38 39"}},
      {.Case = "new TPatMedReview",
       .Make = Fresh<TPatMedReview>(),
       .Contains = {"20 FF FF FF FF 0F", "A8 01 FF FF FF FF 0F"},
       .Runs = {"2 4"}},
      {.Case = "new TPatChart",
       .Make = Fresh<TPatChart>(),
       .Runs = {"1 2 3 4 5 6 7 8 9 10 11 14 15 12 13 16 17"},
       .Count = 17},
      {.Case = "new TPatChartDetail",
       .Make = Fresh<TPatChartDetail>(),
       .Size = 19,
       .Starts = "08 00 10 00 18 00 21 00 00 00 00 00 00 00 00 28 00 30 00"},
      // Drug
      {.Case = "new TDrg",
       .Make = Fresh<TDrg>(),
       .Runs = {"49 52", "58 76 59 77", "65 78 66 79"},
       .Count = 80,
       .Last = 103},
      {.Case = "TDrg with one element in every part",
       .Make = Built<TDrg>(OneOfEachDrugPart),
       .Runs = {"49 50 52", "103 68 69 70 71 72 73 74 75 87"},
       .Last = 87},
      {.Case = "new TDrgPack",
       .Make = Fresh<TDrgPack>(),
       .Contains = {"80 05 00", "B8 05 00"},
       .Runs = {"28 107 108 109 110 29", "38 111 112 113 114 39", "48 115 116 117 118 49",
                "78 119 120 80", "83 86", "91 95"},
       .Count = 113,
       .Last = 124},
      {.Case = "TDrgPack with a catalog link and two UPCs",
       .Make = Built<TDrgPack>([](TDrgPack& Pack) {
         // One catalog link and two UPCs add 92 once and 94 twice, giving "91 92 94 94 95" where a
         // fresh pack writes "91 95".
         Pack.CatalogLinks.resize(1);
         Pack.DrgPackUpc.resize(2);
       }),
       .Runs = {"91 92 94 94 95"}},
      {.Case = "new TDrgPackUpc", .Make = Fresh<TDrgPackUpc>(), .Starts = "08 00 10 00 18 00"},
      {.Case = "new TDrgPackInvHist",
       .Make = Fresh<TDrgPackInvHist>(),
       .Starts = "08 00 10 00 18 FF FF FF FF 0F",
       .Contains = {"A0 01 01 A8 01 00"},
       .Count = 23},
      // Prescriber
      {.Case = "new TDoc",
       .Make = Fresh<TDoc>(),
       .Contains = {"30 FF FF FF FF 0F", "C0 01 FF FF FF FF 0F"},
       .Runs = {"22 24", "26 28", "30 38"},
       .Count = 32,
       .Last = 41},
      {.Case = "new TDocGrp", .Make = Fresh<TDocGrp>(), .Runs = {"7 9"}},
  };

  for (const TQuotedBytes& Row : Cases) {
    SCOPED_TRACE(Row.Case);
    // Wire keeps the bytes after the temporary message from Make() is destroyed at the end of this
    // statement.
    const TBytes Wire = Row.Make()->Encode();
    // The Starts and Contains strings are written as hex text, so they are searched in this string
    // rather than in the raw bytes.
    const std::string Text = ToHex(Wire);
    std::vector<int32_t> Numbers;
    pbReadMessage(Wire.data(), static_cast<int32_t>(Wire.size()), CollectNumber, Numbers);
    // Padding both ends with a space lets each run be searched as " run " and still match at the
    // first or last field, e.g. " 7 9 " inside " 1 7 9 ".
    const std::string Order = " " + Joined(Numbers) + " ";

    if (Row.Size >= 0) {
      EXPECT_EQ(Wire.size(), static_cast<size_t>(Row.Size));
    }
    // Position 0 in rfind restricts the match to a prefix; on failure the whole hex text is
    // printed.
    EXPECT_EQ(Text.rfind(Row.Starts, 0), 0u) << Text;
    // A run may occur anywhere in the encoding; only its presence is checked, not how often.
    for (const char* Run : Row.Contains) EXPECT_NE(Text.find(Run), std::string::npos) << Run;
    for (const char* Run : Row.Runs) {
      // The failure message shows both the run and the full order it was searched in.
      EXPECT_NE(Order.find(" " + std::string(Run) + " "), std::string::npos)
          << Run << " in" << Order;
    }
    // Counts occurrences, so a repeated field adds one per element, not one per field.
    if (Row.Count >= 0) {
      EXPECT_EQ(Numbers.size(), static_cast<size_t>(Row.Count));
    }
    if (Row.Last >= 0) {
      // Ends the test before back() is taken on an empty list, which would otherwise be undefined.
      ASSERT_FALSE(Numbers.empty());
      EXPECT_EQ(Numbers.back(), Row.Last);
    }
  }
}

}  // namespace orv
