#include "core/Logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "TestSupport.h"
#include "platform/DateTime.h"

namespace orv {

namespace {
// Each test gets a closed log and an empty configured path, and leaves them so.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloseLogFile();
    SetLogConfiguredPath("");
    SetLogEcho(false);
  }
  void TearDown() override {
    CloseLogFile();
    SetLogConfiguredPath("");
    SetLogEcho(true);
    SetLogDebug(false);
  }
  test::TTempDir Dir;
};
}  // namespace

using Logging = LoggingTest;

TEST_F(Logging, LinesAreTimeStampedAndEndWithCrLf) {
  const std::string Path = Dir.File("service.log");
  OpenLogFile(Path);
  Log("first line");
  LogFmt("Doc %s : %d pages", std::string("ABC"), 2);
  CloseLogFile();
  const std::string Text = test::ReadTextFile(Path);
  ASSERT_EQ(Text.substr(0, 3), "\xEF\xBB\xBF");
  std::regex Line(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) : (.*)\r\n)");
  std::string Body = Text.substr(3);
  std::vector<std::string> Messages;
  for (std::sregex_iterator It(Body.begin(), Body.end(), Line), End; It != End; ++It) {
    Messages.push_back((*It)[2]);
  }
  EXPECT_EQ(Messages, (std::vector<std::string>{"first line", "Doc ABC : 2 pages"}));
}

TEST_F(Logging, ByteOrderMarkOnlyWhenTheFileIsNewOrEmpty) {
  const std::string Path = Dir.File("service.log");
  OpenLogFile(Path);
  Log("one");
  CloseLogFile();
  OpenLogFile(Path);
  Log("two");
  CloseLogFile();
  const std::string Text = test::ReadTextFile(Path);
  EXPECT_EQ(Text.find("\xEF\xBB\xBF"), 0u);
  EXPECT_EQ(Text.find("\xEF\xBB\xBF", 1), std::string::npos);

  const std::string Empty = Dir.File("empty.log");
  test::WriteTextFile(Empty, "");
  OpenLogFile(Empty);
  Log("x");
  CloseLogFile();
  EXPECT_EQ(test::ReadTextFile(Empty).substr(0, 3), "\xEF\xBB\xBF");

  const std::string Existing = Dir.File("existing.log");
  test::WriteTextFile(Existing, "old\r\n");
  OpenLogFile(Existing);
  Log("new");
  CloseLogFile();
  EXPECT_EQ(test::ReadTextFile(Existing).substr(0, 5), "old\r\n");
  EXPECT_EQ(test::ReadTextFile(Existing).find("\xEF\xBB\xBF"), std::string::npos);
}

TEST_F(Logging, DefaultFileIsDatedInTheProgramDataFolder) {
  setenv("ProgramData", Dir.Path().c_str(), 1);
  const std::string Path = GetLogFilePath();
  unsetenv("ProgramData");
  const std::string Expected = Dir.File("TAVIK") + "/service_" +
                               FormatDateTime("yyyymmdd", std::chrono::system_clock::now()) + ".log";
  EXPECT_EQ(Path, Expected);
  EXPECT_TRUE(std::filesystem::is_directory(Dir.File("TAVIK")));
}

TEST_F(Logging, ConfiguredPathIsUsedAsIsAndItsFolderCreated) {
  const std::string Path = Dir.File("a/b/orvanta.log");
  SetLogConfiguredPath(Path);
  EXPECT_EQ(GetLogFilePath(), Path);
  EXPECT_TRUE(std::filesystem::is_directory(Dir.File("a/b")));
}

