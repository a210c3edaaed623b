#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/ActivityTracker.h"

namespace orv {

TEST(ActivityTracker, ReadsZeroWithNothingRunning) {
  EXPECT_EQ(ActivityJSON(), R"({"scanning":0,"uplink":0})");
}

TEST(ActivityTracker, CountsWorkInProgressFromManyThreads) {
  BeginUplink();
  std::vector<std::thread> Threads;
  for (int ThreadNo = 0; ThreadNo < 4; ++ThreadNo) {
    Threads.emplace_back([] {
      for (int Round = 0; Round < 1000; ++Round) {
        BeginScan();
        EndScan();
      }
      BeginScan();
    });
  }
  for (auto& Thread : Threads) Thread.join();
  EXPECT_EQ(ActivityJSON(), R"({"scanning":4,"uplink":1})");
  for (int ThreadNo = 0; ThreadNo < 4; ++ThreadNo) EndScan();
  EndUplink();
  EXPECT_EQ(ActivityJSON(), R"({"scanning":0,"uplink":0})");
}

}  // namespace orv
