#pragma once
// The SMTP server's host as the notification settings and the mail tool take it: a host
// name, a dotted IPv4 address or an IPv6 address (bare or in brackets), as inet_pton
// reads the addresses, and nothing else: no user part ("@"), path, blanks or ":port".
// Whether the connection stays on this machine is decided on that parsed host, never on
// the text's look. Pure functions; no dependency beyond the C library, so the mail tool
// builds it as well.

#include <optional>
#include <string>
#include <string_view>

namespace orv {

struct TSmtpHost {
  // As it goes into a URL's authority: the name, the IPv4 address, or "[v6]".
  std::string UrlHost;
  // An address in 127.0.0.0/8, "::1", or the name "localhost" (letter case ignored).
  bool Loopback = false;
};

// Nothing when Text is not one of the three forms above. A name is dot-separated labels
// of letters, digits and hyphens (1 to 63 characters, no hyphen at either end, 253 in
// all), and its last label is not all digits (so "127.1" is neither an address nor a name).
std::optional<TSmtpHost> ParseSmtpHost(std::string_view Text);

// The refusal for a host that does not parse, naming it.
std::string SmtpHostRefusal(std::string_view Text);

}  // namespace orv
