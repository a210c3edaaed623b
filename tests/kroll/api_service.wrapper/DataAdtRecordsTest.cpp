// The ADT record and the ADT patient with its lists.

#include <gtest/gtest.h>

#include <algorithm>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.AdtPat_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Adt_Unit.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"

namespace orv {

namespace {

using test::FieldNumbers;
using test::Ranges;
using test::TWireBuilder;

// The patient a registration sends: a plan (filled first) and a phone (filled second).
TAdtPat RegistrationPatient() {
  // Each optional value is set together with its Specified flag, so the encoder has both the value
  // and the flag to write.
  TAdtPat Pat;
  Pat.PatIdSpecifiedBy = adtpatidspecifiedbytypeAdtPatIdSpecifiedByTypeExternal;
  Pat.ExternalReference = "1234567890";
  Pat.LastName = "DOE";
  Pat.LastNameSpecified = true;
  Pat.FirstName = "JANE";
  Pat.FirstNameSpecified = true;
  Pat.Birthday = 29221.0;
  Pat.BirthdaySpecified = true;
  Pat.ProvincialPlanClientId = "1234567890";
  Pat.ProvincialPlanClientIdSpecified = true;

  // The plan is added before the phone, yet the encoder writes the phone list (103) ahead of the
  // plan list (104), as the first test checks.
  TAdtPatPln& Plan = Pat.AdtPatPln.emplace_back();
  Plan.AdtPatPlnType = adtpatplntypeAdtPatPlnTypeInsert;
  Plan.PlanDescription = "ON Provincial Plan";
  Plan.PlanDescriptionSpecified = true;
  Plan.SubPlanCode = "ON";
  Plan.SubPlanCodeSpecified = true;
  Plan.IsProvincialPlan = true;
  Plan.ClientId = "1234567890";
  Plan.ClientIdSpecified = true;
  Plan.AlwaysUseInRx = true;
  Plan.AlwaysUseInRxSpecified = true;

  TAdtPatPhone& Phone = Pat.AdtPatPhone.emplace_back();
  Phone.Description = "Cell";
  Phone.DescriptionSpecified = true;
  Phone.Phone = "";
  return Pat;
}

}  // namespace

TEST(TAdtPat, ListsFollowField128InTheRecordsOrderNotTheOrderFilled) {
  const TAdtPat Pat = RegistrationPatient();
  const std::vector<int32_t> Numbers = FieldNumbers(Pat);
  // Guards the slice of the last three numbers below.
  ASSERT_GE(Numbers.size(), 3u);
  // The last scalar, 128, follows the other scalars, and then come the lists in their record's
  // order: the one phone under 103, then the one plan under 104.
  EXPECT_EQ(std::vector<int32_t>(Numbers.end() - 3, Numbers.end()),
            (std::vector<int32_t>{128, 103, 104}));
  EXPECT_EQ(Numbers.size(), 118u);  // 116 scalars, one phone, one plan

  // The phone writes all 18 of its fields, the empty and zero ones too.
  EXPECT_EQ(FieldNumbers(Pat.AdtPatPhone[0]), Ranges({{1, 18}}));

  TAdtPat Read;
  // Decoding the encoded bytes must give back both list items and the scalars.
  Read.Decode(Pat.Encode());
  ASSERT_EQ(Read.AdtPatPln.size(), 1u);
  ASSERT_EQ(Read.AdtPatPhone.size(), 1u);
  EXPECT_EQ(Read.PatIdSpecifiedBy, adtpatidspecifiedbytypeAdtPatIdSpecifiedByTypeExternal);
  EXPECT_EQ(Read.AdtPatPln[0].PlanDescription, "ON Provincial Plan");
  EXPECT_TRUE(Read.AdtPatPln[0].IsProvincialPlan);
  EXPECT_EQ(Read.AdtPatPhone[0].Description, "Cell");
  // Re-encoding what was read gives the same bytes, so nothing written is lost or reordered on the
  // way back.
  EXPECT_EQ(Read.Encode(), Pat.Encode());
}

TEST(TAdtPat, FieldsInAscendingNumberReadAsInDeclarationOrder) {
  TAdtPat Pat = RegistrationPatient();
  // One item goes into each of four more lists and one more scalar is set, so the bytes carry
  // records at several numbers among the scalars.
  Pat.AdtPatAdd.emplace_back().City = "TORONTO";
  Pat.AdtPatAlg.emplace_back().Description = "PENICILLIN";
  Pat.AdtPatCnd.emplace_back().Description = "ASTHMA";
  Pat.AdtPatConsent.emplace_back().ProgramName = "MEDSCHECK";
  Pat.DocumentDescription = "health card";
  const TBytes Wire = Pat.Encode();

  std::vector<test::TWireField> Fields = test::WireFields(Wire);
  // stable_sort keeps fields with the same number in their wire order, so each list's item order
  // survives the sort.
  std::stable_sort(Fields.begin(), Fields.end(),
                   [](const auto& A, const auto& B) { return A.Num < B.Num; });
  TWireBuilder Ascending;
  for (const test::TWireField& Field : Fields) Ascending.Field(Field);
  // The inequality shows the sort moved fields, so the decode below does not read the original
  // bytes.
  ASSERT_NE(Ascending.Take(), Wire);  // the lists now stand between 99 and 105

  TAdtPat Read;
  Read.Decode(Ascending.Take());
  // The decoder places each field by its number, not by its position, so re-encoding gives back
  // the writer's order.
  EXPECT_EQ(Read.Encode(), Wire);
}

TEST(TAdt, EachField34IsOnePatientInArrivalOrder) {
  // Field 1 is the record's Id, each field 34 is a sub-record holding one patient, and field 2
  // sits between the two patients.
  const TBytes Wire =
      TWireBuilder()
          .Varint(1, 5)
          .Sub(34, TWireBuilder().Varint(1, 10).Text(16, "SMITH"))
          .Varint(2, 1)
          .Sub(34, TWireBuilder().Varint(1, 11).Sub(103, TWireBuilder().Text(9, "555-0100")))
          .Take();
  TAdt Adt;
  Adt.Decode(Wire);
  EXPECT_EQ(Adt.Id, 5);
  // Field 2 with the value 1 reads as adttypeAdtTypePatientAdmission.
  EXPECT_EQ(Adt.AdtType, adttypeAdtTypePatientAdmission);
  ASSERT_EQ(Adt.AdtPat.size(), 2u);
  EXPECT_EQ(Adt.AdtPat[0].Id, 10);
  EXPECT_EQ(Adt.AdtPat[0].LastName, "SMITH");
  EXPECT_EQ(Adt.AdtPat[1].Id, 11);
  ASSERT_EQ(Adt.AdtPat[1].AdtPatPhone.size(), 1u);
  EXPECT_EQ(Adt.AdtPat[1].AdtPatPhone[0].Phone, "555-0100");
  // Neither compression type is on the wire, so both keep their default of -1.
  EXPECT_EQ(static_cast<int>(Adt.RequestDataCompressionType), -1);
  EXPECT_EQ(static_cast<int>(Adt.ResponseDataCompressionType), -1);
}

}  // namespace orv
