#pragma once
// TProtoMessage, the base of every Kroll message, and the process-wide message
// registry that makes a message object from the name the peer sends.
//
// The per-message contract (the envelope messages follow it, and generated messages
// are emitted to it). For a message with wire name "Foo" in package "Kroll.Pkg":
//
//   class TFoo final : public TProtoMessage {
//    public:
//     // Fields as public members in declaration order (= wire order), each with its
//     // default as a member initialiser:
//     //   int32 -> int32_t, bool -> bool, double -> double, text -> std::string,
//     //   bytes -> TBytes, enumeration -> its enum type (e.g. `enum class X : int8_t`;
//     //   the underlying type's sign decides the widening),
//     //   embedded message -> std::unique_ptr<TSub> (null when absent),
//     //   repeated message -> std::vector<TSub> (alias TDynArraySub; elements are
//     //   values, so never null), repeated text -> TDynArrayString,
//     //   repeated int32 -> std::vector<int32_t>.
//     static std::unique_ptr<TProtoMessage> Make();   // the registry's make function
//     static void RegisterMessageUnit();               // RegisterProtoMessage("Kroll.Pkg.Foo", &Make)
//     std::string NameOfProtoMessage() const override; // "Foo"
//     int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override;
//     int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override;
//   };
//
// EncodeData writes every field in declaration order and returns the sum of the sizes:
//
//   int32_t Size = 0;
//   Size += pbWriteFieldInt32(pbOffset(Buf, BufSize, Size), BufSize - Size, 1, Count);
//   Size += EncodeEnumField(pbOffset(Buf, BufSize, Size), BufSize - Size, 2, Kind);
//   if (Sub) Size += Sub->EncodeField(pbOffset(Buf, BufSize, Size), BufSize - Size, 3);
//   Size += EncodeRepeatedField(pbOffset(Buf, BufSize, Size), BufSize - Size, 4, Items);
//   return Size;
//
// Scalars (int32, bool, double, text, bytes, enumerations) are always written, also at
// their default; an absent embedded message and an empty repeated field write nothing.
// DecodeData runs the field loop with a field callback in the unit's anonymous
// namespace and returns BufSize:
//
//   void DecodeMessageFieldCallback(const TpbProtoBufDecodeField& Field, TFoo& M) {
//     switch (Field.FieldNum) {
//       case 1: pbReadFieldInt32(Field, M.Count); break;
//       case 2: DecodeEnumField(Field, M.Kind); break;
//       case 3: if (!M.Sub) M.Sub = std::make_unique<TSub>(); M.Sub->DecodeField(Field); break;
//       case 4: DecodeRepeatedElement(Field, M.Items); break;
//       default: break;  // unknown numbers are skipped
//     }
//   }
//   pbReadMessage(Buf, BufSize, DecodeMessageFieldCallback, *this); return BufSize;
//
// A message declares no destructor and no copy or move operations of its own: its
// members own what they hold, and the implicit moves let it be a repeated element.
// Enumeration fields use EncodeEnumField / DecodeEnumField of cProtoBufUtils.h.
// EncodeValue, EncodeField, DecodeValue and DecodeField are the same for every message
// and live here. Registration is explicit: start-up calls each unit's
// RegisterMessageUnit (through RegisterKrollLinkMessages and its generated peers)
// before the Kroll link is used; self-registering statics would be dropped by the
// linker from a static library.
//
// Threads: a message object is used by one thread at a time. (Encoding keeps each
// nested message's measured size in it, through relaxed atomics, so two threads that
// encode one unchanged message at once still agree and do not race.) The registry is
// filled on the starting thread before any other thread uses it and is only read
// afterwards; it takes no lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/MiscUtils.h"
#include "kroll/link/cProtoBufUtils.h"

