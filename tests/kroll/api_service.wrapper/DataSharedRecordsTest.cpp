// The two small records that many Kroll record families embed.

#include <gtest/gtest.h>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.CentralMaintLink_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.WorkflowCommentAlert_Unit.h"
#include "kroll/link/WireTestSupport.h"

namespace orv {

namespace {

using test::Hex;
using test::ToHex;

// Encodes Message as a nested field FieldNum into a 64-byte buffer, then trims the buffer to the
// byte count EncodeField returns; the message must fit in those 64 bytes.
std::string EncodedAsField(const TProtoMessage& Message, int32_t FieldNum) {
  TBytes Buffer(64);
  const int32_t Size = Message.EncodeField(Buffer.data(), 64, FieldNum);
  Buffer.resize(static_cast<size_t>(Size));
  return ToHex(Buffer);
}

}  // namespace

TEST(TCentralMaintLink, WritesBothFieldsAlways) {
  TCentralMaintLink Link;
  EXPECT_EQ(Link.NameOfProtoMessage(), "CentralMaintLink");
  // Both fields are written even at zero: tag 08 for field 1 and tag 10 for field 2.
  EXPECT_EQ(ToHex(Link.Encode()), "08 00 10 00");
  Link.CentralMaintId = 300;
  Link.CentralMaintHostDBId = -1;
  // 300 becomes the two varint bytes AC 02; -1 takes five bytes, its 32-bit pattern.
  EXPECT_EQ(ToHex(Link.Encode()), "08 AC 02 10 FF FF FF FF 0F");
  // As field 8, tag 42 is (8 << 3) | 2, and length 09 counts the nine bytes of the plain encoding.
  EXPECT_EQ(EncodedAsField(Link, 8), "42 09 08 AC 02 10 FF FF FF FF 0F");
}

TEST(TCentralMaintLink, ReadsBack) {
  TCentralMaintLink Link;
  // The fields come in reverse order, and -1 arrives in the ten-byte sign-extended form; decoding
  // accepts both.
  Link.Decode(Hex("10 FF FF FF FF FF FF FF FF FF 01 08 AC 02"));
  EXPECT_EQ(Link.CentralMaintId, 300);
  EXPECT_EQ(Link.CentralMaintHostDBId, -1);
}

TEST(TWorkflowCommentAlert, SignedAlertTypeStartsAtMinusOne) {
  TWorkflowCommentAlert Alert;
  EXPECT_EQ(Alert.NameOfProtoMessage(), "WorkflowCommentAlert");
  EXPECT_EQ(static_cast<int>(Alert.CommentAlertType), -1);
  // The default -1 is written as five bytes after tag 10, so a new record's encoding is not all
  // zeros.
  EXPECT_EQ(ToHex(Alert.Encode()), "08 00 10 FF FF FF FF 0F");
  // Field 16 needs a two-byte tag, 82 01; the length 08 covers the eight bytes of the plain
  // encoding.
  EXPECT_EQ(EncodedAsField(Alert, 16), "82 01 08 08 00 10 FF FF FF FF 0F");

  TWorkflowCommentAlert Read;
  // Only field 1 arrives, so CommentAlertType keeps its default of -1.
  Read.Decode(Hex("08 05"));
  EXPECT_EQ(Read.WorkflowActionType, 5);
  EXPECT_EQ(static_cast<int>(Read.CommentAlertType), -1);
  Read.Decode(Hex("10 81 01"));  // 129 keeps its low byte: -127 in a signed byte
  EXPECT_EQ(static_cast<int>(Read.CommentAlertType), -127);
}

}  // namespace orv
