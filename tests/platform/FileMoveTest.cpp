#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <system_error>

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

TEST(FileMove, MovesAcrossFileSystemsWithoutReplacing) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  test::TTempDir Dir;
  const std::string Shm = "/dev/shm/orvanta_move_" + std::to_string(getpid());
  test::WriteTextFile(Shm, "across");
  const std::string To = Dir.File("arrived.pdf");
  test::WriteTextFile(To, "older");
  EXPECT_THROW(MoveFileOrRaise(Shm, To), std::system_error);
  EXPECT_EQ(test::ReadTextFile(To), "older");
  EXPECT_EQ(test::ReadTextFile(Shm), "across");

  std::filesystem::remove(To);
  MoveFileOrRaise(Shm, To);
  EXPECT_EQ(test::ReadTextFile(To), "across");
  EXPECT_FALSE(std::filesystem::exists(Shm));
}

TEST(FileMove, FailureNamesBothFiles) {
  test::TTempDir Dir;
  try {
    MoveFileOrRaise(Dir.File("missing"), Dir.File("target"));
    FAIL();
  } catch (const std::system_error& Error) {
    EXPECT_NE(std::string(Error.what()).find("missing\" to \""), std::string::npos) << Error.what();
  }
}

}  // namespace orv
