// brisq-rx-llm stand-in: the fake model server as a program, accepting the local
// server's command line. Options of its own:
//   --api-key KEY        require "Authorization: Bearer KEY" on chat requests
//   --answer-file PATH   the message content of every chat answer (default "{}")
//   --delay-ms N         wait N ms before each chat answer
//   --loading-ms N       /health answers 503 "Loading model" for the first N ms
//   --args-file PATH     write the command line, one argument a line, at start
//   --never-ready        /health answers 503 "Loading model" for as long as it runs
//   --exit-after-ms N    ends by itself with exit code 3 after N ms (a crashing server)
// Every other argument (-m, --mmproj, -c, -t, --parallel, -ngl ...) is accepted and
// ignored. Ends on SIGTERM or SIGINT.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/FakeModelServer.h"
#include "platform/ProcessEnd.h"

namespace {

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string Host = "127.0.0.1", ApiKey, AnswerFile, ArgsFile;
  int Port = 8080, DelayMs = 0, LoadingMs = 0, ExitAfterMs = -1;
  bool NeverReady = false;
  for (int Index = 1; Index < argc; ++Index) {
    const std::string Arg = argv[Index];
    const bool HasValue = Index + 1 < argc;
    if (Arg == "--host" && HasValue) {
      Host = argv[++Index];
    } else if (Arg == "--port" && HasValue) {
      Port = std::atoi(argv[++Index]);
    } else if (Arg == "--api-key" && HasValue) {
      ApiKey = argv[++Index];
    } else if (Arg == "--answer-file" && HasValue) {
      AnswerFile = argv[++Index];
    } else if (Arg == "--delay-ms" && HasValue) {
      DelayMs = std::atoi(argv[++Index]);
    } else if (Arg == "--loading-ms" && HasValue) {
      LoadingMs = std::atoi(argv[++Index]);
    } else if (Arg == "--args-file" && HasValue) {
      ArgsFile = argv[++Index];
    } else if (Arg == "--never-ready") {
      NeverReady = true;
    } else if (Arg == "--exit-after-ms" && HasValue) {
      ExitAfterMs = std::atoi(argv[++Index]);
    }
  }
  if (!ArgsFile.empty()) {
    std::ofstream Out(ArgsFile, std::ios::binary | std::ios::trunc);
    for (int Index = 1; Index < argc; ++Index) Out << argv[Index] << "\n";
  }

  sigset_t Stops;
  sigemptyset(&Stops);
  sigaddset(&Stops, SIGTERM);
  sigaddset(&Stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &Stops, nullptr);

  // Lives to process end: the loading timer may still hold it.
  auto& Server = *new orv::test::TFakeModelServer(ApiKey);
  orv::KeepUntilExit(&Server);
  const std::string Answer = AnswerFile.empty() ? "{}" : ReadAll(AnswerFile);
  Server.SetDefault(orv::test::TFakeReply::Completion(Answer, DelayMs));
  if (LoadingMs > 0 || NeverReady) Server.SetHealthStatus(503);
  try {
    Server.Start(Host, Port);
  } catch (const std::exception& Error) {
    std::cerr << Error.what() << std::endl;
    return 1;
  }
  std::cout << "server listening at " << Server.Url() << std::endl;
  if (ExitAfterMs >= 0) {
    std::thread([ExitAfterMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ExitAfterMs));
      std::_Exit(3);
    }).detach();
  }
  if (LoadingMs > 0 && !NeverReady) {
    std::thread([&Server, LoadingMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(LoadingMs));
      Server.SetHealthStatus(200);
    }).detach();
  }
  int Signal = 0;
  sigwait(&Stops, &Signal);
  Server.Stop();
  return 0;
}
