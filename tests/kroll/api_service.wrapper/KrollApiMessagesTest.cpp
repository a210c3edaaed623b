// A round trip through every generated message, the Kroll schema's and the test
// probes' alike: each field gets a value of its own, the message is written, read into
// a new object, compared member by member and written again to the same bytes. A
// message added to a schema file is covered here without further test code.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kroll/api_service.wrapper/KrollApiCatalogue.h"
#include "kroll/api_service.wrapper/KrollApiFieldTable.h"
#include "kroll/api_service.wrapper/KrollMessageFiller.h"

namespace orv {

namespace {

// Deep enough for every record family (a prescription's workflow's details).
constexpr int kMaxDepth = 4;
// Elements given to each repeated field.
constexpr size_t kElements = 2;

template <class T>
bool SameBytes(const void* A, const void* B) {
  return std::memcmp(A, B, sizeof(T)) == 0;  // doubles bit for bit
}

// Compares two message trees member by member; reports each difference with its path.
void ExpectSame(const TKrollMessageInfo& Info, const void* Want, const void* Got,
                const std::string& Path) {
  for (uint16_t Index = 0; Index < Info.FieldCount; ++Index) {
    const TKrollFieldInfo& Field = Info.Fields[Index];
    const void* A = KrollFieldMember(Want, Field);
    const void* B = KrollFieldMember(Got, Field);
    const std::string Where = Path + "." + Field.Name;
    switch (Field.Kind) {
      case TKrollFieldKind::Int32:
        EXPECT_TRUE(SameBytes<int32_t>(A, B)) << Where;
        break;
      case TKrollFieldKind::Bool:
        EXPECT_TRUE(SameBytes<bool>(A, B)) << Where;
        break;
      case TKrollFieldKind::Double:
        EXPECT_TRUE(SameBytes<double>(A, B)) << Where;
        break;
      case TKrollFieldKind::EnumS8:
      case TKrollFieldKind::EnumU8:
        EXPECT_TRUE(SameBytes<uint8_t>(A, B)) << Where;
        break;
      case TKrollFieldKind::EnumU16:
        EXPECT_TRUE(SameBytes<uint16_t>(A, B)) << Where;
        break;
      case TKrollFieldKind::String:
        EXPECT_EQ(*static_cast<const std::string*>(A), *static_cast<const std::string*>(B))
            << Where;
        break;
      case TKrollFieldKind::Bytes:
        EXPECT_EQ(*static_cast<const TBytes*>(A), *static_cast<const TBytes*>(B)) << Where;
        break;
      case TKrollFieldKind::RepeatedString:
        EXPECT_EQ(*static_cast<const TDynArrayString*>(A), *static_cast<const TDynArrayString*>(B))
            << Where;
        break;
      case TKrollFieldKind::RepeatedInt32:
        EXPECT_EQ(*static_cast<const std::vector<int32_t>*>(A),
                  *static_cast<const std::vector<int32_t>*>(B))
            << Where;
        break;
      case TKrollFieldKind::Message: {
        const TProtoMessage* SubA = Field.Sub->GetEmbedded(A);
        const TProtoMessage* SubB = Field.Sub->GetEmbedded(B);
        ASSERT_EQ(SubA == nullptr, SubB == nullptr) << Where;
        if (SubA) ExpectSame(*Field.Sub, SubA, SubB, Where);
        break;
      }
      case TKrollFieldKind::RepeatedMessage: {
        const size_t Count = Field.Sub->Count(A);
        ASSERT_EQ(Count, Field.Sub->Count(B)) << Where;
        for (size_t Item = 0; Item < Count; ++Item) {
          ExpectSame(*Field.Sub, Field.Sub->At(A, Item), Field.Sub->At(B, Item),
                     Where + "[" + std::to_string(Item) + "]");
        }
        break;
      }
    }
  }
}

// The field numbers a message must put on the wire, in order: every scalar once, a
// present embedded message once, a repeated field once per element, by declaration.
std::vector<int32_t> ExpectedWireNumbers(const TKrollMessageInfo& Info, const void* Record) {
  std::vector<int32_t> Numbers;
  for (uint16_t Index = 0; Index < Info.FieldCount; ++Index) {
    const TKrollFieldInfo& Field = Info.Fields[Index];
    const void* Member = KrollFieldMember(Record, Field);
    size_t Times = 1;
    if (Field.Kind == TKrollFieldKind::Message) {
      Times = Field.Sub->GetEmbedded(Member) ? 1 : 0;
    } else if (Field.Kind == TKrollFieldKind::RepeatedMessage) {
      Times = Field.Sub->Count(Member);
    } else if (Field.Kind == TKrollFieldKind::RepeatedString) {
      Times = static_cast<const TDynArrayString*>(Member)->size();
    } else if (Field.Kind == TKrollFieldKind::RepeatedInt32) {
      Times = static_cast<const std::vector<int32_t>*>(Member)->size();
    }
    Numbers.insert(Numbers.end(), Times, Field.FieldNum);
  }
  return Numbers;
}

void CollectNumber(const TpbProtoBufDecodeField& Field, std::vector<int32_t>& Numbers) {
  Numbers.push_back(Field.FieldNum);
}

}  // namespace

TEST(KrollApiMessages, TablesAreWellFormed) {
  ASSERT_FALSE(KrollApiMessageCatalogue().empty());
  for (const TKrollMessageInfo* Info : KrollApiMessageCatalogue()) {
    SCOPED_TRACE(Info->FullName);
    const std::string FullName = Info->FullName;
    EXPECT_EQ(FullName.substr(FullName.rfind('.') + 1), Info->WireName);
    for (uint16_t Index = 0; Index < Info->FieldCount; ++Index) {
      const TKrollFieldInfo& Field = Info->Fields[Index];
      EXPECT_GE(Field.FieldNum, 1) << Field.Name;
      EXPECT_EQ(FindKrollField(*Info, Field.FieldNum), &Field) << Field.Name;
      const bool HoldsMessage =
          Field.Kind == TKrollFieldKind::Message || Field.Kind == TKrollFieldKind::RepeatedMessage;
      EXPECT_EQ(Field.Sub != nullptr, HoldsMessage) << Field.Name;
    }
    auto Fresh = Info->Make();
    ASSERT_NE(Fresh, nullptr);
    EXPECT_EQ(Fresh->NameOfProtoMessage(), Info->WireName);
  }
}

TEST(KrollApiMessages, EveryFieldSurvivesARoundTrip) {
  for (const TKrollMessageInfo* Info : KrollApiMessageCatalogue()) {
    SCOPED_TRACE(Info->FullName);
    auto Original = Info->Make();
    test::TMessageFiller(kMaxDepth, kElements).Fill(*Info, Original.get(), 0);
    const TBytes Wire = Original->Encode();
    EXPECT_EQ(Original->EncodeData(nullptr, 0), static_cast<int32_t>(Wire.size()));

    std::vector<int32_t> Numbers;
    pbReadMessage(Wire.data(), static_cast<int32_t>(Wire.size()), CollectNumber, Numbers);
    EXPECT_EQ(Numbers, ExpectedWireNumbers(*Info, Original.get()));

    auto Copy = Info->Make();
    Copy->Decode(Wire);
    ExpectSame(*Info, Original.get(), Copy.get(), Info->WireName);
    EXPECT_EQ(Copy->Encode(), Wire);
  }
}

TEST(KrollApiMessages, EveryScalarIsWrittenAtItsDefault) {
  // A message holding other values takes back every default from a fresh message's bytes.
  for (const TKrollMessageInfo* Info : KrollApiMessageCatalogue()) {
    SCOPED_TRACE(Info->FullName);
    auto Fresh = Info->Make();
    auto Changed = Info->Make();
    // Scalars only at this depth.
    test::TMessageFiller(kMaxDepth, kElements).Fill(*Info, Changed.get(), kMaxDepth);
    Changed->Decode(Fresh->Encode());
    for (uint16_t Index = 0; Index < Info->FieldCount; ++Index) {
      const TKrollFieldInfo& Field = Info->Fields[Index];
      const void* Want = KrollFieldMember(Fresh.get(), Field);
      const void* Got = KrollFieldMember(Changed.get(), Field);
      switch (Field.Kind) {
        case TKrollFieldKind::Int32:
          EXPECT_TRUE(SameBytes<int32_t>(Want, Got)) << Field.Name;
          break;
        case TKrollFieldKind::Bool:
          EXPECT_TRUE(SameBytes<bool>(Want, Got)) << Field.Name;
          break;
        case TKrollFieldKind::Double:
          EXPECT_TRUE(SameBytes<double>(Want, Got)) << Field.Name;
          break;
        case TKrollFieldKind::EnumS8:
        case TKrollFieldKind::EnumU8:
          EXPECT_TRUE(SameBytes<uint8_t>(Want, Got)) << Field.Name;
          break;
        case TKrollFieldKind::EnumU16:
          EXPECT_TRUE(SameBytes<uint16_t>(Want, Got)) << Field.Name;
          break;
        case TKrollFieldKind::String:
          EXPECT_EQ(*static_cast<const std::string*>(Got), *static_cast<const std::string*>(Want))
              << Field.Name;
          break;
        case TKrollFieldKind::Bytes:
          EXPECT_EQ(*static_cast<const TBytes*>(Got), *static_cast<const TBytes*>(Want))
              << Field.Name;
          break;
        default:  // absent and empty write nothing, so nothing comes back for them
          break;
      }
    }
  }
}

}  // namespace orv
