#pragma once
// Address literals for the engine's channels.

#include <string>

namespace orv {

// True when Text is a dotted-decimal IPv4 literal (four parts).
bool IsIPv4Address(const std::string& Text);
// True when Text is an IPv6 literal.
bool IsIPv6Address(const std::string& Text);

}  // namespace orv
