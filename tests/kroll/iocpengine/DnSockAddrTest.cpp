/*
 * Each text is checked against both IsIPv4Address and IsIPv6Address. Dotted quads with all parts
 * up to 255 count only as IPv4, colon forms count only as IPv6, and host names, the empty string,
 * a three-part quad or a part of 256 match neither.
 */
#include <gtest/gtest.h>

#include "kroll/iocpengine/DnSockAddr.h"

namespace orv {

TEST(DnSockAddr, RecognisesAddressLiteralsOnly) {
  struct TCase {
    const char* Text;
    bool V4;
    bool V6;
  };
  const TCase Cases[] = {
      {"127.0.0.1", true, false},          {"10.1.2.3", true, false},   {"10.1.2", false, false},
      {"kroll.example.com", false, false}, {"localhost", false, false}, {"::1", false, true},
      {"fe80::1:2", false, true},          {"", false, false},          {"1.2.3.256", false, false},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(IsIPv4Address(Case.Text), Case.V4) << Case.Text;
    EXPECT_EQ(IsIPv6Address(Case.Text), Case.V6) << Case.Text;
  }
}

}  // namespace orv
