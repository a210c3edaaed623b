#pragma once
// Record bytes built by hand for the record tests, by the plain protocol-buffer rules
// and without the codec under test. A negative int32 goes out in the ten-byte form of
// its 64-bit sign extension, as other protocol-buffer writers send it, not in the five
// bytes the Kroll codec writes.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/MiscUtils.h"

namespace orv::test {

class THandWire {
 public:
  THandWire& Int(uint32_t FieldNum, int64_t Value) {
    Tag(FieldNum, 0);
    Varint(static_cast<uint64_t>(Value));
    return *this;
  }
  THandWire& Bool(uint32_t FieldNum, bool Value) { return Int(FieldNum, Value ? 1 : 0); }
  THandWire& Double(uint32_t FieldNum, double Value) {
    Tag(FieldNum, 1);
    uint64_t Bits;
    std::memcpy(&Bits, &Value, sizeof Bits);
    for (int Byte = 0; Byte < 8; ++Byte) FData.push_back(static_cast<uint8_t>(Bits >> (8 * Byte)));
    return *this;
  }
  THandWire& Fixed32(uint32_t FieldNum, uint32_t Value) {
    Tag(FieldNum, 5);
    for (int Byte = 0; Byte < 4; ++Byte) FData.push_back(static_cast<uint8_t>(Value >> (8 * Byte)));
    return *this;
  }
  THandWire& Text(uint32_t FieldNum, std::string_view Value) {
    return Delimited(FieldNum, reinterpret_cast<const uint8_t*>(Value.data()), Value.size());
  }
  THandWire& Octets(uint32_t FieldNum, const TBytes& Value) {
    return Delimited(FieldNum, Value.data(), Value.size());
  }
  THandWire& Record(uint32_t FieldNum, const THandWire& Body) {
    return Delimited(FieldNum, Body.FData.data(), Body.FData.size());
  }

  const TBytes& Data() const { return FData; }

 private:
  TBytes FData;

  void Varint(uint64_t Value) {
    while (Value >= 0x80) {
      FData.push_back(static_cast<uint8_t>(Value | 0x80));
      Value >>= 7;
    }
    FData.push_back(static_cast<uint8_t>(Value));
  }
  void Tag(uint32_t FieldNum, uint32_t WireType) { Varint(uint64_t{FieldNum} << 3 | WireType); }
  THandWire& Delimited(uint32_t FieldNum, const uint8_t* Bytes, size_t Size) {
    Tag(FieldNum, 2);
    Varint(Size);
    FData.insert(FData.end(), Bytes, Bytes + Size);
    return *this;
  }
};

}  // namespace orv::test
