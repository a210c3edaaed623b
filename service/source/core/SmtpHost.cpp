/*
 * Parses an SMTP host text by trying three forms in order: inet_pton for IPv4, inet_pton for IPv6
 * (after stripping one outer pair of brackets), then the host-name rules. The first form that
 * matches sets both the URL form and the loopback flag. Helper functions check name labels and
 * compare text case-insensitively without using the locale.
 */
#include "core/SmtpHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace orv {

namespace {

bool IsNameCharacter(char Ch) {
  return (Ch >= 'a' && Ch <= 'z') || (Ch >= 'A' && Ch <= 'Z') || (Ch >= '0' && Ch <= '9') ||
         Ch == '-';
}

bool IsHostName(std::string_view Text) {
  if (Text.empty() || Text.size() > 253) return false;
  bool LastAllDigits = false;
  size_t Start = 0;
  // Looping while Start <= size means a trailing dot produces an empty last label, which is
  // refused. For "a.b." the labels are "a", "b", then "" at Start 4, so it fails.
  while (Start <= Text.size()) {
    size_t End = Text.find('.', Start);
    if (End == std::string_view::npos) End = Text.size();
    const std::string_view Label = Text.substr(Start, End - Start);
    if (Label.empty() || Label.size() > 63 || Label.front() == '-' || Label.back() == '-')
      return false;
    LastAllDigits = true;
    for (const char Ch : Label) {
      if (!IsNameCharacter(Ch)) return false;
      if (Ch < '0' || Ch > '9') LastAllDigits = false;
    }
    Start = End + 1;
  }
  return !LastAllDigits;
}

bool EqualsLowerAscii(std::string_view Text, std::string_view Lower) {
  if (Text.size() != Lower.size()) return false;
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    char Ch = Text[Index];
    if (Ch >= 'A' && Ch <= 'Z') Ch = static_cast<char>(Ch - 'A' + 'a');
    if (Ch != Lower[Index]) return false;
  }
  return true;
}

}  // namespace

std::optional<TSmtpHost> ParseSmtpHost(std::string_view Text) {
  // inet_pton needs a terminated string; a NUL inside the text must not cut it short.
  if (Text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string Whole(Text);
  in_addr V4{};
  if (inet_pton(AF_INET, Whole.c_str(), &V4) == 1)
    return TSmtpHost{Whole, (ntohl(V4.s_addr) >> 24) == 127};
  const bool Bracketed = Whole.size() > 2 && Whole.front() == '[' && Whole.back() == ']';
  const std::string Inner = Bracketed ? Whole.substr(1, Whole.size() - 2) : Whole;
  in6_addr V6{};
  if (inet_pton(AF_INET6, Inner.c_str(), &V6) == 1)
    return TSmtpHost{"[" + Inner + "]", IN6_IS_ADDR_LOOPBACK(&V6) != 0};
  // A bracketed text that is not an IPv6 address is refused, so "[host]" never passes as a name.
  if (Bracketed || !IsHostName(Whole)) return std::nullopt;
  return TSmtpHost{Whole, EqualsLowerAscii(Whole, "localhost")};
}

std::string SmtpHostRefusal(std::string_view Text) {
  return "\"" + std::string(Text) +
         "\" is not a host name, an IPv4 address or an IPv6 address (no user, path, blank or "
         "port may come with it)";
}

}  // namespace orv
