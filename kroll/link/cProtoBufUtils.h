#pragma once
// The protocol-buffer wire codec under every Kroll message: field writers into a
// bounded buffer, the field loop, and the typed readers of one decoded field.
//
// Writers take (Buf, BufSize, field number, value): Buf is where to write, BufSize
// the room left there (a signed count; zero or negative means no room). A writer's
// output is one to three pieces (tag; value; or tag, length, bytes). Each piece is
// written only when the room left still holds it, and the room shrinks by the piece's
// size whether it was written or not; the writer returns the size of its whole output.
// So a writer never writes past its room, what it writes is a prefix of the full
// encoding, and the count tells the caller whether everything fitted. Writing never
// fails. Integers go out as the varint of their unsigned 32-bit pattern: a negative
// int32 takes exactly five bytes (-1 is FF FF FF FF 0F). Doubles are 8 bytes,
// little-endian. Sizes are 32-bit: payloads of 2 GiB or more are not supported.
//
// Readers raise EpbVarIntError or EpbDecodeError on malformed input (messages below)
// and never read outside the buffer they are given: every length read from the wire
// is checked against the bytes left before anything is copied.
//
// Stateless; safe on any thread.

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/MiscUtils.h"

namespace orv {

// "Overflow": a varint of more than 10 bytes, or too wide for what it is read into
// (32 bits for a tag, a length or a bool; 64 bits for an int32).
// "Invalid buffer": the buffer ends inside a varint.
class EpbVarIntError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Invalid buffer": wire type 3, 4, 6 or 7, or a value running past the end of its
// buffer. "Invalid wire type": a field read with a wire type its kind does not accept.
class EpbDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TpbWireType : uint8_t {
  pwtVarInt = 0,
  pwt64Bit = 1,
  pwtVarBytes = 2,
  pwtStartGroup = 3,
  pwtEndGroup = 4,
  pwt32Bit = 5,
  pwtNotUsed6 = 6,
  pwtNotUsed7 = 7,
};

// A varint as it appears on the wire: EncSize bytes (0 to 10) in EncData.
struct TpbVarInt {
  uint8_t EncSize = 0;
  uint8_t EncData[10] = {};
};

// One field found by the field loop, handed to a message's field callback. The
// pointers point into the buffer being read and are valid during the callback only.
struct TpbProtoBufDecodeField {
  int32_t FieldNum = 0;
  TpbWireType WireType = TpbWireType::pwtVarInt;
  const uint8_t* WireDataPtr = nullptr;       // the value, right after the tag
  int32_t WireDataSize = 0;                   // the value's bytes, a length prefix included
  TpbVarInt ValueVarInt;                      // wire type 0: the value
  const uint8_t* ValueVarBytesPtr = nullptr;  // wire type 2: the payload after its length
  int32_t ValueVarBytesLen = 0;
};

// The field callback of a message: stores one field into Record (a switch on FieldNum;
// numbers it does not know are left alone).
template <class TRecord>
using TpbDecodeFieldCallback = void (*)(const TpbProtoBufDecodeField& Field, TRecord& Record);

// Where the next piece goes when Used bytes of a room of BufSize at Buf are taken:
// Buf + Used while that stays inside the room, else null (nothing will be written
// there). Keeps pointer arithmetic inside the caller's buffer during a dry run.
inline uint8_t* pbOffset(uint8_t* Buf, int32_t BufSize, int32_t Used) {
  return Used <= BufSize && Buf != nullptr ? Buf + Used : nullptr;
}

// Writers. Each returns the bytes its whole output needs, written or not. They are
// inline: an encoding calls them for every field, twice (measure, then write); a null
// Buf (the measuring pass) only adds up sizes.
namespace pbDetail {

inline int32_t VarIntSize(uint32_t Value) {
  if (Value < (1u << 7)) return 1;
  if (Value < (1u << 14)) return 2;
  if (Value < (1u << 21)) return 3;
  if (Value < (1u << 28)) return 4;
  return 5;
}

inline uint32_t TagOf(int32_t FieldNum, TpbWireType WireType) {
  return (static_cast<uint32_t>(FieldNum) << 3) | static_cast<uint32_t>(WireType);
}

// Tag, length and payload of a wire-type-2 field: what a measuring pass adds up.
inline int32_t LengthDelimitedSize(int32_t FieldNum, int32_t Length) {
  return VarIntSize(TagOf(FieldNum, TpbWireType::pwtVarBytes)) +
         VarIntSize(static_cast<uint32_t>(Length)) + Length;
}

// Writes Value as a varint at Pos (the room is known to hold it); returns the end.
inline uint8_t* PutVarInt(uint8_t* Pos, uint32_t Value) {
  while (Value >= 0x80) {
    *Pos++ = static_cast<uint8_t>(Value | 0x80);
    Value >>= 7;
  }
  *Pos++ = static_cast<uint8_t>(Value);
  return Pos;
}

// Route keys, names and identifiers are mostly short: up to 16 bytes are copied as two
// overlapping fixed-size moves, which the compiler inlines, in place of a call.
inline void CopyBytes(uint8_t* To, const uint8_t* From, int32_t Size) {
  if (Size > 16) {
    std::memcpy(To, From, static_cast<size_t>(Size));
  } else if (Size >= 8) {
    std::memcpy(To, From, 8);
    std::memcpy(To + Size - 8, From + Size - 8, 8);
  } else if (Size >= 4) {
    std::memcpy(To, From, 4);
    std::memcpy(To + Size - 4, From + Size - 4, 4);
  } else {
    for (int32_t Index = 0; Index < Size; ++Index) To[Index] = From[Index];
  }
}

// Writes the pieces of one writer's output in order, each only when the room left
// holds it; the room shrinks by every piece, written or not, so after the first piece
// that does not fit nothing more is written. Room is kept in 64 bits so that no
// caller-supplied room can wrap it.
class TPieceWriter {
 public:
  TPieceWriter(uint8_t* Buf, int32_t BufSize) : FPos(Buf), FRoom(Buf ? BufSize : 0) {}

