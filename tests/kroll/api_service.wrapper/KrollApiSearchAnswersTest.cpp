// Whole search answers as another protocol-buffer writer would send them, built byte by
// byte: each decodes into its records with the fields the lookups read, records and
// their parts in arrival order, unknown numbers skipped and record defaults kept.

#include <gtest/gtest.h>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoResponse_Unit.h"
#include "kroll/api_service.wrapper/KrollApiRegistration.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"

namespace orv {

using test::TWireBuilder;

namespace {

// The answer as the Kroll link reads it: created by its wire name, then decoded.
template <class T>
std::unique_ptr<T> Received(const char* Name, const TWireBuilder& Wire) {
  // The caller gets either a decoded message of type T or null. In both cases a failure has
  // already been recorded.
  RegisterKrollApiMessages();
  std::unique_ptr<TProtoMessage> Message = CreateProtoMessageByName(Name, "");
  // EXPECT is used instead of ASSERT because gtest's ASSERT macros can only be used in functions
  // that return void. The early returns below take ASSERT's place.
  EXPECT_NE(Message, nullptr) << Name;
  if (!Message) return nullptr;
  Message->Decode(Wire.Take());
  auto* Typed = dynamic_cast<T*>(Message.get());
  EXPECT_NE(Typed, nullptr) << Name;
  if (!Typed) return nullptr;
  // Ownership moves only after the cast succeeds. When it fails, Message still owns the object and
  // deletes it when the null is returned. After release, exactly one unique_ptr owns it.
  Message.release();
  return std::unique_ptr<T>(Typed);
}

}  // namespace

// The first patient mixes varint, text, double and two plan sub-messages, with the unknown field
// 999 placed between the plans. The second patient writes its name before its Id.
TEST(TSearchPatResponse, PatientsWithTheirPlansDecodeInOrder) {
  const auto Answer = Received<TSearchPatResponse>(
      "SearchPatResponse",
      TWireBuilder()
          .Sub(1, TWireBuilder()
                      .Varint(1, 4711)
                      .Text(3, "Tremblay")
                      .Text(4, "Marie-\xC3\x88ve")
                      .Double(11, 7305.0)
                      .Sub(113, TWireBuilder().Text(8, "TREM 1234 5678").Varint(1, 1))
                      .Varint(999, 5)
                      .Sub(113, TWireBuilder().Text(8, "BLUE-9")))
          .Sub(1, TWireBuilder().Text(3, "Roy").Varint(1, 12)));
  // ASSERT stops the test here, so a null answer is never dereferenced below.
  ASSERT_NE(Answer, nullptr);
  ASSERT_EQ(Answer->SearchResults.size(), 2u);
  const TPat& First = Answer->SearchResults[0];
  EXPECT_EQ(First.Id, 4711);
  EXPECT_EQ(First.LastName, "Tremblay");
  // The multibyte UTF-8 name must come back byte for byte, with no change of encoding.
  EXPECT_EQ(First.FirstName, "Marie-\xC3\x88ve");
  EXPECT_EQ(First.Birthday, 7305.0);
  // Both field-113 sub-messages become plans in arrival order, even with the unknown field 999
  // between them.
  ASSERT_EQ(First.Plans.size(), 2u);
  EXPECT_EQ(First.Plans[0].ClientId, "TREM 1234 5678");
  EXPECT_EQ(First.Plans[1].ClientId, "BLUE-9");
  // Field 3 arrived before field 1, so the order of fields within a record does not matter to the
  // decoder.
  const TPat& Second = Answer->SearchResults[1];
  EXPECT_EQ(Second.Id, 12);
  EXPECT_EQ(Second.LastName, "Roy");
  EXPECT_EQ(Second.Birthday, 0.0);  // Kroll has none
  EXPECT_TRUE(Second.Plans.empty());
}

// The name is given in lowercase, so creation by short name must ignore case.
TEST(TSearchDocResponse, PrescribersWithAddressesPhonesAndLicencesDecode) {
  const auto Answer = Received<TSearchDocResponse>(
      "searchdocresponse",
      TWireBuilder().Sub(
          1, TWireBuilder()
                 .Varint(1, 310)
                 .Text(3, "Nguyen")
                 .Text(4, "An")
                 .Text(11, "CPSO-88412")
                 .Varint(26, 1)
                 .Varint(29, 0)
                 .Varint(30, 1)
                 .Sub(31, TWireBuilder()
                              .Text(3, "Main clinic")
                              .Text(4, "12 King St")
                              .Text(5, "Suite 4")
                              .Text(6, "Toronto")
                              .Text(7, "ON")
                              .Text(8, "M5H 1A1"))
                 .Sub(35, TWireBuilder().Text(3, "Fax").Text(4, "4165550100"))
                 .Sub(31, TWireBuilder().Text(6, "Oshawa"))
                 .Sub(42, TWireBuilder().Text(4, "88412").Text(5, "ON"))
                 .Sub(35, TWireBuilder().Text(4, "4165550101").Text(3, "Office"))));
  ASSERT_NE(Answer, nullptr);
  ASSERT_EQ(Answer->SearchResults.size(), 1u);
  const TDoc& Doc = Answer->SearchResults[0];
  EXPECT_EQ(Doc.Id, 310);
  EXPECT_EQ(Doc.LastName, "Nguyen");
  EXPECT_EQ(Doc.FirstName, "An");
  EXPECT_EQ(Doc.License1, "CPSO-88412");
  // Field 26 carried 1 and field 29 an explicit 0, so this checks that a zero written on the wire
  // decodes to false and is not skipped.
  EXPECT_TRUE(Doc.NoFaxRefills);
  EXPECT_FALSE(Doc.NoPhoneRefills);
  EXPECT_TRUE(Doc.Active);
  // The address (31) and phone (35) sub-messages arrive interleaved, and each repeated list keeps
  // its own arrival order.
  ASSERT_EQ(Doc.Address.size(), 2u);
  EXPECT_EQ(Doc.Address[0].Location, "Main clinic");
  EXPECT_EQ(Doc.Address[0].Address1, "12 King St");
  EXPECT_EQ(Doc.Address[0].Address2, "Suite 4");
  EXPECT_EQ(Doc.Address[0].City, "Toronto");
  EXPECT_EQ(Doc.Address[0].Province, "ON");
  EXPECT_EQ(Doc.Address[0].PostalCode, "M5H 1A1");
  EXPECT_EQ(Doc.Address[1].City, "Oshawa");
  ASSERT_EQ(Doc.Phone.size(), 2u);
  EXPECT_EQ(Doc.Phone[0].Description, "Fax");
  EXPECT_EQ(Doc.Phone[0].Phone, "4165550100");
  // This phone wrote its description after its number, and the order of fields inside a
  // sub-message still does not matter.
  EXPECT_EQ(Doc.Phone[1].Description, "Office");
  ASSERT_EQ(Doc.Licences.size(), 1u);
  EXPECT_EQ(Doc.Licences[0].Licence, "88412");
  EXPECT_EQ(Doc.Licences[0].Ref, "ON");
}

// The first drug carries a negative number as a ten-byte varint and a formulary sub-message placed
// between two pack sub-messages. The second drug carries only its Id.
TEST(TSearchDrgResponse, DrugsWithFormularyAndPacksDecode) {
  const auto Answer = Received<TSearchDrgResponse>(
      "SearchDrgResponse",
      TWireBuilder()
          .Sub(1, TWireBuilder()
                      .Varint(1, 5501)
                      .Text(2, "AMOXIL")
                      .Text(3, "AMOXICILLIN")
                      .Text(4, "02238829")
                      .Text(5, "GSK")
                      .Text(7, "AMOXIL 500MG CAP")
                      .Text(9, "CAP")
                      .Text(11, "500MG")
                      .Text(13, "1")
                      .Text(27, "B2")
                      .Int64(36, -1)
                      .Varint(46, 0)
                      .Varint(47, 1)
                      .Varint(54, 3)
                      .Varint(62, 17)
                      .Sub(73, TWireBuilder().Varint(4, 1).Double(6, 100).Double(13, 250.5).Double(19, 12.75))
                      .Sub(71, TWireBuilder().Double(4, 0.1234))
                      .Sub(73, TWireBuilder().Varint(4, 0).Double(6, 500))
                      .Text(94, "AMX")
                      .Text(95, "500"))
          .Sub(1, TWireBuilder().Varint(1, 5502)));
  ASSERT_NE(Answer, nullptr);
  ASSERT_EQ(Answer->SearchResults.size(), 2u);
  const TDrg& Drg = Answer->SearchResults[0];
  EXPECT_EQ(Drg.Id, 5501);
  EXPECT_EQ(Drg.BrandName, "AMOXIL");
  EXPECT_EQ(Drg.GenericName, "AMOXICILLIN");
  EXPECT_EQ(Drg.Din, "02238829");
  EXPECT_EQ(Drg.Manufacturer, "GSK");
  EXPECT_EQ(Drg.Description, "AMOXIL 500MG CAP");
  EXPECT_EQ(Drg.Form, "CAP");
  EXPECT_EQ(Drg.Strength, "500MG");
  EXPECT_EQ(Drg.Schedule, "1");
  EXPECT_EQ(Drg.AutoDispLocation, "B2");
  // Field 36 was written as a ten-byte varint by Int64, and it must decode back to -1, not to a
  // large positive value.
  EXPECT_EQ(Drg.SubstituteDrgId, -1);
  EXPECT_FALSE(Drg.IsNarcotic);
  EXPECT_TRUE(Drg.IsControlled);
  EXPECT_EQ(Drg.InterchangeablePriority, 3);
  // Field 62 carried the raw value 17, and the enum member must hold the constant this test
  // expects for it.
  EXPECT_EQ(Drg.FeeForServiceType, feeforservicetypeFeeForServiceTypeGeneralFeeForService);
  ASSERT_EQ(Drg.Formulary.size(), 1u);
  EXPECT_EQ(Drg.Formulary[0].UnitCost, 0.1234);
  // The formulary entry between the packs goes to its own list and does not break the two packs'
  // order.
  ASSERT_EQ(Drg.Packs.size(), 2u);
  EXPECT_TRUE(Drg.Packs[0].Active);
  EXPECT_EQ(Drg.Packs[0].PackSize, 100.0);
  EXPECT_EQ(Drg.Packs[0].OnHandQty, 250.5);
  EXPECT_EQ(Drg.Packs[0].AcqCost, 12.75);
  // The second pack sent an explicit 0 in field 4 and no cost fields. Active reads false, and only
  // the pack size is checked.
  EXPECT_FALSE(Drg.Packs[1].Active);
  EXPECT_EQ(Drg.Packs[1].PackSize, 500.0);
  EXPECT_EQ(Drg.Markings1, "AMX");
  EXPECT_EQ(Drg.Markings2, "500");
  EXPECT_EQ(Answer->SearchResults[1].Id, 5502);
  // A drug sent with only its Id decodes with an empty pack list.
  EXPECT_TRUE(Answer->SearchResults[1].Packs.empty());
}

// The first to-do sends field 33 twice, each time with a different part of the pending
// prescription, plus a negative field 39 as a ten-byte varint. The second to-do sends only its Id.
TEST(TSearchToDoResponse, ToDosWithTheirPendingPrescriptionDecode) {
  const auto Answer = Received<TSearchToDoResponse>(
      "SearchToDoResponse",
      TWireBuilder()
          .Sub(1, TWireBuilder()
                      .Varint(1, 90001)
                      .Varint(2, 7)
                      .Varint(9, 1200345)
                      .Varint(11, 1200300)
                      .Varint(13, 4711)
                      .Varint(15, 310)
                      .Varint(22, 1)
                      .Varint(29, 2)
                      .Varint(31, 66)
                      .Varint(32, 1)
                      .Sub(33, TWireBuilder().Varint(3, 1200345).Varint(5, 4711).Varint(7, 310))
                      .Int64(39, -2)
                      .Sub(33, TWireBuilder()
                                   .Varint(9, 5501)
                                   .Varint(11, 0)
                                   .Text(13, "02238829")
                                   .Text(18, "AMOXIL 500MG"))
                      .Varint(51, 90000)
                      .Varint(64, 321))
          .Sub(1, TWireBuilder().Varint(1, 90002)));
  ASSERT_NE(Answer, nullptr);
  ASSERT_EQ(Answer->SearchResults.size(), 2u);
  const TToDo& ToDo = Answer->SearchResults[0];
  EXPECT_EQ(ToDo.Id, 90001);
  EXPECT_EQ(ToDo.Type, 7);
  EXPECT_EQ(ToDo.RxNum, 1200345);
  EXPECT_EQ(ToDo.OrigRxNum, 1200300);
  EXPECT_EQ(ToDo.PatId, 4711);
  EXPECT_EQ(ToDo.DocId, 310);
  EXPECT_TRUE(ToDo.Resolved);
  EXPECT_EQ(ToDo.Status, 2);
  EXPECT_EQ(ToDo.WorkOrderId, 66);
  EXPECT_TRUE(ToDo.WorkOrderIdSpecified);
  // The ten-byte varint written for -2 must come back as -2.
  EXPECT_EQ(ToDo.ResolvedType, -2);
  EXPECT_EQ(ToDo.ActionToDoId, 90000);
  EXPECT_EQ(ToDo.PendingNewRxId, 321);
  ASSERT_NE(ToDo.PendingNewRx, nullptr);  // two occurrences merged into one record
  // These values came from the first field-33 occurrence, and the drug values below came from the
  // second. Both sets appear in one record, so the second occurrence did not replace the first.
  EXPECT_EQ(ToDo.PendingNewRx->RxNum, 1200345);
  EXPECT_EQ(ToDo.PendingNewRx->PatId, 4711);
  EXPECT_EQ(ToDo.PendingNewRx->DocId, 310);
  EXPECT_EQ(ToDo.PendingNewRx->DrgId, 5501);
  EXPECT_EQ(ToDo.PendingNewRx->MixId, 0);
  EXPECT_EQ(ToDo.PendingNewRx->DIN, "02238829");
  EXPECT_EQ(ToDo.PendingNewRx->DrgName, "AMOXIL 500MG");
  const TToDo& Bare = Answer->SearchResults[1];
  EXPECT_EQ(Bare.Id, 90002);
  EXPECT_EQ(Bare.Type, -1);  // absent keeps the record's default
  // With field 33 absent, the sub-record is never created.
  EXPECT_EQ(Bare.PendingNewRx, nullptr);
}

// Three prescriptions arrive. The first carries every field checked below. The second carries only
// a number and field 62, and the third only a number.
TEST(TSearchRxResponse, PrescriptionsDecodeWithTheFieldsTheLookupsRead) {
  const auto Answer = Received<TSearchRxResponse>(
      "SearchRxResponse",
      TWireBuilder()
          .Sub(1, TWireBuilder()
                      .Varint(1, 777)
                      .Varint(2, 4711)
                      .Varint(3, 5501)
                      .Varint(5, 0)
                      .Varint(7, 310)
                      .Varint(8, 1200300)
                      .Varint(9, 1200345)
                      .Double(11, 20420.5)
                      .Double(18, 21)
                      .Double(22, 63)
                      .Double(24, 42)
                      .Varint(26, 7)
                      .Text(31, "1 CAP TID")
                      .Text(32, "Take 1 capsule three times daily")
                      .Varint(62, 2)
                      .Varint(68, 1)
                      .Varint(69, 778)
                      .Varint(70, 1))
          .Sub(1, TWireBuilder().Varint(9, 1200346).Varint(62, 1))
          .Sub(1, TWireBuilder().Varint(9, 1200347)));
  ASSERT_NE(Answer, nullptr);
  ASSERT_EQ(Answer->SearchResults.size(), 3u);
  const TRx& Rx = Answer->SearchResults[0];
  EXPECT_EQ(Rx.Id, 777);
  EXPECT_EQ(Rx.PatId, 4711);
  EXPECT_EQ(Rx.DrgId, 5501);
  EXPECT_EQ(Rx.MixId, 0);
  EXPECT_EQ(Rx.DocId, 310);
  EXPECT_EQ(Rx.OrigRxNum, 1200300);
  EXPECT_EQ(Rx.RxNum, 1200345);
  // Fields 11, 18, 22 and 24 were written as eight-byte doubles, so the exact comparisons hold
  // with no rounding.
  EXPECT_EQ(Rx.FillDate, 20420.5);
  EXPECT_EQ(Rx.DispensingQty, 21.0);
  EXPECT_EQ(Rx.AuthorizedQty, 63.0);
  EXPECT_EQ(Rx.RemainingQty, 42.0);
  EXPECT_EQ(Rx.DaysSupply, 7);
  EXPECT_EQ(Rx.Sig, "1 CAP TID");
  EXPECT_EQ(Rx.SigExpansion, "Take 1 capsule three times daily");
  // Field 62 carried 2 here and 1 in the second record, and each must map to the status constant
  // the test expects.
  EXPECT_EQ(Rx.Status, rxstatusRxStatusCancel);
  EXPECT_TRUE(Rx.Inactive);
  EXPECT_EQ(Rx.CopiedTo, 778);
  EXPECT_TRUE(Rx.CopiedToSpecified);
  EXPECT_EQ(Answer->SearchResults[1].RxNum, 1200346);
  EXPECT_EQ(Answer->SearchResults[1].Status, rxstatusRxStatusFill);
  // The third record is checked only for its number, which shows a record with a single field
  // still takes its place in the list.
  EXPECT_EQ(Answer->SearchResults[2].RxNum, 1200347);
}

}  // namespace orv
