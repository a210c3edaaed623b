/*
 * Implements the shared machinery of Kroll messages: two-pass encoding, bounded decoding and the
 * name registry. Encode first measures with a null buffer, which stores each nested message's size
 * in it, then writes under a thread-local planned-write flag so nested messages reuse those sizes.
 * Decode opens a per-thread budget scope that repeated-element readers charge before they grow
 * their arrays. Registration fills two upper-cased maps, one for full names and one for short
 * names, which CreateProtoMessageByName searches.
 */
#include "kroll/link/cProtoMessage.h"

#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/StrFormat.h"

namespace orv {

// constinit gives the flag its value without dynamic initialisation, so it is false before any
// start-up code runs.
constinit thread_local bool pbDetail::PlannedWrite = false;

namespace {

using TRegistryList = std::unordered_map<std::string, TProtoMakeFunction>;

// Built on first use, so registration works whatever order start-up runs in.
TRegistryList& FullNameList() {
  static TRegistryList List;
  return List;
}

TRegistryList& ShortNameList() {
  static TRegistryList List;
  return List;
}

// Only ASCII letters change, so the lookup ignores case for ASCII names alone.
std::string UpperCase(std::string Text) {
  for (char& Ch : Text) {
    if (Ch >= 'a' && Ch <= 'z') Ch = static_cast<char>(Ch - 'a' + 'A');
  }
  return Text;
}

std::unique_ptr<TProtoMessage> MakeFrom(const TRegistryList& List, const std::string& Key) {
  auto Found = List.find(Key);
  // Null when the key is unknown; otherwise each call makes a new object.
  return Found == List.end() ? nullptr : Found->second();
}

// Marks the calling thread's write as planned for the scope's lifetime.
class TPlannedWriteScope {
 public:
  // Saving the previous value lets nested scopes restore the outer state instead of clearing it
  // early.
  TPlannedWriteScope() : FPrevious(pbDetail::PlannedWrite) { pbDetail::PlannedWrite = true; }
  ~TPlannedWriteScope() { pbDetail::PlannedWrite = FPrevious; }
  TPlannedWriteScope(const TPlannedWriteScope&) = delete;
  TPlannedWriteScope& operator=(const TPlannedWriteScope&) = delete;

 private:
  bool FPrevious;
};

}  // namespace

constinit thread_local pbDetail::TDecodeBudget pbDetail::DecodeBudget;

void pbDetail::DecodeBoundPassed() { throw EpbDecodeError(kProtoDecodeBoundText); }

TProtoDecodeScope::TProtoDecodeScope() {
  // Only the outermost scope resets Used, so inner decodes add to the same total.
  if (pbDetail::DecodeBudget.Depth++ == 0) pbDetail::DecodeBudget.Used = 0;
}

TProtoDecodeScope::~TProtoDecodeScope() { --pbDetail::DecodeBudget.Depth; }

size_t TProtoDecodeScope::Used() {
  // Returns 0 when no scope is open, even if an earlier decode left Used nonzero.
  return pbDetail::DecodeBudget.Depth > 0 ? pbDetail::DecodeBudget.Used : 0;
}

void TProtoMessage::AppendJSONFields(std::string& /*Json*/, bool& /*First*/) const {}

int32_t TProtoMessage::EncodeData(uint8_t* /*Buf*/, int32_t /*BufSize*/) const { return 0; }

int32_t TProtoMessage::DecodeData(const uint8_t* /*Buf*/, int32_t /*BufSize*/) { return 0; }

std::string TProtoMessage::NameOfProtoMessage() const { return {}; }

std::string TProtoMessage::ToJSON() const {
  std::string Json = "{";
  bool First = true;
  AppendJSONFields(Json, First);
  Json += "}";
  return Json;
}

TBytes TProtoMessage::Encode() const {
  const int32_t Size = EncodeData(nullptr, 0);
  // The measuring pass alone decides this, so an oversized message throws before any buffer is
  // allocated.
  if (Size > kProtoEncodeBufferSize) {
    throw std::runtime_error(
        Format("Encoded message size %d exceeds buffer size %d", Size, kProtoEncodeBufferSize));
  }
  // A message that encodes to zero bytes gives an empty image without a write pass.
  if (Size == 0) return {};
  // Written straight into the image handed back: no buffer to copy out of. The room is
  // exact, so every nested message of the write gets a buffer and its kept size.
  TBytes Image(static_cast<size_t>(Size));
  TPlannedWriteScope Planned;
  EncodeData(Image.data(), Size);
  return Image;
}

void TProtoMessage::Decode(const TBytes& Image) {
  if (Image.empty()) return;
  if (Image.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw EpbDecodeError("Invalid buffer");
  }
  TProtoDecodeScope Budget;
  DecodeData(Image.data(), static_cast<int32_t>(Image.size()));
}

void TProtoMessage::PassesDisagree(int32_t Written, int32_t Measured) const {
  throw std::logic_error(
      Format("Assertion failure (%s: %d != %d)", NameOfProtoMessage(), Written, Measured));
}

int32_t TProtoMessage::EncodeOutermostValue(uint8_t* Buf, int32_t BufSize) const {
  // This measuring pass stores every nested size, which the planned write below reads back.
  EncodeValue(nullptr, 0);
  TPlannedWriteScope Planned;
  return EncodeValue(Buf, BufSize);
}

int32_t TProtoMessage::DecodeValue(const uint8_t* Buf, int32_t BufSize) {
  uint32_t Length = 0;
  const int32_t Prefix = pbReadLength(Buf, BufSize, Length);
  // For example, with BufSize 10, a one-byte prefix and Length 12, 12 exceeds the 9 bytes left and
  // the call throws.
  if (Length > static_cast<uint32_t>(BufSize - Prefix)) throw EpbDecodeError("Invalid buffer");
  DecodeData(Buf + Prefix, static_cast<int32_t>(Length));
  return Prefix + static_cast<int32_t>(Length);
}

void TProtoMessage::DecodeField(const TpbProtoBufDecodeField& Field) {
  // An embedded message can arrive only as length-delimited bytes.
  if (Field.WireType != TpbWireType::pwtVarBytes) throw EpbDecodeError("Invalid wire type");
  DecodeData(Field.ValueVarBytesPtr, Field.ValueVarBytesLen);
}

int32_t EncodeRepeatedField(uint8_t* Buf, int32_t BufSize, int32_t FieldNum,
                            const TDynArrayString& Items) {
  int32_t Size = 0;
  for (const std::string& Item : Items) {
    // pbOffset advances the buffer by Size, so elements are written back to back.
    Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, FieldNum, Item);
  }
  return Size;
}

