/*
 * Tests the process runner from outside. RunProcess runs a command to its end and returns the exit
 * code, both captured streams and the timeout and truncation flags. SpawnProcess starts a
 * TChildProcess that the test then polls, waits on or stops. RunShell and SpawnShell wrap a script
 * in /bin/sh -c, so each case is one line of shell. Many checks read the child's side through
 * /proc: its descriptors, working folder and process group. An exit by signal is expected as 128
 * plus the signal number, the way the shell reports it.
 */
#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/OpenFileLimit.h"

namespace orv {

namespace {
// Runs Script as the single argument after -c, so only that shell parses it. The defaults are a
// 5-second deadline and a 1 MiB (1 << 20) cap on captured output.
TProcessResult RunShell(const std::string& Script, uint32_t TimeoutMs = 5000, size_t MaxOutput = 1 << 20) {
  TProcessOptions Options;
  Options.Args = {"/bin/sh", "-c", Script};
  Options.TimeoutMs = TimeoutMs;
  Options.MaxOutputBytes = MaxOutput;
  return RunProcess(Options);
}

// Descriptors of the kinds a service holds (a file, a connected socket, one numbered far
// above the rest) opened without close-on-exec, as a library may open them: a plain fork
// and exec would hand every one of them on. Closed with the object.
class TLeakyDescriptors {
 public:
  // Failures are not stored: each open result goes through Add, and a negative one clears FOk.
  // With socketpair failing, Add(-1) records that failure in its place.
  TLeakyDescriptors() {
    Add(open("/dev/zero", O_RDONLY));
    int Pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, Pair) == 0) {
      Add(Pair[0]);
      Add(Pair[1]);
    } else {
      Add(-1);
    }
    rlimit Limit{};
    getrlimit(RLIMIT_NOFILE, &Limit);
    // One below the soft limit, capped at 65535. With a soft limit of 1024 this gives 1023, the
    // highest number the process may hold, far above the other three.
    const int High = static_cast<int>(std::min<rlim_t>(Limit.rlim_cur - 1, 65535));
    // F_DUPFD gives the lowest free number at or above High. With nothing opened, the -1 makes
    // fcntl fail, and Add then marks the set as not Ok.
    Add(fcntl(FFds.empty() ? -1 : FFds.front(), F_DUPFD, High));
  }
  ~TLeakyDescriptors() {
    for (int Fd : FFds) close(Fd);
  }
  TLeakyDescriptors(const TLeakyDescriptors&) = delete;
  TLeakyDescriptors& operator=(const TLeakyDescriptors&) = delete;
  // Every descriptor could be opened.
  bool Ok() const { return FOk; }
  // Lets a test confirm that a descriptor above 2 really exists before it asserts that the child
  // sees none.
  int Highest() const { return FFds.empty() ? -1 : *std::max_element(FFds.begin(), FFds.end()); }

 private:
  // Negative values are never kept, so the destructor only closes descriptors that were actually
  // opened.
  void Add(int Fd) {
    if (Fd < 0) FOk = false;
    else FFds.push_back(Fd);
  }
  std::vector<int> FFds;
  bool FOk = true;
};
}  // namespace

// The cases cover plain output, errors only with exit 3, output with no final newline and exit
// 255, and a shell that kills itself with signal 9, which must read as 137.
TEST(ProcessRunner, ReportsExitCodesAndCapturesBothStreams) {
  struct {
    const char* Script;
    int ExitCode;
    const char* Output;
    const char* Errors;
  } Cases[] = {
      {"echo hello", 0, "hello\n", ""},
      {"echo oops >&2; exit 3", 3, "", "oops\n"},
      {"printf 'a b'; exit 255", 255, "a b", ""},
      {"kill -9 $$", 128 + 9, "", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Script);
    TProcessResult Result = RunShell(Case.Script);
    EXPECT_TRUE(Result.Started);
    EXPECT_FALSE(Result.TimedOut);
    EXPECT_EQ(Result.ExitCode, Case.ExitCode);
    EXPECT_EQ(Result.Output, Case.Output);
    EXPECT_EQ(Result.ErrorOutput, Case.Errors);
  }
}

// Each Args entry reaches the program as its own string. echo must print the semicolon, $HOME and
// * verbatim, with no expansion and no touch run.
TEST(ProcessRunner, ArgumentsAreNeverInterpretedByAShell) {
  TProcessOptions Options;
  Options.Args = {"/bin/echo", "a; touch /tmp/orvanta_should_not_exist", "$HOME", "*"};
  TProcessResult Result = RunProcess(Options);
  EXPECT_EQ(Result.Output, "a; touch /tmp/orvanta_should_not_exist $HOME *\n");
}

