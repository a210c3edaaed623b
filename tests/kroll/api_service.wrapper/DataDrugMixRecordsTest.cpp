// The drug mixture record and its lists.

#include <gtest/gtest.h>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.DrgMix_Unit.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"

namespace orv {

namespace {

using test::FieldNumbers;
using test::Ranges;
using test::TWireBuilder;

}  // namespace

TEST(TDrgMix, AlertsStandBetweenField58AndTheOtherLists) {
  TDrgMix Mix;
  Mix.Comments.emplace_back();
  Mix.Alerts.resize(2);
  Mix.ExternalLinks.emplace_back();
  // Every scalar from 1 to 58 except 17 comes first. The two alerts under 67 follow, then the
  // comment under 59, then the later numbers, the one external link among them. The empty
  // ingredient list at 61 adds nothing.
  std::vector<int32_t> Want = Ranges({{1, 16}, {18, 58}});
  Want.insert(Want.end(), {67, 67, 59, 63, 64, 65, 66, 68, 69, 70, 71});
  EXPECT_EQ(FieldNumbers(Mix), Want);
}

TEST(TDrgMix, RefrigeratedStaysTrueUnlessAFieldSaysOtherwise) {
  TDrgMix Mix;
  Mix.Decode(TWireBuilder().Varint(1, 3).Take());
  // Only field 1 is sent, so Refrigerated keeps its default of true.
  EXPECT_TRUE(Mix.Refrigerated);
  EXPECT_EQ(static_cast<int>(Mix.CompoundType), -1);
  // A second Decode on the same object: an explicit 0 on field 71 turns Refrigerated off.
  Mix.Decode(TWireBuilder().Varint(71, 0).Take());
  EXPECT_FALSE(Mix.Refrigerated);
}

TEST(TDrgMix, InterleavedListFieldsAppendEachToItsOwnList) {
  TDrgMix Mix;
  // The list already holds one ingredient; decoding appends the two that arrive, giving three.
  Mix.Ingredients.emplace_back().DrgId = 1;
  Mix.Decode(TWireBuilder()
                 .Sub(59, TWireBuilder().Varint(1, 10))
                 .Sub(61, TWireBuilder().Varint(3, 2))
                 .Sub(67, TWireBuilder().Varint(3, 100))
                 .Sub(59, TWireBuilder().Varint(1, 11))
                 .Sub(61, TWireBuilder().Varint(3, 3))
                 .Sub(67, TWireBuilder().Varint(3, 101))
                 .Take());
  // Entries under 59, 61 and 67 alternate on the wire, yet each lands in its own list in arrival
  // order.
  ASSERT_EQ(Mix.Comments.size(), 2u);
  EXPECT_EQ(Mix.Comments[1].Id, 11);
  ASSERT_EQ(Mix.Ingredients.size(), 3u);
  EXPECT_EQ(Mix.Ingredients[2].DrgId, 3);
  ASSERT_EQ(Mix.Alerts.size(), 2u);
  EXPECT_EQ(Mix.Alerts[0].DrgAlertMastId, 100);
  EXPECT_EQ(Mix.Alerts[1].DrgAlertMastId, 101);
}

TEST(TDrgMixGrp, TwoLinkFieldsMergeIntoOneLink) {
  TDrgMixGrp Group;
  // Both sub-records under 8 build one link. The second sets only field 2, so 9 replaces 7 while
  // CentralMaintId keeps 300.
  Group.Decode(TWireBuilder()
                   .Sub(8, TWireBuilder().Varint(1, 300).Varint(2, 7))
                   .Sub(8, TWireBuilder().Varint(2, 9))
                   .Take());
  ASSERT_NE(Group.CentralMaintLink, nullptr);
  EXPECT_EQ(Group.CentralMaintLink->CentralMaintId, 300);
  EXPECT_EQ(Group.CentralMaintLink->CentralMaintHostDBId, 9);
}

}  // namespace orv
