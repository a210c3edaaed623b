/*
 * Checks that RaiseOpenFileLimit lifts this process's soft RLIMIT_NOFILE to the hard limit and
 * reports the values before and after. It also checks that ChildOpenFileLimit keeps the soft limit
 * seen before the first raise, so programs started later can be given it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>

#include "platform/OpenFileLimit.h"

namespace orv {

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOneAndTheOldOneKeptForPrograms) {
  rlimit Limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Limit), 0);
  if (Limit.rlim_max <= 512) GTEST_SKIP() << "needs a hard open-file limit above 512";
  // Lowering the soft limit to 512 makes the raise observable however the test process was
  // started.
  Limit.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Limit), 0);
  uint64_t ForPrograms = 0;

  const TOpenFileRaise Raise = RaiseOpenFileLimit();
  EXPECT_EQ(Raise.Error, "");
  EXPECT_EQ(Raise.Before, 512u);
  EXPECT_EQ(Raise.After, Limit.rlim_max);
  EXPECT_EQ(GetOpenFileLimits().Soft, Limit.rlim_max);
  EXPECT_EQ(GetOpenFileLimits().Hard, Limit.rlim_max);
  EXPECT_TRUE(ChildOpenFileLimit(ForPrograms));
  EXPECT_EQ(ForPrograms, 512u);

  // Once raised, another start changes nothing and keeps the limit programs get.
  const TOpenFileRaise Again = RaiseOpenFileLimit();
  EXPECT_EQ(Again.Error, "");
  EXPECT_EQ(Again.Before, Limit.rlim_max);
  EXPECT_EQ(Again.After, Limit.rlim_max);
  EXPECT_TRUE(ChildOpenFileLimit(ForPrograms));
  // The second raise started from the hard limit, yet the value kept for programs stays 512.
  EXPECT_EQ(ForPrograms, 512u);
}

TEST(OpenFileLimit, ALimitAtItsHardOneAlreadyIsLeftAsItIs) {
  rlimit Limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Limit), 0);
  Limit.rlim_cur = Limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Limit), 0);
  uint64_t ForProgramsBefore = 0, ForProgramsAfter = 0;
  const bool KeptBefore = ChildOpenFileLimit(ForProgramsBefore);
  const TOpenFileRaise Raise = RaiseOpenFileLimit();
  EXPECT_EQ(Raise.Error, "");
  EXPECT_EQ(Raise.Before, Limit.rlim_max);
  EXPECT_EQ(Raise.After, Limit.rlim_max);
  EXPECT_EQ(GetOpenFileLimits().Soft, Limit.rlim_max);
  // Compared with the value read before the raise rather than a constant, since an earlier raise
  // in this process may already have stored one.
  EXPECT_EQ(ChildOpenFileLimit(ForProgramsAfter), KeptBefore);
  EXPECT_EQ(ForProgramsAfter, ForProgramsBefore);
}

}  // namespace orv