// An endless printer runs against a 500 ms deadline and a 4096-byte cap. Capture stops at exactly
// 4096 bytes, and the deadline must still fire although the pipe never goes quiet.
TEST(ProcessRunner, DeadlineHoldsWhileTheChildKeepsPrinting) {
  auto Start = std::chrono::steady_clock::now();
  TProcessResult Result = RunShell("while :; do echo spam; done", 500, 4096);
  auto Elapsed = std::chrono::steady_clock::now() - Start;
  EXPECT_TRUE(Result.TimedOut);
  EXPECT_TRUE(Result.OutputTruncated);
  EXPECT_EQ(Result.Output.size(), 4096u);
  EXPECT_LT(Elapsed, std::chrono::seconds(3));
}

// A timed-out child is killed with SIGKILL, so its exit code reads 128 + 9 = 137.
TEST(ProcessRunner, ChildSleepingPastItsDeadlineIsKilledWithItsChildren) {
  auto Start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; killing the group must still end the wait.
  TProcessResult Result = RunShell("sleep 30 & sleep 30", 300);
  EXPECT_TRUE(Result.TimedOut);
  EXPECT_EQ(Result.ExitCode, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(3));
}

// A program that cannot be executed gives Started false and a reason in ErrorText instead of an
// exit code.
TEST(ProcessRunner, MissingProgramIsReportedNotStarted) {
  TProcessOptions Options;
  Options.Args = {"/nonexistent/orvanta-tool"};
  TProcessResult Result = RunProcess(Options);
  EXPECT_FALSE(Result.Started);
  EXPECT_FALSE(Result.ErrorText.empty());
}

// printf prints the extra variable followed by '|', then pwd prints the folder. Both must match on
// one line.
TEST(ProcessRunner, ExtraEnvironmentAndWorkingFolderReachTheChild) {
  TProcessOptions Options;
  Options.Args = {"/bin/sh", "-c", "printf '%s|' \"$ORVANTA_TEST_SECRET\"; pwd"};
  Options.ExtraEnv = {{"ORVANTA_TEST_SECRET", "s3cret"}};
  Options.WorkingDir = "/tmp";
  TProcessResult Result = RunProcess(Options);
  EXPECT_EQ(Result.Output, "s3cret|/tmp\n");
}

