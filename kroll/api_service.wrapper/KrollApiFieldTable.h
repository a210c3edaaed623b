#pragma once
// The field tables behind the generated Kroll API messages (records, criteria,
// options, requests and responses under kroll/api_service.wrapper/).
//
// Every generated message class follows the per-message contract of cProtoMessage.h
// (public members in declaration order, Make, RegisterMessageUnit, NameOfProtoMessage,
// EncodeData, DecodeData) and describes its fields once, in a constant table: number,
// kind, where the member sits in the object and, for a message-valued member, the
// table of its class. EncodeData and DecodeData of every class run the two routines
// below over that table, so thousands of fields cost data rather than code, while the
// bytes are exactly those of one writer call per field in declaration order:
//
//   int32, bool, double, text, bytes    pbWriteField... whatever the value
//   enumeration                         pbWriteFieldInt32 of the value widened to 32
//                                       bits (sign-extended for a signed type)
//   embedded message                    EncodeField, only when present
//   repeated message / text / int32     one field per element, in array order
//
// Reading goes by field number and accepts any order; numbers not in the table are
// skipped. Every object a read makes is charged to the decode's budget first
// (cProtoMessage.h), so no message makes a decode pass its memory bound. A known field with a wire type its kind does not take fails with
// EpbDecodeError "Invalid wire type" before anything is created or appended, so an
// embedded or repeated message field arriving as a varint or a fixed value never
// reads a payload it does not have.
//
// The tables are constant data; these routines keep no state and may run on any
// thread, each message object being used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/MiscUtils.h"
#include "kroll/link/cProtoBufUtils.h"
#include "kroll/link/cProtoMessage.h"

