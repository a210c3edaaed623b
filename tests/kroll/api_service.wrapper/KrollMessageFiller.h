#pragma once
// Fills a generated message tree through its field table, for tests that walk every
// message: each field gets a value distinct from its default and from the other fields'.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kroll/api_service.wrapper/KrollApiFieldTable.h"

namespace orv::test {

// Sub-messages are filled down to MaxDepth levels below the top; each repeated message
// field gets Elements elements. Strings start with 'v' and end in a two-byte UTF-8
// character; int32 values alternate between positive and negative.
class TMessageFiller {
 public:
  TMessageFiller(int MaxDepth, size_t Elements) : FMaxDepth(MaxDepth), FElements(Elements) {}

  void Fill(const TKrollMessageInfo& Info, void* Record, int Depth) {
    for (uint16_t Index = 0; Index < Info.FieldCount; ++Index) {
      const TKrollFieldInfo& Field = Info.Fields[Index];
      FillField(Field, KrollFieldMember(Record, Field), Depth);
    }
  }

 private:
  int FMaxDepth;
  size_t FElements;
  int32_t FNext = 1;

  int32_t Next() { return FNext++; }

  std::string NextText() { return "v" + std::to_string(Next()) + "\xC3\xA9"; }

  void FillField(const TKrollFieldInfo& Field, void* Member, int Depth) {
    switch (Field.Kind) {
      case TKrollFieldKind::Int32: {
        const int32_t Value = Next();
        *static_cast<int32_t*>(Member) = Value % 2 ? Value * 1000 : -Value * 100000;
        break;
      }
      case TKrollFieldKind::Bool:
        *static_cast<bool*>(Member) = !*static_cast<bool*>(Member);
        break;
      case TKrollFieldKind::Double:
        *static_cast<double*>(Member) = Next() + 0.3;
        break;
      case TKrollFieldKind::String:
        *static_cast<std::string*>(Member) = NextText();
        break;
      case TKrollFieldKind::Bytes:
        *static_cast<TBytes*>(Member) = {0x00, static_cast<uint8_t>(Next()), 0xFF};
        break;
      case TKrollFieldKind::EnumS8: {
        const int8_t Value = static_cast<int8_t>(-(Next() % 120) - 2);  // never the default -1
        std::memcpy(Member, &Value, 1);
        break;
      }
      case TKrollFieldKind::EnumU8: {
        const uint8_t Value = static_cast<uint8_t>(3 + Next() % 250);  // past 127 too
        std::memcpy(Member, &Value, 1);
        break;
      }
      case TKrollFieldKind::EnumU16: {
        const uint16_t Value = static_cast<uint16_t>(40000 + Next());
        std::memcpy(Member, &Value, 2);
        break;
      }
      case TKrollFieldKind::Message:
        if (Depth < FMaxDepth) Fill(*Field.Sub, Field.Sub->EnsureEmbedded(Member), Depth + 1);
        break;
      case TKrollFieldKind::RepeatedMessage:
        if (Depth < FMaxDepth) {
          for (size_t Count = 0; Count < FElements; ++Count) {
            Fill(*Field.Sub, Field.Sub->Append(Member), Depth + 1);
          }
        }
        break;
      case TKrollFieldKind::RepeatedString:
        for (size_t Count = 0; Count < FElements; ++Count) {
          static_cast<TDynArrayString*>(Member)->push_back(NextText());
        }
        static_cast<TDynArrayString*>(Member)->push_back("");
        break;
      case TKrollFieldKind::RepeatedInt32: {
        const int32_t Value = Next();
        *static_cast<std::vector<int32_t>*>(Member) = {Value, -Value, 0};
        break;
      }
    }
  }
};

}  // namespace orv::test
