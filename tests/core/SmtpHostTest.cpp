#include "core/SmtpHost.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orv {
namespace {

TEST(SmtpHost, TakesANameOrAnAddressAndDecidesLoopbackOnTheParsedHost) {
  struct TCase {
    std::string Text;
    std::optional<std::string> UrlHost;  // nothing: refused
    bool Loopback = false;
  };
  const std::vector<TCase> Cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.255.3.4", "127.255.3.4", true},
      {"128.0.0.1", "128.0.0.1", false},
      {"192.0.2.2", "192.0.2.2", false},
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"[2001:db8::5]", "[2001:db8::5]", false},
      {"2001:db8::5", "[2001:db8::5]", false},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]", false},
      {"localhost", "localhost", true},
      {"LocalHost", "LocalHost", true},
      {"localhost.example.test", "localhost.example.test", false},
      {"127.example.test", "127.example.test", false},
      {"smtp.example.test", "smtp.example.test", false},
      {"mail-1", "mail-1", false},
      // What a URL would read as a user, a port, a path or a second host.
      {"127.0.0.1@192.0.2.2", std::nullopt},
      {"localhost@192.0.2.2", std::nullopt},
      {"127.0.0.1:25", std::nullopt},
      {"[::1]:25", std::nullopt},
      {"127.0.0.1/x", std::nullopt},
      {"127.0.0.1 192.0.2.2", std::nullopt},
      {" 127.0.0.1", std::nullopt},
      {"127.0.0.1#", std::nullopt},
      {"127.0.0.1?", std::nullopt},
      {std::string("127.0.0.1\0x", 11), std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"[localhost]", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      // Numbers that are no dotted address but that a resolver would still read as one.
      {"127.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"-mail.example.test", std::nullopt},
      {"mail..example.test", std::nullopt},
      {"mail.example.test.", std::nullopt},
      {"mail_1.example.test", std::nullopt},
      {std::string(64, 'a') + ".test", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    const std::optional<TSmtpHost> Host = ParseSmtpHost(Case.Text);
    ASSERT_EQ(Host.has_value(), Case.UrlHost.has_value());
    if (!Host) continue;
    EXPECT_EQ(Host->UrlHost, *Case.UrlHost);
    EXPECT_EQ(Host->Loopback, Case.Loopback);
  }
}

TEST(SmtpHost, RefusalNamesTheHost) {
  EXPECT_EQ(SmtpHostRefusal("a@b"),
            "\"a@b\" is not a host name, an IPv4 address or an IPv6 address (no user, path, "
            "blank or port may come with it)");
}

}  // namespace
}  // namespace orv
