/*
 * Implements the reading half of the codec. A bounds-checked scan steps over raw varints.
 * pbReadField splits a tag into field number and wire type and measures the value against the
 * bytes left. The typed readers turn one such checked field into an int32, double, bool, text or
 * bytes, and they copy without checks of their own because pbReadField has already proved that the
 * value lies inside the buffer.
 */
#include "kroll/link/cProtoBufUtils.h"

#include <cstring>

namespace orv {

namespace {

// A 64-bit value needs at most ten 7-bit groups.
constexpr int32_t kMaxVarIntBytes = 10;

// Steps over one raw varint starting at Pos: at most 10 bytes, every byte but the last
// with its high bit set. At End it reads nothing (a value of 0 from no bytes).
const uint8_t* ScanVarInt(const uint8_t* Pos, const uint8_t* End) {
  const uint8_t* Start = Pos;
  while (Pos < End) {
    // Tested before each byte: ten continuation bytes followed by an eleventh raise Overflow,
    // while ten continuation bytes that end the buffer raise Invalid buffer.
    if (Pos - Start == kMaxVarIntBytes) throw EpbVarIntError("Overflow");
    if ((*Pos++ & 0x80) == 0) return Pos;
  }
  if (Pos != Start) throw EpbVarIntError("Invalid buffer");
  return Pos;
}

bool FitsIn32Bits(const uint8_t* Data, int32_t Size) {
  // Five groups carry 35 bits, and the fifth may add only bits 28 to 31. So FF FF FF FF 0F
  // (0xFFFFFFFF) passes and FF FF FF FF 10 does not.
  return Size < 5 || (Size == 5 && Data[4] <= 0x0F);
}

uint64_t VarIntValue(const uint8_t* Data, int32_t Size) {
  uint64_t Value = 0;
  for (int32_t Index = 0; Index < Size; ++Index) {
    // Groups are little-endian: 96 01 gives 0x16 + (1 << 7) = 150.
    Value |= static_cast<uint64_t>(Data[Index] & 0x7F) << (7 * Index);
  }
  return Value;
}

// A raw varint that must fit 32 bits (a tag or a length).
const uint8_t* ReadVarInt32(const uint8_t* Pos, const uint8_t* End, uint32_t& Value) {
  // Single-byte values, the common case for tags and short lengths, skip the scan.
  if (Pos < End && *Pos < 0x80) {
    Value = *Pos;
    return Pos + 1;
  }
  const uint8_t* Next = ScanVarInt(Pos, End);
  const int32_t Size = static_cast<int32_t>(Next - Pos);
  if (!FitsIn32Bits(Pos, Size)) throw EpbVarIntError("Overflow");
  Value = static_cast<uint32_t>(VarIntValue(Pos, Size));
  return Next;
}

uint32_t ReadFixed32(const uint8_t* Data) {
  return static_cast<uint32_t>(Data[0]) | static_cast<uint32_t>(Data[1]) << 8 |
         static_cast<uint32_t>(Data[2]) << 16 | static_cast<uint32_t>(Data[3]) << 24;
}

uint64_t ReadFixed64(const uint8_t* Data) {
  return static_cast<uint64_t>(ReadFixed32(Data)) | static_cast<uint64_t>(ReadFixed32(Data + 4))
                                                        << 32;
}

[[noreturn]] void InvalidWireType() { throw EpbDecodeError("Invalid wire type"); }

}  // namespace

int32_t pbReadLength(const uint8_t* Buf, int32_t BufSize, uint32_t& Length) {
  if (BufSize < 0) throw EpbDecodeError("Invalid buffer");
  return static_cast<int32_t>(ReadVarInt32(Buf, Buf + BufSize, Length) - Buf);
}

const uint8_t* pbReadField(const uint8_t* Pos, const uint8_t* End, TpbProtoBufDecodeField& Field) {
  uint32_t Tag = 0;
  const uint8_t* Value = ReadVarInt32(Pos, End, Tag);
  Field.FieldNum = static_cast<int32_t>(Tag >> 3);
  Field.WireType = static_cast<TpbWireType>(Tag & 7);
  Field.WireDataPtr = Value;
  Field.ValueVarBytesPtr = nullptr;
  Field.ValueVarBytesLen = 0;
  const auto Left = static_cast<uint64_t>(End - Value);
  uint64_t Size = 0;
  switch (Field.WireType) {
    case TpbWireType::pwtVarInt: {
      const uint8_t* Next = ScanVarInt(Value, End);
      Field.ValueVarInt.EncSize = static_cast<uint8_t>(Next - Value);
      // EncSize is at most ten after ScanVarInt, so the copy stays inside EncData.
      std::memcpy(Field.ValueVarInt.EncData, Value, Field.ValueVarInt.EncSize);
      Size = Field.ValueVarInt.EncSize;
      break;
    }
    case TpbWireType::pwt64Bit:
      Size = 8;
      break;
    case TpbWireType::pwtVarBytes: {
      uint32_t Length = 0;
      const uint8_t* Payload = ReadVarInt32(Value, End, Length);
      Field.ValueVarBytesPtr = Payload;
      Field.ValueVarBytesLen = static_cast<int32_t>(Length);
      // 64-bit: a length near 4 GiB cannot wrap; it fails the check below.
      Size = static_cast<uint64_t>(Payload - Value) + Length;
      break;
    }
    case TpbWireType::pwt32Bit:
      Size = 4;
      break;
    default:
      // Wire types 3, 4, 6 and 7 are rejected rather than skipped.
      throw EpbDecodeError("Invalid buffer");
  }
  // Nothing past the buffer is read or copied: the callback sees only checked fields.
  if (Size > Left) throw EpbDecodeError("Invalid buffer");
  // BufSize is an int32, so Size is below 2^31 here, which keeps WireDataSize and ValueVarBytesLen
  // non-negative.
  Field.WireDataSize = static_cast<int32_t>(Size);
  return Value + Size;
}

void pbReadFieldInt32(const TpbProtoBufDecodeField& Field, int32_t& Value) {
  switch (Field.WireType) {
    case TpbWireType::pwtVarInt: {
      const TpbVarInt& Raw = Field.ValueVarInt;
      // The tenth byte holds only bit 63, so a value above 1 there exceeds 64 bits. A -1 sent as
      // ten bytes ends in 01 and passes.
      if (Raw.EncSize == kMaxVarIntBytes && Raw.EncData[9] > 1) throw EpbVarIntError("Overflow");
      Value = static_cast<int32_t>(static_cast<uint32_t>(VarIntValue(Raw.EncData, Raw.EncSize)));
      return;
    }
    case TpbWireType::pwt32Bit:
      Value = static_cast<int32_t>(ReadFixed32(Field.WireDataPtr));
      return;
    default:
      InvalidWireType();
  }
}

void pbReadFieldDouble(const TpbProtoBufDecodeField& Field, double& Value) {
  switch (Field.WireType) {
    case TpbWireType::pwt64Bit:
      Value = std::bit_cast<double>(ReadFixed64(Field.WireDataPtr));
      return;
    case TpbWireType::pwt32Bit:
      Value = static_cast<double>(std::bit_cast<float>(ReadFixed32(Field.WireDataPtr)));
      return;
    default:
      InvalidWireType();
  }
}

void pbReadFieldBool(const TpbProtoBufDecodeField& Field, bool& Value) {
  switch (Field.WireType) {
    case TpbWireType::pwtVarInt: {
      const TpbVarInt& Raw = Field.ValueVarInt;
      // Unlike int32, a ten-byte varint raises Overflow here, so a bool sent as a sign-extended -1
      // is rejected.
      if (!FitsIn32Bits(Raw.EncData, Raw.EncSize)) throw EpbVarIntError("Overflow");
      Value = VarIntValue(Raw.EncData, Raw.EncSize) != 0;
      return;
    }
    case TpbWireType::pwt64Bit:
      Value = ReadFixed64(Field.WireDataPtr) != 0;
      return;
    case TpbWireType::pwt32Bit:
      Value = ReadFixed32(Field.WireDataPtr) != 0;
      return;
    default:
      InvalidWireType();
  }
}

void pbReadFieldString(const TpbProtoBufDecodeField& Field, std::string& Value) {
  if (Field.WireType != TpbWireType::pwtVarBytes) InvalidWireType();
  // Pointer and length were checked by pbReadField, so the copy stays in the buffer; a zero length
  // gives an empty string.
  Value.assign(reinterpret_cast<const char*>(Field.ValueVarBytesPtr),
               static_cast<size_t>(Field.ValueVarBytesLen));
}

void pbReadFieldBytes(const TpbProtoBufDecodeField& Field, TBytes& Value) {
  if (Field.WireType != TpbWireType::pwtVarBytes) InvalidWireType();
  // Same check as for text; the bytes are copied, so Value outlives the buffer.
  Value.assign(Field.ValueVarBytesPtr, Field.ValueVarBytesPtr + Field.ValueVarBytesLen);
}

}  // namespace orv
