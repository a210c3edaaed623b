// Patient records: read from bytes built by hand, as a patient search answer carries
// them, and written for an outside reader (protoc --decode_raw) to check.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "kroll/api_service.wrapper/HandWire.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Pat_Unit.h"
#include "kroll/api_service.wrapper/KrollMessageFiller.h"
#include "kroll/link/WireTestSupport.h"

namespace orv {

namespace {

using test::THandWire;

THandWire Plan(int32_t Id, const char* ClientId) {
  // Field 2 is the plan's PatId, 4 its SubPlanId, 6 the carrier and 8 the client Id.
  return THandWire().Int(1, Id).Int(2, 40).Int(4, 12).Text(6, "BCP").Text(8, ClientId);
}

// A text as protoc prints it: C escapes, other bytes outside printable ASCII in octal.
std::string Escaped(const uint8_t* Bytes, size_t Size) {
  // Builds the quoted form byte by byte; the six named characters take their C escape first.
  std::string Text = "\"";
  for (size_t At = 0; At < Size; ++At) {
    const uint8_t Byte = Bytes[At];
    switch (Byte) {
      case '\n':
        Text += "\\n";
        break;
      case '\r':
        Text += "\\r";
        break;
      case '\t':
        Text += "\\t";
        break;
      case '"':
        Text += "\\\"";
        break;
      case '\'':
        Text += "\\'";
        break;
      case '\\':
        Text += "\\\\";
        break;
      default:
        // Control bytes and bytes from 0x7F upward print as a backslash and three octal digits, so
        // 0xC3 gives \303 and 0xFF gives \377.
        if (Byte < 0x20 || Byte >= 0x7F) {
          // Holds the backslash, three digits and the terminating NUL.
          char Octal[8];
          std::snprintf(Octal, sizeof Octal, "\\%03o", Byte);
          Text += Octal;
        } else {
          Text += static_cast<char>(Byte);
        }
    }
  }
  return Text + "\"";
}

// What protoc --decode_raw must print for Record, worked out from its members alone:
// every field in declaration order, an int32 or enumeration as the unsigned value of
// its 32-bit pattern, a double as its 64 bits in hex, a sub-record as a block.
std::string ExpectedDecodeRaw(const TKrollMessageInfo& Info, const void* Record,
                              const std::string& Indent) {
  std::string Text;
  // Every field is printed, default values and empty text included, so the expected text also
  // requires the encoder to write each field, not only those set.
  for (uint16_t Index = 0; Index < Info.FieldCount; ++Index) {
    const TKrollFieldInfo& Field = Info.Fields[Index];
    // KrollFieldMember finds the member inside Record from the field's description.
    const void* Member = KrollFieldMember(Record, Field);
    const std::string Head = Indent + std::to_string(Field.FieldNum);
    auto Number = [&](uint32_t Value) { Text += Head + ": " + std::to_string(Value) + "\n"; };
    auto Block = [&](const TProtoMessage* Sub) {
      // A sub-record prints as a block whose body is this same walk over the sub-record's own
      // description, indented two spaces deeper.
      Text += Head + " {\n" + ExpectedDecodeRaw(*Field.Sub, Sub, Indent + "  ") + Indent + "}\n";
    };
    switch (Field.Kind) {
      case TKrollFieldKind::Int32:
        // A negative int32 shows as its unsigned pattern, so -5 prints as 4294967291.
        Number(static_cast<uint32_t>(*static_cast<const int32_t*>(Member)));
        break;
      case TKrollFieldKind::Bool:
        Number(*static_cast<const bool*>(Member) ? 1 : 0);
        break;
      case TKrollFieldKind::EnumS8: {
        int8_t Value;
        // The member is read as one byte and then sign-extended, so -3 becomes 4294967293.
        std::memcpy(&Value, Member, 1);
        Number(static_cast<uint32_t>(static_cast<int32_t>(Value)));
        break;
      }
      case TKrollFieldKind::EnumU8:
        Number(*static_cast<const uint8_t*>(Member));
        break;
      case TKrollFieldKind::EnumU16: {
        uint16_t Value;
        // Two bytes are copied out rather than read through a cast pointer.
        std::memcpy(&Value, Member, 2);
        Number(Value);
        break;
      }
      case TKrollFieldKind::Double: {
        uint64_t Bits;
        std::memcpy(&Bits, Member, 8);
        char Hex[24];
        // Sixteen hex digits of the raw bits, so 1.0 prints as 0x3ff0000000000000.
        std::snprintf(Hex, sizeof Hex, "0x%016" PRIx64, Bits);
        Text += Head + ": " + Hex + "\n";
        break;
      }
      case TKrollFieldKind::String: {
        const auto& Value = *static_cast<const std::string*>(Member);
        Text += Head + ": " +
                Escaped(reinterpret_cast<const uint8_t*>(Value.data()), Value.size()) + "\n";
        break;
      }
      case TKrollFieldKind::Bytes: {
        const auto& Value = *static_cast<const TBytes*>(Member);
        Text += Head + ": " + Escaped(Value.data(), Value.size()) + "\n";
        break;
      }
      case TKrollFieldKind::Message:
        // An absent sub-record, such as a null link, prints nothing.
        if (const TProtoMessage* Sub = Field.Sub->GetEmbedded(Member)) Block(Sub);
        break;
      case TKrollFieldKind::RepeatedMessage:
        // Each list item prints as its own block under the same number, in list order; an empty
        // list prints nothing.
        for (size_t Item = 0; Item < Field.Sub->Count(Member); ++Item) {
          Block(Field.Sub->At(Member, Item));
        }
        break;
      case TKrollFieldKind::RepeatedString:
      case TKrollFieldKind::RepeatedInt32:
        // A kind that no patient record declares fails the test instead of printing.
        ADD_FAILURE() << "no patient record has " << Field.Name << "'s kind";
        break;
    }
  }
  return Text;
}

}  // namespace

TEST(TPat, ReadsAHandBuiltPatientWithItsParts) {
  // Fields 30 and 132 are not the patient's, and field 200 lies above its last and uses a fixed32
  // type; all three must be skipped. The plans and the phone interleave, and the second plan sends
  // field 8 twice. The group's link comes in two records.
  const TBytes Bytes =
      THandWire()
          .Int(1, 4711)
          .Text(3, "Gagnon")
          .Text(4, "Marie")
          .Text(5, "12 Rue Saint-Denis")
          .Double(11, 25000.0)
          .Bool(12, true)
          .Int(13, 2)
          .Int(30, 1)  // numbers the patient does not use ...
          .Text(132, "skipped")
          .Fixed32(200, 9)  // ... and one above its last
          .Record(113, Plan(81, "1234 567 890"))
          .Record(114, THandWire().Int(1, 91).Text(3, "Home").Text(4, "418-555-0199").Int(7, 1))
          .Record(113, Plan(82, "OLD").Text(8, "9876 543 210"))  // the later value stays
          .Record(103, THandWire().Text(3, "Cottage").Text(6, "Tadoussac").Bool(14, true))
          .Record(104, THandWire()
                           .Text(3, "PENICILLIN")
                           .Record(10, THandWire().Int(2, 3).Text(4, "A-1"))
                           .Record(10, THandWire().Int(2, 4).Text(4, "A-2")))
          .Record(127, THandWire().Int(3, 2).Octets(16, {0x00, 0xC3, 0x28, 0xFF, 0x00}))
          .Record(109, THandWire()
                           .Int(3, -1)
                           .Record(38, THandWire().Text(3, "RPh"))
                           .Int(39, 5)
                           .Record(38, THandWire()))
          .Record(115, THandWire()  // numbers ascending, not in the declared order
                           .Int(3, 2)
                           .Double(10, 120.5)
                           .Bool(11, true)
                           .Text(12, "after meal")
                           .Int(13, 1)
                           .Double(14, 7.25)
                           .Bool(15, true)
                           .Record(18, THandWire().Int(3, 1).Double(4, 5.5).Int(6, 2)))
          .Record(108, THandWire()
                           .Int(3, 6)
                           .Record(8, THandWire().Int(1, 300).Int(2, 1))
                           .Record(8, THandWire().Int(2, -1)))
          .Int(124, 1)
          .Data();

  TPat Pat;
  Pat.Decode(Bytes);

  EXPECT_EQ(Pat.Id, 4711);
  EXPECT_EQ(Pat.LastName, "Gagnon");
  EXPECT_EQ(Pat.FirstName, "Marie");
  EXPECT_EQ(Pat.Address1, "12 Rue Saint-Denis");
  EXPECT_EQ(Pat.Birthday, 25000.0);
  EXPECT_TRUE(Pat.BirthdaySpecified);
  EXPECT_EQ(Pat.Sex, 2);
  // This comes from field 124, the last in the bytes, after all the records.
  EXPECT_EQ(Pat.DeliveryRoutetype, 1);

  ASSERT_EQ(Pat.Plans.size(), 2u);  // plan, phone, plan: two plans in arrival order
  EXPECT_EQ(Pat.Plans[0].Id, 81);
  EXPECT_EQ(Pat.Plans[0].PatId, 40);
  EXPECT_EQ(Pat.Plans[0].SubPlanId, 12);
  EXPECT_EQ(Pat.Plans[0].CarrierId, "BCP");
  EXPECT_EQ(Pat.Plans[0].ClientId, "1234 567 890");
  // The second plan carried ClientId twice, and the later value replaced OLD.
  EXPECT_EQ(Pat.Plans[1].ClientId, "9876 543 210");
  ASSERT_EQ(Pat.Phone.size(), 1u);
  EXPECT_EQ(Pat.Phone[0].Description, "Home");
  EXPECT_EQ(Pat.Phone[0].Phone, "418-555-0199");
  EXPECT_EQ(Pat.Phone[0].PhoneType, 1);
  ASSERT_EQ(Pat.Address.size(), 1u);
  EXPECT_EQ(Pat.Address[0].Location, "Cottage");
  EXPECT_EQ(Pat.Address[0].City, "Tadoussac");
  EXPECT_TRUE(Pat.Address[0].UseForDelivery);
  // UseForBilling was not sent and keeps false.
  EXPECT_FALSE(Pat.Address[0].UseForBilling);

  ASSERT_EQ(Pat.Allergies.size(), 1u);
  EXPECT_EQ(Pat.Allergies[0].Code, "PENICILLIN");
  EXPECT_EQ(Pat.Allergies[0].CodeType, 1) << "absent, keeps its default";
  ASSERT_EQ(Pat.Allergies[0].ExternalLinks.size(), 2u);
  EXPECT_EQ(Pat.Allergies[0].ExternalLinks[0].ExternalReference, "A-1");
  EXPECT_EQ(Pat.Allergies[0].ExternalLinks[1].ExternalInterfaceId, 4);

  ASSERT_EQ(Pat.Consent.size(), 1u);
  EXPECT_EQ(Pat.Consent[0].ConsentType, 2);
  // Zero bytes and high bytes come through unchanged.
  EXPECT_EQ(Pat.Consent[0].ContextInfo, (TBytes{0x00, 0xC3, 0x28, 0xFF, 0x00}));
  // Not sent, so the compression type keeps -1.
  EXPECT_EQ(static_cast<int>(Pat.Consent[0].ContextInfoCompressionType), -1);

  ASSERT_EQ(Pat.Interventions.size(), 1u);
  // Field 3 with -1 gives Type -1. Field 39, which sits between the two details, is still read.
  EXPECT_EQ(static_cast<int>(Pat.Interventions[0].Type), -1);
  EXPECT_EQ(Pat.Interventions[0].CreatedByUserId, 5);
  ASSERT_EQ(Pat.Interventions[0].Details.size(), 2u);
  EXPECT_EQ(Pat.Interventions[0].Details[0].EnteredBy, "RPh");
  EXPECT_EQ(Pat.Interventions[0].Details[1].EnteredBy, "");  // an empty body still adds one

  ASSERT_EQ(Pat.Charts.size(), 1u);
  EXPECT_EQ(Pat.Charts[0].ChartType, 2);
  EXPECT_EQ(Pat.Charts[0].Value3, 120.5);
  // Value3 comes from field 10 and Value4 from field 14, and each is followed on the wire by a
  // true flag.
  EXPECT_TRUE(Pat.Charts[0].Value3Specified);
  EXPECT_EQ(Pat.Charts[0].Comment, "after meal");
  EXPECT_EQ(Pat.Charts[0].ChartSource, 1);
  EXPECT_EQ(Pat.Charts[0].Value4, 7.25);
  EXPECT_TRUE(Pat.Charts[0].Value4Specified);
  // The chart detail under 18 holds ReadingType in field 3, Value in field 4 and Units in field 6.
  ASSERT_EQ(Pat.Charts[0].PatChartDetails.size(), 1u);
  EXPECT_EQ(Pat.Charts[0].PatChartDetails[0].ReadingType, 1);
  EXPECT_EQ(Pat.Charts[0].PatChartDetails[0].Value, 5.5);
  EXPECT_EQ(Pat.Charts[0].PatChartDetails[0].Units, 2);

  ASSERT_EQ(Pat.Groups.size(), 1u);
  ASSERT_NE(Pat.Groups[0].CentralMaintLink, nullptr);  // two pieces, one object
  EXPECT_EQ(Pat.Groups[0].CentralMaintLink->CentralMaintId, 300);
  EXPECT_EQ(Pat.Groups[0].CentralMaintLink->CentralMaintHostDBId, -1);
  // No review record arrived, so the list stays empty.
  EXPECT_TRUE(Pat.MedReviews.empty());
}

TEST(TPat, ProtocReadsAFullyFilledPatientAsWritten) {
  TPat Pat;
  test::TMessageFiller(2, 2).Fill(TPat::MessageInfo, &Pat, 0);  // two levels of parts below
  // Checks that the filler built the lists and the link that the lines below and the printed text
  // rely on.
  ASSERT_EQ(Pat.Interventions.size(), 2u);
  ASSERT_EQ(Pat.Interventions[1].Details.size(), 2u);
  ASSERT_NE(Pat.Groups[0].CentralMaintLink, nullptr);
  // A negative Id and a negative intervention type make the printer show sign-extended unsigned
  // patterns.
  Pat.Id = -5;
  Pat.Interventions[0].Type = static_cast<TInterventionType>(-3);

  // ProtocDecodeRaw runs the outside decoder on the encoded bytes. Its text must match what the
  // record's members alone predict.
  EXPECT_EQ(test::ProtocDecodeRaw(Pat.Encode()), ExpectedDecodeRaw(TPat::MessageInfo, &Pat, ""));
}

}  // namespace orv
