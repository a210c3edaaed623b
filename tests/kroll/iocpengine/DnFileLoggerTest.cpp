/*
 * Tests TDnFileLogger writing to a real file: level filtering, refusal to change the file name
 * while active, and lines flushed as they are logged with CRLF endings. It also covers appending
 * by default or truncating with RewriteLog, and neutralising control characters in messages, with
 * long entries cut at 64 KiB. A file that cannot be opened throws from SetActive. The last test
 * checks that TDnWinSockMgr started twice is undone by a single switch-off.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "kroll/iocpengine/DnConst.h"
#include "kroll/iocpengine/DnFileLogger.h"
#include "kroll/iocpengine/DnRtl.h"
#include "kroll/iocpengine/DnWinSockMgr.h"

namespace orv {

TEST(DnFileLogger, WritesLinesUpToItsLevelAndAppendsUnlessToldToRewrite) {
  test::TTempDir Dir;
  const std::string Path = Dir.File("engine.log");
  test::WriteTextFile(Path, "old\r\n");
  TDnFileLogger Logger;
  EXPECT_TRUE(Logger.ShowDateTime());
  // The date/time column is on by default; it is turned off so the file can be compared exactly.
  Logger.SetShowDateTime(false);
  Logger.SetFileName(Path);
  Logger.SetMinLevel(TDnLogLevel::llCritical);
  // Nothing is written while the logger is inactive.
  Logger.LogMsg(TDnLogLevel::llMandatory, "before switching on");
  Logger.SetActive(true);
  try {
    Logger.SetFileName(Dir.File("other.log"));
    FAIL() << "file name changed while active";
  } catch (const EDnException& Error) {
    // The file name is fixed while the logger is active; changing it throws kDnErrObjectActive.
    EXPECT_EQ(Error.ErrorCode(), kDnErrObjectActive);
  }
  Logger.LogMsg(TDnLogLevel::llMandatory, "first");
  Logger.LogMsg(TDnLogLevel::llCritical, "second");
  // With MinLevel llCritical, llMandatory and llCritical entries are written and llSerious is
  // dropped.
  Logger.LogMsg(TDnLogLevel::llSerious, "too unimportant");
  EXPECT_EQ(test::ReadTextFile(Path), "old\r\nfirst\r\nsecond\r\n") << "flushed at once";
  Logger.SetActive(false);
  // RewriteLog set while inactive takes effect at the next activation, which truncates the file,
  // so "old", "first" and "second" are gone.
  Logger.SetRewriteLog(true);
  Logger.SetActive(true);
  Logger.LogMsg(TDnLogLevel::llMandatory, "fresh");
  Logger.SetActive(false);
  EXPECT_EQ(test::ReadTextFile(Path), "fresh\r\n");
}

TEST(DnFileLogger, AMessageCannotForgeALineOrGrowPast64KiB) {
  test::TTempDir Dir;
  const std::string Path = Dir.File("engine.log");
  TDnFileLogger Logger;
  Logger.SetShowDateTime(false);
  Logger.SetFileName(Path);
  Logger.SetActive(true);
  Logger.LogMsg(TDnLogLevel::llMandatory, "peer said\r\n123 : forged\rx\x1B");
  Logger.LogMsg(TDnLogLevel::llMandatory, std::string(1024 * 1024, 'z'));
  Logger.SetActive(false);
  const std::string Text = test::ReadTextFile(Path);
  // The CRLF in the message is kept, but the next line is indented by two spaces so it cannot pass
  // for a process-id column. The lone CR and the escape character are written as the visible text
  // \r and \x1B.
  EXPECT_EQ(Text.substr(0, Text.find('z')), "peer said\r\n  123 : forged\\rx\\x1B\r\n");
  // The bound allows 64 KiB plus room for the first entry and the note about the cut.
  EXPECT_LT(Text.size(), 64u * 1024 + 200);
  // The note about the cut carries the full message length, 1024 × 1024 = 1048576.
  EXPECT_NE(Text.find(" ... (log entry cut at 64 KiB; 1048576 bytes in all)\r\n"), std::string::npos);
}

TEST(DnFileLogger, AFileThatCannotBeOpenedRaises) {
  test::TTempDir Dir;
  TDnFileLogger Logger;
  Logger.SetFileName(Dir.File("missing/folder/engine.log"));
  // A folder that does not exist makes the file unopenable; SetActive throws
  // std::ios_base::failure and the logger stays inactive.
  EXPECT_THROW(Logger.SetActive(true), std::ios_base::failure);
  EXPECT_FALSE(Logger.Active());
}

TEST(DnWinSockMgr, SwitchingOnTwiceStartsOnce) {
  TDnWinSockMgr Manager;
  Manager.SetActive(true);
  Manager.SetActive(true);
  EXPECT_TRUE(Manager.Active());
  EXPECT_TRUE(Manager.NeedUnload());
  Manager.SetActive(false);
  // A single switch-off clears NeedUnload, so the second SetActive(true) did not add a second
  // start to undo.
  EXPECT_FALSE(Manager.NeedUnload());
}

}  // namespace orv
