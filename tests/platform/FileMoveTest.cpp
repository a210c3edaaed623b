#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "platform/FileMove.h"

namespace orv {

TEST(FileMove, MovesOnlyOntoAFreeName) {
  test::TTempDir Dir;
  const std::string From = Dir.File("from.db"), To = Dir.File("to.db");
  test::WriteTextFile(From, "moving");
  test::WriteTextFile(To, "already here");
  EXPECT_FALSE(MoveFileNoReplace(From, To));
  EXPECT_EQ(test::ReadTextFile(From), "moving");
  EXPECT_EQ(test::ReadTextFile(To), "already here");

  std::filesystem::remove(To);
  EXPECT_TRUE(MoveFileNoReplace(From, To));
  EXPECT_FALSE(std::filesystem::exists(From));
  EXPECT_EQ(test::ReadTextFile(To), "moving");

  EXPECT_FALSE(MoveFileNoReplace(Dir.File("missing.db"), Dir.File("other.db")));
  EXPECT_FALSE(std::filesystem::exists(Dir.File("other.db")));
}

}  // namespace orv
