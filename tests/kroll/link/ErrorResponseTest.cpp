/*
 * Checks TErrorResponse at the byte level: the exact encoding of a negative error number, a round
 * trip of all four fields that test::ProtocDecodeRaw reads the same way, and which wire forms
 * Decode accepts for the error number. A wrong wire type raises EpbDecodeError and keeps the
 * fields decoded before it.
 */
#include "kroll/link/ErrorResponse.h"

#include <gtest/gtest.h>

#include "WireTestSupport.h"

namespace orv {

using test::Hex;
using test::ToHex;

// Empty strings still go out as zero-length fields, and -1 is written as its 32-bit pattern in
// five varint bytes, not sign-extended to ten.
TEST(ErrorResponse, NegativeErrorNumberTravelsInFiveBytes) {
  TErrorResponse Error;
  Error.ErrorNumber = -1;
  EXPECT_EQ(ToHex(Error.Encode()), "0A 00 12 00 18 FF FF FF FF 0F 22 00");
}

TEST(ErrorResponse, RoundTripAndProtocAgree) {
  TErrorResponse Sent;
  Sent.OriginalMessageName = "SearchRxRequest";
  Sent.OriginalMessageVersion = "1.0";
  // A large negative value makes Decode turn the unsigned 32-bit pattern back into the signed
  // number.
  Sent.ErrorNumber = -2147483647;
  Sent.ErrorMessage = "Rx not found";
  const TBytes Encoded = Sent.Encode();

  TErrorResponse Back;
  Back.Decode(Encoded);
  EXPECT_EQ(Back.OriginalMessageName, Sent.OriginalMessageName);
  EXPECT_EQ(Back.OriginalMessageVersion, Sent.OriginalMessageVersion);
  EXPECT_EQ(Back.ErrorNumber, Sent.ErrorNumber);
  EXPECT_EQ(Back.ErrorMessage, Sent.ErrorMessage);

  // 2147483649 is -2147483647 as a 32-bit pattern.
  EXPECT_EQ(test::ProtocDecodeRaw(Encoded),
            "1: \"SearchRxRequest\"\n2: \"1.0\"\n3: 2147483649\n4: \"Rx not found\"\n");
}

TEST(ErrorResponse, ErrorNumberAcceptsVarintOrFixed32Only) {
  struct TCase {
    const char* Bytes;
    int32_t Expected;
  };
  const TCase Cases[] = {
      {"18 FF FF FF FF 0F", -1},
      {"18 FF FF FF FF FF FF FF FF FF 01", -1},  // the 64-bit form of -1
      {"1D 2A 00 00 00", 42},                    // wire type 5, little-endian
      {"1D FF FF FF 7F", 2147483647},
      {"18", 0},                                 // the buffer ends after the tag
  };
  for (const TCase& Case : Cases) {
    TErrorResponse Error;
    // Each case starts from 99, so a field Decode skipped would show. The bare tag case expects 0,
    // so a truncated number resets the field rather than keeping the old value.
    Error.ErrorNumber = 99;
    Error.Decode(Hex(Case.Bytes));
    EXPECT_EQ(Error.ErrorNumber, Case.Expected) << Case.Bytes;
  }

  TErrorResponse Error;
  try {
    // Field 4 ("ok") decodes first, then field 3 comes with the length-delimited wire type, which
    // ErrorNumber refuses.
    Error.Decode(Hex("22 02 6F 6B 1A 01 31"));
    FAIL() << "no error";
  } catch (const EpbDecodeError& Failure) {
    EXPECT_STREQ(Failure.what(), "Invalid wire type");
  }
  EXPECT_EQ(Error.ErrorMessage, "ok") << "the field before the fault is kept";
}

}  // namespace orv
