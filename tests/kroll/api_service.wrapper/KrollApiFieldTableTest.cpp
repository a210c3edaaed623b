// The wire rules that every generated message follows, shown on the test-only probe
// messages of tests/kroll/api_service.wrapper/schema/Probes.schema (which reach the
// same field tables and routines as the Kroll records).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kroll/api_service.wrapper/KrollApiFieldTable.h"
#include "kroll/api_service.wrapper/Orvanta.Test.EmptyProbe_Unit.h"
#include "kroll/api_service.wrapper/Orvanta.Test.KindProbe_Unit.h"
#include "kroll/api_service.wrapper/Orvanta.Test.OrderProbe_Unit.h"
#include "kroll/api_service.wrapper/Orvanta.Test.WireProbe_Unit.h"
#include "kroll/link/WireTestSupport.h"

namespace orv {

namespace {

using test::Hex;
using test::ToHex;

std::string Encoded(const TProtoMessage& Message) { return ToHex(Message.Encode()); }

template <class T>
T Decoded(const std::string& HexText) {
  T Message;
  Message.Decode(Hex(HexText));
  return Message;
}

// Decodes HexText into Message and returns the codec error's text ("" when none).
std::string DecodeError(TProtoMessage& Message, const std::string& HexText) {
  try {
    Message.Decode(Hex(HexText));
  } catch (const EpbDecodeError& Error) {
    return std::string("EpbDecodeError: ") + Error.what();
  } catch (const EpbVarIntError& Error) {
    return std::string("EpbVarIntError: ") + Error.what();
  }
  return "";
}

TWorkflowCommentAlert Alert(int32_t ActionType) {
  TWorkflowCommentAlert Item;
  Item.WorkflowActionType = ActionType;
  return Item;
}

}  // namespace

TEST(KrollApiFieldTable, ScalarsAreWrittenAtTheirDefaultsInDeclarationOrder) {
  EXPECT_EQ(Encoded(TWireProbe()), "11 00 00 00 00 00 00 00 00 18 00 22 00");
  EXPECT_EQ(Encoded(TOrderProbe()), "18 00 2A 00 20 00");
  EXPECT_EQ(Encoded(TEmptyProbe()), "");
}

TEST(KrollApiFieldTable, QuotedFieldBytes) {
  TWireProbe Probe;
  Probe.Ratio = 1.5;
  Probe.Flag = true;
  Probe.Text = "abc";
  EXPECT_EQ(Encoded(Probe), "11 00 00 00 00 00 00 F8 3F 18 01 22 03 61 62 63");

  // An embedded record present with values; a repeated field with one new element.
  Probe.Link = std::make_unique<TCentralMaintLink>();
  Probe.Link->CentralMaintId = 300;
  Probe.Link->CentralMaintHostDBId = -1;
  Probe.Alerts.emplace_back();
  EXPECT_EQ(Encoded(Probe),
            "11 00 00 00 00 00 00 F8 3F 18 01 22 03 61 62 63 "
            "42 09 08 AC 02 10 FF FF FF FF 0F "
            "82 01 08 08 00 10 FF FF FF FF 0F");
}

TEST(KrollApiFieldTable, EmbeddedAndRepeatedRecordsWriteOnlyWhatIsThere) {
  TWireProbe Probe;
  const std::string Scalars = "11 00 00 00 00 00 00 00 00 18 00 22 00";
  EXPECT_EQ(Encoded(Probe), Scalars);  // none and an empty array write nothing

  Probe.Link = std::make_unique<TCentralMaintLink>();
  EXPECT_EQ(Encoded(Probe), Scalars + " 42 04 08 00 10 00");

  Probe.Link.reset();
  Probe.Alerts.clear();
  Probe.Alerts.push_back(Alert(1));
  Probe.Alerts.push_back(Alert(2));
  Probe.Alerts.push_back(Alert(3));
  EXPECT_EQ(Encoded(Probe), Scalars +
                                " 82 01 08 08 01 10 FF FF FF FF 0F"
                                " 82 01 08 08 02 10 FF FF FF FF 0F"
                                " 82 01 08 08 03 10 FF FF FF FF 0F");
}

TEST(KrollApiFieldTable, DeclarationOrderIsWireOrderAndReadingTakesAnyOrder) {
  TOrderProbe Probe;
  Probe.Id = 7;
  Probe.Name = "x";
  Probe.IdSpecified = true;
  Probe.Notes = {"a"};
  Probe.Alerts.push_back(Alert(0));
  // 3, 5, 4, 2, 1: as declared, not as numbered.
  EXPECT_EQ(Encoded(Probe), "18 07 2A 01 78 20 01 12 01 61 0A 08 08 00 10 FF FF FF FF 0F");

  for (const char* Wire : {"0A 08 08 00 10 FF FF FF FF 0F 12 01 61 18 07 20 01 2A 01 78",
                           "20 01 12 01 61 2A 01 78 0A 08 08 00 10 FF FF FF FF 0F 18 07"}) {
    SCOPED_TRACE(Wire);
    const auto Read = Decoded<TOrderProbe>(Wire);
    EXPECT_EQ(Read.Id, 7);
    EXPECT_EQ(Read.Name, "x");
    EXPECT_TRUE(Read.IdSpecified);
    EXPECT_EQ(Read.Notes, TDynArrayString{"a"});
    ASSERT_EQ(Read.Alerts.size(), 1u);
    EXPECT_EQ(Read.Alerts[0].CommentAlertType, TCommentAlertType(-1));
    EXPECT_EQ(Encoded(Read), Encoded(Probe));
  }
}

TEST(KrollApiFieldTable, DefaultsComeFromTheSchemaAndSurviveAPartialRead) {
  const TKindProbe Fresh;
  EXPECT_EQ(Fresh.Count, 1);
  EXPECT_TRUE(Fresh.Enabled);
  EXPECT_EQ(Fresh.Sex, sexSexUnknown);
  EXPECT_EQ(static_cast<int>(Fresh.AlertType), -1);
  EXPECT_EQ(static_cast<int>(Fresh.Status), 2);
  EXPECT_EQ(static_cast<int>(Fresh.ToDoType), -1);
  EXPECT_EQ(Fresh.Last, 2.5);
  EXPECT_EQ(Fresh.Empty, nullptr);
  EXPECT_TRUE(Fresh.Orders.empty());

  // Only field 1 arrives: every other member keeps its default.
  const auto Read = Decoded<TKindProbe>("08 05");
  EXPECT_EQ(Read.Count, 5);
  EXPECT_TRUE(Read.Enabled);
  EXPECT_EQ(static_cast<int>(Read.AlertType), -1);
  EXPECT_EQ(static_cast<int>(Read.Status), 2);
  EXPECT_EQ(Read.Last, 2.5);

  // An empty buffer changes nothing.
  TKindProbe Probe;
  Probe.Count = 9;
  Probe.DecodeData(nullptr, 0);
  EXPECT_EQ(Probe.Count, 9);
}

TEST(KrollApiFieldTable, NamesThatNeedCareKeepTheirFieldNumbers) {
  // "_Type" becomes the member Type; a member named like its enumeration keeps both.
  TKindProbe Probe;
  Probe.Type = static_cast<ToDoResolvedType>(-3);
  Probe.ToDoType = static_cast<::orv::ToDoType>(4);
  Probe.GenericLabelItem = static_cast<::orv::GenericLabelItem>(6);
  const auto Read = Decoded<TKindProbe>(ToHex(Probe.Encode()));
  EXPECT_EQ(static_cast<int>(Read.Type), -3);
  EXPECT_EQ(static_cast<int>(Read.ToDoType), 4);
  EXPECT_EQ(static_cast<int>(Read.GenericLabelItem), 6);
  ASSERT_NE(FindKrollField(TKindProbe::MessageInfo, 8), nullptr);
  EXPECT_STREQ(FindKrollField(TKindProbe::MessageInfo, 8)->Name, "Type");
}

TEST(KrollApiFieldTable, UnknownFieldsOfEveryWireTypeAreSkipped) {
  const auto Read = Decoded<TOrderProbe>(
      "98 06 05 "                       // 99, varint
      "99 06 01 02 03 04 05 06 07 08 "  // 99, 64-bit
      "9A 06 02 AA BB "                 // 99, length-delimited
      "9D 06 01 02 03 04 "              // 99, 32-bit
      "30 09 "                          // 6: a number the probe does not have
      "18 07");
  EXPECT_EQ(Read.Id, 7);
  EXPECT_EQ(Encoded(Read), "18 07 2A 00 20 00");
}

TEST(KrollApiFieldTable, ScalarReadingRules) {
  // Negative int32 from the 5-byte and the 10-byte form.
  EXPECT_EQ(Decoded<TOrderProbe>("18 FF FF FF FF 0F").Id, -1);
  EXPECT_EQ(Decoded<TOrderProbe>("18 FF FF FF FF FF FF FF FF FF 01").Id, -1);
  // An int32 as fixed32, a double as a single, a bool as fixed64.
  EXPECT_EQ(Decoded<TOrderProbe>("1D 2A 00 00 00").Id, 42);
  EXPECT_EQ(Decoded<TWireProbe>("15 00 00 C0 3F").Ratio, 1.5);
  EXPECT_TRUE(Decoded<TWireProbe>("19 00 00 00 00 00 00 00 01").Flag);
  // The last of a repeated scalar wins.
  EXPECT_EQ(Decoded<TOrderProbe>("18 01 18 02").Id, 2);
}

TEST(KrollApiFieldTable, RepeatedOccurrencesOfMessageFields) {
  // The same embedded field twice: one object, read twice.
  const auto Merged = Decoded<TWireProbe>("42 02 08 05 42 02 10 07");
  ASSERT_NE(Merged.Link, nullptr);
  EXPECT_EQ(Merged.Link->CentralMaintId, 5);
  EXPECT_EQ(Merged.Link->CentralMaintHostDBId, 7);
  // The same repeated field twice: two elements, in the order received.
  const auto Listed = Decoded<TWireProbe>("82 01 02 08 05 82 01 02 08 06");
  ASSERT_EQ(Listed.Alerts.size(), 2u);
  EXPECT_EQ(Listed.Alerts[0].WorkflowActionType, 5);
  EXPECT_EQ(Listed.Alerts[1].WorkflowActionType, 6);
}

TEST(KrollApiFieldTable, WrongWireTypesAreRefusedBeforeAnythingIsAdded) {
  struct TCase {
    const char* Wire;
    const char* Expected;
  };
  const TCase Cases[] = {
      // A record field as a varint, a fixed64 and a fixed32.
      {"40 01", "EpbDecodeError: Invalid wire type"},
      {"41 01 02 03 04 05 06 07 08", "EpbDecodeError: Invalid wire type"},
      {"45 01 02 03 04", "EpbDecodeError: Invalid wire type"},
      // A list element likewise.
      {"80 01 01", "EpbDecodeError: Invalid wire type"},
      {"81 01 01 02 03 04 05 06 07 08", "EpbDecodeError: Invalid wire type"},
      {"85 01 01 02 03 04", "EpbDecodeError: Invalid wire type"},
      // A record field cut right after its tag: there is no payload to read.
      {"40", "EpbDecodeError: Invalid wire type"},
      {"85 01", "EpbDecodeError: Invalid buffer"},
      // A string as a varint; a double as a varint.
      {"20 05", "EpbDecodeError: Invalid wire type"},
      {"10 05", "EpbDecodeError: Invalid wire type"},
      // Groups; lengths past the end; a varint cut short.
      {"0B", "EpbDecodeError: Invalid buffer"},
      {"22 05 61", "EpbDecodeError: Invalid buffer"},
      {"42 05 08 01", "EpbDecodeError: Invalid buffer"},
      {"18 80", "EpbVarIntError: Invalid buffer"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Wire);
    TWireProbe Probe;
    EXPECT_EQ(DecodeError(Probe, Case.Wire), Case.Expected);
    EXPECT_EQ(Probe.Link, nullptr);
    EXPECT_TRUE(Probe.Alerts.empty());
  }

  // A fault inside an embedded record: the record was created and keeps what it read.
  TWireProbe Probe;
  EXPECT_EQ(DecodeError(Probe, "42 04 08 05 0C 00"), "EpbDecodeError: Invalid buffer");
  ASSERT_NE(Probe.Link, nullptr);
  EXPECT_EQ(Probe.Link->CentralMaintId, 5);

  TOrderProbe Order;
  EXPECT_EQ(DecodeError(Order, "10 01"), "EpbDecodeError: Invalid wire type");  // text list
  EXPECT_TRUE(Order.Notes.empty());
  TKindProbe Kind;
  EXPECT_EQ(DecodeError(Kind, "52 02 01 02"), "EpbDecodeError: Invalid wire type");  // packed
  EXPECT_TRUE(Kind.Codes.empty());
  EXPECT_EQ(DecodeError(Kind, "72 00 7A 00 70 00"), "EpbDecodeError: Invalid wire type");
  EXPECT_NE(Kind.Empty, nullptr);  // read before the fault, kept
  EXPECT_EQ(Kind.Orders.size(), 1u);
}

TEST(KrollApiFieldTable, AFailureKeepsWhatWasReadBefore) {
  TOrderProbe Probe;
  EXPECT_EQ(DecodeError(Probe, "18 07 12 01 61 0A 02 08 05 2A 05 61"),
            "EpbDecodeError: Invalid buffer");
  EXPECT_EQ(Probe.Id, 7);
  EXPECT_EQ(Probe.Notes, TDynArrayString{"a"});
  ASSERT_EQ(Probe.Alerts.size(), 1u);
  EXPECT_EQ(Probe.Alerts[0].WorkflowActionType, 5);
}

TEST(KrollApiFieldTable, TooLittleRoomWritesAPrefixAndCountsTheWhole) {
  TWireProbe Probe;
  Probe.Text = "abc";
  Probe.Link = std::make_unique<TCentralMaintLink>();
  Probe.Link->CentralMaintHostDBId = -1;
  Probe.Alerts.push_back(Alert(300));
  const TBytes Full = Probe.Encode();
  ASSERT_EQ(Probe.EncodeData(nullptr, 0), static_cast<int32_t>(Full.size()));
  for (size_t Room = 0; Room <= Full.size(); ++Room) {
    SCOPED_TRACE(Room);
    std::vector<uint8_t> Buffer(Full.size() + 4, 0xEE);
    EXPECT_EQ(Probe.EncodeData(Buffer.data(), static_cast<int32_t>(Room)),
              static_cast<int32_t>(Full.size()));
    // A prefix of the full encoding; nothing at or past the room is touched.
    size_t Written = 0;
    while (Written < Room && Buffer[Written] == Full[Written]) ++Written;
    for (size_t Index = Written; Index < Buffer.size(); ++Index) {
      ASSERT_EQ(Buffer[Index], 0xEE) << "byte " << Index;
    }
  }
}

TEST(KrollApiFieldTable, EnumerationWidthAndSignOnTheWire) {
  TKindProbe Probe;
  // Count 1, Enabled true, Sex 0, AlertType -1, HostId 0, Status 2, ToDoType -1, Type 0,
  // Blob, When, GenericLabelItem, Last (field 263, a two-byte tag).
  EXPECT_EQ(
      Encoded(Probe),
      "08 01 10 01 18 00 20 FF FF FF FF 0F 28 00 30 02 38 FF FF FF FF 0F 40 00 4A 00 61 00 00 "
      "00 00 00 00 00 00 68 00 B9 10 00 00 00 00 00 00 04 40");
  Probe.Sex = static_cast<TSex>(255);
  Probe.AlertType = static_cast<TCommentAlertType>(-128);
  Probe.HostId = static_cast<TAdjHostId>(300);
  const std::string Bytes = Encoded(Probe);
  EXPECT_NE(Bytes.find("18 FF 01 "), std::string::npos);           // unsigned: zeros
  EXPECT_NE(Bytes.find("20 80 FF FF FF 0F "), std::string::npos);  // signed: its sign
  EXPECT_NE(Bytes.find("28 AC 02 "), std::string::npos);           // 16 bits
}

TEST(KrollApiFieldTable, EnumerationsKeepTheLowBitsOfWhatArrives) {
  struct TCase {
    const char* Wire;
    int Sex, AlertType, HostId, Status;
  };
  const TCase Cases[] = {
      {"18 09", 9, -1, 0, 2},                                  // a number with no name stays
      {"30 80 02", 0, -1, 0, 0},                               // 256 in a byte: 0
      {"20 FE FF FF FF 0F 18 FF FF FF FF 0F", 255, -2, 0, 2},  // 5-byte negatives
      {"18 FF FF FF FF FF FF FF FF FF 01 20 FE FF FF FF FF FF FF FF FF 01", 255, -2, 0, 2},
      {"20 AC 02 28 AC 02", 0, 44, 300, 2},  // 300: 44 in a byte
      {"28 F0 A2 04", 0, -1, 4464, 2},       // 70000 in 16 bits: 4464
      {"1D 02 00 00 00", 2, -1, 0, 2},       // fixed32 is accepted
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Wire);
    const auto Read = Decoded<TKindProbe>(Case.Wire);
    EXPECT_EQ(static_cast<int>(Read.Sex), Case.Sex);
    EXPECT_EQ(static_cast<int>(Read.AlertType), Case.AlertType);
    EXPECT_EQ(static_cast<int>(Read.HostId), Case.HostId);
    EXPECT_EQ(static_cast<int>(Read.Status), Case.Status);
  }
  // Decoded and encoded again, the number comes back unchanged.
  EXPECT_NE(Encoded(Decoded<TKindProbe>("18 09")).find("18 09 "), std::string::npos);
  TKindProbe Probe;
  EXPECT_EQ(DecodeError(Probe, "1A 01 02"), "EpbDecodeError: Invalid wire type");
  EXPECT_EQ(Probe.Sex, sexSexUnknown);
}