// Sets the variables in this process, runs env without a shell, and unsets them again at once.
// Only the two exact key names may be withheld from the child. A longer name sharing the prefix,
// an unrelated variable, the ExtraEnv entry and PATH must all still reach it.
TEST(ProcessRunner, ChildNeverInheritsTheServiceKeys) {
  const std::pair<const char*, const char*> Inherited[] = {
      {"ORVANTA_ENC_KEY", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
      {"ORVANTA_DB_KEY", "site-db-key"},
      {"ORVANTA_DB_KEY_HINT", "a longer name passes"},
      {"ORVANTA_TEST_INHERITED", "passes"}};
  for (const auto& [Name, Value] : Inherited) setenv(Name, Value, 1);
  TProcessOptions Options;
  Options.Args = {"/usr/bin/env"};
  Options.ExtraEnv = {{"ORVANTA_TEST_EXTRA", "given"}};
  const TProcessResult Result = RunProcess(Options);
  for (const auto& [Name, Value] : Inherited) unsetenv(Name);

  ASSERT_EQ(Result.ExitCode, 0) << Result.ErrorOutput;
  std::vector<std::string> Lines;
  std::istringstream Output(Result.Output);
  for (std::string Line; std::getline(Output, Line);) Lines.push_back(Line);
  const auto Has = [&Lines](const std::string& Line) {
    return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
  };
  // These two checks search the raw output, not whole lines, so neither the variable name nor the
  // database value may appear anywhere.
  EXPECT_EQ(Result.Output.find("ORVANTA_ENC_KEY="), std::string::npos) << Result.Output;
  EXPECT_EQ(Result.Output.find("site-db-key"), std::string::npos) << Result.Output;
  EXPECT_TRUE(Has("ORVANTA_DB_KEY_HINT=a longer name passes")) << Result.Output;
  EXPECT_TRUE(Has("ORVANTA_TEST_INHERITED=passes")) << Result.Output;
  EXPECT_TRUE(Has("ORVANTA_TEST_EXTRA=given")) << Result.Output;
  if (const char* Path = std::getenv("PATH")) {
    EXPECT_TRUE(Has(std::string("PATH=") + Path));
  }
}

// While leaky descriptors are open in this process, the child must hold only 0, 1 and 2. The shell
// expands $$ to its own pid, so ls lists the shell's table and not its own.
TEST(ProcessRunner, ChildGetsItsStandardStreamsAndNoOtherDescriptor) {
  const TLeakyDescriptors Leaky;
  ASSERT_TRUE(Leaky.Ok()) << std::strerror(errno);
  ASSERT_GT(Leaky.Highest(), 2);
  // The shell's own descriptors, listed from outside it: sh -c opens none of its own.
  const TProcessResult Result = RunShell("ls /proc/$$/fd");
  ASSERT_EQ(Result.ExitCode, 0) << Result.ErrorOutput;
  EXPECT_EQ(Result.Output, "0\n1\n2\n");
  // The streams are still the ones the runner gives: output and errors captured, input
  // at its end.
  const TProcessResult Streams = RunShell("read Line; echo \"in:$Line:$?\"; echo err >&2");
  // read meets end of input at once, so Line stays empty and $? is 1.
  EXPECT_EQ(Streams.Output, "in::1\n");
  EXPECT_EQ(Streams.ErrorOutput, "err\n");
}

namespace {
// Records a test failure carrying ErrorText when spawning fails, but still returns the null
// pointer so that the caller's ASSERT_TRUE stops the test.
std::unique_ptr<TChildProcess> SpawnShell(const std::string& Script, const std::string& WorkingDir = "") {
  TProcessOptions Options;
  Options.Args = {"/bin/sh", "-c", Script};
  Options.WorkingDir = WorkingDir;
  std::string ErrorText;
  int ErrorCode = 0;
  auto Child = SpawnProcess(Options, ErrorText, ErrorCode);
  EXPECT_TRUE(Child) << ErrorText;
  return Child;
}

// Alive and not a zombie: a reparented grandchild lingers as one until init reaps it.
bool ProcessAlive(pid_t Pid) {
  // /proc/<pid>/stat holds the pid, the command in parentheses, a space and then the state letter.
  const std::string Stat = test::ReadTextFile("/proc/" + std::to_string(Pid) + "/stat");
  // The last ')' is used so that parentheses inside the command name cannot shift the state
  // position.
  const size_t Close = Stat.rfind(')');
  // Text with no ')' or too short to hold a state counts as gone, as does state 'Z'.
  return Close != std::string::npos && Close + 2 < Stat.size() && Stat[Close + 2] != 'Z';
}
}  // namespace

TEST(ProcessRunner, SpawnReturnsAtOnceAndStopEndsTheChildsWholeGroup) {
  test::TTempDir Dir;
  const auto Start = std::chrono::steady_clock::now();
  // The shell writes its background sleep's pid to a file and then sleeps itself, so there is a
  // grandchild to follow after Stop.
  auto Child = SpawnShell("sleep 30 & echo $! > grandchild; sleep 30", Dir.Path().string());
  ASSERT_TRUE(Child);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
  ASSERT_TRUE(test::WaitUntil([&] { return !test::ReadTextFile(Dir.File("grandchild")).empty(); }));
  const pid_t Grandchild = std::stoi(test::ReadTextFile(Dir.File("grandchild")));
  EXPECT_TRUE(Child->Running());
  EXPECT_EQ(Child->ExitCode(), -1);
  // A child leading its own group lets a signal sent to the group reach the grandchild as well.
  EXPECT_EQ(getpgid(Child->Pid()), Child->Pid()) << "leads a group of its own";

  Child->Stop(5000);
  EXPECT_FALSE(Child->Running());
  // Ending on the polite request gives 128 + 15 = 143.
  EXPECT_EQ(Child->ExitCode(), 128 + SIGTERM);
  EXPECT_TRUE(test::WaitUntil([&] { return !ProcessAlive(Grandchild); }));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(4));
}

TEST(ProcessRunner, ChildIgnoringTheStopRequestIsKilledAfterTheGrace) {
  test::TTempDir Dir;
  // The trap is set before ready is written, so once the file exists TERM is surely ignored.
  // Stop(300) must then wait the whole grace before killing, which gives 137.
  auto Child = SpawnShell("trap '' TERM; touch ready; while :; do sleep 0.05; done", Dir.Path().string());
  ASSERT_TRUE(Child);
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(Dir.File("ready")); }));
  const auto Start = std::chrono::steady_clock::now();
  Child->Stop(300);
  const auto Elapsed = std::chrono::steady_clock::now() - Start;
  EXPECT_FALSE(Child->Running());
  EXPECT_EQ(Child->ExitCode(), 128 + SIGKILL);
  EXPECT_GE(Elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(Elapsed, std::chrono::seconds(3));
}

TEST(ProcessRunner, ChildThatEndedByItselfIsReapedOnceAndKeepsItsExitCode) {
  auto Child = SpawnShell("exit 7");
  ASSERT_TRUE(Child);
  // WaitForExit reaps the child and keeps 7. The Stop below must leave that code untouched.
  EXPECT_TRUE(Child->WaitForExit(5000));
  EXPECT_FALSE(Child->Running());
  EXPECT_EQ(Child->ExitCode(), 7);
  // No signal may reach an id the system is free to reuse: the code stays the child's own.
  Child->Stop(1000);
  EXPECT_EQ(Child->ExitCode(), 7);
}

