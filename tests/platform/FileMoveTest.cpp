/*
 * Checks the moves of FileMove.h. MoveFileNoReplace reports by its result, MoveFileOrRaise throws
 * std::system_error, and MoveIntoFolder returns the path it chose. Each refuses to overwrite an
 * existing target and leaves both source and target as they were when it refuses. This holds even
 * when the move crosses file systems and has to copy, where only a regular file is moved.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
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

  // A missing source fails without creating the target name.
  EXPECT_FALSE(MoveFileNoReplace(Dir.File("missing.db"), Dir.File("other.db")));
  EXPECT_FALSE(std::filesystem::exists(Dir.File("other.db")));
}

TEST(FileMove, MovesAcrossFileSystemsWithoutReplacing) {
  // Only the existence of /dev/shm is checked here, so where it shares a device with the temp
  // folder the same expectations run as a plain move on one file system.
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

// What the caller checked was a regular file; by the time of the copy a link or a FIFO may
// lie there instead. Neither is followed, read or waited on.
TEST(FileMove, AcrossFileSystemsOnlyARegularFileIsCopied) {
  test::TTempDir Dir;
  const std::string Shm = "/dev/shm/orvanta_swap_" + std::to_string(getpid());
  struct stat ShmInfo {};
  struct stat DirInfo {};
  // The devices are compared here because the test only means something when the move has to copy.
  if (stat("/dev/shm", &ShmInfo) != 0 || stat(Dir.Path().c_str(), &DirInfo) != 0 ||
      ShmInfo.st_dev == DirInfo.st_dev)
    GTEST_SKIP() << "no second file system";
  const std::string Secret = Dir.File("secret.pdf");
  test::WriteTextFile(Secret, "not for the processing folder");
  struct TCase {
    const char* What;
    int Error;
  } Cases[] = {{"link", ELOOP}, {"fifo", EINVAL}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    const std::string To = Dir.File(std::string("moved_") + Case.What);
    if (std::string(Case.What) == "link")
      std::filesystem::create_symlink(Secret, Shm);
    else
      ASSERT_EQ(mkfifo(Shm.c_str(), 0600), 0);
    try {
      MoveFileOrRaise(Shm, To);
      ADD_FAILURE() << "moved";
    } catch (const std::system_error& Error) {
      EXPECT_EQ(Error.code().value(), Case.Error) << Error.what();
    }
    // symlink_status makes even a dangling link at To count as existing, so nothing at all may
    // appear there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(To)));
    // The planted entry stays where it was, and is removed before the next case reuses the name.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(Shm)));
    std::filesystem::remove(Shm);
  }
  // The link's target was neither copied to To nor changed.
  EXPECT_EQ(test::ReadTextFile(Secret), "not for the processing folder");
}

TEST(FileMove, IntoAFolderANameInUseGetsTheFirstFreeNumber) {
  test::TTempDir Dir;
  std::filesystem::create_directories(Dir.File("into"));
  test::WriteTextFile(Dir.File("into/scan.pdf"), "first");
  test::WriteTextFile(Dir.File("into/scan_1.pdf"), "second");
  test::WriteTextFile(Dir.File("scan.pdf"), "third");
  test::WriteTextFile(Dir.File("free.pdf"), "free");
  // scan.pdf and scan_1.pdf are taken, so the number goes before the extension and counts up to
  // the first free one, 2; a name not in use is kept as it is.
  EXPECT_EQ(MoveIntoFolder(Dir.File("scan.pdf"), Dir.File("into")), Dir.File("into/scan_2.pdf"));
  EXPECT_EQ(MoveIntoFolder(Dir.File("free.pdf"), Dir.File("into")), Dir.File("into/free.pdf"));
  EXPECT_EQ(test::ReadTextFile(Dir.File("into/scan.pdf")), "first");
  EXPECT_EQ(test::ReadTextFile(Dir.File("into/scan_1.pdf")), "second");
  EXPECT_EQ(test::ReadTextFile(Dir.File("into/scan_2.pdf")), "third");
  EXPECT_EQ(test::ReadTextFile(Dir.File("into/free.pdf")), "free");
  EXPECT_THROW(MoveIntoFolder(Dir.File("gone.pdf"), Dir.File("into")), std::system_error);
}

TEST(FileMove, FailureNamesBothFiles) {
  test::TTempDir Dir;
  try {
    MoveFileOrRaise(Dir.File("missing"), Dir.File("target"));
    FAIL();
  } catch (const std::system_error& Error) {
    // The message quotes both paths, source first, so the closing quote after missing is followed
    // by to and the target's opening quote.
    EXPECT_NE(std::string(Error.what()).find("missing\" to \""), std::string::npos) << Error.what();
  }
}

}  // namespace orv
