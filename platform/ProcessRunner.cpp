#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace orv {

namespace {

using TClock = std::chrono::steady_clock;

class TPipe {
 public:
  TPipe() {
    if (pipe2(FFds, O_CLOEXEC) != 0) FFds[0] = FFds[1] = -1;
  }
  ~TPipe() {
    CloseRead();
    CloseWrite();
  }
  bool Ok() const { return FFds[0] >= 0; }
  int Read() const { return FFds[0]; }
  int Write() const { return FFds[1]; }
  void CloseRead() { CloseFd(FFds[0]); }
  void CloseWrite() { CloseFd(FFds[1]); }

 private:
  static void CloseFd(int& Fd) {
    if (Fd >= 0) close(Fd);
    Fd = -1;
  }
  int FFds[2];
};

// The service's keys stay in the service: no outside program has a use for them.
constexpr const char* kWithheldVariables[] = {"ORVANTA_ENC_KEY", "ORVANTA_DB_KEY"};

bool NamesVariable(const std::string& Item, const std::string& Name) {
  return Item.compare(0, Name.size() + 1, Name + "=") == 0;
}

std::vector<std::string> BuildEnvironment(const TProcessOptions& Options) {
  std::vector<std::string> Env;
  for (char** Entry = environ; Entry && *Entry; ++Entry) {
    std::string Item(*Entry);
    bool Dropped = false;
    for (const char* Name : kWithheldVariables) Dropped = Dropped || NamesVariable(Item, Name);
    for (const auto& [Name, Value] : Options.ExtraEnv)
      Dropped = Dropped || NamesVariable(Item, Name);
    if (!Dropped) Env.push_back(std::move(Item));
  }
  for (const auto& [Name, Value] : Options.ExtraEnv) Env.push_back(Name + "=" + Value);
  return Env;
}

int DecodeStatus(int Status) {
  if (WIFEXITED(Status)) return WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) return 128 + WTERMSIG(Status);
  return -1;
}

// Starts the child with the file actions given (plus the working folder); returns 0 or
// the error number.
int SpawnWith(const TProcessOptions& Options, posix_spawn_file_actions_t& Actions, pid_t& Pid) {
  if (!Options.WorkingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&Actions, Options.WorkingDir.c_str());
  }

  // The child gets its own process group (so a time-out kills its children too), an
  // empty signal mask and default signal actions, whatever the service blocked.
  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  sigset_t Empty, Defaults;
  sigemptyset(&Empty);
  sigemptyset(&Defaults);
  for (int Sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) sigaddset(&Defaults, Sig);
  posix_spawnattr_setsigmask(&Attr, &Empty);
  posix_spawnattr_setsigdefault(&Attr, &Defaults);
  posix_spawnattr_setpgroup(&Attr, 0);
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> EnvStrings = BuildEnvironment(Options);
  std::vector<char*> Env;
  for (auto& Item : EnvStrings) Env.push_back(Item.data());
  Env.push_back(nullptr);
  std::vector<std::string> ArgStrings = Options.Args;
  std::vector<char*> Argv;
  for (auto& Item : ArgStrings) Argv.push_back(Item.data());
  Argv.push_back(nullptr);

  const int SpawnError = posix_spawnp(&Pid, Argv[0], &Actions, &Attr, Argv.data(), Env.data());
  posix_spawnattr_destroy(&Attr);
  return SpawnError;
}

}  // namespace

