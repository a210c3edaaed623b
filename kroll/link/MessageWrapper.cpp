/*
 * Encodes and decodes the Kroll frame envelope as protocol-buffer fields 1 to 15, using the field
 * writers and field loop of cProtoBufUtils. EncodeData chains one writer per field through a
 * running Size. DecodeData hands each field found by pbReadMessage to the file-local callback,
 * which stores it by field number. Make lets the registry create an empty wrapper from the full
 * wire name.
 */
#include "kroll/link/MessageWrapper.h"

namespace orv {

namespace {

// Unknown numbers are skipped. A scalar field seen twice keeps its last value, since each reader
// overwrites. Enums keep the low byte of the int32, so 300 arrives as 44.
void DecodeMessageFieldCallback(const TpbProtoBufDecodeField& Field, TMessageWrapper& M) {
  switch (Field.FieldNum) {
    case 1: pbReadFieldString(Field, M.MessageId); break;
    case 2: pbReadFieldDouble(Field, M.MessageDateTimeUTC); break;
    case 3: pbReadFieldString(Field, M.MessageName); break;
    case 4: pbReadFieldString(Field, M.MessageVersion); break;
    case 5: pbReadFieldString(Field, M.MessageOriginator); break;
    case 6: DecodeEnumField(Field, M.MessageContentEncryptionType); break;
    case 7: pbReadFieldBytes(Field, M.MessageContent); break;
    case 8: DecodeEnumField(Field, M.MessageTransportChecksumType); break;
    case 9: pbReadFieldBytes(Field, M.MessageTransportChecksum); break;
    case 10: DecodeEnumField(Field, M.MessageContentChecksumType); break;
    case 11: pbReadFieldBytes(Field, M.MessageContentChecksum); break;
    case 12: DecodeRepeatedElement(Field, M.MessageRoute); break;
    case 13: pbReadFieldString(Field, M.UserAuthenticationToken); break;
    case 14: pbReadFieldBool(Field, M.IsResponse); break;
    case 15: pbReadFieldInt32(Field, M.SerializationVersion); break;
    default: break;
  }
}

}  // namespace

std::unique_ptr<TProtoMessage> TMessageWrapper::Make() { return std::make_unique<TMessageWrapper>(); }

void TMessageWrapper::RegisterMessageUnit() {
  RegisterProtoMessage("Kroll.Common.KxProto.Messages.MessageWrapper", &Make);
}

std::string TMessageWrapper::NameOfProtoMessage() const { return "MessageWrapper"; }

// Every field is written even at its default: an empty MessageId still takes tag 0x0A and length 0
// (two bytes), and the double takes nine. pbOffset turns Buf null once Size passes BufSize, so the
// remaining writers only measure. A result above BufSize means the envelope did not fit, and a
// null Buf gives the size needed.
int32_t TMessageWrapper::EncodeData(uint8_t* Buf, int32_t BufSize) const {
  int32_t Size = 0;
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 1, MessageId);
  Size += pbWriteFieldDouble(pbOffset(Buf, BufSize, Size), BufSize - Size, 2, MessageDateTimeUTC);
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 3, MessageName);
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 4, MessageVersion);
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 5, MessageOriginator);
  Size += EncodeEnumField(pbOffset(Buf, BufSize, Size), BufSize - Size, 6, MessageContentEncryptionType);
  Size += pbWriteFieldBytes(pbOffset(Buf, BufSize, Size), BufSize - Size, 7, MessageContent);
  Size += EncodeEnumField(pbOffset(Buf, BufSize, Size), BufSize - Size, 8, MessageTransportChecksumType);
  Size += pbWriteFieldBytes(pbOffset(Buf, BufSize, Size), BufSize - Size, 9, MessageTransportChecksum);
  Size += EncodeEnumField(pbOffset(Buf, BufSize, Size), BufSize - Size, 10, MessageContentChecksumType);
  Size += pbWriteFieldBytes(pbOffset(Buf, BufSize, Size), BufSize - Size, 11, MessageContentChecksum);
  Size += EncodeRepeatedField(pbOffset(Buf, BufSize, Size), BufSize - Size, 12, MessageRoute);
  Size += pbWriteFieldString(pbOffset(Buf, BufSize, Size), BufSize - Size, 13, UserAuthenticationToken);
  Size += pbWriteFieldBool(pbOffset(Buf, BufSize, Size), BufSize - Size, 14, IsResponse);
  Size += pbWriteFieldInt32(pbOffset(Buf, BufSize, Size), BufSize - Size, 15, SerializationVersion);
  return Size;
}

int32_t TMessageWrapper::DecodeData(const uint8_t* Buf, int32_t BufSize) {
  pbReadMessage(Buf, BufSize, DecodeMessageFieldCallback, *this);
  // Reports the whole buffer as used; malformed input raises from pbReadMessage instead.
  return BufSize;
}

}  // namespace orv
