#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/OpenFileLimit.h"
#include "platform/UniqueFd.h"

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

// Where the program may be: Name itself when it holds a slash, else Name in each folder of
// the service's PATH (an empty entry is the current folder), as posix_spawnp looks.
std::vector<std::string> ProgramCandidates(const std::string& Name) {
  if (Name.find('/') != std::string::npos) return {Name};
  if (Name.empty()) return {};
  const char* Path = std::getenv("PATH");
  const std::string Folders = Path ? Path : "/bin:/usr/bin";
  std::vector<std::string> Candidates;
  for (size_t Start = 0;;) {
    const size_t End = Folders.find(':', Start);
    const std::string Folder = Folders.substr(Start, End - Start);
    Candidates.push_back((Folder.empty() ? "." : Folder) + "/" + Name);
    if (End == std::string::npos) break;
    Start = End + 1;
  }
  return Candidates;
}

// What the child does between fork and exec, all prepared before the fork: the child of a
// threaded process may call only async-signal-safe functions, so it allocates nothing.
struct TChildPlan {
  int Streams[3] = {-1, -1, -1};  // the descriptors that become 0, 1 and 2
  const char* WorkingDir = nullptr;
  std::vector<const char*> Programs;
  char* const* Argv = nullptr;
  char* const* Envp = nullptr;
  bool SetOpenFileLimit = false;
  rlimit OpenFileLimit{};
  rlim_t OpenFileLimitNow = 0;  // the process's own soft limit
  sigset_t Defaults;
};

