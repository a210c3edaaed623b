// Drug records read from bytes built by hand, as a drug search answer carries them:
// the fields the drug choice reads, packs with their UPCs and catalog links, and the
// other parts, with fields in an order of the sender's own.

#include <gtest/gtest.h>

#include "kroll/api_service.wrapper/HandWire.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.DrgPackInvHist_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Drg_Unit.h"

namespace orv {

namespace {

using test::THandWire;

// One pack as the answer sends it: field 2 carries the drug's Id, 88, and field 14 is the flag
// that makes OnHandQtySpecified true.
THandWire Pack(int32_t Id, bool Active, double Size, double OnHand, double AcqCost) {
  return THandWire()
      .Int(1, Id)
      .Int(2, 88)
      .Bool(4, Active)
      .Double(6, Size)
      .Double(13, OnHand)
      .Bool(14, true)
      .Double(19, AcqCost)
      .Bool(20, true);
}

}  // namespace

TEST(TDrg, ReadsAHandBuiltDrugWithPacks) {
  // The scalars come out of number order, and fields 8 and 51 are not the drug's, so they must be
  // skipped. Records of different lists interleave. The link under 50 comes in two records with
  // other records between them.
  const TBytes Bytes =
      THandWire()
          .Bool(103, true)  // the last declared scalar first
          .Int(102, -1)
          .Int(1, 88)
          .Text(2, "Apo-Amoxi")
          .Text(3, "Amoxicillin")
          .Text(4, "02243244")
          .Text(5, "Apotex")
          .Text(7, "AMOXICILLIN 500MG CAP")
          .Text(9, "CAP")
          .Text(11, "500MG")
          .Text(13, "F")
          .Text(27, "B4")
          .Int(54, 3)
          .Bool(55, true)
          .Int(62, 12)
          .Int(36, 77)
          .Bool(46, false)
          .Bool(47, true)
          .Text(94, "AMOX")
          .Text(95, "500")
          .Bool(77, true)  // a flag before its value, as any sender may
          .Int(59, 6)
          .Int(8, 1)  // numbers the drug does not use
          .Text(51, "skipped")
          .Record(73, Pack(901, false, 100, 0, 25.0))
          .Record(71, THandWire().Int(2, 88).Double(4, 0.1875).Bool(5, true))
          .Record(73, Pack(902, true, 500, 42.5, 61.25)
                          .Record(94, THandWire()
                                          .Int(3, -1)
                                          .Text(4, "062002002459")
                                          .Record(13, THandWire().Int(1, 12)))
                          .Record(92, THandWire().Int(2, 3).Text(3, "ITEM-7"))
                          .Double(107, 9.5)
                          .Record(94, THandWire().Text(4, "062002002466"))
                          .Double(95, 45000.0))
          .Record(50, THandWire().Int(1, 300))
          .Record(69, THandWire()
                          .Text(9, "Take with food")
                          .Record(13, THandWire().Int(2, -7))
                          .Record(16, THandWire().Int(1, 5)))
          .Record(74, THandWire().Octets(3, {0xFF, 0xD8, 0x00, 0x01}).Double(4, 100))
          .Record(50, THandWire().Int(2, -1))
          .Data();

  TDrg Drg;
  // Decode reads each field by its number, wherever it stands in the bytes.
  Drg.Decode(Bytes);

  EXPECT_EQ(Drg.Id, 88);
  EXPECT_EQ(Drg.BrandName, "Apo-Amoxi");
  EXPECT_EQ(Drg.GenericName, "Amoxicillin");
  EXPECT_EQ(Drg.Din, "02243244");
  EXPECT_EQ(Drg.Manufacturer, "Apotex");
  EXPECT_EQ(Drg.Description, "AMOXICILLIN 500MG CAP");
  EXPECT_EQ(Drg.Form, "CAP");
  EXPECT_EQ(Drg.Strength, "500MG");
  EXPECT_EQ(Drg.Schedule, "F");
  EXPECT_EQ(Drg.AutoDispLocation, "B4");
  EXPECT_EQ(Drg.InterchangeablePriority, 3);
  // Field 54 gives the value and field 55 its Specified flag.
  EXPECT_TRUE(Drg.InterchangeablePrioritySpecified);
  EXPECT_EQ(static_cast<int>(Drg.FeeForServiceType), 12);
  EXPECT_EQ(Drg.SubstituteDrgId, 77);
  EXPECT_FALSE(Drg.IsNarcotic);
  EXPECT_TRUE(Drg.IsControlled);
  EXPECT_EQ(Drg.Markings1, "AMOX");
  EXPECT_EQ(Drg.Markings2, "500");
  // Flag 77 came before value 59, and both still hold.
  EXPECT_EQ(Drg.DrugMessageId, 6);
  EXPECT_TRUE(Drg.DrugMessageIdSpecified);
  EXPECT_EQ(static_cast<int>(Drg.DrgCardType), -1);  // a signed byte
  // Field 103 was sent first and is still read.
  EXPECT_TRUE(Drg.DrgCardTypeSpecified);

  ASSERT_NE(Drg.CentralMaintLink, nullptr);  // two pieces, one object
  EXPECT_EQ(Drg.CentralMaintLink->CentralMaintId, 300);
  // The second piece under 50 is the last field in the bytes. It adds the host database Id to the
  // link built from the first piece.
  EXPECT_EQ(Drg.CentralMaintLink->CentralMaintHostDBId, -1);

  ASSERT_EQ(Drg.Packs.size(), 2u);
  EXPECT_EQ(Drg.Packs[0].Id, 901);
  EXPECT_FALSE(Drg.Packs[0].Active);
  EXPECT_EQ(Drg.Packs[0].PackSize, 100.0);
  // The first pack carries no UPC record, so its list stays empty.
  EXPECT_TRUE(Drg.Packs[0].DrgPackUpc.empty());
  const TDrgPack& Active = Drg.Packs[1];
  EXPECT_EQ(Active.Id, 902);
  EXPECT_EQ(Active.DrgId, 88);
  EXPECT_TRUE(Active.Active);
  EXPECT_EQ(Active.PackSize, 500.0);
  EXPECT_EQ(Active.OnHandQty, 42.5);
  EXPECT_TRUE(Active.OnHandQtySpecified);
  EXPECT_EQ(Active.AcqCost, 61.25);
  // Field 107 came after the pack's UPC and catalog records and is still read.
  EXPECT_EQ(Active.UserCost4, 9.5);
  EXPECT_EQ(Active.LastCycleCountDate, 45000.0);
  // The two UPCs under 94 stay in arrival order, even with a catalog link and a scalar between
  // them.
  ASSERT_EQ(Active.DrgPackUpc.size(), 2u);
  EXPECT_EQ(Active.DrgPackUpc[0].Upc, "062002002459");
  // Field 3 with -1 gives the UPC type -1.
  EXPECT_EQ(static_cast<int>(Active.DrgPackUpc[0].UpcType), -1);
  ASSERT_NE(Active.DrgPackUpc[0].CentralMaintLink, nullptr);
  EXPECT_EQ(Active.DrgPackUpc[0].CentralMaintLink->CentralMaintId, 12);
  EXPECT_EQ(Active.DrgPackUpc[1].Upc, "062002002466");
  // The second UPC sent no field 13, so its link is never created and stays null.
  EXPECT_EQ(Active.DrgPackUpc[1].CentralMaintLink, nullptr);
  ASSERT_EQ(Active.CatalogLinks.size(), 1u);
  EXPECT_EQ(Active.CatalogLinks[0].VendorId, 3);
  EXPECT_EQ(Active.CatalogLinks[0].ItemNum, "ITEM-7");

  ASSERT_EQ(Drg.Formulary.size(), 1u);
  // The formulary record under 71 carries the cost in field 4 and its flag in field 5.
  EXPECT_EQ(Drg.Formulary[0].UnitCost, 0.1875);
  EXPECT_TRUE(Drg.Formulary[0].UnitCostSpecified);

  ASSERT_EQ(Drg.Comments.size(), 1u);
  EXPECT_EQ(Drg.Comments[0].CommentPlaintext, "Take with food");
  ASSERT_NE(Drg.Comments[0].CentralMaintLink, nullptr);
  EXPECT_EQ(Drg.Comments[0].CentralMaintLink->CentralMaintHostDBId, -7);
  ASSERT_EQ(Drg.Comments[0].WorkflowAlerts.size(), 1u);
  // The comment's workflow alert comes from its field 16.
  EXPECT_EQ(Drg.Comments[0].WorkflowAlerts[0].WorkflowActionType, 5);

  ASSERT_EQ(Drg.Pictures.size(), 1u);
  // The picture's bytes, a zero among them, come through whole.
  EXPECT_EQ(Drg.Pictures[0].Picture, (TBytes{0xFF, 0xD8, 0x00, 0x01}));
  EXPECT_EQ(Drg.Pictures[0].PackSize, 100.0);
  // No record arrived for these lists, so they stay empty.
  EXPECT_TRUE(Drg.ExternalLinks.empty());
  EXPECT_TRUE(Drg.Alerts.empty());
}

TEST(TDrgPackInvHist, AbsentFieldsKeepTheirDefaultsAndZeroIsStored) {
  TDrgPackInvHist Absent;
  Absent.Decode(THandWire().Int(1, 5).Text(4, "AB").Data());
  // Only fields 1 and 4 arrive, so ChangeType keeps -1 and StoreId keeps its default of 1, with no
  // flag set.
  EXPECT_EQ(static_cast<int>(Absent.ChangeType), -1);
  EXPECT_EQ(Absent.StoreId, 1);
  EXPECT_FALSE(Absent.StoreIdSpecified);

  TDrgPackInvHist Zero;
  Zero.Decode(THandWire().Int(3, 0).Int(20, 0).Int(99, 4).Data());
  // An explicit 0 overrides each non-zero default: field 3 sets ChangeType to 0 and field 20 sets
  // StoreId to 0.
  EXPECT_EQ(static_cast<int>(Zero.ChangeType), 0);
  EXPECT_EQ(Zero.StoreId, 0);
}

}  // namespace orv
