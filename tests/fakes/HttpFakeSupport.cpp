/*
 * Finds the socket of a cpp-httplib request among the process's open descriptors and shuts it down
 * in both directions.
 */
#include "fakes/HttpFakeSupport.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orv::test {

void DropHttpConnection(const httplib::Request& Request) {
  std::error_code Error;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd", Error)) {
    int Fd = -1;
    try {
      // Entries whose name is not a number are skipped.
      Fd = std::stoi(Entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in Local{}, Peer{};
    socklen_t LocalLen = sizeof Local, PeerLen = sizeof Peer;
    if (getsockname(Fd, reinterpret_cast<sockaddr*>(&Local), &LocalLen) != 0) continue;
    if (getpeername(Fd, reinterpret_cast<sockaddr*>(&Peer), &PeerLen) != 0) continue;
    // Only IPv4 sockets are matched, by their two ports alone. Descriptors that are not connected
    // sockets already failed getsockname or getpeername above.
    if (Local.sin_family != AF_INET) continue;
    if (ntohs(Local.sin_port) == Request.local_port &&
        ntohs(Peer.sin_port) == Request.remote_port) {
      ::shutdown(Fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace orv::test
