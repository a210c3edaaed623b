/*
 * Support code for the tests: temporary folders, log capture, free TCP ports, loopback sockets,
 * and child service processes run over pipes. A global test environment points the sanitizer
 * options of every child at a report folder and fails the run when reports appear there. Each
 * TServiceProcess adds its own report folder and fails its test when its reports are not empty.
 * FreeTcpPort keeps a process-wide set of handed-out ports behind a mutex, so concurrent tests
 * never share one. Several scopes change process-wide state (umask, log file, published store,
 * temp folder setting) and restore it in their destructors.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/InferenceSettings.h"
#include "core/Logging.h"
#include "core/Notifier.h"
#include "platform/UniqueFd.h"
#include "store/DbProxy.h"
#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

// The process environment, copied into each child's environment by ChildEnvironment.
extern char** environ;

namespace orv::test {

namespace {

const char* const kSanitizerOptions[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                                         "TSAN_OPTIONS"};

// Options with the reports sent to ReportPath.<pid>; a later log_path wins over an earlier
// one. The list of suppressions used is not a finding.
std::string WithReportPath(const std::string& Options, const std::string& ReportPath) {
  // Appending keeps the caller's options. For example, "detect_leaks=1" becomes
  // "detect_leaks=1:log_path=<ReportPath>:print_suppressions=0", and an empty value gets no
  // leading colon.
  return Options + (Options.empty() ? "" : ":") + "log_path=" + ReportPath + ":print_suppressions=0";
}

// The child's environment: the inherited one with Overrides put in place of entries of the
// same name, and each sanitizer's options told to write reports to ReportPath.<pid>.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& Overrides, const std::string& ReportPath) {
  // A map keyed by variable name, so an override replaces the inherited entry and the result comes
  // out sorted by name. Entries without '=' are dropped.
  std::map<std::string, std::string> Entries;
  const auto Put = [&](const std::string& Entry) {
    const size_t Equals = Entry.find('=');
    if (Equals != std::string::npos) Entries[Entry.substr(0, Equals)] = Entry.substr(Equals + 1);
  };
  for (char** Entry = environ; *Entry; ++Entry) Put(*Entry);
  for (const auto& Entry : Overrides) Put(Entry);
  // operator[] creates an empty entry, so all four sanitizer variables are set even when none was
  // inherited.
  for (const char* Name : kSanitizerOptions) Entries[Name] = WithReportPath(Entries[Name], ReportPath);
  std::vector<std::string> Result;
  for (const auto& [Name, Value] : Entries) Result.push_back(Name + "=" + Value);
  return Result;
}

// The reports in Folder, one after the other under their file names.
std::string ReportsIn(const std::filesystem::path& Folder) {
  // Sorted so that reports from several processes always appear in the same order.
  std::vector<std::filesystem::path> Files;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) Files.push_back(Entry.path());
  std::sort(Files.begin(), Files.end());
  std::string Text;
  for (const auto& File : Files) Text += "==== " + File.filename().string() + "\n" + ReadTextFile(File.string());
  return Text;
}

// The other programs the tests start (the mail tool, the fake servers, the demo and its
// processes) inherit the test program's environment: from the first test on, their
// sanitizer reports go to a folder of the test program, and a report found there when the
// program ends fails it, as a service process's report fails its test. The test program's
// own sanitizer read its options at start and still reports on standard error.
class TChildSanitizerReports : public ::testing::Environment {
 public:
  // Sets the parent's own environment, so every child started after this point (by any means)
  // inherits the report path. The test program itself keeps the options it read at start.
  void SetUp() override {
    FFolder.emplace();
    for (const char* Name : kSanitizerOptions) {
      const char* Options = std::getenv(Name);
      setenv(Name, WithReportPath(Options ? Options : "", FFolder->File("report")).c_str(), 1);
    }
  }
  // Runs after all tests, so reports from every child of the whole run are collected at once.
  void TearDown() override {
    const std::string Reports = ReportsIn(FFolder->Path());
    if (!Reports.empty()) ADD_FAILURE() << "a program the tests started wrote sanitizer reports:\n" << Reports;
  }

 private:
  std::optional<TTempDir> FFolder;
};

// gtest takes ownership of the environment; the pointer is kept only so the registration runs at
// static initialisation.
[[maybe_unused]] ::testing::Environment* const GChildSanitizerReports =
    ::testing::AddGlobalTestEnvironment(new TChildSanitizerReports);

}  // namespace

// Retries with a new random name until create_directory returns true, which it does only when the
// folder did not exist yet. Errors other than an existing name throw from create_directory.
TTempDir::TTempDir() {
  std::random_device Random;
  auto Base = std::filesystem::temp_directory_path();
  for (;;) {
    FPath = Base / ("orvanta_test_" + std::to_string(Random()));
    if (std::filesystem::create_directory(FPath)) break;
  }
}

TTempDir::~TTempDir() {
  std::error_code Error;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(FPath, Error);
}

// Returns an empty string when the file cannot be opened or is empty.
std::string ReadTextFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Buffer;
  Buffer << In.rdbuf();
  return Buffer.str();
}

int FileMode(const std::string& Path) {
  struct stat Info {};
  if (stat(Path.c_str(), &Info) != 0) return -1;
  // Keeps the permission bits together with setuid, setgid and sticky bits, for example 0600; -1
  // means stat failed.
  return static_cast<int>(Info.st_mode & 07777);
}

// umask is process-wide, so the changed mask applies to every thread until the scope ends.
TUmaskScope::TUmaskScope(mode_t Mask) : FOld(umask(Mask)) {}

TUmaskScope::~TUmaskScope() { umask(FOld); }

TLogCapture::TLogCapture() {
  // Any open log file is closed first, so the service's log goes only to this folder while the
  // capture lives; echo is turned off to keep test output quiet.
  CloseLogFile();
  SetLogEcho(false);
  OpenLogFile(FDir.File("service.log"));
}

TLogCapture::~TLogCapture() {
  CloseLogFile();
  // Echo is turned back on regardless of its state before the capture.
  SetLogEcho(true);
}

std::string TLogCapture::Text() const { return ReadTextFile(FDir.File("service.log")); }

std::vector<std::string> TLogCapture::Lines() const {
  std::string All = Text();
  // Drops those three bytes when the file starts with them.
  if (All.rfind("\xEF\xBB\xBF", 0) == 0) All.erase(0, 3);
  constexpr size_t kStampLength = 22;  // "yyyy-mm-dd hh:nn:ss : "
  constexpr std::string_view kContinuation = "  ";
  std::vector<std::string> Result;
  size_t Start = 0;
  // Only lines ended by CRLF are taken; an unfinished last line is left out. A line starting with
  // two spaces continues the previous entry, joined with '\n'. For example, "<stamp>Started"
  // followed by "  detail" yields one entry, "Started\ndetail". Other lines lose their
  // 22-character stamp, and a shorter line yields an empty entry.
  for (size_t End; (End = All.find("\r\n", Start)) != std::string::npos; Start = End + 2) {
    const std::string_view Line = std::string_view(All).substr(Start, End - Start);
    if (!Result.empty() && Line.substr(0, kContinuation.size()) == kContinuation) {
      Result.back() += '\n';
      Result.back() += Line.substr(kContinuation.size());
    } else {
      Result.emplace_back(Line.substr(std::min(kStampLength, Line.size())));
    }
  }
  return Result;
}

// Matches whole entries, stamp removed; use CountContaining for a part of a line.
bool TLogCapture::Has(const std::string& Line) const {
  const auto All = Lines();
  return std::find(All.begin(), All.end(), Line) != All.end();
}

size_t TLogCapture::CountContaining(const std::string& Part) const {
  const auto All = Lines();
  return static_cast<size_t>(std::count_if(All.begin(), All.end(), [&](const std::string& Line) {
    return Line.find(Part) != std::string::npos;
  }));
}

// Truncates any existing file; failures to open or write are not reported.
void WriteTextFile(const std::string& Path, const std::string& Text) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Text;
}

// Keys are three characters long, each a digit in base 62. Member 63 gives "011", and keys stay
// distinct up to 62^3 members. Each member takes 8 bytes with its comma, which the reserve
// accounts for.
std::string JsonObjectOfShortKeys(size_t Members) {
  static const char kLetters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr size_t kBase = sizeof kLetters - 1;
  std::string Text = "{";
  Text.reserve(Members * 8 + 2);
  for (size_t Member = 0; Member < Members; ++Member) {
    if (Member > 0) Text += ',';
    Text += '"';
    Text += kLetters[Member / (kBase * kBase) % kBase];
    Text += kLetters[Member / kBase % kBase];
    Text += kLetters[Member % kBase];
    Text += "\":0";
  }
  return Text + "}";
}

std::string OwnOutsideAddress() {
  ifaddrs* List = nullptr;
  if (getifaddrs(&List) != 0) return "";
  std::string Found;
  for (ifaddrs* Item = List; Item && Found.empty(); Item = Item->ifa_next) {
    if (!Item->ifa_addr || Item->ifa_addr->sa_family != AF_INET) continue;
    char Text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(Item->ifa_addr)->sin_addr, Text, sizeof Text);
    if (std::string(Text).rfind("127.", 0) != 0) Found = Text;
  }
  freeifaddrs(List);
  return Found;
}

// Raises only the soft limit, never past the hard limit, then re-reads the limit instead of
// trusting setrlimit. It returns whether the limit now covers Wanted, which is also true for an
// unlimited limit.
bool RaiseOpenFileLimit(size_t Wanted) {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) return false;
  if (Limit.rlim_cur != RLIM_INFINITY && Limit.rlim_cur < Wanted) {
    Limit.rlim_cur =
        Limit.rlim_max == RLIM_INFINITY ? Wanted : std::min<rlim_t>(Wanted, Limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &Limit);
    getrlimit(RLIMIT_NOFILE, &Limit);
  }
  return Limit.rlim_cur == RLIM_INFINITY || Limit.rlim_cur >= Wanted;
}

namespace {

// What a service prints when a port it was given is bound by another socket: as the reason
// it failed to start (its HTTP port), or as why it serves without TLS (its HTTPS port).
constexpr std::string_view kPortTaken = "Could not bind socket. Address already in use";

// How often a port is drawn again for one user before the last outcome stands.
constexpr int kPortTries = 5;

// The ports FreeTcpPort draws from: 20000-32000, unless the kernel's ephemeral range (from
// which every client socket takes its port) reaches into it; then the longer stretch of
// 1025-65535 beside that range.
std::pair<int, int> PortsToDraw() {
  // For an ephemeral range of 15000 to 30000: Below is 13975 and Above is 35535, so ports are
  // drawn from 30001 to 65535. A range that is missing, unreadable or outside 20000 to 32000
  // leaves the default stretch.
  constexpr int kLow = 20000, kHigh = 32000, kFirstUnprivileged = 1025, kLast = 65535;
  std::ifstream Range("/proc/sys/net/ipv4/ip_local_port_range");
  int EphemeralLow = 0, EphemeralHigh = 0;
  if (!(Range >> EphemeralLow >> EphemeralHigh) || EphemeralHigh < kLow || EphemeralLow > kHigh)
    return {kLow, kHigh};
  const int Below = EphemeralLow - kFirstUnprivileged, Above = kLast - EphemeralHigh;
  if (Below <= 0 && Above <= 0)
    throw std::runtime_error("the kernel's ephemeral port range leaves no port to draw from");
  return Below >= Above ? std::pair{kFirstUnprivileged, EphemeralLow - 1}
                        : std::pair{EphemeralHigh + 1, kLast};
}

// Whether no socket has Port bound on any IPv4 address: binding 0.0.0.0, as the service
// does, fails then. Without SO_REUSEADDR a port whose old connections wait out TIME_WAIT
// counts as taken as well.
bool PortIsFree(int Port) {
  // A socket that cannot be created counts as a taken port.
  const TUniqueFd Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (Socket.Get() < 0) return false;
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_ANY);
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  return bind(Socket.Get(), reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
}

}  // namespace

int FreeTcpPort() {
  // Shared by every thread of the test program; a port is handed out once, so that two
  // users in one program never get the same one before either binds it.
  static std::mutex Lock;
  // Static locals are initialised once, even across threads; PortsToDraw runs only on the first
  // call.
  static std::mt19937 Random{std::random_device{}()};
  static std::set<int> HandedOut;
  static const std::pair<int, int> Ports = PortsToDraw();
  std::lock_guard Guard(Lock);
  std::uniform_int_distribution<int> Draw(Ports.first, Ports.second);
  // Gives up after 1000 draws. Ports are never removed from HandedOut, so a long run can use up
  // the range.
  for (int Tries = 0; Tries < 1000; ++Tries) {
    const int Port = Draw(Random);
    if (HandedOut.count(Port) == 0 && PortIsFree(Port)) {
      HandedOut.insert(Port);
      return Port;
    }
  }
  throw std::runtime_error("no free TCP port left to draw");
}

// Draws a fresh port for each of up to kPortTries attempts and stops at the first one Use accepts.
// It returns the last port drawn even when every attempt failed, so callers must check the outcome
// themselves.
int OnFreeTcpPort(const std::function<bool(int Port)>& Use) {
  int Port = 0;
  for (int Try = 0; Try < kPortTries; ++Try) {
    Port = FreeTcpPort();
    if (Use(Port)) break;
  }
  return Port;
}

std::unique_ptr<TServiceProcess> StartServiceOnFreePort(
    const std::function<std::unique_ptr<TServiceProcess>(int Port)>& Start) {
  std::unique_ptr<TServiceProcess> Service;
  OnFreeTcpPort([&](int Port) {
    // Killed before the next one starts: two services never run on one folder at once.
    Service.reset();
    Service = Start(Port);
    // Start must return a process; a process that reports its port taken makes the next attempt
    // draw a new port.
    return !Service->ReportsPortTaken();
  });
  return Service;
}

// Binds port 0 on loopback so the kernel picks a free port, then reads it back with getsockname.
// With Silent, the backlog is 0 and the listener's own filler connection takes the accept queue,
// which is never drained, so later clients get no answer.
TLoopbackListener::TLoopbackListener(bool Silent) {
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Size = sizeof Address;
  if (bind(FSocket, reinterpret_cast<sockaddr*>(&Address), Size) != 0 || listen(FSocket, Silent ? 0 : 8) != 0 ||
      getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Size) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  Port = ntohs(Address.sin_port);
  if (Silent) FFiller = ConnectLoopback(Port);
}

TLoopbackListener::~TLoopbackListener() {
  if (FFiller >= 0) close(FFiller);
  close(FSocket);
}

// Returns a connected socket owned by the caller, or -1 when the connection is refused.
int ConnectLoopback(uint16_t Port) {
  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

// The listener lives only for this constructor; once accepted, the server side is owned by the
// echo thread, which closes it when the client closes or a send fails. TCP_NODELAY on both ends
// sends small writes at once.
TLoopbackEchoPair::TLoopbackEchoPair() {
  TLoopbackListener Listener;
  Client = ConnectLoopback(Listener.Port);
  if (Client < 0) throw std::runtime_error("connect failed");
  const int Server = accept(Listener.Fd(), nullptr, nullptr);
  const int On = 1;
  setsockopt(Client, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
  setsockopt(Server, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
  Echo = std::thread([Server] {
    char Buffer[4096];
    for (;;) {
      const ssize_t Got = recv(Server, Buffer, sizeof Buffer, 0);
      if (Got <= 0) break;
      if (send(Server, Buffer, static_cast<size_t>(Got), MSG_NOSIGNAL) != Got) break;
    }
    close(Server);
  });
}

// Joining blocks until the echo thread sees end of stream, so Client must be closed or shut down
// before the pair is destroyed.
TLoopbackEchoPair::~TLoopbackEchoPair() {
  if (Echo.joinable()) Echo.join();
}

// Polls every 20 ms; the condition is checked once more after the deadline, so a result that
// arrives during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    if (Condition()) return true;
    if (std::chrono::steady_clock::now() >= Deadline) return Condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TServiceProcess::TServiceProcess(const std::string& WorkingDir, const std::vector<std::string>& Args,
                                 const std::vector<std::string>& Env, const std::string& Exe) {
  int In[2], Out[2], Err[2];
  // All pipe ends are close-on-exec; dup2 onto 0, 1 and 2 clears that flag on the copies, so the
  // child inherits only its three standard streams.
  if (pipe2(In, O_CLOEXEC) || pipe2(Out, O_CLOEXEC) || pipe2(Err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, In[0], 0);
  posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
  posix_spawn_file_actions_adddup2(&Actions, Err[1], 2);
  posix_spawn_file_actions_addchdir_np(&Actions, WorkingDir.c_str());
  std::vector<std::string> ArgStrings{Exe.empty() ? std::string(ORVANTA_EXE) : Exe};
  ArgStrings.insert(ArgStrings.end(), Args.begin(), Args.end());
  std::vector<char*> Argv;
  for (auto& Arg : ArgStrings) Argv.push_back(Arg.data());
  Argv.push_back(nullptr);
  // The service's temporary folder goes into the working folder unless Env names one:
  // services of tests that run at once must not empty each other's.
  std::vector<std::string> Overrides{"TMPDIR=" + std::filesystem::absolute(WorkingDir).string()};
  Overrides.insert(Overrides.end(), Env.begin(), Env.end());
  // Each process writes sanitizer reports to its own folder, which takes the place of the global
  // folder set by the test environment.
  const std::vector<std::string> EnvStrings = ChildEnvironment(Overrides, FReports.File("report"));
  std::vector<char*> Envp;
  for (const auto& Item : EnvStrings) Envp.push_back(const_cast<char*>(Item.c_str()));
  Envp.push_back(nullptr);
  int Error = posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  // The parent closes the child's ends, so reads see end of file once the child exits.
  close(In[0]);
  close(Out[1]);
  close(Err[1]);
  FIn = In[1];
  FOut = Out[0];
  FErr = Err[0];
  // Non-blocking reads let Drain empty the pipes without ever waiting.
  fcntl(FOut, F_SETFL, O_NONBLOCK);
  fcntl(FErr, F_SETFL, O_NONBLOCK);
  if (Error != 0) throw std::runtime_error("cannot start the service binary");
}

// Kills a process that is still running, then collects its reports only after it is gone, so
// reports written as it exits are included.
TServiceProcess::~TServiceProcess() {
  if (Running()) {
    kill(FPid, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  CloseStdin();
  close(FOut);
  close(FErr);
  const std::string Reports = SanitizerReports();
  if (!Reports.empty()) ADD_FAILURE() << "the service process wrote sanitizer reports:\n" << Reports;
}

std::string TServiceProcess::SanitizerReports() const { return ReportsIn(FReports.Path()); }

void TServiceProcess::Signal(int Sig) { kill(FPid, Sig); }

void TServiceProcess::WriteStdin(const std::string& Text) {
  if (FIn >= 0) (void)!write(FIn, Text.data(), Text.size());
}

void TServiceProcess::CloseStdin() {
  if (FIn >= 0) close(FIn);
  FIn = -1;
}

// Reads each pipe until read returns 0 at end of file or -1 when nothing is waiting, appending to
// the saved text.
void TServiceProcess::Drain() {
  char Buffer[4096];
  for (auto [Fd, Text] : {std::pair{FOut, &FOutText}, std::pair{FErr, &FErrText}}) {
    for (;;) {
      ssize_t Got = read(Fd, Buffer, sizeof Buffer);
      if (Got <= 0) break;
      Text->append(Buffer, static_cast<size_t>(Got));
    }
  }
}

// Reaps the child at most once; after that the cached exit code is used. Death by a signal is
// coded as 128 plus its number, so SIGKILL gives 137.
bool TServiceProcess::Running() {
  if (FExited) return false;
  int Status = 0;
  if (waitpid(FPid, &Status, WNOHANG) == FPid) {
    FExited = true;
    FExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    return false;
  }
  return true;
}

// Drains while waiting so a child blocked on a full pipe can go on. It returns -1 when the child
// has not exited by the timeout.
int TServiceProcess::Wait(std::chrono::milliseconds Timeout) {
  WaitUntil([&] {
    Drain();
    return !Running();
  }, Timeout);
  Drain();
  return FExited ? FExitCode : -1;
}

std::string TServiceProcess::Output() {
  Drain();
  return FOutText;
}

std::string TServiceProcess::Errors() {
  Drain();
  return FErrText;
}

// Looks only at standard output, not at standard error.
bool TServiceProcess::WaitForOutput(const std::string& Text, std::chrono::milliseconds Timeout) {
  return WaitFor([&] { return FOutText.find(Text) != std::string::npos; }, Timeout);
}

// Waits until the service says it started or failed, or the timeout ends, then searches both
// streams for the port-taken message. A service that says neither within the timeout counts as not
// blocked.
bool TServiceProcess::ReportsPortTaken(std::chrono::milliseconds Timeout) {
  WaitFor(
      [&] {
        return FErrText.find("Service has been started") != std::string::npos ||
               FErrText.find("Service failed to start") != std::string::npos;
      },
      Timeout);
  return FOutText.find(kPortTaken) != std::string::npos ||
         FErrText.find(kPortTaken) != std::string::npos;
}

bool TServiceProcess::WaitFor(const std::function<bool()>& Seen,
                              std::chrono::milliseconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  for (Drain(); !Seen(); Drain()) {
    // Rounding up keeps a remainder under 1 ms from ending the wait before its last poll.
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return false;
    pollfd Pipes[2] = {{FOut, POLLIN, 0}, {FErr, POLLIN, 0}};
    // An interrupted poll goes round again, checking the deadline first.
    if (poll(Pipes, 2, static_cast<int>(Left.count())) < 0 && errno != EINTR) return false;
    // A closed pipe stays readable: the child is gone, so no more output is coming.
    if (((Pipes[0].revents | Pipes[1].revents) & POLLHUP) != 0) {
      Drain();
      return Seen();
    }
  }
  return true;
}

// ProgramData is pushed last, so it overrides any ProgramData in Env; the service runs without
// arguments with the folder as its working folder.
void TServiceInFolder::Start(std::vector<std::string> Env) {
  Env.push_back("ProgramData=" + FFolder.string());
  FProcess = std::make_unique<TServiceProcess>(FFolder.string(), std::vector<std::string>{}, Env);
}

// Needs a started process. A clean stop must end with exit code 0, and the service log is shown
// when it does not.
void TServiceInFolder::Stop() {
  FProcess->Signal(SIGTERM);
  EXPECT_EQ(FProcess->Wait(), 0) << LogText();
  FProcess.reset();
}

// Needs a started process. Its exit code is not checked.
void TServiceInFolder::Kill() {
  FProcess->Signal(SIGKILL);
  FProcess->Wait();
  FProcess.reset();
}

std::string TServiceInFolder::LogText() {
  // Called only to drain the pipes; the output text is dropped.
  if (FProcess) FProcess->Output();
  return ReadTextFile((FFolder / "service.log").string());
}

size_t TServiceInFolder::CountInLog(const std::string& Text, size_t From) {
  const std::string Log = LogText();
  size_t Count = 0;
  // Each search starts one byte after the last match, so overlapping matches count: "aa" occurs
  // twice in "aaa". From is a byte offset into the log.
  for (size_t Pos = Log.find(Text, From); Pos != std::string::npos; Pos = Log.find(Text, Pos + 1))
    ++Count;
  return Count;
}

// Returns everything received, which may run past Needle, or only part of it when the time is up,
// the peer closes or a read fails.
std::string ReadUntil(int Fd, const std::string& Needle, std::chrono::milliseconds Wait) {
  std::string Text;
  const auto Until = std::chrono::steady_clock::now() + Wait;
  while (Text.find(Needle) == std::string::npos) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          Until - std::chrono::steady_clock::now())
                          .count();
    pollfd Item{Fd, POLLIN, 0};
    if (Left <= 0 || poll(&Item, 1, static_cast<int>(Left)) <= 0) break;
    char Buffer[4096];
    const ssize_t Got = recv(Fd, Buffer, sizeof Buffer, 0);
    if (Got <= 0) break;
    Text.append(Buffer, static_cast<size_t>(Got));
  }
  return Text;
}

TSQLiteModel& PublishSqliteStore(const std::string& File, const std::string& Key) {
  // The connection is opened before publishing, so other code never sees an unconnected store. The
  // returned reference stays valid only while the model remains published.
  auto Model = std::make_unique<TSQLiteModel>(File, Key);
  Model->InitConnection();
  TSQLiteModel& Published = *Model;
  PublishDatabaseModel(std::move(Model));
  return Published;
}

// Holds a lock on the database file through a separate connection until Release. Exclusive blocks
// both readers and writers; the shared form lets other readers in but keeps writers from
// committing.
TDatabaseHold::TDatabaseHold(const std::string& File, const std::string& Key, THoldKind Kind)
    : FHolder(std::make_unique<TSqliteConnection>(File, Key)) {
  if (Kind == THoldKind::Exclusive) {
    FHolder->Execute("BEGIN EXCLUSIVE");
  } else {
    // A read inside a transaction keeps its shared lock until the transaction ends.
    FHolder->Execute("BEGIN");
    FHolder->Execute("SELECT count(*) FROM sqlite_master");
  }
}

TDatabaseHold::~TDatabaseHold() {
  try {
    Release();
  } catch (const std::exception&) {
    // The connection's close ends the transaction all the same.
  }
}

// Commits, which drops the lock, and then closes the connection. A second call does nothing.
void TDatabaseHold::Release() {
  if (!FHolder) return;
  FHolder->Execute("COMMIT");
  FHolder.reset();
}

TPublishedStore::TPublishedStore()
    : FStore(&PublishSqliteStore(FDir.File("orvanta.db"), "published-store-key")) {}

// Unpublishes the store, which destroys the model, before FDir removes its folder.
TPublishedStore::~TPublishedStore() { PublishDatabaseModel(nullptr); }

// Notifications stay enabled with no cooldown, but /bin/true takes the place of the mail tool, so
// every send ends with exit code 0 and nothing is sent.
void UseQuietNotifications() {
  TNotificationSettings Notify;
  Notify.Enabled = true;
  Notify.SmtpHost = "mail.example.test";
  Notify.From = "fax@example.test";
  Notify.Recipients = "ops@example.test";
  Notify.CooldownSec = 0;
  Notify.MailsendPath = "/bin/true";
  SetNotificationSettings(Notify);
}

// Saves the current TempDirectory and restores it in the destructor; the setting is process-wide.
TServiceTempScope::TServiceTempScope(const std::filesystem::path& Base)
    : FOld(GetTavikBackendSettings().TempDirectory) {
  UpdateTavikBackendSettings(
      [&](TTavikBackendSettings& Settings) { Settings.TempDirectory = Base.string(); });
}

TServiceTempScope::~TServiceTempScope() {
  UpdateTavikBackendSettings([&](TTavikBackendSettings& Settings) { Settings.TempDirectory = FOld; });
}

// True only when WaitForSendingThreads reports zero threads still running at the deadline.
bool WaitForMailThreads(std::chrono::milliseconds Timeout) {
  return WaitForSendingThreads(std::chrono::steady_clock::now() + Timeout) == 0;
}

}  // namespace orv::test