// Bytes that repeat one field Count times (Field: its tag and value in hex).
TBytes Repeated(const std::string& Field, size_t Count) {
  const TBytes One = Hex(Field);
  TBytes All;
  All.reserve(One.size() * Count);
  for (size_t Index = 0; Index < Count; ++Index) All.insert(All.end(), One.begin(), One.end());
  return All;
}

// Every element a decode creates is counted against the bound: a repeated element with
// its array's growth (three times its size), an embedded message once when made, a
// repeated text with its own heap bytes; plain fields cost nothing beyond their bytes.
TEST(KrollApiFieldTable, EveryCreatedElementCountsAgainstTheDecodeBound) {
  const size_t Order = sizeof(TOrderProbe);
  const size_t Alert = sizeof(TWorkflowCommentAlert);
  const size_t Text = sizeof(std::string);
  struct TCase {
    const char* Name;
    std::string Bytes;
    size_t Charge;
  };
  const TCase Cases[] = {
      {"nothing", "", 0},
      {"plain fields", "08 05 10 01 4A 03 01 02 03 61 00 00 00 00 00 00 F0 3F", 0},
      {"two empty orders", "7A 00 7A 00", 2 * 3 * Order},
      {"an order holding an alert", "7A 02 0A 00", 3 * Order + 3 * Alert},
      {"one embedded message read twice", "72 00 72 00", sizeof(TEmptyProbe)},
      {"a short word", "5A 03 61 62 63", 3 * Text},
      {"a long word", "5A 10 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61", 3 * Text + 17},
      {"two codes", "50 05 50 06", 2 * 3 * sizeof(int32_t)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TProtoDecodeScope Scope;
    TKindProbe Probe;
    Probe.Decode(Hex(Case.Bytes));
    EXPECT_EQ(TProtoDecodeScope::Used(), Case.Charge);
  }
}

// Whatever a message holds, one decode never creates elements past the bound: records,
// empty texts and nested records that would take more than the bound are refused with
// the bound's own text.
TEST(KrollApiFieldTable, ADecodePastTheMemoryBoundIsRefusedWithItsOwnText) {
  struct TCase {
    const char* Name;
    TBytes Bytes;
  };
  const TCase Cases[] = {
      {"empty records", Repeated("7A 00", kProtoDecodeMemoryBound / sizeof(TOrderProbe) + 1)},
      {"empty texts", Repeated("5A 00", kProtoDecodeMemoryBound / sizeof(std::string) + 1)},
      {"records holding empty records",
       Repeated("7A 04 0A 00 0A 00",
                kProtoDecodeMemoryBound / (sizeof(TOrderProbe) + 2 * sizeof(TWorkflowCommentAlert)) + 1)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TKindProbe Probe;
    try {
      Probe.Decode(Case.Bytes);
      ADD_FAILURE() << "decoded " << Probe.Orders.size() << " records, " << Probe.Words.size() << " texts";
    } catch (const EpbDecodeError& Error) {
      EXPECT_STREQ(Error.what(), kProtoDecodeBoundText);
    }
  }
  // Each decode has a bound of its own: the same object decodes again afterwards.
  TKindProbe Probe;
  Probe.Decode(Hex("7A 00"));
  EXPECT_EQ(Probe.Orders.size(), 1u);
}

// A large answer of the kind Kroll sends stays far below the bound.
TEST(KrollApiFieldTable, ALargeOrdinaryMessageDecodesWithinTheBound) {
  const size_t Count = 50000;
  TKindProbe Probe;
  Probe.Decode(Repeated("7A 0B 18 07 2A 07 4D 61 72 74 69 6E 65", Count));
  ASSERT_EQ(Probe.Orders.size(), Count);
  EXPECT_EQ(Probe.Orders.back().Name, "Martine");
  Probe.Decode(Repeated("5A 14 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 72 73 74", Count));
  EXPECT_EQ(Probe.Words.size(), Count);
}

}  // namespace orv
