// The payer plan record with its sub-plans, phones, store links and preferred providers.

#include <gtest/gtest.h>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Pln_Unit.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"

namespace orv {

namespace {

using test::FieldNumbers;
using test::Ranges;
using test::TWireBuilder;

}  // namespace

TEST(TPln, Field45StandsBeforeTheLinkAndTheListsGoLast) {
  TPln Plan;
  Plan.CentralMaintLink = std::make_unique<TCentralMaintLink>();
  Plan.SubPlans.emplace_back();
  std::vector<int32_t> Want = Ranges({{1, 10}, {12, 35}});
  // Field 45 follows 35 and comes before the link under 38. The lists come after it, with the
  // sub-plan under 41 last, and 11 is not among the numbers written.
  Want.insert(Want.end(), {45, 38, 40, 41});
  EXPECT_EQ(FieldNumbers(Plan), Want);

  // The sub-plan's lookups come after 62 and 63.
  Plan.SubPlans[0].PricingStrategyLookup.emplace_back();
  Want = Ranges({{1, 4}, {9, 36}, {38, 41}, {44, 44}, {47, 59}, {62, 63}, {61, 61}});
  EXPECT_EQ(FieldNumbers(Plan.SubPlans[0]), Want);
}

TEST(TPln, AdjHostIdKeepsSixteenBits) {
  TPln Plan;
  // 300 does not fit in eight bits, and the round trip shows the enumeration keeps it.
  Plan.AdjHostId = static_cast<TAdjHostId>(300);
  TPln Read;
  Read.Decode(Plan.Encode());
  EXPECT_EQ(static_cast<int>(Read.AdjHostId), 300);
  // 70000 on field 13 keeps only its low 16 bits: 70000 - 65536 = 4464.
  Read.Decode(TWireBuilder().Varint(13, 70000).Take());
  EXPECT_EQ(static_cast<int>(Read.ClinicalAdjHostId), 4464);
}

TEST(TPln, LinkFieldsMergeAndListFieldsAppendInWireOrder) {
  TPln Plan;
  // The list already holds one phone, and the decoded one is appended after it.
  Plan.Phone.emplace_back().Phone = "kept";
  Plan.Decode(TWireBuilder()
                  .Sub(38, TWireBuilder().Varint(1, 5).Varint(2, 6))
                  .Sub(42, TWireBuilder().Text(4, "555-0100"))
                  .Sub(41, TWireBuilder().Text(3, "A"))
                  .Sub(44, TWireBuilder().Varint(9, 1))
                  .Sub(43, TWireBuilder().Text(4, "PH1"))
                  .Sub(41, TWireBuilder().Text(3, "B"))
                  .Sub(38, TWireBuilder().Varint(1, 8))
                  .Take());
  ASSERT_NE(Plan.CentralMaintLink, nullptr);
  // Field 38 came twice. The second piece sets only the Id, 8, so the host database Id 6 from the
  // first piece stays.
  EXPECT_EQ(Plan.CentralMaintLink->CentralMaintId, 8);
  EXPECT_EQ(Plan.CentralMaintLink->CentralMaintHostDBId, 6);
  ASSERT_EQ(Plan.SubPlans.size(), 2u);
  EXPECT_EQ(Plan.SubPlans[0].SubPlanCode, "A");
  // The two sub-plans under 41 stay in arrival order, with other records between them.
  EXPECT_EQ(Plan.SubPlans[1].SubPlanCode, "B");
  // Not sent, so it keeps -1.
  EXPECT_EQ(static_cast<int>(Plan.SubPlans[0].ManualBillingReportType), -1);
  ASSERT_EQ(Plan.Phone.size(), 2u);
  EXPECT_EQ(Plan.Phone[0].Phone, "kept");
  EXPECT_EQ(Plan.Phone[1].Phone, "555-0100");
  ASSERT_EQ(Plan.PlanStoreLinks.size(), 1u);
  EXPECT_EQ(Plan.PlanStoreLinks[0].PharmacyId, "PH1");
  EXPECT_EQ(static_cast<int>(Plan.PlanStoreLinks[0].ContextInfoCompressionType), -1);
  ASSERT_EQ(Plan.PreferredProviders.size(), 1u);
  // The preferred provider's Seq comes from its field 9.
  EXPECT_EQ(Plan.PreferredProviders[0].Seq, 1);
}

}  // namespace orv
