/*
 * Tests the routine that tails a log file for the admin panel. Each test writes a file in a
 * temporary directory through the fixture, then calls TailLogFile with an offset and a line limit.
 * It checks the JSON answer's lines, size, next_offset and rotated flag. A negative offset asks
 * for the end of the file, and a known offset asks for what followed it. The last test reaches the
 * same code through the admin request dispatcher with a logged-in token.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "api/AdminApi.h"
#include "api/AdminLogTail.h"
#include "core/IniUtils.h"
#include "core/Logging.h"

namespace orv {
namespace {

using nlohmann::json;

class AdminLogTail : public ::testing::Test {
 protected:
  // Opens in binary append mode on every call, so the bytes land exactly as given and each call
  // extends the same file.
  void Append(const std::string& Text) {
    std::ofstream Out(Log, std::ios::binary | std::ios::app);
    Out << Text;
  }
  json Tail(int64_t Offset, int MaxLines = 500) {
    return json::parse(TailLogFile(Log, Offset, MaxLines));
  }
  static std::vector<std::string> Lines(const json& Answer) {
    return Answer["lines"].get<std::vector<std::string>>();
  }

  // Dir is declared before Log so it is constructed first, because Log's initializer asks Dir for
  // the path.
  test::TTempDir Dir;
  std::string Log = Dir.File("service.log");
};

// Line N of the big file: 300 bytes with its CR LF, every tenth one a request line.
std::string BigLine(int Number) {
  std::string Text =
      "2026-12-13 10:00:00 : " + std::string(Number % 10 == 0 ? "[HTTP] GET /x " : "entry ") +
      std::to_string(Number) + " ";
  Text.resize(298, '.');
  return Text + "\r\n";
}

TEST_F(AdminLogTail, TailOfALargeFileThenOnlyWhatIsNew) {
  for (int Number = 0; Number < 500; ++Number) Append(BigLine(Number));
  const int64_t Size = 150000;
  ASSERT_GT(Size, 128000);

  const json First = Tail(-1);
  EXPECT_EQ(First["path"], Log);
  EXPECT_EQ(First["size"], Size);
  EXPECT_EQ(First["next_offset"], Size);
  EXPECT_EQ(First["rotated"], false);
  const std::vector<std::string> Got = Lines(First);
  // 128000 bytes back lands inside line 73; that cut line is dropped, and so is every
  // tenth (request) line: lines 74..499 less 80, 90 ... 490.
  ASSERT_EQ(Got.size(), 426u - 42u);
  EXPECT_EQ(Got.front(), BigLine(74).substr(0, 298));
  EXPECT_EQ(Got.back(), BigLine(499).substr(0, 298));
  for (const std::string& Line : Got) EXPECT_EQ(Line.find("[HTTP]"), std::string::npos);

  // Nothing new: nothing comes back, and the offset stays.
  const json Again = Tail(Size);
  EXPECT_TRUE(Lines(Again).empty());
  EXPECT_EQ(Again["next_offset"], Size);

  // An unfinished line waits until it is complete.
  Append("2026-12-13 10:00:01 : half a li");
  // The 31 bytes of the partial line count toward size, but next_offset stays at the last complete
  // line end, so the next call reads them again.
  const json Half = Tail(Size);
  EXPECT_TRUE(Lines(Half).empty());
  EXPECT_EQ(Half["next_offset"], Size);
  EXPECT_EQ(Half["size"], Size + 31);
  Append("ne\r\n2026-12-13 10:00:02 : [HTTP] POST /admin/stats\r\n2026-12-13 10:00:03 : last\r\n");
  // Asking again from the old offset returns the finished line whole. The POST line is left out
  // because it holds [HTTP].
  const json Rest = Tail(Size);
  EXPECT_EQ(Lines(Rest), (std::vector<std::string>{"2026-12-13 10:00:01 : half a line",
                                                   "2026-12-13 10:00:03 : last"}));
  EXPECT_EQ(Rest["next_offset"], Rest["size"]);
}

TEST_F(AdminLogTail, AnOffsetPastTheEndMeansANewFile) {
  Append("one\r\ntwo\r\nthree\r\n");
  // The file has 5 + 5 + 7 = 17 bytes, far below the offset asked for, so the answer is flagged
  // rotated and reading starts again at byte 0.
  const json Answer = Tail(1000000);
  EXPECT_EQ(Answer["rotated"], true);
  EXPECT_EQ(Lines(Answer), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(Answer["next_offset"], 17);
  // A negative offset is a first look, not a rotation; a start at 0 keeps the first line.
  EXPECT_EQ(Tail(-1)["rotated"], false);
  EXPECT_EQ(Lines(Tail(0)).front(), "one");
  // Byte 5 is just past "one" and its CR LF, so an offset on a line boundary keeps that line
  // whole.
  EXPECT_EQ(Lines(Tail(5)).front(), "two");
}

TEST_F(AdminLogTail, LineCountsAreLimited) {
  for (int Number = 0; Number < 6000; ++Number) Append("line " + std::to_string(Number) + "\n");
  struct TCase {
    int Asked;
    size_t Got;
    std::string Last;
  } Cases[] = {
      {0, 1, "line 5999"}, {-3, 1, "line 5999"}, {3, 3, "line 5999"}, {9000, 5000, "line 5999"}};
  for (const TCase& Case : Cases) {
    const std::vector<std::string> Got = Lines(Tail(-1, Case.Asked));
    ASSERT_EQ(Got.size(), Case.Got) << Case.Asked;
    EXPECT_EQ(Got.back(), Case.Last);
  }
  // From the start the first 5000 lines beyond the limit are dropped from the front.
  EXPECT_EQ(Lines(Tail(0, 9000)).front(), "line 1000");
}

TEST_F(AdminLogTail, AClientFarBehindCatchesUpInBoundedReads) {
  std::string Block;
  for (int Number = 0; Number < 30000; ++Number) {
    std::string Line = "entry " + std::to_string(Number) + " ";
    Line.resize(99, '.');
    Block += Line + "\n";
  }
  // 30000 lines of exactly 100 bytes (99 characters and LF) make a 3,000,000-byte file.
  Append(Block);
  int64_t Offset = 0;
  int Calls = 0;
  std::string Last;
  while (Offset < 3000000) {
    const json Answer = Tail(Offset, 5000);
    const int64_t Next = Answer["next_offset"];
    ASSERT_GT(Next, Offset);
    ASSERT_LE(Next - Offset, kTailMaxReadBytes);
    ASSERT_EQ(Next % 100, 0);  // always at a line's end
    Last = Lines(Answer).back();
    Offset = Next;
    ++Calls;
  }
  // Two calls cover 3,000,000 bytes, so one read spans far more than the 500,000 bytes of 5000
  // lines. The cap trims the front of each answer while next_offset still moves to the last whole
  // line read.
  EXPECT_EQ(Calls, 2);
  EXPECT_EQ(Last.substr(0, 12), "entry 29999 ");
}

TEST_F(AdminLogTail, LineEndsAndEmptyLines) {
  Append(
      "\xEF\xBB\xBF"
      "a\rb\r\n\r\nc\n\nd\r\n");
  // The three leading bytes are dropped, a lone CR ends a line just as CR LF or LF does, and empty
  // lines are left out.
  EXPECT_EQ(Lines(Tail(0)), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(AdminLogTail, NoLogFile) {
  // An empty path and a path to no file give the same empty answer, which echoes the path.
  for (const std::string& Path : {std::string(), Dir.File("missing.log")}) {
    const json Answer = json::parse(TailLogFile(Path, -1, 500));
    EXPECT_EQ(Answer, (json{{"path", Path},
                            {"lines", json::array()},
                            {"next_offset", 0},
                            {"size", 0},
                            {"rotated", false}}));
  }
}

TEST_F(AdminLogTail, TheRouteTailsTheOpenServiceLog) {
  ResetAdminAccess();
  SetAdminPassword("Admin-Pass-1");
  const std::string Token =
      json::parse(AdminLogin(R"({"password":"Admin-Pass-1"})", "::1")).value("token", "");
  test::TLogCapture Capture;
  orv::Log("first entry");
  // This request line is captured but filtered from the answer, so two lines come back.
  orv::Log("[HTTP] 127.0.0.1 POST /admin/log/tail 200");
  orv::Log("second entry");
  const auto Call = [&](const std::string& Body) {
    const TAdminAnswer Answer = HandleAdminRequest("/admin/log/tail", Body, Token, "", "127.0.0.1");
    EXPECT_EQ(Answer.Status, 200);
    return json::parse(Answer.Response);
  };
  const json First = Call("");
  EXPECT_EQ(First["path"], CurrentLogFilePath());
  std::vector<std::string> Got = Lines(First);
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[0].substr(Got[0].size() - 14), " : first entry");
  EXPECT_EQ(Got[1].substr(Got[1].size() - 15), " : second entry");

  orv::Log("third entry");
  // The offset is sent as a JSON string and is still taken as a number.
  const json Next =
      Call(R"({"offset":")" + std::to_string(First["next_offset"].get<int64_t>()) + R"("})");
  Got = Lines(Next);
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].substr(Got[0].size() - 14), " : third entry");
  // A bad offset asks for the tail, a bad line count for the default.
  EXPECT_EQ(Lines(Call(R"({"offset":"soon","max_lines":"many"})")).size(), 3u);
  EXPECT_EQ(Lines(Call("[1,2]")).size(), 3u);
  // Clears the login state so later tests start without this token.
  ResetAdminAccess();
}

}  // namespace
}  // namespace orv
