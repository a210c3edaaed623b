/*
 * Tests the shared logger behaviour through test::TRecordingLogger. It starts with every column
 * off, id widths of 5 and the lowest level, and id widths below three are refused with the old
 * value kept. Enabled columns appear in the order date/time, process id, thread id, message,
 * joined by " : ", with ids padded on the left to at least their width. SetActive calls the
 * turn-on and turn-off hooks only when the state really changes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "EngineTestSupport.h"
#include "kroll/iocpengine/DnAbstractLogger.h"
#include "kroll/iocpengine/DnRtl.h"

namespace orv {

TEST(DnAbstractLogger, DefaultsAreAllColumnsOffAndInactive) {
  test::TRecordingLogger Logger;
  EXPECT_FALSE(Logger.ShowProcessId());
  EXPECT_FALSE(Logger.ShowThreadId());
  EXPECT_FALSE(Logger.ShowDateTime());
  EXPECT_EQ(Logger.ProcessIdWidth(), 5);
  EXPECT_EQ(Logger.ThreadIdWidth(), 5);
  EXPECT_EQ(Logger.MinLevel(), TDnLogLevel::llMandatory);
  EXPECT_FALSE(Logger.Active());
  // With no column shown, FormatLine returns the message unchanged.
  EXPECT_EQ(Logger.FormatLine("plain text"), "plain text");
}

// A refused width throws EDnException with code 1 and leaves the previous width (5) in place; 3 is
// the smallest accepted value.
TEST(DnAbstractLogger, WidthsBelowThreeAreRefused) {
  test::TRecordingLogger Logger;
  try {
    Logger.SetThreadIdWidth(2);
    FAIL() << "width 2 accepted";
  } catch (const EDnException& Error) {
    EXPECT_EQ(Error.ErrorCode(), 1);
  }
  EXPECT_EQ(Logger.ThreadIdWidth(), 5);
  Logger.SetThreadIdWidth(3);
  EXPECT_EQ(Logger.ThreadIdWidth(), 3);
  // The same rule holds for the process id width, where even 0 is refused.
  EXPECT_THROW(Logger.SetProcessIdWidth(0), EDnException);
  EXPECT_EQ(Logger.ProcessIdWidth(), 5);
}

TEST(DnAbstractLogger, ColumnsComeInOrderWithIdsRightAligned) {
  test::TRecordingLogger Logger;
  Logger.SetShowDateTime(true);
  Logger.SetShowProcessId(true);
  Logger.SetShowThreadId(true);
  Logger.SetProcessIdWidth(12);
  Logger.SetThreadIdWidth(12);
  const std::string Line = Logger.FormatLine("hello");
  const std::string Pid = std::to_string(getpid());
  const std::string Tid = std::to_string(gettid());
  // The date/time column is only checked as digits. With width 12 and a process id of "4321", the
  // id column is eight spaces followed by 4321.
  EXPECT_TRUE(std::regex_match(
      Line, std::regex("[0-9]+ : " + std::string(12 - Pid.size(), ' ') + Pid + " : " +
                       std::string(12 - Tid.size(), ' ') + Tid + " : hello")))
      << Line;
}

// The width is a minimum, never a cut: a pid of "12345" with width 3 is written whole, while "42"
// gets one leading space.
TEST(DnAbstractLogger, AnIdLongerThanItsWidthIsWrittenWhole) {
  test::TRecordingLogger Logger;
  Logger.SetShowProcessId(true);
  Logger.SetProcessIdWidth(3);
  const std::string Pid = std::to_string(getpid());
  const std::string Line = Logger.FormatLine("x");
  // The test branches because the pid length differs from run to run.
  if (Pid.size() >= 3) {
    EXPECT_EQ(Line, Pid + " : x");
  } else {
    EXPECT_EQ(Line, std::string(3 - Pid.size(), ' ') + Pid + " : x");
  }
}

TEST(DnAbstractLogger, ActiveCallsTurnOnAndTurnOffOnlyOnAChange) {
  test::TRecordingLogger Logger;
  Logger.SetActive(true);
  Logger.SetActive(true);
  EXPECT_TRUE(Logger.Active());
  // After two SetActive(true) calls the turn-on hook has run once; the second call is no change.
  EXPECT_EQ(Logger.TurnOnCalls, 1);
  Logger.SetActive(false);
  Logger.SetActive(false);
  EXPECT_FALSE(Logger.Active());
  EXPECT_EQ(Logger.TurnOffCalls, 1);
}

}  // namespace orv
