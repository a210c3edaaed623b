/*
 * Checks the protocol-buffer message base against exact wire bytes, using hand-written record
 * classes and a recursive node that follow the per-message contract. In that contract EncodeData
 * writes each field through pbOffset and sums the sizes, and DecodeData hands every decoded field
 * to a static callback that switches on the field number. The tests cover defaults and absent
 * fields, repeated fields, round trips, merging and skipping on decode, and errors that keep
 * partial state. They also cover the size limit, the length-prefixed value form, measuring nested
 * sizes, and the name registry. The registry tests never remove what they register, so each uses
 * full names of its own.
 */
#include "kroll/link/cProtoMessage.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <string>

#include "kroll/link/KrollLinkMessages.h"
#include "kroll/link/PingRequest.h"
#include "WireTestSupport.h"

namespace orv {

namespace {

using test::Hex;
using test::ToHex;

// Appends B after a copy of A; used to build expected images and to add trailing bytes after a
// value.
TBytes Concat(const TBytes& A, const TBytes& B) {
  TBytes Out = A;
  Out.insert(Out.end(), B.begin(), B.end());
  return Out;
}

// Messages written to the per-message contract, the way generated records are: a
// small embedded record, one with a signed enumeration defaulting to -1, and a record
// whose declaration order does not ascend, with every field kind.

class TTestLink final : public TProtoMessage {
 public:
  // The trailing numbers are wire field numbers; both fields are int32 varints and are written
  // even at 0, as the first test shows.
  int32_t CentralMaintId = 0;        // 1
  int32_t CentralMaintHostDBId = 0;  // 2

  std::string NameOfProtoMessage() const override { return "TestLink"; }
  // Each write gets the remaining room, BufSize - Size, and the returned sizes are summed even
  // when room runs out, so the result is the full encoded size whatever BufSize is; the
  // too-little-room test relies on this.
  int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override {
    int32_t Size = 0;
    Size += pbWriteFieldInt32(pbOffset(Buf, BufSize, Size), BufSize - Size, 1, CentralMaintId);
    Size += pbWriteFieldInt32(pbOffset(Buf, BufSize, Size), BufSize - Size, 2, CentralMaintHostDBId);
    return Size;
  }
  // Returns BufSize whatever the content, so the whole image counts as consumed; decoding faults
  // surface as exceptions, as the garbage test shows.
  int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override {
    pbReadMessage(Buf, BufSize, Callback, *this);
    return BufSize;
  }

 private:
  // Called once per field in the order the fields appear on the wire; field numbers not listed
  // fall to the default branch and are ignored.
  static void Callback(const TpbProtoBufDecodeField& Field, TTestLink& M) {
    switch (Field.FieldNum) {
      case 1: pbReadFieldInt32(Field, M.CentralMaintId); break;
      case 2: pbReadFieldInt32(Field, M.CentralMaintHostDBId); break;
      default: break;
    }
  }
};

// An enumeration with no named values, signed and 8 bits wide, so -1 is a legal value; on the wire
// it becomes the 32-bit varint FF FF FF FF 0F.
enum class TTestAlertType : int8_t {};

class TTestAlert final : public TProtoMessage {
 public:
  int32_t WorkflowActionType = 0;                                      // 1
  // Defaults to -1, so an image that omits field 2 leaves -1 rather than 0 after decoding.
  TTestAlertType CommentAlertType = static_cast<TTestAlertType>(-1);  // 2

  std::string NameOfProtoMessage() const override { return "TestAlert"; }
  int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override {
    int32_t Size = 0;
    Size += pbWriteFieldInt32(pbOffset(Buf, BufSize, Size), BufSize - Size, 1, WorkflowActionType);
    Size += EncodeEnumField(pbOffset(Buf, BufSize, Size), BufSize - Size, 2, CommentAlertType);
    return Size;
  }
  int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override {
    pbReadMessage(Buf, BufSize, Callback, *this);
    return BufSize;
  }