  void VarInt(uint32_t Value) {
    const int32_t Size = VarIntSize(Value);
    if (FRoom >= Size) FPos = PutVarInt(FPos, Value);
    Account(Size);
  }

  void Raw(const void* Data, int32_t Size) {
    if (FRoom >= Size) {
      CopyBytes(FPos, static_cast<const uint8_t*>(Data), Size);
      FPos += Size;
    }
    Account(Size);
  }

  void Fixed64(uint64_t Value) {
    uint8_t Bytes[8];
    for (uint8_t& Byte : Bytes) {
      Byte = static_cast<uint8_t>(Value);
      Value >>= 8;
    }
    Raw(Bytes, 8);
  }

  int32_t Size() const { return FSize; }

 private:
  void Account(int32_t Size) {
    FRoom -= Size;
    FSize += Size;
  }

  uint8_t* FPos;
  int64_t FRoom;
  int32_t FSize = 0;
};

// Tag, length and payload of a wire-type-2 field. When the room holds all of it, as in
// every write of an encoding, the pieces go out without a check each.
inline int32_t WriteLengthDelimited(uint8_t* Buf, int32_t BufSize, int32_t FieldNum,
                                    const void* Data, int32_t Length) {
  const int32_t Total = LengthDelimitedSize(FieldNum, Length);
  if (Buf == nullptr) return Total;
  const uint32_t Tag = TagOf(FieldNum, TpbWireType::pwtVarBytes);
  if (BufSize >= Total) {
    uint8_t* Pos = PutVarInt(PutVarInt(Buf, Tag), static_cast<uint32_t>(Length));
    CopyBytes(Pos, static_cast<const uint8_t*>(Data), Length);
    return Total;
  }
  TPieceWriter Out(Buf, BufSize);
  Out.VarInt(Tag);
  Out.VarInt(static_cast<uint32_t>(Length));
  Out.Raw(Data, Length);
  return Out.Size();
}

}  // namespace pbDetail

inline int32_t pbWriteTag(uint8_t* Buf, int32_t BufSize, int32_t FieldNum, TpbWireType WireType) {
  if (Buf == nullptr) return pbDetail::VarIntSize(pbDetail::TagOf(FieldNum, WireType));
  pbDetail::TPieceWriter Out(Buf, BufSize);
  Out.VarInt(pbDetail::TagOf(FieldNum, WireType));
  return Out.Size();
}

inline int32_t pbWriteLength(uint8_t* Buf, int32_t BufSize, int32_t Length) {
  if (Buf == nullptr) return pbDetail::VarIntSize(static_cast<uint32_t>(Length));
  pbDetail::TPieceWriter Out(Buf, BufSize);
  Out.VarInt(static_cast<uint32_t>(Length));
  return Out.Size();
}

inline int32_t pbWriteFieldInt32(uint8_t* Buf, int32_t BufSize, int32_t FieldNum, int32_t Value) {
  if (Buf == nullptr) {
    return pbDetail::VarIntSize(pbDetail::TagOf(FieldNum, TpbWireType::pwtVarInt)) +
           pbDetail::VarIntSize(static_cast<uint32_t>(Value));
  }
  pbDetail::TPieceWriter Out(Buf, BufSize);
  Out.VarInt(pbDetail::TagOf(FieldNum, TpbWireType::pwtVarInt));
  Out.VarInt(static_cast<uint32_t>(Value));
  return Out.Size();
}

inline int32_t pbWriteFieldBool(uint8_t* Buf, int32_t BufSize, int32_t FieldNum, bool Value) {
  if (Buf == nullptr) return pbDetail::VarIntSize(pbDetail::TagOf(FieldNum, TpbWireType::pwtVarInt)) + 1;
  pbDetail::TPieceWriter Out(Buf, BufSize);
  Out.VarInt(pbDetail::TagOf(FieldNum, TpbWireType::pwtVarInt));
  Out.VarInt(Value ? 1 : 0);
  return Out.Size();
}

inline int32_t pbWriteFieldDouble(uint8_t* Buf, int32_t BufSize, int32_t FieldNum, double Value) {
  if (Buf == nullptr) return pbDetail::VarIntSize(pbDetail::TagOf(FieldNum, TpbWireType::pwt64Bit)) + 8;
  pbDetail::TPieceWriter Out(Buf, BufSize);
  Out.VarInt(pbDetail::TagOf(FieldNum, TpbWireType::pwt64Bit));
  Out.Fixed64(std::bit_cast<uint64_t>(Value));
  return Out.Size();
}

inline int32_t pbWriteFieldString(uint8_t* Buf, int32_t BufSize, int32_t FieldNum,
                                  std::string_view Value) {
  return pbDetail::WriteLengthDelimited(Buf, BufSize, FieldNum, Value.data(),
                                        static_cast<int32_t>(Value.size()));
}

inline int32_t pbWriteFieldBytes(uint8_t* Buf, int32_t BufSize, int32_t FieldNum,
                                 const TBytes& Value) {
  return pbDetail::WriteLengthDelimited(Buf, BufSize, FieldNum, Value.data(),
                                        static_cast<int32_t>(Value.size()));
}

// Reads a varint length prefix (at most 32 bits) into Length; returns the bytes it
// took. At the very end of the buffer it reads 0 from no bytes.
int32_t pbReadLength(const uint8_t* Buf, int32_t BufSize, uint32_t& Length);

// Reads the field that starts at Pos (Pos < End) into Field; returns where the next
// field starts. Raises on a malformed or truncated field.
const uint8_t* pbReadField(const uint8_t* Pos, const uint8_t* End, TpbProtoBufDecodeField& Field);

// The field loop: hands every field of Buf[0, BufSize) to Callback with Record, in
// order. A varint (value or length) that would start exactly at the end of the buffer
// reads as 0 from no bytes, so a buffer ending right after the tag of a wire-type-0 or
// wire-type-2 field delivers 0 or an empty payload; a wire-type-1 or 5 field cut there
// fails with "Invalid buffer".
template <class TRecord>
void pbReadMessage(const uint8_t* Buf, int32_t BufSize, TpbDecodeFieldCallback<TRecord> Callback,
                   TRecord& Record) {
  if (BufSize < 0) throw EpbDecodeError("Invalid buffer");
  if (BufSize == 0) return;
  const uint8_t* Pos = Buf;
  const uint8_t* End = Buf + BufSize;
  TpbProtoBufDecodeField Field;
  while (Pos < End) {
    Pos = pbReadField(Pos, End, Field);
    Callback(Field, Record);
  }
}

// Readers of one decoded field; each overwrites Value.
// int32: wire type 0 (low 32 bits of a varint of up to 64 bits, so the 5- and 10-byte
// forms of a negative number agree) or 5 (4 bytes, little-endian).
void pbReadFieldInt32(const TpbProtoBufDecodeField& Field, int32_t& Value);
// double: wire type 1 (8 bytes) or 5 (a single, widened).
void pbReadFieldDouble(const TpbProtoBufDecodeField& Field, double& Value);
// bool: wire type 0 (a varint of at most 32 bits), 1 or 5; true when not zero.
void pbReadFieldBool(const TpbProtoBufDecodeField& Field, bool& Value);
// text and bytes: wire type 2 only; text is taken as UTF-8 without validation.
void pbReadFieldString(const TpbProtoBufDecodeField& Field, std::string& Value);
void pbReadFieldBytes(const TpbProtoBufDecodeField& Field, TBytes& Value);

// Enumerations travel as int32: written widened to 32 bits (with its sign for a signed
// underlying type, with zeros for an unsigned one), read back keeping the low byte (or
// the low 16 bits for a 16-bit enumeration), so -1 on the wire gives 255 in a byte.
template <class TEnum>
requires std::is_enum_v<TEnum> int32_t EncodeEnumField(uint8_t* Buf, int32_t BufSize,
                                                       int32_t FieldNum, TEnum Value) {
  return pbWriteFieldInt32(Buf, BufSize, FieldNum,
                           static_cast<int32_t>(static_cast<std::underlying_type_t<TEnum>>(Value)));
}

template <class TEnum>
requires std::is_enum_v<TEnum>
void DecodeEnumField(const TpbProtoBufDecodeField& Field, TEnum& Value) {
  int32_t Wide = 0;
  pbReadFieldInt32(Field, Wide);
  Value = static_cast<TEnum>(static_cast<std::underlying_type_t<TEnum>>(Wide));
}

}  // namespace orv