namespace orv {

// The room Encode gives a top-level message.
inline constexpr int32_t kProtoEncodeBufferSize = 4000000;

// Decoding is bounded whatever the bytes hold: the elements one decode creates (each
// embedded message once when it is made; each repeated message, text or number three
// times its size, which covers its array's growth; a repeated text's own heap bytes)
// are charged to the decode's budget, and past kProtoDecodeMemoryBound the decode
// raises EpbDecodeError(kProtoDecodeBoundText). Plain fields are not charged: they never
// hold more than the bytes they come from.
inline constexpr size_t kProtoDecodeMemoryBound = size_t{256} << 20;
inline constexpr const char* kProtoDecodeBoundText =
    "Message holds more elements than a decode may create (256 MiB)";
// The charge of one repeated element of Size bytes.
inline constexpr size_t kProtoRepeatedCharge = 3;

// One budget for every decode the calling thread runs while the outermost scope lives;
// inner scopes share it. Decode opens one; the Kroll client opens one per frame, so its
// envelope and its content share one budget.
class TProtoDecodeScope {
 public:
  TProtoDecodeScope();
  ~TProtoDecodeScope();
  TProtoDecodeScope(const TProtoDecodeScope&) = delete;
  TProtoDecodeScope& operator=(const TProtoDecodeScope&) = delete;
  // What the calling thread's open budget has been charged so far (0 without one).
  static size_t Used();
};

namespace pbDetail {
// The calling thread's decode budget: open while Depth > 0.
struct TDecodeBudget {
  size_t Used = 0;
  int Depth = 0;
};
extern constinit thread_local TDecodeBudget DecodeBudget;
[[noreturn, gnu::cold]] void DecodeBoundPassed();
}  // namespace pbDetail

// Charges Bytes to the calling thread's open budget; raises EpbDecodeError
// (kProtoDecodeBoundText) once it passes the bound. Outside any scope it counts nothing.
inline void pbChargeDecode(size_t Bytes) {
  pbDetail::TDecodeBudget& Budget = pbDetail::DecodeBudget;
  if (Budget.Depth == 0) return;
  Budget.Used += Bytes;
  if (Budget.Used > kProtoDecodeMemoryBound) pbDetail::DecodeBoundPassed();
}
// Charges the heap block of a repeated text just read (none for a short one).
void pbChargeTextHeap(const std::string& Item);

namespace pbDetail {
// Set while the calling thread writes a message whose nested messages were all just
// measured: a nested message handed a buffer then writes with its kept size.
extern constinit thread_local bool PlannedWrite;
}  // namespace pbDetail

class TProtoMessage {
 public:
  TProtoMessage() = default;
  virtual ~TProtoMessage() = default;

  // JSON form; no message adds fields, so ToJSON gives "{}".
  virtual void AppendJSONFields(std::string& Json, bool& First) const;
  // Writes the fields into Buf (room BufSize); returns the bytes needed.
  virtual int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const;
  // Reads BufSize bytes of fields into this object; returns BufSize.
  virtual int32_t DecodeData(const uint8_t* Buf, int32_t BufSize);
  // The short wire name.
  virtual std::string NameOfProtoMessage() const;
  virtual std::string ToJSON() const;

  // The message's encoding. Raises "Encoded message size %d exceeds buffer size %d"
  // when it needs more than kProtoEncodeBufferSize bytes. One pass measures every
  // nested message once and keeps its size in it, a second writes into the returned
  // bytes with those sizes.
  TBytes Encode() const;
  // Reads Image into this object; an empty image does nothing. Codec errors pass
  // through; fields read before the fault keep their new values.
  void Decode(const TBytes& Image);

  // The message as a length-delimited value: varint length, then the fields. With a
  // null Buf it measures (and keeps the size for the write that follows).
  int32_t EncodeValue(uint8_t* Buf, int32_t BufSize) const { return EncodeValueOf(*this, Buf, BufSize); }
  // The message as field FieldNum of its parent: tag (wire type 2), then EncodeValue.
  int32_t EncodeField(uint8_t* Buf, int32_t BufSize, int32_t FieldNum) const {
    return EncodeFieldOf(*this, Buf, BufSize, FieldNum);
  }
  // EncodeValue and EncodeField of M, calling M's EncodeData directly when TMessage is a
  // final message class (the repeated-field writer's inner loop).
  template <class TMessage>
  static int32_t EncodeValueOf(const TMessage& M, uint8_t* Buf, int32_t BufSize);
  template <class TMessage>
  static int32_t EncodeFieldOf(const TMessage& M, uint8_t* Buf, int32_t BufSize, int32_t FieldNum) {
    const int32_t Tag = pbWriteTag(Buf, BufSize, FieldNum, TpbWireType::pwtVarBytes);
    return Tag + EncodeValueOf(M, pbOffset(Buf, BufSize, Tag), BufSize - Tag);
  }
  // Reads a varint length and that many bytes of fields; returns both sizes together.
  // Raises "Invalid buffer" when the length runs past BufSize.
  int32_t DecodeValue(const uint8_t* Buf, int32_t BufSize);
  // Reads the payload of a wire-type-2 field as this message's fields; any other wire
  // type raises "Invalid wire type".
  void DecodeField(const TpbProtoBufDecodeField& Field);