 private:
  static void Callback(const TpbProtoBufDecodeField& Field, TTestAlert& M) {
    switch (Field.FieldNum) {
      case 1: pbReadFieldInt32(Field, M.WorkflowActionType); break;
      case 2: DecodeEnumField(Field, M.CommentAlertType); break;
      default: break;
    }
  }
};

// A record whose fields are declared, encoded and decoded out of field-number order, covering
// string, double, bool, an optional embedded record, repeated records, repeated text, repeated
// int32 and bytes.
class TTestRecord final : public TProtoMessage {
 public:
  std::string Name;                         // 1
  double Amount = 0.0;                      // 4
  bool Active = true;                       // 3
  // Null means absent: nothing is written for field 8, and decoding creates the object the first
  // time field 8 appears.
  std::unique_ptr<TTestLink> Link;          // 8
  // Field 16 needs a two-byte tag, 82 01, since (16 << 3) | 2 = 130 is above 127.
  std::vector<TTestAlert> Alerts;           // 16
  TDynArrayString Flags;                    // 5
  std::vector<int32_t> Counts;              // 6
  TBytes Picture;                           // 7

  static std::unique_ptr<TProtoMessage> Make() { return std::make_unique<TTestRecord>(); }
  std::string NameOfProtoMessage() const override { return "TestRecord"; }
  // Fields go out in the order of these statements, not by number, so field 4 (tag 21, fixed64)
  // comes before field 3 (tag 18). Scalars and Picture are written even at their defaults, while
  // empty repeated fields and a null Link write nothing.
  int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override {
    int32_t Size = 0;
    Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 1, Name);
    Size += pbWriteFieldDouble(pbOffset(Buf, BufSize, Size), BufSize - Size, 4, Amount);
    Size += pbWriteFieldBool(pbOffset(Buf, BufSize, Size), BufSize - Size, 3, Active);
    // EncodeField adds tag 42, which is (8 << 3) | 2, and the body length; a Link holding 300 and
    // -1 gives 42 09 followed by its nine bytes.
    if (Link) Size += Link->EncodeField(pbOffset(Buf, BufSize, Size), BufSize - Size, 8);
    Size += EncodeRepeatedField(pbOffset(Buf, BufSize, Size), BufSize - Size, 16, Alerts);
    Size += EncodeRepeatedField(pbOffset(Buf, BufSize, Size), BufSize - Size, 5, Flags);
    Size += EncodeRepeatedField(pbOffset(Buf, BufSize, Size), BufSize - Size, 6, Counts);
    Size += pbWriteFieldBytes(pbOffset(Buf, BufSize, Size), BufSize - Size, 7, Picture);
    return Size;
  }
  int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override {
    pbReadMessage(Buf, BufSize, Callback, *this);
    return BufSize;
  }

 private:
  static void Callback(const TpbProtoBufDecodeField& Field, TTestRecord& M) {
    switch (Field.FieldNum) {
      case 1: pbReadFieldString(Field, M.Name); break;
      case 4: pbReadFieldDouble(Field, M.Amount); break;
      case 3: pbReadFieldBool(Field, M.Active); break;
      // A second field 8 merges into the existing Link instead of replacing it, so values from
      // both occurrences survive.
      case 8:
        if (!M.Link) M.Link = std::make_unique<TTestLink>();
        M.Link->DecodeField(Field);
        break;
      // Appends a new element and decodes into it; the element stays even when its decoding
      // throws.
      case 16: DecodeRepeatedElement(Field, M.Alerts); break;
      case 5: DecodeRepeatedElement(Field, M.Flags); break;
      case 6: DecodeRepeatedElement(Field, M.Counts); break;
      case 7: pbReadFieldBytes(Field, M.Picture); break;
      default: break;
    }
  }
};

// A tree of messages: text, an optional child and repeated links, so that nested values
// of different lengths (some past 127 bytes, with two-byte length prefixes) sit at
// several depths side by side.
class TTestNode final : public TProtoMessage {
 public:
  std::string Label;                 // 1
  // Optional child of the same type, so the tree can nest to any depth.
  std::unique_ptr<TTestNode> Child;  // 2
  std::vector<TTestLink> Links;      // 3

  std::string NameOfProtoMessage() const override { return "TestNode"; }
  int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override {
    int32_t Size = 0;
    Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 1, Label);
    if (Child) Size += Child->EncodeField(pbOffset(Buf, BufSize, Size), BufSize - Size, 2);
    Size += EncodeRepeatedField(pbOffset(Buf, BufSize, Size), BufSize - Size, 3, Links);
    return Size;
  }
  int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override {
    pbReadMessage(Buf, BufSize, Callback, *this);
    return BufSize;
  }

 private:
  static void Callback(const TpbProtoBufDecodeField& Field, TTestNode& M) {
    switch (Field.FieldNum) {
      case 1: pbReadFieldString(Field, M.Label); break;
      // Same merge rule as TTestRecord's Link: a repeated field 2 decodes into the existing child.
      case 2:
        if (!M.Child) M.Child = std::make_unique<TTestNode>();
        M.Child->DecodeField(Field);
        break;
      case 3: DecodeRepeatedElement(Field, M.Links); break;
      default: break;
    }
  }
};

