/*
 * Runs smtp_sink.py under a fixed interpreter as a child process on a port drawn by OnFreeTcpPort,
 * relaunching on a new port when Launch fails. Launch waits for the child to print READY on its
 * standard output. Messages are read back from the numbered JSON files the script writes into
 * FOut. The destructor kills and reaps the child and closes its output pipe.
 */
#include "SmtpSink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace orv::test {

namespace {
// Debian's interpreter, which has python3-aiosmtpd, whatever python3 PATH finds first.
constexpr const char* kPython = "/usr/bin/python3";
}  // namespace

TSmtpSink::TSmtpSink(const TSmtpSinkOptions& Options) {
  // Another program may bind the port drawn before the server does: it then ends at once,
  // and runs again on a new port.
  FPort = OnFreeTcpPort([&](int Port) { return Launch(Options, Port); });
  // FPid is still -1 here only when no launch succeeded.
  if (FPid < 0)
    throw std::runtime_error("the SMTP sink did not start (is python3-aiosmtpd installed?)");
}

bool TSmtpSink::Launch(const TSmtpSinkOptions& Options, int Port) {
  std::vector<std::string> Args{kPython,
                                std::string(ORVANTA_SOURCE_DIR) + "/tests/fakes/smtp_sink.py",
                                "--port",
                                std::to_string(Port),
                                "--out",
                                FOut.Path().string(),
                                "--mode",
                                Options.Security == TSmtpSecurity::Plain      ? "plain"
                                : Options.Security == TSmtpSecurity::StartTls ? "starttls"
                                                                              : "smtps"};
  if (!Options.CertFile.empty()) Args.insert(Args.end(), {"--cert", Options.CertFile, "--key", Options.KeyFile});
  if (!Options.User.empty()) Args.insert(Args.end(), {"--user", Options.User, "--password", Options.Password});
  std::vector<char*> Argv;
  for (auto& Arg : Args) Argv.push_back(Arg.data());
  Argv.push_back(nullptr);

  int Out[2];
  // Both pipe ends close on exec. The child keeps only its dup2 copy as standard output.
  if (pipe2(Out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
  const int Error = posix_spawn(&FPid, kPython, &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  // With the parent's write end closed, the read returns 0 once the child exits, ending the wait
  // early.
  close(Out[1]);
  if (Error != 0) {
    close(Out[0]);
    FPid = -1;
    throw std::runtime_error("cannot start the SMTP sink");
  }
  std::string Said;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Collects output in 200 ms poll slices for up to 20 seconds. Accumulating into Said finds READY
  // even when it arrives split across reads.
  while (Said.find("READY") == std::string::npos && std::chrono::steady_clock::now() < Deadline) {
    pollfd Poll{Out[0], POLLIN, 0};
    if (poll(&Poll, 1, 200) <= 0) continue;
    char Buffer[256];
    const ssize_t Got = read(Out[0], Buffer, sizeof Buffer);
    if (Got <= 0) break;
    Said.append(Buffer, static_cast<size_t>(Got));
  }
  // Kept open while the server runs: it must never write into a closed pipe.
  FOutput = Out[0];
  // On failure the child is killed and reaped and the pipe closed, and false makes the caller try
  // another port.
  if (Said.find("READY") == std::string::npos) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
    close(FOutput);
    FOutput = -1;
    return false;
  }
  return true;
}

TSmtpSink::~TSmtpSink() {
  if (FPid > 0) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  if (FOutput >= 0) close(FOutput);
}

std::vector<nlohmann::json> TSmtpSink::Messages() const {
  std::vector<nlohmann::json> Result;
  // Reads msg-1.json, msg-2.json and so on, stopping at the first missing number.
  for (size_t Index = 1;; ++Index) {
    const std::string Path = FOut.File("msg-" + std::to_string(Index) + ".json");
    if (!std::filesystem::exists(Path)) break;
    Result.push_back(nlohmann::json::parse(ReadTextFile(Path)));
  }
  return Result;
}

bool TSmtpSink::WaitForMessages(size_t Count, std::chrono::milliseconds Timeout) const {
  // Each check rereads and parses every message file.
  return WaitUntil([&] { return Messages().size() >= Count; }, Timeout);
}

}  // namespace orv::test