namespace orv {

enum class TKrollFieldKind : uint8_t {
  Int32,            // int32_t
  Bool,             // bool
  Double,           // double (dates too: days since 1970-01-01)
  String,           // std::string, UTF-8
  Bytes,            // TBytes
  EnumS8,           // enumeration held in a signed byte
  EnumU8,           // enumeration held in an unsigned byte
  EnumU16,          // enumeration held in an unsigned 16-bit number
  Message,          // std::unique_ptr<T>, null when absent
  RepeatedMessage,  // std::vector<T>
  RepeatedString,   // TDynArrayString
  RepeatedInt32,    // std::vector<int32_t>
};

struct TKrollMessageInfo;

struct TKrollFieldInfo {
  int32_t FieldNum;
  TKrollFieldKind Kind;
  uint32_t Offset;               // of the member within the message object
  const TKrollMessageInfo* Sub;  // the member's message class; null for other kinds
  const char* Name;              // the member's name
};

// One generated message class.
struct TKrollMessageInfo {
  const char* FullName;           // registered name, "Kroll.Pharmacy.Api.Data.Rx"
  const char* WireName;           // "Rx"
  const TKrollFieldInfo* Fields;  // declaration order = wire order
  const uint16_t* ByNumber;       // indexes into Fields, ascending by field number
  uint16_t FieldCount;
  uint32_t ObjectSize;  // sizeof the class, charged to a decode's budget per object made
  TProtoMakeFunction Make;
  // Access to members of this class held by another message (type-erased).
  const TProtoMessage* (*GetEmbedded)(const void* Member);  // null when absent
  TProtoMessage* (*EnsureEmbedded)(void* Member);           // creates it when absent
  size_t (*Count)(const void* Items);
  const TProtoMessage* (*At)(const void* Items, size_t Index);
  TProtoMessage* (*Append)(void* Items);  // a new element at the end
};

// Writes every field of Record (a message of Info's class) in declaration order into
// Buf with room BufSize; returns the bytes the whole output needs (see cProtoBufUtils.h
// for the bounded buffer).
int32_t KrollEncodeFields(const TKrollMessageInfo& Info, const void* Record, uint8_t* Buf,
                          int32_t BufSize);

// Reads BufSize bytes of fields into Record, a message of Info's class. Codec errors
// pass through; fields read before the fault keep their new values.
void KrollDecodeFields(const TKrollMessageInfo& Info, void* Record, const uint8_t* Buf,
                       int32_t BufSize);

// The field with number FieldNum, or null.
const TKrollFieldInfo* FindKrollField(const TKrollMessageInfo& Info, int32_t FieldNum);

// The member a field describes, inside Record.
inline void* KrollFieldMember(void* Record, const TKrollFieldInfo& Field) {
  return static_cast<char*>(Record) + Field.Offset;
}
inline const void* KrollFieldMember(const void* Record, const TKrollFieldInfo& Field) {
  return static_cast<const char*>(Record) + Field.Offset;
}

// Compile-time helpers for the generated tables: the kind and the message class of a
// member follow from its C++ type, so a table cannot disagree with its class.
namespace kroll_table {

template <class T>
struct TIsUniquePtr : std::false_type {};
template <class T>
struct TIsUniquePtr<std::unique_ptr<T>> : std::true_type {
  using Element = T;
};
template <class T>
struct TIsVector : std::false_type {};
template <class T>
struct TIsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

template <class TMember>
consteval TKrollFieldKind KindOf() {
  if constexpr (std::is_same_v<TMember, int32_t>) {
    return TKrollFieldKind::Int32;
  } else if constexpr (std::is_same_v<TMember, bool>) {
    return TKrollFieldKind::Bool;
  } else if constexpr (std::is_same_v<TMember, double>) {
    return TKrollFieldKind::Double;
  } else if constexpr (std::is_same_v<TMember, std::string>) {
    return TKrollFieldKind::String;
  } else if constexpr (std::is_same_v<TMember, TBytes>) {
    return TKrollFieldKind::Bytes;
  } else if constexpr (std::is_enum_v<TMember>) {
    using U = std::underlying_type_t<TMember>;
    static_assert(
        std::is_same_v<U, int8_t> || std::is_same_v<U, uint8_t> || std::is_same_v<U, uint16_t>,
        "enumerations are held in a signed or unsigned byte or 16 unsigned bits");
    if constexpr (std::is_same_v<U, int8_t>) return TKrollFieldKind::EnumS8;
    if constexpr (std::is_same_v<U, uint8_t>) return TKrollFieldKind::EnumU8;
    return TKrollFieldKind::EnumU16;
  } else if constexpr (TIsUniquePtr<TMember>::value) {
    return TKrollFieldKind::Message;
  } else if constexpr (std::is_same_v<TMember, TDynArrayString>) {
    return TKrollFieldKind::RepeatedString;
  } else if constexpr (std::is_same_v<TMember, std::vector<int32_t>>) {
    return TKrollFieldKind::RepeatedInt32;
  } else {
    static_assert(TIsVector<TMember>::value, "no wire kind for this member type");
    return TKrollFieldKind::RepeatedMessage;
  }
}

template <class TMember>
constexpr const TKrollMessageInfo* SubOf() {
  if constexpr (TIsUniquePtr<TMember>::value) {
    return &TIsUniquePtr<TMember>::Element::MessageInfo;
  } else if constexpr (TIsVector<TMember>::value) {
    using Element = typename TIsVector<TMember>::Element;
    if constexpr (std::is_base_of_v<TProtoMessage, Element>) return &Element::MessageInfo;
    return nullptr;
  } else {
    return nullptr;
  }
}

template <class T>
struct TOps {
  static const TProtoMessage* GetEmbedded(const void* Member) {
    return static_cast<const std::unique_ptr<T>*>(Member)->get();
  }
  static TProtoMessage* EnsureEmbedded(void* Member) {
    auto& Ptr = *static_cast<std::unique_ptr<T>*>(Member);
    if (!Ptr) Ptr = std::make_unique<T>();
    return Ptr.get();
  }
  static size_t Count(const void* Items) {
    return static_cast<const std::vector<T>*>(Items)->size();
  }
  static const TProtoMessage* At(const void* Items, size_t Index) {
    return &(*static_cast<const std::vector<T>*>(Items))[Index];
  }
  static TProtoMessage* Append(void* Items) {
    return &static_cast<std::vector<T>*>(Items)->emplace_back();
  }
};

template <class T, size_t N>
constexpr TKrollMessageInfo MakeInfo(const char* FullName, const char* WireName,
                                     const TKrollFieldInfo (&Fields)[N],
                                     const uint16_t (&ByNumber)[N]) {
  return {FullName,
          WireName,
          Fields,
          ByNumber,
          uint16_t(N),
          uint32_t(sizeof(T)),
          &T::Make,
          &TOps<T>::GetEmbedded,
          &TOps<T>::EnsureEmbedded,
          &TOps<T>::Count,
          &TOps<T>::At,
          &TOps<T>::Append};
}

// A message without fields.
template <class T>
constexpr TKrollMessageInfo MakeInfo(const char* FullName, const char* WireName) {
  return {FullName,
          WireName,
          nullptr,
          nullptr,
          0,
          uint32_t(sizeof(T)),
          &T::Make,
          &TOps<T>::GetEmbedded,
          &TOps<T>::EnsureEmbedded,
          &TOps<T>::Count,
          &TOps<T>::At,
          &TOps<T>::Append};
}

}  // namespace kroll_table

}  // namespace orv
