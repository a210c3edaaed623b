/*
 * Tests the low-level protobuf helpers: the field, tag and length writers, the enum encoder and
 * decoder, the field loop pbReadMessage and the typed field readers. Every writer is called twice,
 * first with no buffer to learn the size and then with a buffer of that size, and WriteAll wraps
 * that pattern for the cases listed in WriteCases. ReadFields wraps pbReadMessage in a
 * std::function so each test can collect fields in a lambda. The error tests check both the
 * exception type, EpbVarIntError or EpbDecodeError, and its exact text.
 */
#include "kroll/link/cProtoBufUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "WireTestSupport.h"

namespace orv {

namespace {

using test::Hex;
using test::ToHex;

// Enums of three underlying types, used to show that enum encoding and decoding follow the sign
// and width of the underlying type.
enum TSigned8 : int8_t {};
enum TUnsigned8 : uint8_t {};
enum TSigned16 : int16_t {};

using TWriter = std::function<int32_t(uint8_t* Buf, int32_t BufSize)>;

// One writer call, the name shown on failure, and the hex it must produce.
struct TWriteCase {
  const char* Name;
  TWriter Write;
  const char* Expected;
};

// Built once and shared by both writer tests, so any case added here is also checked for its
// behaviour with too little room.
const std::vector<TWriteCase>& WriteCases() {
  // A tag is field number times 8 plus the wire type: field 16 with type 2 gives 130, written 82
  // 01. 300 is sent as its low seven bits, 2C with the continuation bit (AC), then 300 >> 7 = 2,
  // giving 08 AC 02. A negative int32 takes five bytes, its 32-bit pattern, not the ten-byte
  // 64-bit form, and 2^28 needs a fifth length byte because four bytes carry only 28 bits.
  static const std::vector<TWriteCase> Cases = {
      {"int32 -1 in field 1", [](uint8_t* B, int32_t S) { return pbWriteFieldInt32(B, S, 1, -1); },
       "08 FF FF FF FF 0F"},
      {"int32 -1 in field 2", [](uint8_t* B, int32_t S) { return pbWriteFieldInt32(B, S, 2, -1); },
       "10 FF FF FF FF 0F"},
      {"int32 300", [](uint8_t* B, int32_t S) { return pbWriteFieldInt32(B, S, 1, 300); }, "08 AC 02"},
      {"int32 0", [](uint8_t* B, int32_t S) { return pbWriteFieldInt32(B, S, 1, 0); }, "08 00"},
      {"int32 minimum",
       [](uint8_t* B, int32_t S) { return pbWriteFieldInt32(B, S, 1, std::numeric_limits<int32_t>::min()); },
       "08 80 80 80 80 08"},
      {"bool true in field 3", [](uint8_t* B, int32_t S) { return pbWriteFieldBool(B, S, 3, true); }, "18 01"},
      {"bool false", [](uint8_t* B, int32_t S) { return pbWriteFieldBool(B, S, 3, false); }, "18 00"},
      {"double 1.5 in field 2", [](uint8_t* B, int32_t S) { return pbWriteFieldDouble(B, S, 2, 1.5); },
       "11 00 00 00 00 00 00 F8 3F"},
      {"double 0.0", [](uint8_t* B, int32_t S) { return pbWriteFieldDouble(B, S, 2, 0.0); },
       "11 00 00 00 00 00 00 00 00"},
      {"empty string in field 4", [](uint8_t* B, int32_t S) { return pbWriteFieldString(B, S, 4, ""); },
       "22 00"},
      {"abc in field 4", [](uint8_t* B, int32_t S) { return pbWriteFieldString(B, S, 4, "abc"); },
       "22 03 61 62 63"},
      {"bytes with a zero", [](uint8_t* B, int32_t S) { return pbWriteFieldBytes(B, S, 7, TBytes{0, 1}); },
       "3A 02 00 01"},
      // Values of each length class the copy treats apart: 4 to 7, 8 to 16, longer.
      {"5 letters", [](uint8_t* B, int32_t S) { return pbWriteFieldString(B, S, 1, "abcde"); },
       "0A 05 61 62 63 64 65"},
      {"12 letters", [](uint8_t* B, int32_t S) { return pbWriteFieldString(B, S, 1, "abcdefghijkl"); },
       "0A 0C 61 62 63 64 65 66 67 68 69 6A 6B 6C"},
      {"16 bytes",
       [](uint8_t* B, int32_t S) {
         // Exactly sixteen bytes, the top of the middle length class.
         return pbWriteFieldBytes(B, S, 1, TBytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
       },
       "0A 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
      {"17 letters", [](uint8_t* B, int32_t S) { return pbWriteFieldString(B, S, 1, "abcdefghijklmnopq"); },
       "0A 11 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71"},
      {"tag of field 16, wire type 2",
       [](uint8_t* B, int32_t S) { return pbWriteTag(B, S, 16, TpbWireType::pwtVarBytes); }, "82 01"},
      {"length 127", [](uint8_t* B, int32_t S) { return pbWriteLength(B, S, 127); }, "7F"},
      {"length 128", [](uint8_t* B, int32_t S) { return pbWriteLength(B, S, 128); }, "80 01"},
      {"length 2^28 - 1", [](uint8_t* B, int32_t S) { return pbWriteLength(B, S, (1 << 28) - 1); },
       "FF FF FF 7F"},
      {"length 2^28", [](uint8_t* B, int32_t S) { return pbWriteLength(B, S, 1 << 28); }, "80 80 80 80 01"},
      {"signed enumeration -1 in field 4",
       [](uint8_t* B, int32_t S) { return EncodeEnumField(B, S, 4, static_cast<TSigned8>(-1)); },
       "20 FF FF FF FF 0F"},
      {"unsigned enumeration 255 widens without sign",
       [](uint8_t* B, int32_t S) { return EncodeEnumField(B, S, 4, static_cast<TUnsigned8>(255)); },
       "20 FF 01"},
  };
  return Cases;
}

// Calls Write with a null buffer and size 0 to learn the full size, then writes into a buffer of
// exactly that size and expects the same count back.
TBytes WriteAll(const TWriter& Write) {
  const int32_t Size = Write(nullptr, 0);
  TBytes Out(static_cast<size_t>(Size));
  EXPECT_EQ(Write(Out.data(), Size), Size);
  return Out;
}

// Runs the field loop over Bytes and hands each field to OnField.
void ReadFields(const TBytes& Bytes, const std::function<void(const TpbProtoBufDecodeField&)>& OnField) {
  using TOnField = std::function<void(const TpbProtoBufDecodeField&)>;
  // OnField is const, while the callback's state parameter is a mutable TOnField&, hence this
  // local copy, which the lambda receives and calls for each field.
  TOnField Handler = OnField;
  pbReadMessage<TOnField>(
      Bytes.data(), static_cast<int32_t>(Bytes.size()),
      [](const TpbProtoBufDecodeField& Field, TOnField& Target) { Target(Field); }, Handler);
}

}  // namespace

TEST(cProtoBufUtils, WritersProduceTheWireBytes) {
  for (const TWriteCase& Case : WriteCases()) {
    EXPECT_EQ(ToHex(WriteAll(Case.Write)), Case.Expected) << Case.Name;
  }
}

TEST(cProtoBufUtils, WriterWithTooLittleRoomWritesAPrefixAndReturnsTheFullSize) {
  for (const TWriteCase& Case : WriteCases()) {
    const TBytes Full = WriteAll(Case.Write);
    const auto FullSize = static_cast<int32_t>(Full.size());
    // Room runs from -1 up to the full size: every call must still return the full size, write
    // nothing beyond Room, and anything it does write must match the start of the full encoding.
    for (int32_t Room = -1; Room <= FullSize; ++Room) {
      // Two fills tell written bytes (the same in both) from untouched ones.
      TBytes First(Full.size() + 4, 0xCC), Second(Full.size() + 4, 0x33);
      ASSERT_EQ(Case.Write(First.data(), Room), FullSize) << Case.Name << ", room " << Room;
      ASSERT_EQ(Case.Write(Second.data(), Room), FullSize) << Case.Name << ", room " << Room;
      size_t Written = 0;
      while (Written < First.size() && First[Written] == Second[Written]) ++Written;
      // A room of -1 counts as none, hence the max with 0.
      EXPECT_LE(static_cast<int32_t>(Written), std::max(Room, 0)) << Case.Name << ", room " << Room;
      EXPECT_TRUE(std::equal(First.begin(), First.begin() + static_cast<std::ptrdiff_t>(Written), Full.begin()))
          << Case.Name << ", room " << Room << ": not a prefix of the full encoding";
      // Every byte past the prefix must still hold its own fill, which catches stray writes
      // anywhere later in the buffer, not only right after the prefix.
      for (size_t Index = Written; Index < First.size(); ++Index) {
        ASSERT_TRUE(First[Index] == 0xCC && Second[Index] == 0x33)
            << Case.Name << ", room " << Room << ": byte " << Index << " written after the prefix";
      }
      // With exactly enough room the whole encoding must be written, not merely a prefix.
      if (Room == FullSize) {
        EXPECT_EQ(Written, Full.size()) << Case.Name;
      }
    }
  }
}

TEST(cProtoBufUtils, FieldLoopFindsEveryFieldAndItsExtent) {
  // varint, fixed64, length-delimited, fixed32, then a varint again.
  const TBytes Bytes = Hex("08 96 01 11 01 02 03 04 05 06 07 08 1A 03 61 62 63 1D 01 02 03 04 20 05");
  struct TSeen {
    int32_t FieldNum;
    TpbWireType WireType;
    int32_t WireDataSize;
  };
  std::vector<TSeen> Seen;
  std::string Text;
  ReadFields(Bytes, [&](const TpbProtoBufDecodeField& Field) {
    Seen.push_back({Field.FieldNum, Field.WireType, Field.WireDataSize});
    // Only the length-delimited field is read, as text; the others are reported by the loop but
    // their values are not read.
    if (Field.WireType == TpbWireType::pwtVarBytes) pbReadFieldString(Field, Text);
  });
  ASSERT_EQ(Seen.size(), 5u);
  // WireDataSize counts what follows the tag: 2 for the varint 96 01, 8 for fixed64, 4 for
  // fixed32, and 4 for 03 61 62 63, the length byte plus its three letters.
  const TSeen Expected[] = {{1, TpbWireType::pwtVarInt, 2},
                            {2, TpbWireType::pwt64Bit, 8},
                            {3, TpbWireType::pwtVarBytes, 4},
                            {3, TpbWireType::pwt32Bit, 4},
                            {4, TpbWireType::pwtVarInt, 1}};
  for (size_t Index = 0; Index < Seen.size(); ++Index) {
    EXPECT_EQ(Seen[Index].FieldNum, Expected[Index].FieldNum) << Index;
    EXPECT_EQ(Seen[Index].WireType, Expected[Index].WireType) << Index;
    EXPECT_EQ(Seen[Index].WireDataSize, Expected[Index].WireDataSize) << Index;
  }
  EXPECT_EQ(Text, "abc");
}

TEST(cProtoBufUtils, ReadersAcceptTheirWireTypes) {
  struct TCase {
    const char* Bytes;
    std::function<std::string(const TpbProtoBufDecodeField&)> Read;
    std::string Expected;
  };
  // Each reader starts from a value that is not the expected result, such as 7 or "old", so a case
  // that expects zero or empty proves the reader wrote it.
  auto Int32 = [](const TpbProtoBufDecodeField& F) {
    int32_t V = 7;
    pbReadFieldInt32(F, V);
    return std::to_string(V);
  };
  auto Double = [](const TpbProtoBufDecodeField& F) {
    double V = 7;
    pbReadFieldDouble(F, V);
    std::ostringstream Out;
    Out << V;
    return Out.str();
  };
  auto Bool = [](const TpbProtoBufDecodeField& F) {
    bool V = false;
    pbReadFieldBool(F, V);
    return std::string(V ? "true" : "false");
  };
  auto Text = [](const TpbProtoBufDecodeField& F) {
    std::string V = "old";
    pbReadFieldString(F, V);
    return V;
  };
  auto Bytes = [](const TpbProtoBufDecodeField& F) {
    TBytes V{9};
    pbReadFieldBytes(F, V);
    return ToHex(V);
  };
  auto Signed8 = [](const TpbProtoBufDecodeField& F) {
    TSigned8 V{};
    DecodeEnumField(F, V);
    return std::to_string(static_cast<int>(V));
  };
  auto Unsigned8 = [](const TpbProtoBufDecodeField& F) {
    TUnsigned8 V{};
    DecodeEnumField(F, V);
    return std::to_string(static_cast<int>(V));
  };
  auto Signed16 = [](const TpbProtoBufDecodeField& F) {
    TSigned16 V{};
    DecodeEnumField(F, V);
    return std::to_string(static_cast<int>(V));
  };
  // A reader accepts more than its own wire type. Int32 takes fixed32 as a little-endian signed
  // pattern: 78 56 34 12 is 12345678 hex, 305419896, and FE FF FF FF is -2. Double widens a
  // fixed32 single, Bool reads any nonzero varint or fixed value as true, and enum decoding keeps
  // only what the enum type can hold.
  const std::vector<TCase> Cases = {
      {"08 FF FF FF FF 0F", Int32, "-1"},
      {"08 FF FF FF FF FF FF FF FF FF 01", Int32, "-1"},  // the 10-byte form
      {"08 AC 02", Int32, "300"},
      {"0D 78 56 34 12", Int32, "305419896"},
      {"0D FE FF FF FF", Int32, "-2"},
      {"08", Int32, "0"},  // the buffer ends right after the tag
      {"09 00 00 00 00 00 00 F8 3F", Double, "1.5"},
      {"0D 00 00 C0 3F", Double, "1.5"},  // a single, widened
      {"08 02", Bool, "true"},
      {"08 00", Bool, "false"},
      {"09 00 00 00 00 00 00 00 01", Bool, "true"},
      {"0D 00 00 00 00", Bool, "false"},
      {"0A 03 61 62 63", Text, "abc"},
      {"0A 00", Text, ""},
      {"0A", Text, ""},  // the buffer ends right after the tag
      {"0A 02 00 FF", Bytes, "00 FF"},
      {"0A", Bytes, ""},
      {"08 FF FF FF FF 0F", Signed8, "-1"},
      {"08 FF FF FF FF FF FF FF FF FF 01", Unsigned8, "255"},
      {"08 81 02", Unsigned8, "1"},  // keeps the low byte of 257
      {"08 FF FF FF FF 0F", Signed16, "-1"},
  };
  // Each buffer holds exactly one field, so a case that split into several fields would fail the
  // size check.
  for (const TCase& Case : Cases) {
    std::vector<std::string> Values;
    ReadFields(Hex(Case.Bytes), [&](const TpbProtoBufDecodeField& Field) { Values.push_back(Case.Read(Field)); });
    ASSERT_EQ(Values.size(), 1u) << Case.Bytes;
    EXPECT_EQ(Values[0], Case.Expected) << Case.Bytes;
  }
}

TEST(cProtoBufUtils, MalformedInputRaisesItsOwnError) {
  enum TKind { kSkip, kInt32, kBool, kDouble, kText, kBytes };
  struct TCase {
    const char* Name;
    const char* Bytes;
    TKind Kind;
    bool VarIntError;  // EpbVarIntError, else EpbDecodeError
    const char* Message;
  };
  // A tag, value or length that ends inside its varint raises EpbVarIntError "Invalid buffer", and
  // one longer than the reader allows raises "Overflow": more than ten bytes for a value, more
  // than 32 bits for a tag or length. Lengths past the end, fixed fields cut short and wire types
  // 3, 4, 6 and 7 raise EpbDecodeError, and so does a reader given the wrong wire type.
  const std::vector<TCase> Cases = {
      {"tag cut inside its varint", "80", kSkip, true, "Invalid buffer"},
      {"value cut inside its varint", "08 80", kSkip, true, "Invalid buffer"},
      {"length cut inside its varint", "0A 80", kSkip, true, "Invalid buffer"},
      {"varint of 11 bytes", "08 FF FF FF FF FF FF FF FF FF FF 01", kSkip, true, "Overflow"},
      {"tag of 6 bytes", "88 80 80 80 80 00", kSkip, true, "Overflow"},
      {"tag above 32 bits", "88 80 80 80 10", kSkip, true, "Overflow"},
      {"length above 32 bits", "0A 80 80 80 80 10", kSkip, true, "Overflow"},
      {"int32 varint above 64 bits", "08 FF FF FF FF FF FF FF FF FF 02", kInt32, true, "Overflow"},
      {"bool varint above 32 bits", "08 80 80 80 80 10", kBool, true, "Overflow"},
      {"length past the end", "0A 05 61", kSkip, false, "Invalid buffer"},
      {"huge length", "0A FF FF FF FF 0F 00", kSkip, false, "Invalid buffer"},
      {"length of 2^31 - 1", "0A FF FF FF FF 07 00", kSkip, false, "Invalid buffer"},
      {"fixed64 cut", "09 00 00", kSkip, false, "Invalid buffer"},
      {"fixed64 cut right after its tag", "09", kSkip, false, "Invalid buffer"},
      {"fixed32 cut", "0D 00", kSkip, false, "Invalid buffer"},
      {"fixed32 cut right after its tag", "0D", kSkip, false, "Invalid buffer"},
      {"wire type 3", "0B", kSkip, false, "Invalid buffer"},
      {"wire type 4", "0C", kSkip, false, "Invalid buffer"},
      {"wire type 6", "0E 00", kSkip, false, "Invalid buffer"},
      {"wire type 7", "0F 00", kSkip, false, "Invalid buffer"},
      {"text sent as a varint", "08 01", kText, false, "Invalid wire type"},
      {"bytes sent as fixed32", "0D 00 00 00 00", kBytes, false, "Invalid wire type"},
      {"int32 sent length-delimited", "0A 00", kInt32, false, "Invalid wire type"},
      {"int32 sent as fixed64", "09 00 00 00 00 00 00 00 00", kInt32, false, "Invalid wire type"},
      {"double sent as a varint", "08 01", kDouble, false, "Invalid wire type"},
      {"bool sent length-delimited", "0A 00", kBool, false, "Invalid wire type"},
  };
  for (const TCase& Case : Cases) {
    // kSkip only walks the fields, so its errors come from the field loop itself; the other kinds
    // also call one reader on each field.
    auto Read = [&] {
      ReadFields(Hex(Case.Bytes), [&](const TpbProtoBufDecodeField& Field) {
        int32_t I = 0;
        bool B = false;
        double D = 0;
        std::string S;
        TBytes Y;
        switch (Case.Kind) {
          case kSkip: break;
          case kInt32: pbReadFieldInt32(Field, I); break;
          case kBool: pbReadFieldBool(Field, B); break;
          case kDouble: pbReadFieldDouble(Field, D); break;
          case kText: pbReadFieldString(Field, S); break;
          case kBytes: pbReadFieldBytes(Field, Y); break;
        }
      });
    };
    try {
      Read();
      ADD_FAILURE() << Case.Name << ": no error";
    } catch (const EpbVarIntError& Error) {
      // The exception type must match the case's flag, so a varint fault raised as a decode error
      // fails even when its text is right.
      EXPECT_TRUE(Case.VarIntError) << Case.Name << ": EpbVarIntError " << Error.what();
      EXPECT_STREQ(Error.what(), Case.Message) << Case.Name;
    } catch (const EpbDecodeError& Error) {
      EXPECT_FALSE(Case.VarIntError) << Case.Name << ": EpbDecodeError " << Error.what();
      EXPECT_STREQ(Error.what(), Case.Message) << Case.Name;
    }
  }
}

TEST(cProtoBufUtils, ReadLengthGivesTheLengthAndItsSize) {
  uint32_t Length = 99;
  const TBytes Prefix = Hex("AC 02 FF");
  // pbReadLength returns the number of bytes the length took and stores the value: AC 02 is 44 + 2
  // * 128 = 300 in two bytes, and the FF after it is not read.
  EXPECT_EQ(pbReadLength(Prefix.data(), 3, Length), 2);
  EXPECT_EQ(Length, 300u);
  // No input gives 0 and resets Length to 0 rather than throwing.
  EXPECT_EQ(pbReadLength(Prefix.data(), 0, Length), 0) << "at the end of the buffer";
  EXPECT_EQ(Length, 0u);
  // Only AC is in range, and its continuation bit asks for a byte that is not there.
  EXPECT_THROW(pbReadLength(Prefix.data(), 1, Length), EpbVarIntError);
}

}  // namespace orv
