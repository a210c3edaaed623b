#include "platform/ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace orv {

namespace {
TProcessResult RunShell(const std::string& Script, uint32_t TimeoutMs = 5000, size_t MaxOutput = 1 << 20) {
  TProcessOptions Options;
  Options.Args = {"/bin/sh", "-c", Script};
  Options.TimeoutMs = TimeoutMs;
  Options.MaxOutputBytes = MaxOutput;
  return RunProcess(Options);
}
}  // namespace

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

TEST(ProcessRunner, ArgumentsAreNeverInterpretedByAShell) {
  TProcessOptions Options;
  Options.Args = {"/bin/echo", "a; touch /tmp/orvanta_should_not_exist", "$HOME", "*"};
  TProcessResult Result = RunProcess(Options);
  EXPECT_EQ(Result.Output, "a; touch /tmp/orvanta_should_not_exist $HOME *\n");
}

TEST(ProcessRunner, DeadlineHoldsWhileTheChildKeepsPrinting) {
  auto Start = std::chrono::steady_clock::now();
  TProcessResult Result = RunShell("while :; do echo spam; done", 500, 4096);
  auto Elapsed = std::chrono::steady_clock::now() - Start;
  EXPECT_TRUE(Result.TimedOut);
  EXPECT_TRUE(Result.OutputTruncated);
  EXPECT_EQ(Result.Output.size(), 4096u);
  EXPECT_LT(Elapsed, std::chrono::seconds(3));
}

TEST(ProcessRunner, ChildSleepingPastItsDeadlineIsKilledWithItsChildren) {
  auto Start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; killing the group must still end the wait.
  TProcessResult Result = RunShell("sleep 30 & sleep 30", 300);
  EXPECT_TRUE(Result.TimedOut);
  EXPECT_EQ(Result.ExitCode, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(3));
}

TEST(ProcessRunner, MissingProgramIsReportedNotStarted) {
  TProcessOptions Options;
  Options.Args = {"/nonexistent/orvanta-tool"};
  TProcessResult Result = RunProcess(Options);
  EXPECT_FALSE(Result.Started);
  EXPECT_FALSE(Result.ErrorText.empty());
}

TEST(ProcessRunner, ExtraEnvironmentAndWorkingFolderReachTheChild) {
  TProcessOptions Options;
  Options.Args = {"/bin/sh", "-c", "printf '%s|' \"$ORVANTA_TEST_SECRET\"; pwd"};
  Options.ExtraEnv = {{"ORVANTA_TEST_SECRET", "s3cret"}};
  Options.WorkingDir = "/tmp";
  TProcessResult Result = RunProcess(Options);
  EXPECT_EQ(Result.Output, "s3cret|/tmp\n");
}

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
  EXPECT_EQ(Result.Output.find("ORVANTA_ENC_KEY="), std::string::npos) << Result.Output;
  EXPECT_EQ(Result.Output.find("site-db-key"), std::string::npos) << Result.Output;
  EXPECT_TRUE(Has("ORVANTA_DB_KEY_HINT=a longer name passes")) << Result.Output;
  EXPECT_TRUE(Has("ORVANTA_TEST_INHERITED=passes")) << Result.Output;
  EXPECT_TRUE(Has("ORVANTA_TEST_EXTRA=given")) << Result.Output;
  if (const char* Path = std::getenv("PATH")) {
    EXPECT_TRUE(Has(std::string("PATH=") + Path));
  }
}

}  // namespace orv
