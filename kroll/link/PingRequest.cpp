/*
 * Encodes and decodes the ping request as two length-delimited fields, the text Value (1) and the
 * raw ValueBytes (2), through the shared writers and field loop. The callback has internal
 * linkage, so each message file can use the same name.
 */
#include "kroll/link/PingRequest.h"

namespace orv {

namespace {

void DecodeMessageFieldCallback(const TpbProtoBufDecodeField& Field, TPingRequest& M) {
  switch (Field.FieldNum) {
    case 1: pbReadFieldString(Field, M.Value); break;
    case 2: pbReadFieldBytes(Field, M.ValueBytes); break;
    default: break;
  }
}

}  // namespace

std::unique_ptr<TProtoMessage> TPingRequest::Make() { return std::make_unique<TPingRequest>(); }

void TPingRequest::RegisterMessageUnit() {
  RegisterProtoMessage("Kroll.Common.KxProto.Messages.PingRequest", &Make);
}

std::string TPingRequest::NameOfProtoMessage() const { return "PingRequest"; }

// Both fields go out even when empty, two bytes each, so an empty ping encodes to four bytes.
int32_t TPingRequest::EncodeData(uint8_t* Buf, int32_t BufSize) const {
  int32_t Size = 0;
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 1, Value);
  Size += pbWriteFieldBytes(pbOffset(Buf, BufSize, Size), BufSize - Size, 2, ValueBytes);
  return Size;
}

int32_t TPingRequest::DecodeData(const uint8_t* Buf, int32_t BufSize) {
  pbReadMessage(Buf, BufSize, DecodeMessageFieldCallback, *this);
  return BufSize;
}

}  // namespace orv
