/*
 * Encodes and decodes the two string fields of a key/value route entry and registers the message
 * under its full name, so CreateProtoMessageByName can build one from an incoming wrapper.
 */
#include "kroll/link/KeyValuePair.h"

namespace orv {

namespace {

void DecodeMessageFieldCallback(const TpbProtoBufDecodeField& Field, TKeyValuePair& M) {
  // Field 1 fills Key and field 2 fills Value; any other field number is skipped, so unknown
  // fields in newer data do not fail the decode.
  switch (Field.FieldNum) {
    case 1: pbReadFieldString(Field, M.Key); break;
    case 2: pbReadFieldString(Field, M.Value); break;
    default: break;
  }
}

}  // namespace

std::unique_ptr<TProtoMessage> TKeyValuePair::Make() { return std::make_unique<TKeyValuePair>(); }

void TKeyValuePair::RegisterMessageUnit() {
  RegisterProtoMessage("Kroll.Common.KxProto.Messages.KeyValuePair", &Make);
}

std::string TKeyValuePair::NameOfProtoMessage() const { return "KeyValuePair"; }

int32_t TKeyValuePair::EncodeData(uint8_t* Buf, int32_t BufSize) const {
  int32_t Size = 0;
  // Each write goes at the running offset Size, with the space left, and the sizes add up to the
  // encoded length.
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 1, Key);
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 2, Value);
  return Size;
}

int32_t TKeyValuePair::DecodeData(const uint8_t* Buf, int32_t BufSize) {
  pbReadMessage(Buf, BufSize, DecodeMessageFieldCallback, *this);
  // Reports the whole buffer as consumed, whatever the fields held.
  return BufSize;
}

}  // namespace orv