// The log names patients at times: what the service makes for it is its own user's only,
// whatever the umask; what a site made keeps its mode.
TEST_F(Logging, FoldersAndFilesItMakesAreOwnerOnlyAndExistingOnesKeepTheirModes) {
  for (const mode_t Mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(Mask);
    test::TUmaskScope Umask(Mask);
    const std::string Base = Dir.File("m" + std::to_string(Mask));
    SetLogConfiguredPath(Base + "/made/service.log");
    const std::string Path = GetLogFilePath();
    EXPECT_EQ(test::FileMode(Base + "/made"), 0700);
    OpenLogFile(Path);
    Log("a line");
    CloseLogFile();
    EXPECT_EQ(test::FileMode(Path), 0600);

    // A folder and an older log file the site made, and a log file of an earlier run.
    std::filesystem::create_directories(Base + "/site");
    chmod((Base + "/site").c_str(), 0750);
    test::WriteTextFile(Base + "/site/service.log", "old\r\n");
    chmod((Base + "/site/service.log").c_str(), 0640);
    SetLogConfiguredPath(Base + "/site/service.log");
    OpenLogFile(GetLogFilePath());
    Log("another line");
    CloseLogFile();
    EXPECT_EQ(test::FileMode(Base + "/site"), 0750);
    EXPECT_EQ(test::FileMode(Base + "/site/service.log"), 0640);
    EXPECT_EQ(test::ReadTextFile(Base + "/site/service.log").substr(0, 5), "old\r\n");
  }
  // The default folder in the program-data folder too.
  test::TUmaskScope Umask(022);
  SetLogConfiguredPath("");
  setenv("ProgramData", Dir.File("pd").c_str(), 1);
  const std::string Default = GetLogFilePath();
  unsetenv("ProgramData");
  EXPECT_EQ(test::FileMode(Dir.File("pd/TAVIK")), 0700);
  OpenLogFile(Default);
  CloseLogFile();
  EXPECT_EQ(test::FileMode(Default), 0600);
}

TEST_F(Logging, LinesBeforeTheFileOpensReachOnlyTheConsole) {
  const std::string Path = Dir.File("service.log");
  SetLogEcho(true);
  testing::internal::CaptureStdout();
  Log("before open");
  OpenLogFile(Path);
  Log("after open");
  const std::string Console = testing::internal::GetCapturedStdout();
  CloseLogFile();
  EXPECT_NE(Console.find("before open\r\n"), std::string::npos);
  EXPECT_NE(Console.find("after open\r\n"), std::string::npos);
  const std::string File = test::ReadTextFile(Path);
  EXPECT_EQ(File.find("before open"), std::string::npos);
  EXPECT_NE(File.find("after open"), std::string::npos);
}

TEST_F(Logging, DebugLinesOnlyWhileDebugIsOn) {
  const std::string Path = Dir.File("service.log");
  OpenLogFile(Path);
  LogDebug("hidden");
  SetLogDebug(true);
  LogDebugFmt("shown %d", 1);
  CloseLogFile();
  const std::string File = test::ReadTextFile(Path);
  EXPECT_EQ(File.find("hidden"), std::string::npos);
  EXPECT_NE(File.find("shown 1"), std::string::npos);
}

TEST_F(Logging, NeverRaisesOnABadFormatOrAFailedWrite) {
  EXPECT_NO_THROW(LogFmt("%d", std::string("not a number")));
  EXPECT_NO_THROW(LogFmt("%s %s", 1));
  // A file that can no longer be written: the line is dropped, the caller goes on.
  OpenLogFile("/dev/full");
  EXPECT_NO_THROW(Log("disk full"));
  CloseLogFile();
}

TEST_F(Logging, LinesFromManyThreadsNeverInterleave) {
  const std::string Path = Dir.File("service.log");
  OpenLogFile(Path);
  std::vector<std::thread> Threads;
  for (int T = 0; T < 8; ++T) {
    Threads.emplace_back([T] {
      for (int I = 0; I < 200; ++I) LogFmt("thread %d line %d %s", T, I, std::string(100, 'x'));
    });
  }
  for (auto& Thread : Threads) Thread.join();
  CloseLogFile();
  std::string Text = test::ReadTextFile(Path).substr(3);
  std::regex Line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} : thread \d line \d+ x{100}\r\n)");
  size_t Count = 0;
  for (std::sregex_iterator It(Text.begin(), Text.end(), Line), End; It != End; ++It) ++Count;
  EXPECT_EQ(Count, 1600u);
}

TEST_F(Logging, ABodyCannotForgeALogLine) {
  const std::string Path = Dir.File("service.log");
  OpenLogFile(Path);
  Log("Kroll HTTP error: 500\r\n2026-01-01 00:00:00 : fake");
  Log("lone CR\r2026-01-01 00:00:00 : fake");
  Log("escape \x1B[2K\r2026-01-01 00:00:00 : fake");
  CloseLogFile();
  const std::string Text = test::ReadTextFile(Path).substr(3);
  std::vector<std::string> Lines;
  for (size_t Start = 0, End; (End = Text.find("\r\n", Start)) != std::string::npos; Start = End + 2)
    Lines.push_back(Text.substr(Start, End - Start));
  const std::regex Stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} : .*)");
  ASSERT_EQ(Lines.size(), 4u) << Text;
  EXPECT_EQ(Lines[1], "  2026-01-01 00:00:00 : fake") << "a continuation of the entry before";
  EXPECT_EQ(Lines[2].substr(22), "lone CR\\r2026-01-01 00:00:00 : fake");
  EXPECT_EQ(Lines[3].substr(22), "escape \\x1B[2K\\r2026-01-01 00:00:00 : fake");
  size_t Entries = 0;
  for (const std::string& Line : Lines) {
    EXPECT_NE(Line.rfind("2026-01-01 00:00:00 : fake", 0), 0u) << Line;
    if (std::regex_match(Line, Stamp)) ++Entries;
  }
  EXPECT_EQ(Entries, 3u);
}

