/*
 * Tests TPingRequest's two length-delimited fields, Value as field 1 and ValueBytes as field 2,
 * and that TPingResponse reads and writes the same layout under its own message name.
 */
#include "kroll/link/PingRequest.h"

#include <gtest/gtest.h>

#include "WireTestSupport.h"
#include "kroll/link/PingResponse.h"

namespace orv {

using test::Hex;
using test::ToHex;

TEST(PingRequest, EncodesBothFieldsEvenWhenEmpty) {
  TPingRequest Ping;
  // Both fields are written even when empty: each as its tag followed by the length 00.
  EXPECT_EQ(ToHex(Ping.Encode()), "0A 00 12 00");
  Ping.Value = "Value";
  Ping.ValueBytes = TBytes{'V', 'a', 'l', 'u', 'e', 'B', 'y', 't', 'e', 's'};
  EXPECT_EQ(ToHex(Ping.Encode()), "0A 05 56 61 6C 75 65 12 0A 56 61 6C 75 65 42 79 74 65 73");
}

TEST(PingRequest, RoundTripKeepsBinaryBytes) {
  TPingRequest Sent;
  Sent.Value = "ping";
  // 00, 80 and FF are not valid UTF-8 text on their own, so this checks that ValueBytes travels as
  // raw bytes.
  Sent.ValueBytes = TBytes{0x00, 0x80, 0xFF, 0x0A};
  TPingRequest Back;
  Back.Decode(Sent.Encode());
  EXPECT_EQ(Back.Value, "ping");
  EXPECT_EQ(Back.ValueBytes, Sent.ValueBytes);
}

TEST(PingResponse, ReadsWhatARequestWrites) {
  TPingRequest Request;
  Request.Value = "echo";
  Request.ValueBytes = TBytes{1, 2, 3};
  TPingResponse Response;
  Response.Decode(Request.Encode());
  EXPECT_EQ(Response.NameOfProtoMessage(), "PingResponse");
  EXPECT_EQ(Response.Value, "echo");
  EXPECT_EQ(Response.ValueBytes, Request.ValueBytes);
  // Re-encoding the response gives exactly the request's bytes, so the two types share one wire
  // layout.
  EXPECT_EQ(Response.Encode(), Request.Encode());
  EXPECT_THROW(Response.Decode(Hex("10 01")), EpbDecodeError) << "bytes sent as a varint";
}

}  // namespace orv
