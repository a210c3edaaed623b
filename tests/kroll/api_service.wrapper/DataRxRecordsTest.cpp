// The prescription record and its lists: workflow, plans and adjudications, script-image
// links, suspensions, pass times.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxPasstime_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxPln_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxSuspend_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxWorkflow_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Rx_Unit.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"
#include "kroll/link/WireTestSupport.h"

namespace orv {

namespace {

using test::FieldNumbers;
using test::Ranges;
using test::ToHex;
using test::TWireBuilder;

// Takes Head by value so Tail can be appended to that copy and returned without touching the
// caller's vector; the tests use it to join runs of scalar field numbers with the list field
// numbers that follow them.
std::vector<int32_t> Concat(std::vector<int32_t> Head, const std::vector<int32_t>& Tail) {
  Head.insert(Head.end(), Tail.begin(), Tail.end());
  return Head;
}

}  // namespace

TEST(TRx, NewRecordWritesEachScalarWithTheWireTypeOfItsKind) {
  // 38 int32, 95 bool and 26 enumerations as varints, 40 doubles, 17 strings and 1 bytes.
  std::map<TpbWireType, int> Count;
  // WireFields splits the encoding into separate fields, so each scalar of a new record is counted
  // once under its wire type and empty lists add nothing.
  for (const test::TWireField& Field : test::WireFields(TRx().Encode())) ++Count[Field.WireType];
  EXPECT_EQ(Count[TpbWireType::pwtVarInt], 38 + 95 + 26);
  EXPECT_EQ(Count[TpbWireType::pwt64Bit], 40);
  // Strings and the bytes field share the length-delimited wire type: 17 + 1 = 18.
  EXPECT_EQ(Count[TpbWireType::pwtVarBytes], 18);
  // Only three wire types are seen, so no fixed32 field is written; the 217 fields counted here
  // match the 217 numbers in the next test's scalar ranges.
  EXPECT_EQ(Count.size(), 3u);
}

TEST(TRx, ListsGoLastInTheirOwnOrderWhateverOrderTheyWereFilledIn) {
  TRx Rx;
  // The lists are filled in a different order from the one in which they are written, so the
  // expected numbers below show that encoding follows the record's own order.
  Rx.RxScriptImage.emplace_back();
  Rx.RxWorkflow.emplace_back();
  Rx.Plans.resize(2);
  Rx.RxCentralFill.emplace_back();
  const std::vector<int32_t> Numbers = FieldNumbers(Rx);
  // Numbers outside these ranges are not written by this record; for example, 16–17 and 148–149
  // are skipped.
  const std::vector<int32_t> Scalars =
      Ranges({{1, 15}, {18, 147}, {150, 167}, {178, 178}, {180, 180}, {182, 199}, {230, 263}});
  // 201 comes after 263, so every list follows every scalar; each element repeats its list's
  // number, as the two plans give 208 twice. By elimination, 201 is the single central-fill entry.
  EXPECT_EQ(Numbers, Concat(Scalars, {201, 208, 208, 213, 214}));
}

TEST(TRx, HandBuiltBytesDecodeWithWorkflowPlansAndScriptImageLinks) {
  // Three levels of nesting: this pack detail goes in the pack's field 18, and the pack goes in
  // the workflow's field 111.
  const TWireBuilder PackDetail =
      TWireBuilder().Varint(1, 6).Text(3, "0062911234567").Double(9, 30);
  const TWireBuilder Pack =
      TWireBuilder().Varint(1, 5).Varint(3, 700).Sub(18, PackDetail).Varint(19, 1);
  // Field 111 arrives before the two field-110 entries; the details still decode in arrival order,
  // 11 then 12, into one list.
  const TWireBuilder Workflow =
      TWireBuilder()
          .Varint(1, 40)
          .Varint(2, 1234)
          .Double(71, 10)
          .Sub(109, TWireBuilder().Varint(1, 3).Text(5, "call prescriber"))
          .Sub(111, Pack)
          .Sub(110, TWireBuilder().Varint(1, 11))
          .Sub(110, TWireBuilder().Varint(1, 12))
          .Varint(112, 1);
  // Two adjudications as repeated field 36; only the first carries field 53, so the second keeps
  // its default result of -1.
  const TWireBuilder OdbPlan = TWireBuilder()
                                   .Text(9, "ODB")
                                   .Double(6, 12.5)
                                   .Sub(36, TWireBuilder().Varint(1, 8).Varint(53, 2))
                                   .Sub(36, TWireBuilder().Varint(1, 9));
  const TWireBuilder CashPlan = TWireBuilder().Text(9, "Cash").Double(6, 4.25);
  // Top-level fields arrive out of order, with plans (208) and script-image links (214)
  // interleaved with scalars, workflow and fields 200 and 264. Each list must still gather its own
  // elements in arrival order.
  const TBytes Wire = TWireBuilder()
                          .Varint(1, 501)
                          .Varint(2, 900)
                          .Varint(3, 700)
                          .Varint(9, 1234)
                          .Varint(8, 1200)
                          .Text(31, "TAKE 1 CAPSULE 3 TIMES DAILY")
                          .Varint(62, 1)
                          .Double(22, 30)
                          .Varint(119, 1)
                          .Varint(253, 1)
                          .Sub(208, OdbPlan)
                          .Varint(16, 4)
                          .Sub(214, TWireBuilder().Varint(5, 71))
                          .Sub(213, Workflow)
                          .Text(200, "ignored")
                          .Sub(208, CashPlan)
                          .Sub(214, TWireBuilder().Varint(5, 72).Varint(6, 1))
                          .Varint(264, 1)
                          .Sub(214, TWireBuilder().Varint(5, 73))
                          .Take();
  TRx Rx;
  Rx.Decode(Wire);
  EXPECT_EQ(Rx.Id, 501);
  EXPECT_EQ(Rx.PatId, 900);
  EXPECT_EQ(Rx.DrgId, 700);
  EXPECT_EQ(Rx.RxNum, 1234);
  EXPECT_EQ(Rx.OrigRxNum, 1200);
  EXPECT_EQ(Rx.Sig, "TAKE 1 CAPSULE 3 TIMES DAILY");
  EXPECT_EQ(Rx.Status, rxstatusRxStatusFill);
  EXPECT_EQ(Rx.AuthorizedQty, 30.0);
  EXPECT_TRUE(Rx.RoboticPending);
  // Field 253 lies in the last scalar block, 230–263, and its value 1 reads as true.
  EXPECT_TRUE(Rx.PharmacistPrescribeMedReviewRxId);
  // Absent fields keep the defaults of a new record.
  EXPECT_EQ(static_cast<int>(Rx.NHBatchType), -1);
  // A true bool and enums at 2 show that absent fields stay as constructed rather than being
  // zeroed.
  EXPECT_TRUE(Rx.LegacyWorkflow);
  EXPECT_EQ(static_cast<int>(Rx.ChargeToAR), 2);
  EXPECT_EQ(static_cast<int>(Rx.AutoRefillRequested), 2);

  ASSERT_EQ(Rx.Plans.size(), 2u);
  EXPECT_EQ(Rx.Plans[0].SubPlanCode, "ODB");
  EXPECT_EQ(Rx.Plans[0].Pays, 12.5);
  ASSERT_EQ(Rx.Plans[0].AdjudicationDetails.size(), 2u);
  EXPECT_EQ(Rx.Plans[0].AdjudicationDetails[0].Id, 8);
  EXPECT_EQ(static_cast<int>(Rx.Plans[0].AdjudicationDetails[0].ClaimResult), 2);
  // The first adjudication got 2 from field 53; the second sent only field 1.
  EXPECT_EQ(static_cast<int>(Rx.Plans[0].AdjudicationDetails[1].ClaimResult), -1);
  EXPECT_EQ(Rx.Plans[1].SubPlanCode, "Cash");
  EXPECT_EQ(Rx.Plans[1].Pays, 4.25);

  // The three field-214 entries arrive with 213, 200, 208 and 264 between them, yet they come back
  // as one list in order 71, 72, 73.
  ASSERT_EQ(Rx.RxScriptImage.size(), 3u);
  EXPECT_EQ(Rx.RxScriptImage[0].ScriptImageId, 71);
  EXPECT_EQ(Rx.RxScriptImage[1].ScriptImageId, 72);
  EXPECT_EQ(Rx.RxScriptImage[1].LinkType, rxscriptimagelinktypeRxScriptImageLinkTypeRxNum);
  EXPECT_EQ(Rx.RxScriptImage[2].ScriptImageId, 73);

  ASSERT_EQ(Rx.RxWorkflow.size(), 1u);
  const TRxWorkflow& Flow = Rx.RxWorkflow[0];
  EXPECT_EQ(Flow.Id, 40);
  EXPECT_EQ(Flow.RxNum, 1234);
  EXPECT_EQ(Flow.QtyOwed, 10.0);
  // None of these workflow enumerations were on the wire, so each keeps the default of -1 that a
  // new workflow record has.
  EXPECT_EQ(static_cast<int>(Flow.NextWorkflowType), -1);
  EXPECT_EQ(static_cast<int>(Flow.ContextInfoCompressionType), -1);
  EXPECT_EQ(static_cast<int>(Flow.ToDoOrigin), -1);
  EXPECT_EQ(static_cast<int>(Flow.RoboticPending), -1);
  ASSERT_EQ(Flow.Comments.size(), 1u);
  EXPECT_EQ(Flow.Comments[0].Comment, "call prescriber");
  ASSERT_EQ(Flow.Details.size(), 2u);
  EXPECT_EQ(Flow.Details[0].Id, 11);
  EXPECT_EQ(Flow.Details[1].Id, 12);
  ASSERT_EQ(Flow.Packs.size(), 1u);
  // The pack's DrgId comes from its field 3 (700), and IsRejected comes from field 19 = 1.
  EXPECT_EQ(Flow.Packs[0].DrgId, 700);
  EXPECT_TRUE(Flow.Packs[0].IsRejected);
  ASSERT_EQ(Flow.Packs[0].Details.size(), 1u);
  EXPECT_EQ(Flow.Packs[0].Details[0].Upc, "0062911234567");
  // Qty is the double 30 sent in the detail's field 9.
  EXPECT_EQ(Flow.Packs[0].Details[0].Qty, 30.0);
  // No element for these lists appeared on the wire, so they stay empty.
  EXPECT_TRUE(Rx.Comments.empty());
  EXPECT_TRUE(Rx.RxCentralFill.empty());
}

TEST(TRxWorkflow, ListsStandBetweenField108And121) {
  TRxWorkflow Flow;
  Flow.Packs.emplace_back().Details.emplace_back();
  Flow.Details.resize(2);
  Flow.Comments.emplace_back();
  // Unlike TRx, a workflow writes its lists mid-record: scalars 1–108, then comments 109, two
  // details 110 and packs 111, then scalars resume at 121.
  EXPECT_EQ(FieldNumbers(Flow),
            Concat(Ranges({{1, 108}}), Concat({109, 110, 110, 111}, Ranges({{121, 136}}))));
  // The pack's one detail sits at its own number, 18, inside the unbroken 1–20 run, and its fields
  // do not appear among the pack's own.
  EXPECT_EQ(FieldNumbers(Flow.Packs[0]), Ranges({{1, 20}}));
}

TEST(TRxPln, AdjudicationsStandBetweenField33And37AndDecodingAppends) {
  TRxPln Plan;
  // emplace_back returns the new element, so each Id is set in place, giving ids 1, 2, 3.
  for (int32_t Id : {1, 2, 3}) Plan.AdjudicationDetails.emplace_back().Id = Id;
  // Fields 20, 34 and 35 are not written by this record; the three adjudications stand together as
  // 36 between scalars 33 and 37.
  EXPECT_EQ(FieldNumbers(Plan),
            Concat(Ranges({{1, 19}, {21, 33}}), Concat({36, 36, 36}, Ranges({{37, 53}}))));

  // Decoding does not clear the existing list: the field-36 entry with id 4 is appended after ids
  // 1–3.
  Plan.Decode(TWireBuilder().Sub(36, TWireBuilder().Varint(1, 4)).Varint(20, 1).Take());
  ASSERT_EQ(Plan.AdjudicationDetails.size(), 4u);
  for (int32_t Index = 0; Index < 4; ++Index)
    EXPECT_EQ(Plan.AdjudicationDetails[Index].Id, Index + 1);
}

TEST(TRxSuspend, ReasonTypeMinusOneTravelsInFiveBytes) {
  TRxSuspend Suspend;
  // This enumeration defaults to 0, not to the -1 used by many other records.
  EXPECT_EQ(static_cast<int>(Suspend.SuspendReasonType), 0);
  Suspend.SuspendReasonType = static_cast<TRxSuspendReasonType>(-1);
  const TBytes Wire = Suspend.Encode();
  // Tag 20 is field 4 as a varint; FF FF FF FF 0F is the 32-bit pattern of -1 in five varint
  // bytes.
  const TBytes Field4 = test::Hex("20 FF FF FF FF 0F");
  // Searched as a run of bytes because the record's other fields surround field 4.
  EXPECT_NE(std::search(Wire.begin(), Wire.end(), Field4.begin(), Field4.end()), Wire.end());
  TRxSuspend Read;
  Read.Decode(Wire);
  // Decoding the five-byte form gives -1 back, not a large positive value.
  EXPECT_EQ(static_cast<int>(Read.SuspendReasonType), -1);
}

TEST(TRxPasstime, AdminFlagsAreTextsInOrderEmptyOnesIncluded) {
  TRxPasstime Time;
  Time.AdminFlags = {"a", "", "c"};
  const TBytes Wire = Time.Encode();
  // Each flag is field 7, length-delimited (tag 3A), written as a length and then the text; the
  // empty flag still takes a slot as 3A 00.
  const std::string Tail = "3A 01 61 3A 00 3A 01 63";
  // Only the end of the hex text is compared, so the flags must be the last fields written.
  EXPECT_EQ(ToHex(Wire).substr(ToHex(Wire).size() - Tail.size()), Tail);

  TRxPasstime Read;
  Read.AdminFlags = {"kept"};
  // Field 3 sits between the two flags; decoding appends "x" and then "" after the "kept" already
  // present and sets Seq from field 3.
  Read.Decode(TWireBuilder().Text(7, "x").Varint(3, 2).Text(7, "").Take());
  EXPECT_EQ(Read.AdminFlags, (TDynArrayString{"kept", "x", ""}));
  EXPECT_EQ(Read.Seq, 2);
}

}  // namespace orv
