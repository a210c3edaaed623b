/*
 * Encodes and decodes the ping answer with the same two fields as the ping request: Value as text
 * in field 1 and ValueBytes in field 2. Only the names differ, so equal contents give identical
 * bytes.
 */
#include "kroll/link/PingResponse.h"

namespace orv {

namespace {

void DecodeMessageFieldCallback(const TpbProtoBufDecodeField& Field, TPingResponse& M) {
  switch (Field.FieldNum) {
    case 1: pbReadFieldString(Field, M.Value); break;
    case 2: pbReadFieldBytes(Field, M.ValueBytes); break;
    default: break;
  }
}

}  // namespace

std::unique_ptr<TProtoMessage> TPingResponse::Make() { return std::make_unique<TPingResponse>(); }

void TPingResponse::RegisterMessageUnit() {
  RegisterProtoMessage("Kroll.Common.KxProto.Messages.PingResponse", &Make);
}

std::string TPingResponse::NameOfProtoMessage() const { return "PingResponse"; }

int32_t TPingResponse::EncodeData(uint8_t* Buf, int32_t BufSize) const {
  int32_t Size = 0;
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 1, Value);
  Size += pbWriteFieldBytes(pbOffset(Buf, BufSize, Size), BufSize - Size, 2, ValueBytes);
  return Size;
}

// Returns BufSize whether or not any field was known; unknown fields are ignored by the callback
// and malformed ones raise.
int32_t TPingResponse::DecodeData(const uint8_t* Buf, int32_t BufSize) {
  pbReadMessage(Buf, BufSize, DecodeMessageFieldCallback, *this);
  return BufSize;
}

}  // namespace orv
