// 10,000 pings in a row over loopback TLS: through TKrollBox (engine, framing, id
// matching, registry) beside a plain blocking OpenSSL client sending the same frames
// to the same fake server. Reports the median latency and pings per second; the goal
// is the box within 1.5 times the plain client's latency.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "fakes/FakeKrollServer.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/PingRequest.h"

namespace orv {
namespace {

// Both benchmarks run one iteration (Iterations(1)), so every reported figure comes from one pass
// of this many pings. The plain client can report fewer if a read fails and the loop breaks.
constexpr int kPings = 10000;
using Clock = std::chrono::steady_clock;

// Members are built in declaration order, and that order is needed: Certificates writes into Dir's
// path, and Server takes Certificates. Reordering them would use members before they are built.
struct TSetup {
  test::TTempDir Dir;
  test::TTestCertificates Certificates = test::MakeTestCertificates(Dir.Path().string());
  test::TFakeKrollServer Server{Certificates};
};

// This function-local static is built on the first call and then shared, so both benchmarks talk
// to the same fake server with the same certificates. The handshake and setup stay out of their
// timed loops.
TSetup& Setup() {
  static TSetup Shared;
  return Shared;
}

// nth_element only places the middle element; for 10,000 latencies that is index 5,000, the upper
// median. pings_per_s divides the count by the whole loop's wall time: 10,000 pings in 2 s give
// 5,000.
void Report(benchmark::State& State, std::vector<double>& LatenciesUs, double Seconds) {
  std::nth_element(LatenciesUs.begin(), LatenciesUs.begin() + LatenciesUs.size() / 2, LatenciesUs.end());
  State.counters["median_us"] = LatenciesUs[LatenciesUs.size() / 2];
  State.counters["pings_per_s"] = LatenciesUs.size() / Seconds;
}

// Certificates, host and connection are set before the timed loop, so each latency covers only
// SendAndGetResponse: framing, id matching and the reply wait.
void BM_PingsThroughTKrollBox(benchmark::State& State) {
  TSetup& S = Setup();
  TKrollBox Box;
  Box.SetPackageName("PHARMACY");
  Box.InstallCerts(S.Certificates.RootCert, S.Certificates.ClientKey,
                   S.Certificates.ClientPassPhrase, S.Certificates.ClientCert);
  Box.SetHost(S.Server.Address());
  Box.SetTimeout(10000);
  Box.BlockingConnect();
  TPingRequest Ping;
  Ping.Value = "Value";
  for (auto _ : State) {
    std::vector<double> Latencies;
    Latencies.reserve(kPings);
    const auto Start = Clock::now();
    for (int I = 0; I < kPings; ++I) {
      const auto Sent = Clock::now();
      benchmark::DoNotOptimize(Box.SendAndGetResponse(Ping));
      // Each latency runs from just before the send to after the reply is back, in microseconds.
      Latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - Sent).count());
    }
    Report(State, Latencies, std::chrono::duration<double>(Clock::now() - Start).count());
  }
}
BENCHMARK(BM_PingsThroughTKrollBox)->Unit(benchmark::kMillisecond)->Iterations(1);

// SSL_read may return fewer bytes than asked, so this loops until Count bytes arrive. It returns
// false on the first zero or negative result (error or closed connection).
bool ReadAll(SSL* Ssl, char* Buf, int Count) {
  while (Count > 0) {
    const int Got = SSL_read(Ssl, Buf, Count);
    if (Got <= 0) return false;
    Buf += Got;
    Count -= Got;
  }
  return true;
}

// The plain client checks the server against the root certificate and loads no client certificate.
// TCP_NODELAY sends each small frame at once instead of holding it back to batch with later ones.
void BM_PingsThroughBlockingOpenSsl(benchmark::State& State) {
  TSetup& S = Setup();
  SSL_CTX* Ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(Ctx, S.Certificates.RootCert.c_str(), nullptr);
  SSL_CTX_set_verify(Ctx, SSL_VERIFY_PEER, nullptr);
  const int Socket = socket(AF_INET, SOCK_STREAM, 0);
  const int On = 1;
  setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(S.Server.Port());
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    State.SkipWithError("connect failed");
    return;
  }
  SSL* Ssl = SSL_new(Ctx);
  SSL_set_fd(Ssl, Socket);
  if (SSL_connect(Ssl) != 1) {
    State.SkipWithError("handshake failed");
    return;
  }
  TPingRequest Ping;
  Ping.Value = "Value";
  // The ping is encoded once, but the frame is wrapped again on each ping, as a fresh message id
  // would need. The Id filled in by WrapKrollMessage is not compared with the reply.
  const TBytes Content = Ping.Encode();
  for (auto _ : State) {
    std::vector<double> Latencies;
    Latencies.reserve(kPings);
    const auto Start = Clock::now();
    for (int I = 0; I < kPings; ++I) {
      const auto Sent = Clock::now();
      std::string Id;
      const std::string Frame = WrapKrollMessage("PingRequest", Content, Id);
      SSL_write(Ssl, Frame.data(), static_cast<int>(Frame.size()));
      char Header[4];
      if (!ReadAll(Ssl, Header, 4)) break;
      // The 4-byte length prefix is copied as a host-order int32, and exactly that many body bytes
      // are read. The reply is consumed but never decoded.
      int32_t Length = 0;
      std::memcpy(&Length, Header, 4);
      std::string Body(static_cast<size_t>(Length), '\0');
      if (!ReadAll(Ssl, Body.data(), Length)) break;
      Latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - Sent).count());
    }
    Report(State, Latencies, std::chrono::duration<double>(Clock::now() - Start).count());
  }
  // Teardown runs in reverse of setup: TLS shutdown and SSL object first, then the socket, then
  // the context.
  SSL_shutdown(Ssl);
  SSL_free(Ssl);
  close(Socket);
  SSL_CTX_free(Ctx);
}
BENCHMARK(BM_PingsThroughBlockingOpenSsl)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