 protected:
  // Moves are for the repeated-field vectors of derived messages; copying and moving
  // through the base would slice.
  TProtoMessage(TProtoMessage&&) = default;
  TProtoMessage& operator=(TProtoMessage&&) = default;

 private:
  // The size of this message's fields as the last measuring pass found it, read back by
  // the write that follows. Relaxed atomics: two threads encoding one unchanged message
  // store the same value without a data race. Never copied: a moved-to message is
  // measured again before it is written.
  class TMeasuredSize {
   public:
    TMeasuredSize() = default;
    TMeasuredSize(const TMeasuredSize& /*Other*/) noexcept {}
    TMeasuredSize& operator=(const TMeasuredSize& /*Other*/) noexcept { return *this; }
    int32_t Get() const { return FValue.load(std::memory_order_relaxed); }
    void Set(int32_t Value) const { FValue.store(Value, std::memory_order_relaxed); }

   private:
    mutable std::atomic<int32_t> FValue{0};
  };

  // EncodeValue called with a buffer outside a planned write: measures, then writes.
  int32_t EncodeOutermostValue(uint8_t* Buf, int32_t BufSize) const;
  // Raises the logic error of a write that came out longer or shorter than measured.
  [[noreturn, gnu::cold]] void PassesDisagree(int32_t Written, int32_t Measured) const;

  TMeasuredSize FMeasuredSize;
};

template <class TMessage>
int32_t TProtoMessage::EncodeValueOf(const TMessage& M, uint8_t* Buf, int32_t BufSize) {
  const TProtoMessage& Base = M;
  if (Buf == nullptr) {
    // Measuring, or past the end of a short room: either way nothing is written.
    const int32_t Measured = M.EncodeData(nullptr, 0);
    Base.FMeasuredSize.Set(Measured);
    return pbWriteLength(nullptr, 0, Measured) + Measured;
  }
  if (!pbDetail::PlannedWrite) return Base.EncodeOutermostValue(Buf, BufSize);
  const int32_t Measured = Base.FMeasuredSize.Get();
  const int32_t Prefix = pbWriteLength(Buf, BufSize, Measured);
  const int32_t Written = M.EncodeData(pbOffset(Buf, BufSize, Prefix), BufSize - Prefix);
  // The message is not changed between the passes, so they always agree.
  if (Written != Measured) Base.PassesDisagree(Written, Measured);
  return Prefix + Written;
}

using TProtoMakeFunction = std::unique_ptr<TProtoMessage> (*)();
using TDynArrayString = std::vector<std::string>;

// Every element of a repeated field as its own field FieldNum, in array order.
template <class TElement>
int32_t EncodeRepeatedField(uint8_t* Buf, int32_t BufSize, int32_t FieldNum,
                            const std::vector<TElement>& Items) {
  int32_t Size = 0;
  for (const TElement& Item : Items) {
    Size += TProtoMessage::EncodeFieldOf(Item, pbOffset(Buf, BufSize, Size), BufSize - Size, FieldNum);
  }
  return Size;
}

int32_t EncodeRepeatedField(uint8_t* Buf, int32_t BufSize, int32_t FieldNum, const TDynArrayString& Items);
int32_t EncodeRepeatedField(uint8_t* Buf, int32_t BufSize, int32_t FieldNum,
                            const std::vector<int32_t>& Items);

// Appends one element read from Field, charged to the decode's budget first.
template <class TElement>
void DecodeRepeatedElement(const TpbProtoBufDecodeField& Field, std::vector<TElement>& Items) {
  pbChargeDecode(kProtoRepeatedCharge * sizeof(TElement));
  Items.emplace_back().DecodeField(Field);
}

void DecodeRepeatedElement(const TpbProtoBufDecodeField& Field, TDynArrayString& Items);
void DecodeRepeatedElement(const TpbProtoBufDecodeField& Field, std::vector<int32_t>& Items);

// Splits a full name at its last "."; without a dot the package is empty.
void SplitProtoMessageName(const std::string& Name, std::string& Package, std::string& ShortName);

// Records Make under the upper-cased full name (when Name has a package; a repeated
// full name adds nothing new, the first stays in force) and under the upper-cased
// short name unless that short name is already held. Start-up only.
void RegisterProtoMessage(const std::string& Name, TProtoMakeFunction Make);

// A new message by name, compared without regard to ASCII case: a name with a dot
// among the full names; else, with a namespace, Namespace + "." + Name among the full
// names and then Name among the short names; else Name among the short names.
// Null when nothing matches.
std::unique_ptr<TProtoMessage> CreateProtoMessageByName(const std::string& Name,
                                                        const std::string& Namespace);

}  // namespace orv