// The fields of a fresh TTestRecord: Name "", Amount 0.0, Active true, Picture empty.
const char* const kFreshRecordHead = "0A 00 21 00 00 00 00 00 00 00 00 18 01";
// Field 7's tag 3A with length 0, since Picture is written even when empty. In the head, 0A 00 is
// field 1 with length 0, 21 plus eight zero bytes is field 4 holding 0.0, and 18 01 is field 3
// true. Every expected image puts its other fields between head and tail.
const char* const kFreshRecordTail = "3A 00";

// Factories for the registry tests, told apart by the name each product reports, TestLink or
// TestAlert.
std::unique_ptr<TProtoMessage> MakeAlpha() { return std::make_unique<TTestLink>(); }
std::unique_ptr<TProtoMessage> MakeBeta() { return std::make_unique<TTestAlert>(); }

}  // namespace

TEST(cProtoMessage, MessagesEncodeToTheQuotedBytes) {
  TTestLink Link;
  // Tag 08 is field 1 as a varint and 10 is field 2 as a varint.
  EXPECT_EQ(ToHex(Link.Encode()), "08 00 10 00") << "both fields though both are 0";
  Link.CentralMaintId = 300;
  Link.CentralMaintHostDBId = -1;
  // 300 becomes AC 02: its low seven bits 0x2C with the continue bit set, then 300 >> 7 = 2. -1
  // becomes the five-byte 32-bit varint FF FF FF FF 0F.
  EXPECT_EQ(ToHex(Link.Encode()), "08 AC 02 10 FF FF FF FF 0F");

  TTestAlert Alert;
  EXPECT_EQ(ToHex(Alert.Encode()), "08 00 10 FF FF FF FF 0F") << "the enumeration's -1 in five bytes";

  TTestRecord Record;
  // Moved in, the link keeps 300 and -1, so the embedded body is the nine bytes just checked,
  // after 42 09.
  Record.Link = std::make_unique<TTestLink>(std::move(Link));
  EXPECT_EQ(ToHex(Record.Encode()), std::string(kFreshRecordHead) + " 42 09 08 AC 02 10 FF FF FF FF 0F " +
                                        kFreshRecordTail);
  Record.Link.reset();
  // A default alert goes out as tag 82 01, length 08, then its eight bytes.
  Record.Alerts.emplace_back();
  EXPECT_EQ(ToHex(Record.Encode()),
            std::string(kFreshRecordHead) + " 82 01 08 08 00 10 FF FF FF FF 0F " + kFreshRecordTail);
}

TEST(cProtoMessage, AbsentAndEmptyFieldsWriteNothingButDefaultsAreWritten) {
  TTestRecord Record;
  EXPECT_EQ(ToHex(Record.Encode()), std::string(kFreshRecordHead) + " " + kFreshRecordTail);

  Record.Link = std::make_unique<TTestLink>();
  EXPECT_EQ(ToHex(Record.Encode()), std::string(kFreshRecordHead) + " 42 04 08 00 10 00 " + kFreshRecordTail)
      << "a present record at its defaults writes its tag, length and all fields";
}

TEST(cProtoMessage, RepeatedFieldsGoOutOneFieldPerElementInArrayOrder) {
  TTestRecord Record;
  // emplace_back returns the new element, so each alert gets its action while its enumeration
  // stays at -1.
  for (int32_t Action : {1, 2, 3}) Record.Alerts.emplace_back().WorkflowActionType = Action;
  // The empty string still gets its own field, 2A 00, and the count -1 takes five bytes after tag
  // 30.
  Record.Flags = {"a", ""};
  Record.Counts = {-1, 5};
  EXPECT_EQ(ToHex(Record.Encode()), std::string(kFreshRecordHead) +
                                        " 82 01 08 08 01 10 FF FF FF FF 0F"
                                        " 82 01 08 08 02 10 FF FF FF FF 0F"
                                        " 82 01 08 08 03 10 FF FF FF FF 0F"
                                        " 2A 01 61 2A 00"
                                        " 30 FF FF FF FF 0F 30 05 " +
                                        kFreshRecordTail);
}