TEST_F(Logging, EscapesControlCharactersAndKeepsLineBreaksAsContinuations) {
  struct {
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\r\n  b"},
      {"a\r\nb\r\n\r\nc", "a\r\n  b\r\n  \r\n  c"},
      {"tail\r\n\n", "tail"},
      {"a\rb", "a\\rb"},
      {"a\r\r\nb", "a\\r\r\n  b"},
      {"a\tb", "a\\tb"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"bell\a esc\x1B del\x7F", "bell\\x07 esc\\x1B del\\x7F"},
      {"next line \xC2\x85 csi \xC2\x9B", "next line \\u0085 csi \\u009B"},
      {"caf\xC3\xA9 \xC2\xA0 \xE2\x80\x94", "caf\xC3\xA9 \xC2\xA0 \xE2\x80\x94"},
      {"C:\\data\\n.txt", "C:\\data\\n.txt"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(LogEntryText(Case.Text), Case.Expected) << Case.Text;
}

TEST_F(Logging, AnEntryIsCutAt64KiBWithANote) {
  const std::string Path = Dir.File("service.log");
  OpenLogFile(Path);
  Log(std::string(1024 * 1024, 'x'));
  Log("after");
  CloseLogFile();
  const std::string Text = test::ReadTextFile(Path);
  EXPECT_LT(Text.size(), 64u * 1024 + 200);
  const std::string Note = " ... (log entry cut at 64 KiB; 1048576 bytes in all)\r\n";
  const size_t At = Text.find(Note);
  ASSERT_NE(At, std::string::npos);
  EXPECT_EQ(At - Text.find('x'), 64u * 1024);
  EXPECT_EQ(Text.find_first_not_of('x', Text.find('x')), At);
  EXPECT_EQ(Text.substr(Text.size() - 7), "after\r\n");
}

TEST_F(Logging, TheCutNeverSplitsACharacterOrAnEscape) {
  // "a" then two-byte characters: byte 65536 is the second byte of one.
  std::string Accents = "a";
  while (Accents.size() < 70000) Accents += "\xC3\xA9";
  const std::string Cut = LogEntryText(Accents);
  const size_t Note = Cut.find(" ... (log entry cut at 64 KiB; ");
  ASSERT_NE(Note, std::string::npos);
  EXPECT_EQ(Note, kMaxLogEntryBytes - 1);
  EXPECT_EQ(Cut.substr(0, Note), Accents.substr(0, kMaxLogEntryBytes - 1));

  const std::string Tab = LogEntryText(std::string(kMaxLogEntryBytes - 1, 'x') + "\tmore");
  EXPECT_EQ(Tab, std::string(kMaxLogEntryBytes - 1, 'x') +
                     " ... (log entry cut at 64 KiB; 65540 bytes in all)");

  const std::string Exact(kMaxLogEntryBytes, 'y');
  EXPECT_EQ(LogEntryText(Exact), Exact) << "64 KiB itself fits";
}

TEST(AbbreviateForLog, KeepsTheFirstLineAndCountsWhatIsHidden) {
  struct {
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"", ""},
      {"one line only", "one line only"},
      {"first\r\nsecond\r\nthird", "first ... (20 chars, 2 lines hidden)"},
      {"a\nb\rc", "a ... (5 chars, 2 lines hidden)"},
      {"a\n\r\nb", "a ... (5 chars, 2 lines hidden)"},
      {"\nrest", " ... (5 chars, 1 lines hidden)"},
      {"caf\xC3\xA9\nx", "caf\xC3\xA9 ... (6 chars, 1 lines hidden)"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(AbbreviateForLog(Case.Text), Case.Expected) << Case.Text;
  }
}

}  // namespace orv
