#include "kroll/link/cProtoMessage.h"

#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/StrFormat.h"

namespace orv {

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

std::string UpperCase(std::string Text) {
  for (char& Ch : Text) {
    if (Ch >= 'a' && Ch <= 'z') Ch = static_cast<char>(Ch - 'a' + 'A');
  }
  return Text;
}

std::unique_ptr<TProtoMessage> MakeFrom(const TRegistryList& List, const std::string& Key) {
  auto Found = List.find(Key);
  return Found == List.end() ? nullptr : Found->second();
}

// The sizes of the nested message values of one encoding, in the order their values
// start. The measuring pass records each size once; the writing pass walks the same
// fields in the same order and reads them back, so no nested message is measured twice.
struct TNestedSizes {
  std::vector<int32_t> Sizes;
  size_t Next = 0;
  bool Writing = false;
};

thread_local TNestedSizes* ActiveSizes = nullptr;

[[noreturn, gnu::cold]] void PassesDisagree(const std::string& Name, int32_t Written,
                                            int32_t Measured) {
  throw std::logic_error(Format("Assertion failure (%s: %d != %d)", Name, Written, Measured));
}

// Makes Sizes the plan of the calling thread's encoding for the scope's lifetime.
class TNestedSizesScope {
 public:
  explicit TNestedSizesScope(TNestedSizes& Sizes) : FPrevious(ActiveSizes) { ActiveSizes = &Sizes; }
  ~TNestedSizesScope() { ActiveSizes = FPrevious; }
  TNestedSizesScope(const TNestedSizesScope&) = delete;
  TNestedSizesScope& operator=(const TNestedSizesScope&) = delete;

 private:
  TNestedSizes* FPrevious;
};

}  // namespace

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
  TNestedSizes Sizes;
  TNestedSizesScope Scope(Sizes);
  const int32_t Size = EncodeData(nullptr, 0);
  if (Size > kProtoEncodeBufferSize) {
    throw std::runtime_error(
        Format("Encoded message size %d exceeds buffer size %d", Size, kProtoEncodeBufferSize));
  }
  // Written straight into the image handed back: no buffer to copy out of.
  TBytes Image(static_cast<size_t>(Size));
  Sizes.Writing = true;
  EncodeData(Image.data(), Size);
  return Image;
}

void TProtoMessage::Decode(const TBytes& Image) {
  if (Image.empty()) return;
  if (Image.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw EpbDecodeError("Invalid buffer");
  }
  DecodeData(Image.data(), static_cast<int32_t>(Image.size()));
}

int32_t TProtoMessage::EncodeValue(uint8_t* Buf, int32_t BufSize) const {
  TNestedSizes* Sizes = ActiveSizes;
  if (Sizes == nullptr) return EncodeOutermostValue(Buf, BufSize);
  if (!Sizes->Writing) {
    const size_t Slot = Sizes->Sizes.size();
    Sizes->Sizes.push_back(0);
    const int32_t Measured = EncodeData(nullptr, 0);
    Sizes->Sizes[Slot] = Measured;
    return pbWriteLength(nullptr, 0, Measured) + Measured;
  }
  if (Sizes->Next >= Sizes->Sizes.size()) PassesDisagree(NameOfProtoMessage(), -1, -1);
  const int32_t Measured = Sizes->Sizes[Sizes->Next++];
  const int32_t Prefix = pbWriteLength(Buf, BufSize, Measured);
  const int32_t Written = EncodeData(pbOffset(Buf, BufSize, Prefix), BufSize - Prefix);
  // The message is not changed between the passes, so they always agree.
  if (Written != Measured) PassesDisagree(NameOfProtoMessage(), Written, Measured);
  return Prefix + Written;
}

int32_t TProtoMessage::EncodeOutermostValue(uint8_t* Buf, int32_t BufSize) const {
  TNestedSizes Own;
  TNestedSizesScope Scope(Own);
  EncodeValue(nullptr, 0);
  Own.Writing = true;
  return EncodeValue(Buf, BufSize);
}

int32_t TProtoMessage::EncodeField(uint8_t* Buf, int32_t BufSize, int32_t FieldNum) const {
  const int32_t Tag = pbWriteTag(Buf, BufSize, FieldNum, TpbWireType::pwtVarBytes);
  return Tag + EncodeValue(pbOffset(Buf, BufSize, Tag), BufSize - Tag);
}

int32_t TProtoMessage::DecodeValue(const uint8_t* Buf, int32_t BufSize) {
  uint32_t Length = 0;
  const int32_t Prefix = pbReadLength(Buf, BufSize, Length);
  if (Length > static_cast<uint32_t>(BufSize - Prefix)) throw EpbDecodeError("Invalid buffer");
  DecodeData(Buf + Prefix, static_cast<int32_t>(Length));
  return Prefix + static_cast<int32_t>(Length);
}

void TProtoMessage::DecodeField(const TpbProtoBufDecodeField& Field) {
  if (Field.WireType != TpbWireType::pwtVarBytes) throw EpbDecodeError("Invalid wire type");
  DecodeData(Field.ValueVarBytesPtr, Field.ValueVarBytesLen);
}

int32_t EncodeRepeatedField(uint8_t* Buf, int32_t BufSize, int32_t FieldNum,
                            const TDynArrayString& Items) {
  int32_t Size = 0;
  for (const std::string& Item : Items) {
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
  pbReadFieldString(Field, Items.emplace_back());
}

void DecodeRepeatedElement(const TpbProtoBufDecodeField& Field, std::vector<int32_t>& Items) {
  pbReadFieldInt32(Field, Items.emplace_back());
}

void SplitProtoMessageName(const std::string& Name, std::string& Package, std::string& ShortName) {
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
  if (Name.find('.') != std::string::npos) return MakeFrom(FullNameList(), Key);
  if (!Namespace.empty()) {
    if (auto Message = MakeFrom(FullNameList(), UpperCase(Namespace) + "." + Key)) return Message;
  }
  return MakeFrom(ShortNameList(), Key);
}

}  // namespace orv
