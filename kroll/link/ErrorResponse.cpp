/*
 * Encodes and decodes the four fields of an error response by protobuf field number, and registers
 * Make as its factory under the full message name.
 */
#include "kroll/link/ErrorResponse.h"

namespace orv {

namespace {

void DecodeMessageFieldCallback(const TpbProtoBufDecodeField& Field, TErrorResponse& M) {
  // Field numbers other than 1 to 4 are ignored.
  switch (Field.FieldNum) {
    case 1: pbReadFieldString(Field, M.OriginalMessageName); break;
    case 2: pbReadFieldString(Field, M.OriginalMessageVersion); break;
    case 3: pbReadFieldInt32(Field, M.ErrorNumber); break;
    case 4: pbReadFieldString(Field, M.ErrorMessage); break;
    default: break;
  }
}

}  // namespace

std::unique_ptr<TProtoMessage> TErrorResponse::Make() { return std::make_unique<TErrorResponse>(); }

void TErrorResponse::RegisterMessageUnit() {
  RegisterProtoMessage("Kroll.Common.KxProto.Messages.ErrorResponse", &Make);
}

std::string TErrorResponse::NameOfProtoMessage() const { return "ErrorResponse"; }

int32_t TErrorResponse::EncodeData(uint8_t* Buf, int32_t BufSize) const {
  int32_t Size = 0;
  // Each field is written at the running offset with the remaining room, and Size adds up the
  // bytes each write reports.
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 1, OriginalMessageName);
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 2, OriginalMessageVersion);
  Size += pbWriteFieldInt32(pbOffset(Buf, BufSize, Size), BufSize - Size, 3, ErrorNumber);
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 4, ErrorMessage);
  return Size;
}

int32_t TErrorResponse::DecodeData(const uint8_t* Buf, int32_t BufSize) {
  pbReadMessage(Buf, BufSize, DecodeMessageFieldCallback, *this);
  // Reports the whole buffer as consumed, whatever the decoder read.
  return BufSize;
}

}  // namespace orv
