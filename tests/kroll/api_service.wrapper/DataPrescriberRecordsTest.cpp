// Prescriber records read from bytes built by hand, as a prescriber search answer
// carries them: the fields the prescriber match needs, the lists it walks, and the
// parts nothing reads yet, which must still come through whole.

#include <gtest/gtest.h>

#include "kroll/api_service.wrapper/HandWire.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Doc_Unit.h"

namespace orv {

namespace {

using test::THandWire;

THandWire Address(int32_t Id, const char* Location, const char* Street, const char* City) {
  // One address of prescriber 17: field 2 is its DocId, 10 the creation date and 11 that date's
  // flag.
  return THandWire()
      .Int(1, Id)
      .Int(2, 17)
      .Text(3, Location)
      .Text(4, Street)
      .Text(5, "Suite 2")
      .Text(6, City)
      .Text(7, "QC")
      .Text(8, "H2X 1Y4")
      .Text(9, "CA")
      .Double(10, 20000.5)
      .Bool(11, true);
}

}  // namespace

TEST(TDoc, ReadsAHandBuiltPrescriberWithItsParts) {
  // Fields 23 and 27 and the whole record under 34 are not the prescriber's, and 99 lies above its
  // last; all must be skipped. The addresses come before and after the phone. The group's link
  // comes in two records with Description between them. Field 24 arrives last, as 0.
  const TBytes Bytes =
      THandWire()
          .Int(1, 17)
          .Text(2, "D017")
          .Text(3, "Tremblay")
          .Text(4, "Anne")
          .Text(11, "12345")
          .Bool(26, true)
          .Bool(30, true)
          .Int(23, 5)  // numbers the record does not use ...
          .Text(27, "skipped")
          .Record(34, THandWire().Int(1, 1))
          .Fixed32(99, 7)  // ... and one above its last
          .Record(31, Address(501, "Main", "1 Rue Peel", "Montreal"))
          .Record(35, THandWire()
                          .Int(1, 601)
                          .Int(2, 17)
                          .Text(3, "Office")
                          .Text(4, "514-555-0100")
                          .Int(11, 2))
          .Record(31, Address(502, "Clinic", "9 Av. Pins", "Laval").Bool(14, true))
          .Record(42, THandWire().Int(1, 701).Int(3, 5).Text(4, "L-9").Text(5, "R-1").Int(7, -2))
          .Record(33, THandWire()
                          .Int(3, 4)
                          .Record(8, THandWire().Int(1, 300))
                          .Text(10, "Dermatology")
                          .Record(8, THandWire().Int(2, -1)))
          .Record(32, THandWire()
                          .Text(9, "Calls back after 4 pm")
                          .Record(13, THandWire().Int(1, 3))
                          .Record(13, THandWire().Int(1, 4).Int(2, 2)))
          .Record(36, THandWire().Int(2, 9).Int(3, 17).Text(4, "EXT-17"))
          .Record(37, THandWire().Octets(3, {0x89, 0x50, 0x00, 0x00, 0xFF}))
          .Int(24, 0)
          .Data();

  TDoc Doc;
  Doc.Decode(Bytes);

  EXPECT_EQ(Doc.Id, 17);
  EXPECT_EQ(Doc.Code, "D017");
  EXPECT_EQ(Doc.LastName, "Tremblay");
  EXPECT_EQ(Doc.FirstName, "Anne");
  EXPECT_EQ(Doc.License1, "12345");
  EXPECT_TRUE(Doc.NoFaxRefills);
  // NoPhoneRefills was never sent and stays false.
  EXPECT_FALSE(Doc.NoPhoneRefills);
  EXPECT_TRUE(Doc.Active);
  EXPECT_EQ(static_cast<int>(Doc.Designation), -1) << "absent, keeps its default";
  EXPECT_EQ(static_cast<int>(Doc.DispensingRights), 0) << "sent as 0";

  ASSERT_EQ(Doc.Address.size(), 2u);  // in arrival order, around the phone
  EXPECT_EQ(Doc.Address[0].Id, 501);
  EXPECT_EQ(Doc.Address[0].DocId, 17);
  EXPECT_EQ(Doc.Address[0].Location, "Main");
  EXPECT_EQ(Doc.Address[0].Address1, "1 Rue Peel");
  EXPECT_EQ(Doc.Address[0].Address2, "Suite 2");
  EXPECT_EQ(Doc.Address[0].City, "Montreal");
  EXPECT_EQ(Doc.Address[0].Province, "QC");
  EXPECT_EQ(Doc.Address[0].PostalCode, "H2X 1Y4");
  EXPECT_EQ(Doc.Address[0].Country, "CA");
  EXPECT_EQ(Doc.Address[0].DateCreated, 20000.5);
  EXPECT_TRUE(Doc.Address[0].DateCreatedSpecified);
  // Only the second address sent field 14.
  EXPECT_FALSE(Doc.Address[0].IsDefaultLocation);
  EXPECT_EQ(Doc.Address[1].Location, "Clinic");
  EXPECT_EQ(Doc.Address[1].City, "Laval");
  EXPECT_TRUE(Doc.Address[1].IsDefaultLocation);

  ASSERT_EQ(Doc.Phone.size(), 1u);
  EXPECT_EQ(Doc.Phone[0].Description, "Office");
  EXPECT_EQ(Doc.Phone[0].Phone, "514-555-0100");
  // The phone type comes from field 11.
  EXPECT_EQ(static_cast<int>(Doc.Phone[0].PhoneType), 2);

  ASSERT_EQ(Doc.Licences.size(), 1u);
  EXPECT_EQ(static_cast<int>(Doc.Licences[0].LicenceType), 5);
  EXPECT_EQ(Doc.Licences[0].Licence, "L-9");
  EXPECT_EQ(Doc.Licences[0].Ref, "R-1");
  // A negative Seq from field 7 comes through as -2.
  EXPECT_EQ(Doc.Licences[0].Seq, -2);

  // The group's link arrives in two pieces and is read into one object.
  ASSERT_EQ(Doc.Groups.size(), 1u);
  // GroupId comes from field 3 and Description from field 10, which lies between the link's two
  // pieces.
  EXPECT_EQ(Doc.Groups[0].GroupId, 4);
  EXPECT_EQ(Doc.Groups[0].Description, "Dermatology");
  ASSERT_NE(Doc.Groups[0].CentralMaintLink, nullptr);
  EXPECT_EQ(Doc.Groups[0].CentralMaintLink->CentralMaintId, 300);
  EXPECT_EQ(Doc.Groups[0].CentralMaintLink->CentralMaintHostDBId, -1);

  ASSERT_EQ(Doc.Comments.size(), 1u);
  EXPECT_EQ(Doc.Comments[0].CommentPlaintext, "Calls back after 4 pm");
  // Two alert records under 13 in one comment give two alerts, in order.
  ASSERT_EQ(Doc.Comments[0].WorkflowAlerts.size(), 2u);
  EXPECT_EQ(Doc.Comments[0].WorkflowAlerts[0].WorkflowActionType, 3);
  // The first alert sent no field 2 and keeps -1, while the second sent 2.
  EXPECT_EQ(static_cast<int>(Doc.Comments[0].WorkflowAlerts[0].CommentAlertType), -1);
  EXPECT_EQ(static_cast<int>(Doc.Comments[0].WorkflowAlerts[1].CommentAlertType), 2);

  ASSERT_EQ(Doc.ExternalLinks.size(), 1u);
  EXPECT_EQ(Doc.ExternalLinks[0].ExternalInterfaceId, 9);
  // The external link's DocId comes from its field 3.
  EXPECT_EQ(Doc.ExternalLinks[0].DocId, 17);
  EXPECT_EQ(Doc.ExternalLinks[0].ExternalReference, "EXT-17");
  ASSERT_EQ(Doc.SignatureImages.size(), 1u);
  // The image bytes, zeros included, come through whole.
  EXPECT_EQ(Doc.SignatureImages[0].SignatureImage, (TBytes{0x89, 0x50, 0x00, 0x00, 0xFF}));
}

}  // namespace orv