// Ends the child after a failure before its exec, with the error number sent to Report.
[[noreturn]] void FailChild(int Report, int Error) {
  while (write(Report, &Error, sizeof Error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Closes every descriptor above the standard streams but Keep (at least 3). Whatever the
// service holds (client connections, the database, its log, other children's pipes) would
// otherwise stay open in the program: not every library opens its descriptors
// close-on-exec, and one that another thread has just opened is inherited until that
// thread marks it. Without close_range (before Linux 5.9), every number below Limit,
// which no descriptor of the process can reach, is closed one by one.
void CloseOtherDescriptors(int Keep, rlim_t Limit) {
  const unsigned Kept = static_cast<unsigned>(Keep);
  if ((Kept == 3 || close_range(3, Kept - 1, 0) == 0) && close_range(Kept + 1, ~0U, 0) == 0)
    return;
  for (rlim_t Fd = 3; Fd < Limit; ++Fd)
    if (Fd != Kept) close(static_cast<int>(Fd));
}

// Runs in the child: sets it up as Plan says and runs the program; on failure the error
// number goes to Report and the child ends.
[[noreturn]] void RunChild(const TChildPlan& Plan, int Report) {
  // Every signal is blocked (the parent blocked them before the fork): no handler of the
  // service can run here before its action is set back to the default.
  struct sigaction Default {};
  Default.sa_handler = SIG_DFL;
  sigemptyset(&Default.sa_mask);
  for (int Sig = 1; Sig < NSIG; ++Sig) {
    struct sigaction Old {};
    if (sigaction(Sig, nullptr, &Old) != 0 || Old.sa_handler == SIG_DFL) continue;
    if (Old.sa_handler != SIG_IGN || sigismember(&Plan.Defaults, Sig))
      sigaction(Sig, &Default, nullptr);
  }
  // Kept out of the standard streams' places; without it no failure could be told.
  if (Report < 3) Report = fcntl(Report, F_DUPFD_CLOEXEC, 3);
  if (Report < 0) _exit(127);
  if (setpgid(0, 0) != 0) FailChild(Report, errno);
  // A stream's descriptor below 3 would be overwritten by another's: each is moved above
  // first.
  int Streams[3];
  for (int Target = 0; Target < 3; ++Target) {
    Streams[Target] = Plan.Streams[Target];
    if (Streams[Target] < 3) Streams[Target] = fcntl(Streams[Target], F_DUPFD_CLOEXEC, 3);
    if (Streams[Target] < 0) FailChild(Report, errno);
  }
  for (int Target = 0; Target < 3; ++Target)
    if (dup2(Streams[Target], Target) < 0) FailChild(Report, errno);
  if (Plan.WorkingDir && chdir(Plan.WorkingDir) != 0) FailChild(Report, errno);
  CloseOtherDescriptors(Report, Plan.OpenFileLimitNow);
  if (Plan.SetOpenFileLimit && setrlimit(RLIMIT_NOFILE, &Plan.OpenFileLimit) != 0)
    FailChild(Report, errno);
  sigset_t Empty;
  sigemptyset(&Empty);
  sigprocmask(SIG_SETMASK, &Empty, nullptr);
  // As execvp: a folder without the program, or one not searchable, is passed over.
  int Error = ENOENT;
  bool Denied = false;
  for (const char* Program : Plan.Programs) {
    execve(Program, Plan.Argv, Plan.Envp);
    Error = errno;
    if (Error == EACCES) {
      Denied = true;
    } else if (Error != ENOENT && Error != ENOTDIR) {
      FailChild(Report, Error);
    }
  }
  FailChild(Report, Denied ? EACCES : Error);
}

// Starts Options.Args with Streams as its standard streams and no other descriptor of the
// service, in its own process group, with an empty signal mask, default actions for the
// signals the service treats, and the open-file limit the service started with. Returns 0
// or the error number.
int StartChild(const TProcessOptions& Options, const int (&Streams)[3], pid_t& Pid) {
  TChildPlan Plan;
  for (int Target = 0; Target < 3; ++Target) Plan.Streams[Target] = Streams[Target];
  if (!Options.WorkingDir.empty()) Plan.WorkingDir = Options.WorkingDir.c_str();
  const std::vector<std::string> Programs = ProgramCandidates(Options.Args[0]);
  for (const auto& Program : Programs) Plan.Programs.push_back(Program.c_str());
  std::vector<std::string> EnvStrings = BuildEnvironment(Options);
  std::vector<char*> Env;
  for (auto& Item : EnvStrings) Env.push_back(Item.data());
  Env.push_back(nullptr);
  Plan.Envp = Env.data();
  std::vector<std::string> ArgStrings = Options.Args;
  std::vector<char*> Argv;
  for (auto& Item : ArgStrings) Argv.push_back(Item.data());
  Argv.push_back(nullptr);
  Plan.Argv = Argv.data();
  sigemptyset(&Plan.Defaults);
  for (int Sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD})
    sigaddset(&Plan.Defaults, Sig);
  if (getrlimit(RLIMIT_NOFILE, &Plan.OpenFileLimit) != 0) return errno;
  Plan.OpenFileLimitNow = Plan.OpenFileLimit.rlim_cur;
  uint64_t ChildSoftLimit = 0;
  if (ChildOpenFileLimit(ChildSoftLimit)) {
    Plan.SetOpenFileLimit = true;
    Plan.OpenFileLimit.rlim_cur = std::min<rlim_t>(ChildSoftLimit, Plan.OpenFileLimit.rlim_max);
  }

  // The child reports a failure before its exec through this pipe; the exec closes it.
  TPipe Report;
  if (!Report.Ok()) return errno;
  sigset_t All, Saved;
  sigfillset(&All);
  pthread_sigmask(SIG_SETMASK, &All, &Saved);
  Pid = fork();
  if (Pid == 0) RunChild(Plan, Report.Write());
  const int ForkError = errno;
  pthread_sigmask(SIG_SETMASK, &Saved, nullptr);
  if (Pid < 0) return ForkError;
  Report.CloseWrite();
  int ChildError = 0;
  ssize_t Got;
  do {
    Got = read(Report.Read(), &ChildError, sizeof ChildError);
  } while (Got < 0 && errno == EINTR);
  if (Got <= 0) return 0;
  while (waitpid(Pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  Pid = -1;
  return Got == sizeof ChildError ? ChildError : EIO;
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

  const TUniqueFd Null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (Null.Get() < 0) {
    Result.ErrorText = std::strerror(errno);
    return Result;
  }
  pid_t Pid = -1;
  const int SpawnError =
      StartChild(Options, {Null.Get(), OutPipe.Write(), ErrPipe.Write()}, Pid);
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
  const TUniqueFd Null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (Null.Get() < 0) {
    ErrorCode = errno;
    ErrorText = std::strerror(ErrorCode);
    return nullptr;
  }
  pid_t Pid = -1;
  const int SpawnError = StartChild(Options, {Null.Get(), Null.Get(), Null.Get()}, Pid);
  if (SpawnError != 0) {
    ErrorText = std::strerror(SpawnError);
    ErrorCode = SpawnError;
    return nullptr;
  }
  return std::unique_ptr<TChildProcess>(new TChildProcess(Pid));
}

}  // namespace orv