TProcessResult RunProcess(const TProcessOptions& Options) {
  TProcessResult Result;
  if (Options.Args.empty()) {
    Result.ErrorText = "no program given";
    return Result;
  }
  TPipe OutPipe, ErrPipe;
  if (!OutPipe.Ok() || !ErrPipe.Ok()) {
    Result.ErrorText = std::strerror(errno);
    return Result;
  }

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, OutPipe.Write(), 1);
  posix_spawn_file_actions_adddup2(&Actions, ErrPipe.Write(), 2);
  pid_t Pid = -1;
  int SpawnError = SpawnWith(Options, Actions, Pid);
  posix_spawn_file_actions_destroy(&Actions);
  OutPipe.CloseWrite();
  ErrPipe.CloseWrite();
  if (SpawnError != 0) {
    Result.ErrorText = std::strerror(SpawnError);
    return Result;
  }
  Result.Started = true;

  const bool HasDeadline = Options.TimeoutMs != kInfinite;
  const auto Deadline = TClock::now() + std::chrono::milliseconds(HasDeadline ? Options.TimeoutMs : 0);
  auto RemainingMs = [&]() -> int {
    if (!HasDeadline) return -1;
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now());
    return Left.count() > 0 ? static_cast<int>(Left.count()) : 0;
  };

  struct TStream {
    int Fd;
    std::string* Sink;
    bool Open = true;
  } Streams[2] = {{OutPipe.Read(), &Result.Output}, {ErrPipe.Read(), &Result.ErrorOutput}};

  char Buffer[65536];
  while ((Streams[0].Open || Streams[1].Open) && !Result.TimedOut) {
    pollfd Fds[2];
    int Count = 0;
    TStream* Polled[2];
    for (auto& Stream : Streams) {
      if (!Stream.Open) continue;
      Fds[Count] = {Stream.Fd, POLLIN, 0};
      Polled[Count++] = &Stream;
    }
    int Wait = RemainingMs();
    if (HasDeadline && Wait == 0) {
      Result.TimedOut = true;
      break;
    }
    int Ready = poll(Fds, Count, Wait);
    if (Ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (Ready == 0) continue;
    for (int Index = 0; Index < Count; ++Index) {
      if (!(Fds[Index].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t Got = read(Polled[Index]->Fd, Buffer, sizeof Buffer);
      if (Got < 0 && errno == EINTR) continue;
      if (Got <= 0) {
        Polled[Index]->Open = false;
        continue;
      }
      std::string& Sink = *Polled[Index]->Sink;
      size_t Room = Options.MaxOutputBytes > Sink.size() ? Options.MaxOutputBytes - Sink.size() : 0;
      size_t Keep = std::min(Room, static_cast<size_t>(Got));
      Sink.append(Buffer, Keep);
      if (Keep < static_cast<size_t>(Got)) Result.OutputTruncated = true;
    }
  }

  // Output closed: the child normally exits now; a child that closed its streams but
  // runs on is still held to the deadline.
  int Status = 0;
  for (;;) {
    if (Result.TimedOut) {
      kill(-Pid, SIGKILL);
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      break;
    }
    pid_t Done = waitpid(Pid, &Status, HasDeadline ? WNOHANG : 0);
    if (Done == Pid) break;
    if (Done < 0 && errno != EINTR) break;
    if (Done == 0) {
      if (RemainingMs() == 0) {
        Result.TimedOut = true;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Result.ExitCode = DecodeStatus(Status);
  return Result;
}

TChildProcess::~TChildProcess() { Stop(0); }

bool TChildProcess::Running() {
  if (FReaped) return false;
  int Status = 0;
  pid_t Done;
  do {
    Done = waitpid(FPid, &Status, WNOHANG);
  } while (Done < 0 && errno == EINTR);
  if (Done == 0) return true;
  FReaped = true;
  FExitCode = Done == FPid ? DecodeStatus(Status) : -1;
  return false;
}

bool TChildProcess::WaitForExit(uint32_t TimeoutMs) {
  const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  while (Running()) {
    if (TClock::now() >= Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void TChildProcess::Stop(uint32_t GraceMs) {
  // Until it is reaped the child's id and group id cannot be reused, so signalling them
  // reaches only what was started here.
  if (!Running()) return;
  kill(-FPid, SIGTERM);
  if (GraceMs > 0 && WaitForExit(GraceMs)) return;
  if (!Running()) return;
  kill(-FPid, SIGKILL);
  kill(FPid, SIGKILL);
  int Status = 0;
  pid_t Done;
  do {
    Done = waitpid(FPid, &Status, 0);
  } while (Done < 0 && errno == EINTR);
  FReaped = true;
  FExitCode = Done == FPid ? DecodeStatus(Status) : -1;
}

std::unique_ptr<TChildProcess> SpawnProcess(const TProcessOptions& Options, std::string& ErrorText,
                                            int& ErrorCode) {
  ErrorText.clear();
  ErrorCode = 0;
  if (Options.Args.empty()) {
    ErrorText = "no program given";
    ErrorCode = EINVAL;
    return nullptr;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
  // A long-lived child must not hold the service's sockets and files open.
  posix_spawn_file_actions_addclosefrom_np(&Actions, 3);
  pid_t Pid = -1;
  const int SpawnError = SpawnWith(Options, Actions, Pid);
  posix_spawn_file_actions_destroy(&Actions);
  if (SpawnError != 0) {
    ErrorText = std::strerror(SpawnError);
    ErrorCode = SpawnError;
    return nullptr;
  }
  return std::unique_ptr<TChildProcess>(new TChildProcess(Pid));
}

}  // namespace orv
