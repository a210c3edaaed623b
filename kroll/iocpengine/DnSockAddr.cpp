/*
 * Both checks ask inet_pton to parse the text for that family; it returns 1 only on success.
 */
#include "kroll/iocpengine/DnSockAddr.h"

#include <arpa/inet.h>

namespace orv {

bool IsIPv4Address(const std::string& Text) {
  in_addr Address{};
  return inet_pton(AF_INET, Text.c_str(), &Address) == 1;
}

bool IsIPv6Address(const std::string& Text) {
  in6_addr Address{};
  return inet_pton(AF_INET6, Text.c_str(), &Address) == 1;
}

}  // namespace orv