int32_t EncodeRepeatedField(uint8_t* Buf, int32_t BufSize, int32_t FieldNum,
                            const std::vector<int32_t>& Items) {
  int32_t Size = 0;
  for (int32_t Item : Items) {
    Size += pbWriteFieldInt32(pbOffset(Buf, BufSize, Size), BufSize - Size, FieldNum, Item);
  }
  return Size;
}

void DecodeRepeatedElement(const TpbProtoBufDecodeField& Field, TDynArrayString& Items) {
  // The charge comes before emplace_back, so a decode over the bound throws before the array
  // grows.
  pbChargeDecode(kProtoRepeatedCharge * sizeof(std::string));
  std::string& Item = Items.emplace_back();
  pbReadFieldString(Field, Item);
  pbChargeTextHeap(Item);
}

void DecodeRepeatedElement(const TpbProtoBufDecodeField& Field, std::vector<int32_t>& Items) {
  pbChargeDecode(kProtoRepeatedCharge * sizeof(int32_t));
  pbReadFieldInt32(Field, Items.emplace_back());
}

void pbChargeTextHeap(const std::string& Item) {
  // A text longer than the string's own room has a heap block of its own.
  if (Item.size() > std::string().capacity()) pbChargeDecode(Item.size() + 1);
}

void SplitProtoMessageName(const std::string& Name, std::string& Package, std::string& ShortName) {
  // The split is at the last dot, so "Kroll.Pkg.Foo" gives package "Kroll.Pkg" and short name
  // "Foo".
  const size_t Dot = Name.rfind('.');
  if (Dot == std::string::npos) {
    Package.clear();
    ShortName = Name;
  } else {
    Package = Name.substr(0, Dot);
    ShortName = Name.substr(Dot + 1);
  }
}

void RegisterProtoMessage(const std::string& Name, TProtoMakeFunction Make) {
  std::string Package, ShortName;
  SplitProtoMessageName(Name, Package, ShortName);
  // emplace keeps an existing entry: the first registration of a key stays in force.
  if (!Package.empty()) FullNameList().emplace(UpperCase(Name), Make);
  ShortNameList().emplace(UpperCase(ShortName), Make);
}

std::unique_ptr<TProtoMessage> CreateProtoMessageByName(const std::string& Name,
                                                        const std::string& Namespace) {
  const std::string Key = UpperCase(Name);
  // A dotted name is looked up among full names only, never as a short name.
  if (Name.find('.') != std::string::npos) return MakeFrom(FullNameList(), Key);
  if (!Namespace.empty()) {
    // With Name "foo" and Namespace "Kroll.Pkg", this tries "KROLL.PKG.FOO" first and then "FOO"
    // among the short names.
    if (auto Message = MakeFrom(FullNameList(), UpperCase(Namespace) + "." + Key)) return Message;
  }
  return MakeFrom(ShortNameList(), Key);
}

}  // namespace orv