TEST(cProtoMessage, RoundTripGivesBackEveryMemberExactly) {
  TTestRecord Sent;
  // Non-ASCII UTF-8 text checks that strings pass through byte for byte.
  Sent.Name = "Zoë \xE2\x82\xAC";
  Sent.Amount = std::bit_cast<double>(0x7FF800000000BEEFull);  // a NaN with a payload
  Sent.Active = false;
  Sent.Link = std::make_unique<TTestLink>();
  Sent.Link->CentralMaintId = std::numeric_limits<int32_t>::min();
  Sent.Link->CentralMaintHostDBId = std::numeric_limits<int32_t>::max();
  Sent.Alerts.emplace_back().CommentAlertType = static_cast<TTestAlertType>(5);
  Sent.Alerts.emplace_back().WorkflowActionType = -7;
  Sent.Flags = {"x", "", "y"};
  Sent.Counts = {0, -2, 1 << 30};
  Sent.Picture = TBytes{0, 0xFF, 0, 0x80};

  TTestRecord Received;
  Received.Decode(Sent.Encode());
  EXPECT_EQ(Received.Name, Sent.Name);
  // Compared as bits because a NaN never equals itself; this also shows the payload survives the
  // fixed64 field.
  EXPECT_EQ(std::bit_cast<uint64_t>(Received.Amount), 0x7FF800000000BEEFull);
  EXPECT_FALSE(Received.Active);
  ASSERT_TRUE(Received.Link);
  EXPECT_EQ(Received.Link->CentralMaintId, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(Received.Link->CentralMaintHostDBId, std::numeric_limits<int32_t>::max());
  ASSERT_EQ(Received.Alerts.size(), 2u);
  EXPECT_EQ(Received.Alerts[0].CommentAlertType, static_cast<TTestAlertType>(5));
  EXPECT_EQ(Received.Alerts[1].WorkflowActionType, -7);
  // The second alert never set field 2, but -1 is written and read back, so it comes out as -1.
  EXPECT_EQ(Received.Alerts[1].CommentAlertType, static_cast<TTestAlertType>(-1));
  EXPECT_EQ(Received.Flags, Sent.Flags);
  EXPECT_EQ(Received.Counts, Sent.Counts);
  EXPECT_EQ(Received.Picture, Sent.Picture);
  // Re-encoding the decoded record gives the same image, so nothing was lost or reordered.
  EXPECT_EQ(Received.Encode(), Sent.Encode());
}

TEST(cProtoMessage, DecodingMergesRepeatsAndSkipsUnknownFields) {
  TTestRecord Record;
  // The unknown tags are 78 = (15 << 3) | 0, 59 = (11 << 3) | 1, 62 = (12 << 3) | 2 and 6D = (13
  // << 3) | 5, one of each wire type, each skipped by its own length rule.
  Record.Decode(Hex("0A 01 61 "                       // Name "a"
                    "0A 01 62 "                       // Name again: the last stays
                    "42 02 08 07 "                    // Link.CentralMaintId 7
                    "78 05 "                          // unknown field 15, varint
                    "59 01 02 03 04 05 06 07 08 "     // unknown field 11, fixed64
                    "62 02 00 00 "                    // unknown field 12, length-delimited
                    "6D 01 02 03 04 "                 // unknown field 13, fixed32
                    "42 02 10 09 "                    // Link again: merged into the same object
                    "2A 01 78 2A 01 79 "              // two repeated texts
                    "82 01 00 82 01 02 08 04"));     // two alerts, the first empty
  EXPECT_EQ(Record.Name, "b");
  ASSERT_TRUE(Record.Link);
  EXPECT_EQ(Record.Link->CentralMaintId, 7);
  EXPECT_EQ(Record.Link->CentralMaintHostDBId, 9);
  EXPECT_EQ(Record.Flags, (TDynArrayString{"x", "y"}));
  ASSERT_EQ(Record.Alerts.size(), 2u);
  EXPECT_EQ(Record.Alerts[0].CommentAlertType, static_cast<TTestAlertType>(-1)) << "absent: its default";
  EXPECT_EQ(Record.Alerts[1].WorkflowActionType, 4);
  EXPECT_TRUE(Record.Active) << "absent: its default";
}

TEST(cProtoMessage, EmptyImageChangesNothing) {
  TTestRecord Record;
  Record.Name = "kept";
  // An empty image calls no callbacks, so members set earlier keep their values and nothing is
  // reset to defaults.
  Record.Decode({});
  EXPECT_EQ(Record.Name, "kept");
  EXPECT_TRUE(Record.Active);
  EXPECT_FALSE(Record.Link);
}

TEST(cProtoMessage, NestedGarbageFailsAndKeepsWhatWasReadBefore) {
  struct TCase {
    const char* Name;
    const char* Bytes;
    const char* Message;
  };
  // 0B is field 1 with wire type 3, a group start, which the reader refuses. 80 is a tag byte
  // whose continuation runs past the one-byte embedded length. 40 is field 8 sent as a varint, and
  // 85 01 is field 16 sent as fixed32. 32 is field 6 length-delimited, so packed repeated int32 is
  // refused. Inside the alert, 12 is field 2 length-delimited where a varint is expected.
  const TCase Cases[] = {
      {"group inside an embedded record", "0A 01 61 42 01 0B", "Invalid buffer"},
      {"inner length past the embedded record's end", "0A 01 61 42 02 0A 05 00 00 00 00 00",
       "Invalid buffer"},
      {"inner tag cut at the embedded record's end", "0A 01 61 42 01 80 00", "Invalid buffer"},
      {"embedded record sent as a varint", "0A 01 61 40 01", "Invalid wire type"},
      {"repeated record sent as fixed32", "0A 01 61 85 01 00 00 00 00", "Invalid wire type"},
      {"repeated text sent as a varint", "0A 01 61 28 01", "Invalid wire type"},
      {"repeated int32 sent packed", "0A 01 61 32 02 01 02", "Invalid wire type"},
      {"wrong kind inside a repeated record", "0A 01 61 82 01 04 12 02 00 00", "Invalid wire type"},
  };
  // Each case starts from a fresh record, and every image opens with 0A 01 61, so Name holds "a"
  // before the fault.
  for (const TCase& Case : Cases) {
    TTestRecord Record;
    try {
      Record.Decode(Hex(Case.Bytes));
      ADD_FAILURE() << Case.Name << ": no error";
    } catch (const std::runtime_error& Error) {
      EXPECT_STREQ(Error.what(), Case.Message) << Case.Name;
    }
    EXPECT_EQ(Record.Name, "a") << Case.Name << ": the field before the fault is kept";
  }

  TTestRecord Record;
  // The first alert, 08 04, decodes; the second holds a lone group byte and stays appended at its
  // defaults after the throw.
  EXPECT_THROW(Record.Decode(Hex("82 01 02 08 04 82 01 01 0B")), EpbDecodeError);
  ASSERT_EQ(Record.Alerts.size(), 2u) << "an appended element stays after the fault";
  EXPECT_EQ(Record.Alerts[0].WorkflowActionType, 4);
}

TEST(cProtoMessage, EncodeDataWithTooLittleRoomWritesAPrefixAndReturnsTheFullSize) {
  TTestRecord Record;
  Record.Name = "abc";
  Record.Link = std::make_unique<TTestLink>();
  Record.Link->CentralMaintHostDBId = -1;
  Record.Alerts.resize(2);
  Record.Flags = {"f"};
  Record.Counts = {300};
  // 200 bytes of Picture push its length past 127, so the length prefix takes two bytes and some
  // room values cut inside it.
  Record.Picture = TBytes(200, 0x5A);
  const TBytes Full = Record.Encode();
  const auto FullSize = static_cast<int32_t>(Full.size());
  for (int32_t Room = 0; Room <= FullSize; ++Room) {
    // Two buffers with different fill bytes: where they agree after encoding is what EncodeData
    // wrote. The four spare bytes would show a write past Full.size().
    TBytes First(Full.size() + 4, 0xCC), Second(Full.size() + 4, 0x33);
    ASSERT_EQ(Record.EncodeData(First.data(), Room), FullSize) << "room " << Room;
    ASSERT_EQ(Record.EncodeData(Second.data(), Room), FullSize) << "room " << Room;
    size_t Written = 0;
    while (Written < First.size() && First[Written] == Second[Written]) ++Written;
    // Nothing may be written past Room, and what was written must be exactly the first bytes of
    // Full.
    ASSERT_LE(static_cast<int32_t>(Written), Room);
    ASSERT_TRUE(std::equal(First.begin(), First.begin() + static_cast<std::ptrdiff_t>(Written), Full.begin()))
        << "room " << Room;
    // Every byte after the written prefix must still hold its fill, so no later field was written
    // once room ran out.
    for (size_t Index = Written; Index < First.size(); ++Index) {
      ASSERT_TRUE(First[Index] == 0xCC && Second[Index] == 0x33) << "room " << Room << ", byte " << Index;
    }
  }
}

TEST(cProtoMessage, EncodeRefusesMoreThanFourMillionBytes) {
  TPingRequest Ping;
  // 0A 00, then tag 12, a four-byte length and the bytes: 7 bytes of framing.
  Ping.ValueBytes.assign(4000000 - 7, 0x01);
  // 3999993 needs 22 bits, so its varint length takes four bytes: 2 + 1 + 4 + 3999993 = 4000000.
  EXPECT_EQ(Ping.Encode().size(), 4000000u) << "exactly at the limit";

  // One more byte gives 4000001, above the limit, so Encode throws with both sizes in the message.
  Ping.ValueBytes.push_back(0x01);
  try {
    Ping.Encode();
    FAIL() << "no error";
  } catch (const std::runtime_error& Error) {
    EXPECT_STREQ(Error.what(), "Encoded message size 4000001 exceeds buffer size 4000000");
  }
}

TEST(cProtoMessage, ValueFormCarriesItsLength) {
  TTestLink Link;
  Link.CentralMaintId = 300;
  // A null buffer with no room only measures: the result is the size of the value form, one length
  // byte plus five body bytes here.
  const int32_t Size = Link.EncodeValue(nullptr, 0);
  TBytes Value(static_cast<size_t>(Size));
  ASSERT_EQ(Link.EncodeValue(Value.data(), Size), Size);
  EXPECT_EQ(ToHex(Value), "05 08 AC 02 10 00");

  TTestLink Back;
  TBytes WithTrailer = Concat(Value, Hex("FF FF"));
  // Two FF bytes follow the value; DecodeValue stops after its length 05 and the five bytes it
  // announces, returning 6.
  EXPECT_EQ(Back.DecodeValue(WithTrailer.data(), static_cast<int32_t>(WithTrailer.size())), 6)
      << "reads only what its length announces";
  EXPECT_EQ(Back.CentralMaintId, 300);

  // The length announces five bytes but only three follow, so decoding throws.
  const TBytes Short = Hex("05 08 AC 02");
  EXPECT_THROW(Back.DecodeValue(Short.data(), static_cast<int32_t>(Short.size())), EpbDecodeError);
}

// Each nested message is measured once and written with that size: the sizes must be
// read back in the order they were taken, whatever the depth and however long each is.
TEST(cProtoMessage, NestedMessagesAtSeveralDepthsEncodeAsTheWireFormatSays) {
  // The expected bytes are put together here by hand, apart from the codec.
  const auto VarInt = [](uint32_t Value) {
    TBytes Out;
    // Base-128 varint, low seven bits first, with the high bit set on every byte but the last; 300
    // gives AC 02.
    for (; Value >= 0x80; Value >>= 7) Out.push_back(static_cast<uint8_t>(Value | 0x80));
    Out.push_back(static_cast<uint8_t>(Value));
    return Out;
  };
  // Tag byte, varint length, then payload: the length-delimited form built by hand for comparison
  // with the codec.
  const auto Delimited = [&](uint8_t Tag, const TBytes& Payload) {
    TBytes Out{Tag};
    const TBytes Length = VarInt(static_cast<uint32_t>(Payload.size()));
    Out.insert(Out.end(), Length.begin(), Length.end());
    Out.insert(Out.end(), Payload.begin(), Payload.end());
    return Out;
  };
  const auto Text = [](const std::string& Value) { return TBytes(Value.begin(), Value.end()); };

  TTestNode Root;
  // Builds the node tree and its expected image together, returning the node's field bytes. A node
  // at depth d gets a label of 70 * d copies of one letter and d + 1 links, and there are three
  // levels of children below the root.
  std::function<TBytes(TTestNode&, int)> Build = [&](TTestNode& Node, int Depth) {
    // Depth 0 gives an empty label, depth 3 a 210-byte one whose length alone needs two bytes.
    Node.Label = std::string(static_cast<size_t>(Depth * 70), static_cast<char>('a' + Depth));
    TBytes Fields = Delimited(0x0A, Text(Node.Label));
    if (Depth < 3) {
      Node.Child = std::make_unique<TTestNode>();
      Fields = Concat(Fields, Delimited(0x12, Build(*Node.Child, Depth + 1)));
    }
    for (int Index = 0; Index < Depth + 1; ++Index) {
      TTestLink& Link = Node.Links.emplace_back();
      Link.CentralMaintId = Index * 200 + Depth;
      // -Depth cast to uint32 is a five-byte varint for every depth above 0, matching the codec's
      // 32-bit encoding of negatives.
      Link.CentralMaintHostDBId = -Depth;
      TBytes LinkFields{0x08};
      LinkFields = Concat(LinkFields, VarInt(static_cast<uint32_t>(Link.CentralMaintId)));
      LinkFields.push_back(0x10);
      LinkFields = Concat(LinkFields, VarInt(static_cast<uint32_t>(Link.CentralMaintHostDBId)));
      Fields = Concat(Fields, Delimited(0x1A, LinkFields));
    }
    return Fields;
  };
  const TBytes Expected = Build(Root, 0);
  ASSERT_GT(Expected.size(), 300u) << "the inner values need two-byte lengths";

  EXPECT_EQ(ToHex(Root.Encode()), ToHex(Expected));
  EXPECT_EQ(ToHex(Root.Encode()), ToHex(Expected)) << "a second encoding starts afresh";

  // Measured and written on its own, outside any enclosing Encode call.
  const int32_t ValueSize = Root.Child->EncodeValue(nullptr, 0);
  TBytes Value(static_cast<size_t>(ValueSize));
  ASSERT_EQ(Root.Child->EncodeValue(Value.data(), ValueSize), ValueSize);
  // The root's empty label takes the first two bytes, then comes the child's tag.
  EXPECT_EQ(ToHex(Concat(TBytes{0x12}, Value)),
            ToHex(TBytes(Expected.begin() + 2, Expected.begin() + 3 + ValueSize)))
      << "the value form outside an encoding gives the same bytes";

  TTestNode Back;
  Back.Decode(Expected);
  // Three levels of child below the root, as Build made them.
  ASSERT_TRUE(Back.Child && Back.Child->Child && Back.Child->Child->Child);
  EXPECT_EQ(Back.Child->Child->Child->Label, std::string(210, 'd'));
  // The depth-3 node has Depth + 1 = 4 links.
  EXPECT_EQ(Back.Child->Child->Child->Links.size(), 4u);
  EXPECT_EQ(ToHex(Back.Encode()), ToHex(Expected));
}

TEST(cProtoMessage, BaseGivesEmptyDefaults) {
  TTestLink Link;
  EXPECT_EQ(Link.ToJSON(), "{}");
  // The base class can be made directly; with no fields its image is empty, and its name is empty
  // too.
  TProtoMessage Base;
  EXPECT_TRUE(Base.Encode().empty());
  EXPECT_EQ(Base.NameOfProtoMessage(), "");
}

TEST(cProtoMessage, RegistryFindsFullAndShortNamesInAnyLetterCase) {
  // Registered under a dotted full name; the last dotted part also works as a short name, and both
  // match in any letter case.
  RegisterProtoMessage("Kroll.Test.Alpha.Widget", &MakeAlpha);
  for (const char* Name : {"Kroll.Test.Alpha.Widget", "KROLL.TEST.ALPHA.WIDGET", "kroll.test.alpha.widget",
                           "Widget", "WIDGET", "wIdGeT"}) {
    auto Message = CreateProtoMessageByName(Name, "");
    ASSERT_TRUE(Message) << Name;
    EXPECT_EQ(Message->NameOfProtoMessage(), "TestLink") << Name;
  }
  // A short name plus a namespace in any letter case matches the full name made of the namespace,
  // a dot and the short name.
  auto ByNamespace = CreateProtoMessageByName("widget", "kroll.TEST.alpha");
  ASSERT_TRUE(ByNamespace);
  EXPECT_EQ(ByNamespace->NameOfProtoMessage(), "TestLink");
}

TEST(cProtoMessage, RegistryReturnsNoneForUnknownNames) {
  RegisterProtoMessage("Kroll.Test.Alpha.Gizmo", &MakeAlpha);
  EXPECT_FALSE(CreateProtoMessageByName("Unknown", ""));
  // An unknown short name stays unknown under any namespace.
  EXPECT_FALSE(CreateProtoMessageByName("Unknown", "PHARMACY"));
  EXPECT_FALSE(CreateProtoMessageByName("", ""));
  EXPECT_FALSE(CreateProtoMessageByName("Kroll.Test.Other.Gizmo", ""))
      << "a dotted name is looked up among full names only";
}

TEST(cProtoMessage, FirstRegistrationOfAShortNameStaysInForce) {
  RegisterProtoMessage("Kroll.Test.First.Twin", &MakeAlpha);
  RegisterProtoMessage("Kroll.Test.Second.Twin", &MakeBeta);
  // Twin was first registered with MakeAlpha, so the short name keeps giving TestLink, even with
  // an unrelated namespace.
  EXPECT_EQ(CreateProtoMessageByName("Twin", "")->NameOfProtoMessage(), "TestLink");
  EXPECT_EQ(CreateProtoMessageByName("twin", "PHARMACY")->NameOfProtoMessage(), "TestLink");
  EXPECT_EQ(CreateProtoMessageByName("Kroll.Test.Second.Twin", "")->NameOfProtoMessage(), "TestAlert")
      << "the second full name is still registered";
  EXPECT_EQ(CreateProtoMessageByName("Twin", "Kroll.Test.Second")->NameOfProtoMessage(), "TestAlert")
      << "the namespace's full name comes before the short name";

  // Registering the same full name again leaves the earlier factory in use.
  RegisterProtoMessage("Kroll.Test.First.Twin", &MakeBeta);
  EXPECT_EQ(CreateProtoMessageByName("Kroll.Test.First.Twin", "")->NameOfProtoMessage(), "TestLink")
      << "a repeated full name: the first entry is found";
}

TEST(cProtoMessage, EnvelopeShortNameIsFoundUnderThePharmacyNamespace) {
  RegisterKrollLinkMessages();
  // A second registration must not change what the lookups below find.
  RegisterKrollLinkMessages();
  for (const char* Name : {"PingRequest", "PINGREQUEST", "pingrequest"}) {
    auto Message = CreateProtoMessageByName(Name, "PHARMACY");
    ASSERT_TRUE(Message) << Name;
    EXPECT_NE(dynamic_cast<TPingRequest*>(Message.get()), nullptr) << Name;
  }
  // The full dotted name matches too, in any letter case.
  EXPECT_TRUE(CreateProtoMessageByName("kroll.common.kxproto.messages.PINGREQUEST", ""));
  for (const char* Name : {"MessageWrapper", "ErrorResponse", "PingResponse", "KeyValuePair"}) {
    auto Message = CreateProtoMessageByName(Name, "PHARMACY");
    ASSERT_TRUE(Message) << Name;
    // Each of these messages reports a name that equals the short name used to find it.
    EXPECT_EQ(Message->NameOfProtoMessage(), Name);
  }
}


// A nested message keeps the size its last measuring pass found: a change between two
// encodings, or a message moved into a new place, must never write with an old size.
TEST(cProtoMessage, AChangedOrMovedMessageIsMeasuredAfresh) {
  // Decodes an image into a fresh node, so every check reads only what went onto the wire.
  const auto Decoded = [](const TBytes& Image) {
    TTestNode Node;
    Node.Decode(Image);
    return Node;
  };
  TTestNode Root;
  Root.Child = std::make_unique<TTestNode>();
  Root.Child->Label = "short";
  Root.Child->Links.resize(2);
  Root.Child->Links[1].CentralMaintId = 5;
  const TBytes First = Root.Encode();

  // A 300-byte label needs a two-byte length, -7 a five-byte varint and 1 << 20 a three-byte one,
  // so every enclosing size grows after the first encoding.
  Root.Child->Label = std::string(300, 'x');
  Root.Child->Links[1].CentralMaintId = -7;
  Root.Child->Links.emplace_back().CentralMaintId = 1 << 20;
  const TBytes Second = Root.Encode();
  const TTestNode Back = Decoded(Second);
  ASSERT_TRUE(Back.Child);
  EXPECT_EQ(Back.Child->Label, std::string(300, 'x'));
  ASSERT_EQ(Back.Child->Links.size(), 3u);
  EXPECT_EQ(Back.Child->Links[1].CentralMaintId, -7);
  EXPECT_EQ(Back.Child->Links[2].CentralMaintId, 1 << 20);
  EXPECT_NE(First.size(), Second.size());

  // Its children were measured inside Root; moved under a new parent they are written
  // with the new parent's measurements.
  TTestNode Other;
  Other.Links = std::move(Root.Child->Links);
  // 99999 needs three varint bytes where 0 took one, so the first link changes size after the
  // move.
  Other.Links[0].CentralMaintId = 99999;
  const TTestNode OtherBack = Decoded(Other.Encode());
  ASSERT_EQ(OtherBack.Links.size(), 3u);
  EXPECT_EQ(OtherBack.Links[0].CentralMaintId, 99999);
  EXPECT_EQ(OtherBack.Links[2].CentralMaintId, 1 << 20);
}

}  // namespace orv
