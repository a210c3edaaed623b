#pragma once
// A TCP relay on 127.0.0.1 that holds each connection's first bytes for a while before it
// passes them on to a target port: through it, a TLS handshake takes at least that long,
// so a client's connection phase can be made slow on the loopback. One connection at a
// time is enough for the tests that use it. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace orv::test {

class TDelayingRelay {
 public:
  TDelayingRelay(uint16_t TargetPort, std::chrono::milliseconds Delay)
      : FTargetPort(TargetPort), FDelay(Delay) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    if (FListen < 0) throw std::runtime_error("relay: socket failed");
    sockaddr_in Address = Loopback(0);
    socklen_t Size = sizeof Address;
    if (bind(FListen, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        listen(FListen, 8) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&Address), &Size) != 0) {
      close(FListen);
      throw std::runtime_error("relay: listen failed");
    }
    FPort = ntohs(Address.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TDelayingRelay() {
    FStop = true;
    shutdown(FListen, SHUT_RDWR);
    FThread.join();
    close(FListen);
  }
  TDelayingRelay(const TDelayingRelay&) = delete;
  TDelayingRelay& operator=(const TDelayingRelay&) = delete;

  uint16_t Port() const { return FPort; }

 private:
  static sockaddr_in Loopback(uint16_t Port) {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Address;
  }

  // Sleeps up to FDelay in small steps; false when the relay is stopping.
  bool Wait() {
    const auto End = std::chrono::steady_clock::now() + FDelay;
    while (std::chrono::steady_clock::now() < End) {
      if (FStop) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !FStop;
  }

  void Run() {
    while (!FStop) {
      pollfd Listening{FListen, POLLIN, 0};
      if (poll(&Listening, 1, 50) <= 0) continue;
      const int Client = accept(FListen, nullptr, nullptr);
      if (Client < 0) continue;
      if (Wait()) {
        const int Target = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in Address = Loopback(FTargetPort);
        if (Target >= 0 &&
            connect(Target, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0)
          Pump(Client, Target);
        if (Target >= 0) close(Target);
      }
      close(Client);
    }
  }

  // Copies both ways until either side closes or the relay stops.
  void Pump(int Client, int Target) {
    char Buffer[16384];
    while (!FStop) {
      pollfd Ends[2] = {{Client, POLLIN, 0}, {Target, POLLIN, 0}};
      if (poll(Ends, 2, 50) <= 0) continue;
      for (int Side = 0; Side < 2; ++Side) {
        if (!(Ends[Side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t Count = read(Ends[Side].fd, Buffer, sizeof Buffer);
        if (Count <= 0) return;
        const int To = Side == 0 ? Target : Client;
        for (ssize_t Sent = 0; Sent < Count;) {
          const ssize_t Now = send(To, Buffer + Sent, static_cast<size_t>(Count - Sent), MSG_NOSIGNAL);
          if (Now <= 0) return;
          Sent += Now;
        }
      }
    }
  }

  const uint16_t FTargetPort;
  const std::chrono::milliseconds FDelay;
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace orv::test
