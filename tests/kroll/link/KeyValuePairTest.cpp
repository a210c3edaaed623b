/*
 * Checks TKeyValuePair: an empty pair still writes both string fields, and a round trip keeps a
 * value with an embedded NUL while unknown fields 3 and 4 placed ahead of the pair are skipped.
 */
#include "kroll/link/KeyValuePair.h"

#include <gtest/gtest.h>

#include "WireTestSupport.h"

namespace orv {

using test::Hex;
using test::ToHex;

TEST(KeyValuePair, EmptyPairEncodesBothFields) {
  TKeyValuePair Pair;
  EXPECT_EQ(ToHex(Pair.Encode()), "0A 00 12 00");
}

TEST(KeyValuePair, RoundTripAndUnknownFieldsSkipped) {
  TKeyValuePair Sent;
  Sent.Key = "store";
  Sent.Value = std::string("a\0b", 3);
  TBytes Bytes = Sent.Encode();
  const TBytes Unknown = Hex("18 05 25 00 00 00 00");  // fields 3 and 4, unknown
  Bytes.insert(Bytes.begin(), Unknown.begin(), Unknown.end());
  TKeyValuePair Back;
  Back.Decode(Bytes);
  EXPECT_EQ(Back.Key, "store");
  EXPECT_EQ(Back.Value, Sent.Value);
}

}  // namespace orv
