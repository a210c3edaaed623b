#pragma once
// Helpers of the record tests: the fields a message put on the wire, lists of field
// numbers written as ranges, and messages built byte by byte without the codec's
// writers, so a writer fault cannot hide a reader fault.

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/MiscUtils.h"
#include "kroll/link/cProtoBufUtils.h"
#include "kroll/link/cProtoMessage.h"

namespace orv::test {

// One field as it stands on the wire.
struct TWireField {
  int32_t Num = 0;
  TpbWireType WireType = TpbWireType::pwtVarInt;
  int32_t Value = 0;  // wire type 0: the low 32 bits of the varint
  int32_t Size = 0;   // the value's bytes on the wire, a length prefix included
  TBytes Payload;     // wire type 1: the 8 bytes; wire type 2: the bytes after the length
};

inline std::vector<TWireField> WireFields(const TBytes& Bytes) {
  std::vector<TWireField> Fields;
  auto Collect = [](const TpbProtoBufDecodeField& Field, std::vector<TWireField>& Out) {
    TWireField Item;
    Item.Num = Field.FieldNum;
    Item.WireType = Field.WireType;
    Item.Size = Field.WireDataSize;
    if (Field.WireType == TpbWireType::pwtVarInt) {
      pbReadFieldInt32(Field, Item.Value);
    } else if (Field.WireType == TpbWireType::pwtVarBytes) {
      pbReadFieldBytes(Field, Item.Payload);
    } else {
      Item.Payload.assign(Field.WireDataPtr, Field.WireDataPtr + Field.WireDataSize);
    }
    Out.push_back(std::move(Item));
  };
  pbReadMessage<std::vector<TWireField>>(Bytes.data(), static_cast<int32_t>(Bytes.size()), Collect,
                                         Fields);
  return Fields;
}

inline std::vector<int32_t> NumbersOf(const std::vector<TWireField>& Fields) {
  std::vector<int32_t> Numbers;
  for (const TWireField& Field : Fields) Numbers.push_back(Field.Num);
  return Numbers;
}

inline std::vector<int32_t> FieldNumbers(const TProtoMessage& Message) {
  return NumbersOf(WireFields(Message.Encode()));
}

// {{1, 15}, {18, 20}, {45, 45}} -> 1 .. 15, 18, 19, 20, 45, in that order.
inline std::vector<int32_t> Ranges(std::initializer_list<std::pair<int32_t, int32_t>> List) {
  std::vector<int32_t> Numbers;
  for (const auto& [First, Last] : List) {
    for (int32_t Num = First; Num <= Last; ++Num) Numbers.push_back(Num);
  }
  return Numbers;
}

// The first field numbered Num; a test fails on the returned empty field if none is.
inline TWireField FieldNumbered(const std::vector<TWireField>& Fields, int32_t Num) {
  for (const TWireField& Field : Fields) {
    if (Field.Num == Num) return Field;
  }
  return {};
}

// A message written by hand: tags and varints as the wire format defines them.
class TWireBuilder {
 public:
  TWireBuilder& Varint(int32_t Num, uint64_t Value) {
    Raw(static_cast<uint64_t>(Num) << 3);
    Raw(Value);
    return *this;
  }
  // An int32 as a 64-bit encoder writes it: a negative number takes ten bytes.
  TWireBuilder& Int64(int32_t Num, int32_t Value) {
    return Varint(Num, static_cast<uint64_t>(static_cast<int64_t>(Value)));
  }
  TWireBuilder& Text(int32_t Num, const std::string& Value) {
    return Bytes(Num, TBytes(Value.begin(), Value.end()));
  }
  TWireBuilder& Bytes(int32_t Num, const TBytes& Value) {
    Raw((static_cast<uint64_t>(Num) << 3) | 2);
    Raw(Value.size());
    FBytes.insert(FBytes.end(), Value.begin(), Value.end());
    return *this;
  }
  TWireBuilder& Sub(int32_t Num, const TWireBuilder& Message) { return Bytes(Num, Message.FBytes); }
  TWireBuilder& Double(int32_t Num, double Value) {
    Raw((static_cast<uint64_t>(Num) << 3) | 1);
    uint64_t Bits = 0;
    static_assert(sizeof Bits == sizeof Value);
    std::memcpy(&Bits, &Value, sizeof Bits);
    for (int Byte = 0; Byte < 8; ++Byte) FBytes.push_back(static_cast<uint8_t>(Bits >> (8 * Byte)));
    return *this;
  }
  TWireBuilder& Fixed32(int32_t Num, uint32_t Value) {
    Raw((static_cast<uint64_t>(Num) << 3) | 5);
    for (int Byte = 0; Byte < 4; ++Byte)
      FBytes.push_back(static_cast<uint8_t>(Value >> (8 * Byte)));
    return *this;
  }
  // A field as WireFields found it, written again.
  TWireBuilder& Field(const TWireField& Item) {
    if (Item.WireType == TpbWireType::pwtVarInt)
      return Varint(Item.Num, static_cast<uint32_t>(Item.Value));
    if (Item.WireType == TpbWireType::pwtVarBytes) return Bytes(Item.Num, Item.Payload);
    Raw((static_cast<uint64_t>(Item.Num) << 3) | static_cast<uint8_t>(Item.WireType));
    FBytes.insert(FBytes.end(), Item.Payload.begin(), Item.Payload.end());
    return *this;
  }
  const TBytes& Take() const { return FBytes; }

 private:
  TBytes FBytes;

  void Raw(uint64_t Value) {
    while (Value >= 0x80) {
      FBytes.push_back(static_cast<uint8_t>(Value | 0x80));
      Value >>= 7;
    }
    FBytes.push_back(static_cast<uint8_t>(Value));
  }
};

// Makers of test messages: one at its defaults, or one that Fill completes.
template <class T>
std::function<std::unique_ptr<TProtoMessage>()> Fresh() {
  return [] { return std::make_unique<T>(); };
}

template <class T>
std::function<std::unique_ptr<TProtoMessage>()> Built(std::function<void(T&)> Fill) {
  return [Fill] {
    auto Message = std::make_unique<T>();
    Fill(*Message);
    return Message;
  };
}

}  // namespace orv::test
