/*
 * Tests how TMessageWrapper encodes and decodes the envelope that carries an encoded message, such
 * as a PingRequest, together with its name, version, checksum types, route entries and flags.
 * Expected bytes are written in hex and compared through ToHex, and one test cross-checks the
 * encoding against protoc --decode_raw. The decoding tests cover field order, repeated fields,
 * buffers cut after a tag, malformed wire types and the memory bound on route entries.
 */
#include "kroll/link/MessageWrapper.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "WireTestSupport.h"
#include "kroll/link/PingRequest.h"

namespace orv {

namespace {

using test::Hex;
using test::ToHex;

// Hex of a text's bytes, used to build expected strings from known field values.
std::string TextHex(const std::string& Text) { return ToHex(TBytes(Text.begin(), Text.end())); }

// One key/value entry for MessageRoute, which is encoded as field 12, a nested message with the
// key as field 1 and the value as field 2.
TKeyValuePair Route(const std::string& Key, const std::string& Value) {
  TKeyValuePair Pair;
  Pair.Key = Key;
  Pair.Value = Value;
  return Pair;
}

// Every field is set away from its default, including the double, both enum choices, a negative
// SerializationVersion and one route entry, so a round trip or a protoc dump exposes any lost
// field; MessageContentChecksum alone is left empty.
TMessageWrapper FullWrapper() {
  TMessageWrapper W;
  W.MessageId = "id-1";
  W.MessageDateTimeUTC = 1.5;
  W.MessageName = "PingRequest";
  W.MessageVersion = "1.0";
  W.MessageOriginator = "brisq";
  W.MessageContentEncryptionType = TContentEncryptionType::ContentEncryptionTypeAES256CBC;
  W.MessageContent = TBytes{0xFF, 0x00};
  W.MessageTransportChecksumType = TContentChecksumType::ContentChecksumTypeHMACSHA512;
  W.MessageTransportChecksum = TBytes{'t'};
  W.MessageContentChecksumType = TContentChecksumType::ContentChecksumTypeHMACSHA1;
  W.MessageRoute.push_back(Route("k", "v"));
  W.UserAuthenticationToken = "tok";
  W.IsResponse = true;
  W.SerializationVersion = -5;
  return W;
}

}  // namespace

TEST(MessageWrapper, FreshWrapperWritesEveryScalarOnceWithItsDefault) {
  TMessageWrapper W;
  // Every field but the empty route is written even at its default: strings and bytes as tag then
  // 00, the double as tag 11 with eight zero bytes, and SerializationVersion last as 78 01, so its
  // default is 1.
  EXPECT_EQ(ToHex(W.Encode()),
            "0A 00 11 00 00 00 00 00 00 00 00 1A 00 22 00 2A 00 30 00 3A 00 40 00 4A 00 50 00 5A 00 "
            "6A 00 70 00 78 01");
}

TEST(MessageWrapper, ClientPingEnvelopeHasTheQuotedBytes) {
  TPingRequest Ping;
  Ping.Value = "Value";
  Ping.ValueBytes = TBytes{'V', 'a', 'l', 'u', 'e', 'B', 'y', 't', 'e', 's'};
  const TBytes Content = Ping.Encode();
  ASSERT_EQ(Content.size(), 19u);

  // Built the way the Kroll client builds a request's envelope.
  TMessageWrapper W;
  W.MessageId = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";
  // 38 characters, which gives the length byte 26 hex after tag 0A.
  ASSERT_EQ(W.MessageId.size(), 38u);
  W.MessageName = Ping.NameOfProtoMessage();
  W.MessageVersion = "1.0";
  W.MessageContent = Content;
  W.MessageOriginator = "brisq";
  const TBytes Encoded = W.Encode();

  // The same field order as a fresh wrapper: only the id, name, version, originator and content
  // carry bytes, and the content's length byte is 13 hex, that is 19.
  EXPECT_EQ(ToHex(Encoded), "0A 26 " + TextHex(W.MessageId) + " 11 00 00 00 00 00 00 00 00 1A 0B " +
                                TextHex("PingRequest") + " 22 03 31 2E 30 2A 05 " + TextHex("brisq") +
                                " 30 00 3A 13 " + ToHex(Content) +
                                " 40 00 4A 00 50 00 5A 00 6A 00 70 00 78 01");
  // For this wrapper: 80 + 11 for "PingRequest" + 19 of content + 1 for its length byte = 111.
  EXPECT_EQ(Encoded.size(), 111u) << "80 + name + content + the content's length varint";
}

TEST(MessageWrapper, RoundTripKeepsEveryField) {
  const TMessageWrapper Sent = FullWrapper();
  TMessageWrapper Back;
  Back.MessageRoute.push_back(Route("stale", "x"));  // decoding appends, it does not clear
  Back.Decode(Sent.Encode());
  EXPECT_EQ(Back.MessageId, "id-1");
  EXPECT_EQ(Back.MessageDateTimeUTC, 1.5);
  EXPECT_EQ(Back.MessageName, "PingRequest");
  EXPECT_EQ(Back.MessageVersion, "1.0");
  EXPECT_EQ(Back.MessageOriginator, "brisq");
  EXPECT_EQ(Back.MessageContentEncryptionType, TContentEncryptionType::ContentEncryptionTypeAES256CBC);
  EXPECT_EQ(Back.MessageContent, Sent.MessageContent);
  EXPECT_EQ(Back.MessageTransportChecksumType, TContentChecksumType::ContentChecksumTypeHMACSHA512);
  EXPECT_EQ(Back.MessageTransportChecksum, Sent.MessageTransportChecksum);
  EXPECT_EQ(Back.MessageContentChecksumType, TContentChecksumType::ContentChecksumTypeHMACSHA1);
  // The content checksum was never set, so it comes back empty while its type still survives.
  EXPECT_TRUE(Back.MessageContentChecksum.empty());
  // The stale entry stays at index 0, so the decoded entry lands at index 1.
  ASSERT_EQ(Back.MessageRoute.size(), 2u);
  EXPECT_EQ(Back.MessageRoute[1].Key, "k");
  EXPECT_EQ(Back.MessageRoute[1].Value, "v");
  EXPECT_EQ(Back.UserAuthenticationToken, "tok");
  EXPECT_TRUE(Back.IsResponse);
  EXPECT_EQ(Back.SerializationVersion, -5);
}

TEST(MessageWrapper, ProtocReadsOurEncodingFieldForField) {
  // protoc prints varints as unsigned 64-bit numbers: a negative int32 must show as its
  // 32-bit pattern (4294967291 for -5), not the 64-bit one a 10-byte form would give.
  EXPECT_EQ(test::ProtocDecodeRaw(FullWrapper().Encode()),
            "1: \"id-1\"\n"
            "2: 0x3ff8000000000000\n"
            "3: \"PingRequest\"\n"
            "4: \"1.0\"\n"
            "5: \"brisq\"\n"
            "6: 1\n"
            "7: \"\\377\\000\"\n"
            "8: 4\n"
            "9: \"t\"\n"
            "10: 1\n"
            "11: \"\"\n"
            "12 {\n"
            "  1: \"k\"\n"
            "  2: \"v\"\n"
            "}\n"
            "13: \"tok\"\n"
            "14: 1\n"
            "15: 4294967291\n");
}

TEST(MessageWrapper, DecodingTakesFieldsInAnyOrderAndRouteInArrivalOrder) {
  TMessageWrapper W;
  // A later value of a field overwrites an earlier one, route entries append in arrival order, a
  // bool varint of 2 reads true, and an out-of-range enum keeps only what its type can hold.
  W.Decode(Hex("78 02 "                    // SerializationVersion 2
               "62 06 0A 01 61 12 01 31 "  // route a=1
               "1A 01 58 "                 // MessageName "X"
               "62 03 0A 01 62 "           // route b
               "70 02 "                    // IsResponse as varint 2
               "1A 01 59 "                 // MessageName again: "Y" stays
               "30 FF FF FF FF 0F"));      // encryption type -1: its low byte
  EXPECT_EQ(W.SerializationVersion, 2);
  EXPECT_EQ(W.MessageName, "Y");
  EXPECT_TRUE(W.IsResponse);
  // -1 sent as a five-byte varint leaves 255 in the encryption type, its low byte.
  EXPECT_EQ(static_cast<int>(W.MessageContentEncryptionType), 255);
  ASSERT_EQ(W.MessageRoute.size(), 2u);
  EXPECT_EQ(W.MessageRoute[0].Key, "a");
  EXPECT_EQ(W.MessageRoute[0].Value, "1");
  EXPECT_EQ(W.MessageRoute[1].Key, "b");
  EXPECT_EQ(W.MessageRoute[1].Value, "");
  EXPECT_EQ(W.MessageId, "") << "absent: its default";
}

TEST(MessageWrapper, EmptyImageLeavesTheDefaults) {
  TMessageWrapper W;
  // Decoding no bytes changes nothing: defaults stay, including a SerializationVersion of 1 and an
  // empty route.
  W.Decode({});
  EXPECT_EQ(W.SerializationVersion, 1);
  EXPECT_FALSE(W.IsResponse);
  EXPECT_TRUE(W.MessageRoute.empty());
}

TEST(MessageWrapper, BufferEndingAfterATagReadsAsZeroOrEmpty) {
  TMessageWrapper W;
  // W is reused across these decodes. A varint or length-delimited field whose buffer ends right
  // after its tag reads as zero or empty instead of failing, but a fixed64 field needs all eight
  // of its bytes and throws.
  W.Decode(Hex("1A 01 58 78"));
  EXPECT_EQ(W.SerializationVersion, 0) << "a varint field cut after its tag reads as 0";
  W.Decode(Hex("1A"));
  EXPECT_EQ(W.MessageName, "") << "a text field cut after its tag reads as empty";
  W.Decode(Hex("3A"));
  EXPECT_TRUE(W.MessageContent.empty());
  // The tag 62 alone still adds a route entry.
  W.Decode(Hex("62"));
  ASSERT_EQ(W.MessageRoute.size(), 1u) << "an empty route element";
  EXPECT_THROW(W.Decode(Hex("11")), EpbDecodeError) << "a fixed64 field cut after its tag";
}

TEST(MessageWrapper, MalformedEnvelopesRaiseTheCodecErrors) {
  struct TCase {
    const char* Name;
    const char* Bytes;
    const char* Message;
  };
  // Each case begins with 0A 01 41, field 1 set to "A", before the fault. The check after the
  // catch shows Decode has already stored that field when it throws, so a failed decode leaves the
  // wrapper partly filled.
  const TCase Cases[] = {
      {"truncated varint", "0A 01 41 78 FF", "Invalid buffer"},
      {"length past the end", "0A 01 41 3A 10 00 01", "Invalid buffer"},
      {"huge length", "0A 01 41 3A FF FF FF FF 0F 00", "Invalid buffer"},
      {"wire type 3", "0A 01 41 1B", "Invalid buffer"},
      {"wire type 4", "0A 01 41 1C", "Invalid buffer"},
      {"wire type 6", "0A 01 41 1E 00", "Invalid buffer"},
      {"wire type 7", "0A 01 41 1F 00", "Invalid buffer"},
      {"varint of 11 bytes", "0A 01 41 78 FF FF FF FF FF FF FF FF FF FF 01", "Overflow"},
      {"garbage inside a route element", "0A 01 41 62 02 0B 00", "Invalid buffer"},
      {"route element longer than its field", "0A 01 41 62 02 0A 09 00 00 00 00 00 00 00 00 00",
       "Invalid buffer"},
      {"route element as a varint", "0A 01 41 60 01", "Invalid wire type"},
      {"text as a varint", "0A 01 41 18 01", "Invalid wire type"},
      {"double as a varint", "0A 01 41 10 01", "Invalid wire type"},
  };
  for (const TCase& Case : Cases) {
    TMessageWrapper W;
    try {
      W.Decode(Hex(Case.Bytes));
      ADD_FAILURE() << Case.Name << ": no error";
    } catch (const EpbVarIntError& Error) {
      EXPECT_STREQ(Error.what(), Case.Message) << Case.Name;
    } catch (const EpbDecodeError& Error) {
      EXPECT_STREQ(Error.what(), Case.Message) << Case.Name;
    }
    EXPECT_EQ(W.MessageId, "A") << Case.Name << ": the field before the fault is kept";
  }
}

// An envelope whose route would hold more entries than one decode may create is refused
// with the bound's own text.
TEST(MessageWrapper, ARoutePastTheDecodeBoundIsRefused) {
  // One more entry than kProtoDecodeMemoryBound holds in TKeyValuePair objects, so the count must
  // cross the bound. Each entry costs two bytes, tag 62 and a zero length, which is an empty route
  // element.
  const size_t Count = kProtoDecodeMemoryBound / sizeof(TKeyValuePair) + 1;
  TBytes Bytes;
  Bytes.reserve(2 * Count);
  for (size_t Index = 0; Index < Count; ++Index) {
    Bytes.push_back(0x62);
    Bytes.push_back(0x00);
  }
  TMessageWrapper W;
  try {
    W.Decode(Bytes);
    FAIL() << "decoded " << W.MessageRoute.size() << " route entries";
  } catch (const EpbDecodeError& Error) {
    EXPECT_STREQ(Error.what(), kProtoDecodeBoundText);
  }
}

}  // namespace orv
