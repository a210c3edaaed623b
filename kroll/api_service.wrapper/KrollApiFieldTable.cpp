/*
 * Encodes and decodes generated message objects by walking a constant field table, where each
 * entry gives a field number, a kind and a byte offset, and the kind picks the protobuf writer or
 * reader used on the member at that offset. KrollEncodeFields visits the entries in table order
 * and places each field's bytes after the previous ones in the bounded buffer. KrollDecodeFields
 * gives pbReadMessage a callback that looks up each incoming field number through the ByNumber
 * index and decodes into the matching member. Embedded and repeated message members are reached
 * only through the type-erased accessors of their sub-table.
 */
#include "kroll/api_service.wrapper/KrollApiFieldTable.h"

#include <algorithm>
#include <cstring>

namespace orv {

namespace {

// Scalars are copied in and out with memcpy: an enumeration member is read and written
// through its underlying integer type, which is not the member's own type.
template <class T>
T LoadMember(const void* Member) {
  T Value;
  // Value stays uninitialised until memcpy fills all sizeof(T) bytes, so Member must point at
  // least that many readable bytes.
  std::memcpy(&Value, Member, sizeof Value);
  return Value;
}

template <class T>
void StoreMember(void* Member, T Value) {
  std::memcpy(Member, &Value, sizeof Value);
}

template <class T>
const T& MemberRef(const void* Member) {
  return *static_cast<const T*>(Member);
}

template <class T>
T& MemberRef(void* Member) {
  return *static_cast<T*>(Member);
}

void RequireVarBytes(const TpbProtoBufDecodeField& Field) {
  if (Field.WireType != TpbWireType::pwtVarBytes) throw EpbDecodeError("Invalid wire type");
}

// Returns the byte count the field needs, which is the writer's result; the caller adds it to its
// running offset.
int32_t EncodeOne(const TKrollFieldInfo& F, const void* Member, uint8_t* Buf, int32_t BufSize) {
  switch (F.Kind) {
    case TKrollFieldKind::Int32:
      return pbWriteFieldInt32(Buf, BufSize, F.FieldNum, LoadMember<int32_t>(Member));
    case TKrollFieldKind::Bool:
      return pbWriteFieldBool(Buf, BufSize, F.FieldNum, LoadMember<bool>(Member));
    case TKrollFieldKind::Double:
      return pbWriteFieldDouble(Buf, BufSize, F.FieldNum, LoadMember<double>(Member));
    case TKrollFieldKind::String:
      return pbWriteFieldString(Buf, BufSize, F.FieldNum, MemberRef<std::string>(Member));
    case TKrollFieldKind::Bytes:
      return pbWriteFieldBytes(Buf, BufSize, F.FieldNum, MemberRef<TBytes>(Member));
    case TKrollFieldKind::EnumS8:
      // Widening keeps the sign only for the signed byte: an int8_t holding -1 is written as int32
      // -1, a uint8_t holding 255 as 255.
      return pbWriteFieldInt32(Buf, BufSize, F.FieldNum, LoadMember<int8_t>(Member));
    case TKrollFieldKind::EnumU8:
      return pbWriteFieldInt32(Buf, BufSize, F.FieldNum, LoadMember<uint8_t>(Member));
    case TKrollFieldKind::EnumU16:
      return pbWriteFieldInt32(Buf, BufSize, F.FieldNum, LoadMember<uint16_t>(Member));
    case TKrollFieldKind::Message: {
      const TProtoMessage* Sub = F.Sub->GetEmbedded(Member);
      // A null unique_ptr means the field is absent, so nothing is written and the field adds 0
      // bytes.
      return Sub ? Sub->EncodeField(Buf, BufSize, F.FieldNum) : 0;
    }
    case TKrollFieldKind::RepeatedMessage: {
      int32_t Size = 0;
      const size_t Count = F.Sub->Count(Member);
      for (size_t Index = 0; Index < Count; ++Index) {
        // Each element starts at the running Size, and the room left shrinks by the same amount;
        // an empty vector adds 0 bytes.
        Size += F.Sub->At(Member, Index)
                    ->EncodeField(pbOffset(Buf, BufSize, Size), BufSize - Size, F.FieldNum);
      }
      return Size;
    }
    case TKrollFieldKind::RepeatedString:
      return EncodeRepeatedField(Buf, BufSize, F.FieldNum, MemberRef<TDynArrayString>(Member));
    case TKrollFieldKind::RepeatedInt32:
      return EncodeRepeatedField(Buf, BufSize, F.FieldNum, MemberRef<std::vector<int32_t>>(Member));
  }
  // A kind outside the enumeration writes nothing.
  return 0;
}

// Only the low byte (or 16 bits) of the int32 read reaches the member.
template <class T>
void DecodeNarrowed(const TpbProtoBufDecodeField& Field, void* Member) {
  int32_t Wide = 0;
  pbReadFieldInt32(Field, Wide);
  // The cast keeps only the low bits: a wire value of 300 stored through uint8_t or int8_t becomes
  // 44.
  StoreMember(Member, static_cast<T>(Wide));
}

void DecodeOne(const TKrollFieldInfo& F, const TpbProtoBufDecodeField& Field, void* Member) {
  switch (F.Kind) {
    case TKrollFieldKind::Int32:
      pbReadFieldInt32(Field, MemberRef<int32_t>(Member));
      break;
    case TKrollFieldKind::Bool:
      pbReadFieldBool(Field, MemberRef<bool>(Member));
      break;
    case TKrollFieldKind::Double:
      pbReadFieldDouble(Field, MemberRef<double>(Member));
      break;
    case TKrollFieldKind::String:
      pbReadFieldString(Field, MemberRef<std::string>(Member));
      break;
    case TKrollFieldKind::Bytes:
      pbReadFieldBytes(Field, MemberRef<TBytes>(Member));
      break;
    case TKrollFieldKind::EnumS8:
      DecodeNarrowed<int8_t>(Field, Member);
      break;
    case TKrollFieldKind::EnumU8:
      DecodeNarrowed<uint8_t>(Field, Member);
      break;
    case TKrollFieldKind::EnumU16:
      DecodeNarrowed<uint16_t>(Field, Member);
      break;
    case TKrollFieldKind::Message:
      // The wire type is checked before the object is created, so a varint or fixed value never
      // allocates an embedded message.
      RequireVarBytes(Field);
      // The budget is charged only when the object does not exist yet; a repeated occurrence
      // decodes into the existing object without a new allocation.
      if (F.Sub->GetEmbedded(Member) == nullptr) pbChargeDecode(F.Sub->ObjectSize);
      F.Sub->EnsureEmbedded(Member)->DecodeField(Field);
      break;
    case TKrollFieldKind::RepeatedMessage:
      RequireVarBytes(Field);
      // Every occurrence appends a new element, charged kProtoRepeatedCharge times the object size
      // before the append.
      pbChargeDecode(kProtoRepeatedCharge * F.Sub->ObjectSize);
      F.Sub->Append(Member)->DecodeField(Field);
      break;
    case TKrollFieldKind::RepeatedString: {
      std::string Item;
      // The text is read into a local and charged before push_back, so a charge that throws leaves
      // the array as it was.
      pbReadFieldString(Field, Item);
      pbChargeDecode(kProtoRepeatedCharge * sizeof(std::string));
      pbChargeTextHeap(Item);
      MemberRef<TDynArrayString>(Member).push_back(std::move(Item));
      break;
    }
    case TKrollFieldKind::RepeatedInt32: {
      int32_t Item = 0;
      pbReadFieldInt32(Field, Item);
      pbChargeDecode(kProtoRepeatedCharge * sizeof(int32_t));
      MemberRef<std::vector<int32_t>>(Member).push_back(Item);
      break;
    }
  }
}

// Carries the table and the record through pbReadMessage to the per-field callback.
struct TDecodeTarget {
  const TKrollMessageInfo* Info;
  void* Record;
};

void DecodeMessageFieldCallback(const TpbProtoBufDecodeField& Field, TDecodeTarget& Target) {
  const TKrollFieldInfo* F = FindKrollField(*Target.Info, Field.FieldNum);
  // Field numbers missing from the table give null and are skipped.
  if (F) DecodeOne(*F, Field, KrollFieldMember(Target.Record, *F));
}

}  // namespace

const TKrollFieldInfo* FindKrollField(const TKrollMessageInfo& Info, int32_t FieldNum) {
  const uint16_t* First = Info.ByNumber;
  const uint16_t* Last = Info.ByNumber + Info.FieldCount;
  // ByNumber holds indexes into Fields sorted by field number, so the comparator looks up each
  // index's number. Fields numbered 3, 1, 2 give ByNumber {1, 2, 0}, and a search for 2 lands on
  // position 1, that is Fields[2]. With FieldCount 0, First equals Last.
  const uint16_t* Found = std::lower_bound(First, Last, FieldNum, [&](uint16_t Index, int32_t Num) {
    return Info.Fields[Index].FieldNum < Num;
  });
  // lower_bound returns the next larger number, or Last, when the number is missing, hence the
  // equality check.
  if (Found == Last || Info.Fields[*Found].FieldNum != FieldNum) return nullptr;
  return &Info.Fields[*Found];
}

int32_t KrollEncodeFields(const TKrollMessageInfo& Info, const void* Record, uint8_t* Buf,
                          int32_t BufSize) {
  int32_t Size = 0;
  for (uint16_t Index = 0; Index < Info.FieldCount; ++Index) {
    const TKrollFieldInfo& F = Info.Fields[Index];
    // Size keeps counting past a short buffer, so the result is the total the whole output needs.
    Size += EncodeOne(F, KrollFieldMember(Record, F), pbOffset(Buf, BufSize, Size), BufSize - Size);
  }
  return Size;
}

void KrollDecodeFields(const TKrollMessageInfo& Info, void* Record, const uint8_t* Buf,
                       int32_t BufSize) {
  TDecodeTarget Target{&Info, Record};
  // Target lives on this frame for the whole of pbReadMessage, which receives it by reference.
  pbReadMessage(Buf, BufSize, DecodeMessageFieldCallback, Target);
}

}  // namespace orv
