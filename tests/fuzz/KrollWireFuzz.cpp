// libFuzzer target for the Kroll wire reader: any byte string handed to the envelope
// and message decoders either decodes or raises one of the codec's two errors, and
// never reads outside its buffer. What decodes re-encodes stably. Built and run by
// tests/fuzz/run_fuzz.sh, not by CTest.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kroll/link/ErrorResponse.h"
#include "kroll/link/MessageWrapper.h"
#include "kroll/link/PingRequest.h"
#include "kroll/link/cProtoBufUtils.h"

namespace {

using namespace orv;

// Decodes Image into a new TMessage; true when it decoded without a codec error.
template <class TMessage>
bool DecodeInto(const TBytes& Image, TMessage& Message) {
  try {
    Message.Decode(Image);
    return true;
  } catch (const EpbVarIntError&) {
  } catch (const EpbDecodeError&) {
  }
  return false;
}

// A decoded message encodes, and that encoding reads back to the same bytes.
template <class TMessage>
void CheckStable(const TMessage& Message) {
  const TBytes Encoded = Message.Encode();
  TMessage Back;
  Back.Decode(Encoded);
  if (Back.Encode() != Encoded) std::abort();
}

// Every reader on every field: each either reads or raises a codec error.
void ReadEveryWay(const TpbProtoBufDecodeField& Field, int& /*Unused*/) {
  int32_t I = 0;
  double D = 0;
  bool B = false;
  std::string S;
  TBytes Y;
  try { pbReadFieldInt32(Field, I); } catch (const EpbVarIntError&) {} catch (const EpbDecodeError&) {}
  try { pbReadFieldDouble(Field, D); } catch (const EpbDecodeError&) {}
  try { pbReadFieldBool(Field, B); } catch (const EpbVarIntError&) {} catch (const EpbDecodeError&) {}
  try { pbReadFieldString(Field, S); } catch (const EpbDecodeError&) {}
  try { pbReadFieldBytes(Field, Y); } catch (const EpbDecodeError&) {}
  if (Field.WireType == TpbWireType::pwtVarBytes && S.size() != static_cast<size_t>(Field.ValueVarBytesLen)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const TBytes Image(Data, Data + Size);

  TMessageWrapper Wrapper;
  if (DecodeInto(Image, Wrapper)) {
    CheckStable(Wrapper);
    // The client decodes the content as the answer it names.
    TErrorResponse Error;
    if (DecodeInto(Wrapper.MessageContent, Error)) CheckStable(Error);
  }
  TPingRequest Ping;
  if (DecodeInto(Image, Ping)) CheckStable(Ping);

  int Unused = 0;
  try {
    pbReadMessage(Data, static_cast<int32_t>(Size), ReadEveryWay, Unused);
  } catch (const EpbVarIntError&) {
  } catch (const EpbDecodeError&) {
  }
  return 0;
}
