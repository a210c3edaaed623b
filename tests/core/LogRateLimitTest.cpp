#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/LogRateLimit.h"

namespace orv {

namespace {

using namespace std::chrono_literals;
using TClock = TLogRateLimit::TClock;

// A limit of 30 lines a minute for a source and 600 for all together, whose clock the test
// moves.
struct TLimitUnderTest {
  explicit TLimitUnderTest(size_t MaxKeys = 1024)
      : Limit(30, 600, 1min, MaxKeys, "(others)", [this] { return Now; }) {}
  // How many of Count lines of Key are admitted; Ended collects what is handed over.
  size_t Send(const std::string& Key, size_t Count) {
    size_t Written = 0;
    for (size_t Line = 0; Line < Count; ++Line) Written += Limit.Admit(Key, Ended) ? 1 : 0;
    return Written;
  }
  std::string EndedText() const {
    std::string Text;
    for (const auto& LeftOut : Ended)
      Text +=
          (LeftOut.AllSources ? "(all)" : LeftOut.Key) + "=" + std::to_string(LeftOut.Count) + ";";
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

TEST(LogRateLimit, AllSourcesTogetherHaveOneBoundThenOneCountOfTheRest) {
  TLimitUnderTest Test;
  // Twenty sources fill the bound for all; a line refused by its own source's bound uses
  // none of it.
  for (int Source = 0; Source < 20; ++Source)
    EXPECT_EQ(Test.Send("10.0.1." + std::to_string(Source), 40), 30u) << Source;
  EXPECT_EQ(Test.Send("10.0.2.1", 30), 0u) << "a source with lines of its own left";
  EXPECT_EQ(Test.Send("10.0.1.0", 5), 0u);
  Test.Now += 30s;
  EXPECT_EQ(Test.Send("10.0.2.2", 10), 0u) << "the minute counts from the first line of all";
  EXPECT_EQ(Test.EndedText(), "");
  // Once it has passed: each source's count, and one for all together, once.
  Test.Now += 30s;
  const auto Ended = Test.Limit.TakeEnded();
  size_t ForSources = 0, ForAll = 0, AllCounts = 0;
  for (const auto& LeftOut : Ended) {
    if (LeftOut.AllSources) {
      ForAll += LeftOut.Count;
      ++AllCounts;
    } else {
      ForSources += LeftOut.Count;
    }
  }
  EXPECT_EQ(AllCounts, 1u);
  EXPECT_EQ(ForAll, 30u + 10u) << "the lines refused by the bound for all";
  EXPECT_EQ(ForSources, 20u * 10 + 5) << "the lines refused by their source's own bound";
  EXPECT_TRUE(Test.Limit.TakeEnded().empty()) << "a count is handed over once";
  EXPECT_EQ(Test.Send("10.0.2.1", 31), 30u) << "a new minute for all";
}

}  // namespace orv