TEST(ProcessRunner, SpawnedChildHasNullStreamsTheWorkingFolderAndNoInheritedDescriptors) {
  test::TTempDir Dir;
  TProcessOptions Options;
  Options.Args = {"sleep", "30"};
  Options.WorkingDir = Dir.Path().string();
  std::string ErrorText;
  int ErrorCode = 0;
  std::unique_ptr<TChildProcess> Child;
  {
    // The leaky descriptors exist only while SpawnProcess runs. Any copy that turns up in the
    // child afterwards can only have been inherited.
    const TLeakyDescriptors Leaky;
    ASSERT_TRUE(Leaky.Ok()) << std::strerror(errno);
    Child = SpawnProcess(Options, ErrorText, ErrorCode);
  }
  ASSERT_TRUE(Child) << ErrorText;
  const std::filesystem::path Proc = "/proc/" + std::to_string(Child->Pid());
  // The exec has happened once the program's name shows.
  ASSERT_TRUE(test::WaitUntil([&] { return test::ReadTextFile((Proc / "comm").string()) == "sleep\n"; }));
  // Right after the exec the loader still holds files of its own (the library cache) for a
  // moment, so the descriptors are read until they settle; an inherited one never goes away.
  const std::map<std::string, std::string> Expected = {
      {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  std::map<std::string, std::string> Descriptors;
  // WaitUntil's result is ignored on purpose. The EXPECT below then reports the last snapshot if
  // the table never settled within five seconds.
  test::WaitUntil([&] {
    Descriptors.clear();
    std::error_code Error;
    for (const auto& Entry : std::filesystem::directory_iterator(Proc / "fd", Error)) {
      // A descriptor closed between the listing and the read sets Error and is skipped instead of
      // failing the scan.
      const auto Target = std::filesystem::read_symlink(Entry.path(), Error);
      if (!Error) Descriptors[Entry.path().filename().string()] = Target.string();
    }
    return Descriptors == Expected;
  }, std::chrono::seconds(5));
  EXPECT_EQ(Descriptors, Expected);
  EXPECT_EQ(std::filesystem::read_symlink(Proc / "cwd"), Dir.Path());
  Child->Stop(5000);
}

TEST(ProcessRunner, SpawnOfAMissingProgramGivesTheReason) {
  TProcessOptions Options;
  Options.Args = {"/nonexistent/orvanta-server"};
  std::string ErrorText;
  int ErrorCode = 0;
  // Failure comes back as a null pointer, with the errno value in ErrorCode and a readable reason
  // in ErrorText.
  EXPECT_EQ(SpawnProcess(Options, ErrorText, ErrorCode), nullptr);
  EXPECT_EQ(ErrorCode, ENOENT);
  EXPECT_FALSE(ErrorText.empty());
}

TEST(ProcessRunner, ProgramsGetTheOpenFileLimitTheProcessHadBeforeRaisingIt) {
  // Programs that use select() fail on a descriptor above 1,023: they keep the soft limit
  // the process started with, and the hard limit it has.
  rlimit Limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Limit), 0);
  if (Limit.rlim_max <= 1000) GTEST_SKIP() << "needs a hard open-file limit above 1000";
  // Lowers the soft limit to 1000 so the raise can be seen. RaiseOpenFileLimit must lift it to the
  // hard limit, and children must still get 1000.
  Limit.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Limit), 0);
  ASSERT_EQ(RaiseOpenFileLimit().After, Limit.rlim_max);
  // With a hard limit of 4096 this is "1000 4096\n".
  const std::string Expected = "1000 " + std::to_string(Limit.rlim_max) + "\n";

  const TProcessResult Run = RunShell("echo $(ulimit -S -n) $(ulimit -H -n)");
  EXPECT_EQ(Run.ExitCode, 0) << Run.ErrorOutput;
  EXPECT_EQ(Run.Output, Expected);

  test::TTempDir Dir;
  // Writes under a temporary name and then renames, so the test never reads a half-written file.
  auto Child = SpawnShell("echo $(ulimit -S -n) $(ulimit -H -n) > limits.tmp && mv limits.tmp limits",
                          Dir.Path().string());
  ASSERT_TRUE(Child);
  ASSERT_TRUE(Child->WaitForExit(10000));
  EXPECT_EQ(Child->ExitCode(), 0);
  EXPECT_EQ(test::ReadTextFile(Dir.File("limits")), Expected);
  // The process keeps its own.
  EXPECT_EQ(GetOpenFileLimits().Soft, Limit.rlim_max);
}

}  // namespace orv
