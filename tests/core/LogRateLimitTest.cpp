#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/LogRateLimit.h"

namespace orv {

namespace {

using namespace std::chrono_literals;
using TClock = TLogRateLimit::TClock;

// A limit of 30 lines a minute whose clock the test moves.
struct TLimitUnderTest {
  explicit TLimitUnderTest(size_t MaxKeys = 1024)
      : Limit(30, 1min, MaxKeys, "(others)", [this] { return Now; }) {}
  // How many of Count lines of Key are admitted; Ended collects what is handed over.
  size_t Send(const std::string& Key, size_t Count) {
    size_t Written = 0;
    for (size_t Line = 0; Line < Count; ++Line) Written += Limit.Admit(Key, Ended) ? 1 : 0;
    return Written;
  }
  std::string EndedText() const {
    std::string Text;
    for (const auto& LeftOut : Ended)
      Text += LeftOut.Key + "=" + std::to_string(LeftOut.Count) + ";";
    return Text;
  }
  TClock::time_point Now = TClock::time_point() + 1h;
  TLogRateLimit Limit;
  std::vector<TLogRateLimit::TLeftOut> Ended;
};

}  // namespace

TEST(LogRateLimit, ThirtyLinesAMinuteThenOneCountOfTheRest) {
  TLimitUnderTest Test;
  EXPECT_EQ(Test.Send("10.0.0.7", 30), 30u);
  EXPECT_EQ(Test.Send("10.0.0.7", 70), 0u);
  Test.Now += 59s;
  EXPECT_EQ(Test.Send("10.0.0.7", 5), 0u) << "the window counts from the first line";
  EXPECT_EQ(Test.EndedText(), "");
  // The next minute: the count comes first, once, and a new window opens.
  Test.Now += 1s;
  EXPECT_EQ(Test.Send("10.0.0.7", 1), 1u);
  EXPECT_EQ(Test.EndedText(), "10.0.0.7=75;");
  Test.Ended.clear();
  EXPECT_EQ(Test.Send("10.0.0.7", 40), 29u);
  EXPECT_TRUE(Test.Limit.TakeEnded().empty());
  EXPECT_EQ(Test.EndedText(), "");
}

TEST(LogRateLimit, EachSourceHasItsOwnWindow) {
  TLimitUnderTest Test;
  EXPECT_EQ(Test.Send("10.0.0.7", 100), 30u);
  Test.Now += 30s;
  EXPECT_EQ(Test.Send("10.0.0.8", 31), 30u) << "another address is not silenced";
  Test.Now += 30s;
  // The first source's window has passed, the second's not.
  const auto Ended = Test.Limit.TakeEnded();
  ASSERT_EQ(Ended.size(), 1u);
  EXPECT_EQ(Ended[0].Key, "10.0.0.7");
  EXPECT_EQ(Ended[0].Count, 70u);
  EXPECT_TRUE(Test.Limit.TakeEnded().empty()) << "a count is handed over once";
  EXPECT_EQ(Test.Send("10.0.0.8", 1), 0u);
  EXPECT_EQ(Test.Send("10.0.0.7", 1), 1u);
  Test.Now += 30s;
  EXPECT_EQ(Test.Send("10.0.0.8", 1), 1u);
  EXPECT_EQ(Test.EndedText(), "10.0.0.8=2;");
}

TEST(LogRateLimit, AWindowWithNothingLeftOutEndsWithoutACount) {
  TLimitUnderTest Test;
  EXPECT_EQ(Test.Send("10.0.0.7", 30), 30u);
  Test.Now += 2min;
  EXPECT_TRUE(Test.Limit.TakeEnded().empty());
  EXPECT_EQ(Test.Send("10.0.0.7", 30), 30u);
  EXPECT_EQ(Test.EndedText(), "");
}

TEST(LogRateLimit, SourcesBeyondTheBoundShareOneWindowUntilOthersAreForgotten) {
  TLimitUnderTest Test(3);
  for (const char* Key : {"a", "b", "c"}) EXPECT_EQ(Test.Send(Key, 1), 1u) << Key;
  // Every further source shares one window of 30 lines.
  EXPECT_EQ(Test.Send("d", 20), 20u);
  EXPECT_EQ(Test.Send("e", 20), 10u);
  for (int Source = 0; Source < 10000; ++Source)
    EXPECT_EQ(Test.Send("x" + std::to_string(Source), 1), 0u);
  EXPECT_EQ(Test.Send("a", 1), 1u) << "a source followed keeps its own window";
  Test.Now += 1min;
  const auto Ended = Test.Limit.TakeEnded();
  ASSERT_EQ(Ended.size(), 1u);
  EXPECT_EQ(Ended[0].Key, "(others)");
  EXPECT_EQ(Ended[0].Count, 10010u);
  // All four windows have passed and are forgotten: new sources get their own again.
  for (const char* Key : {"d", "e", "f"}) EXPECT_EQ(Test.Send(Key, 31), 30u) << Key;
  EXPECT_EQ(Test.Send("g", 31), 30u);
  EXPECT_EQ(Test.Send("h", 1), 0u) << "g took the shared window";
}

}  // namespace orv
