/*
 * Tests the prompt command line: RunPromptCommand returns no value when the arguments are not a
 * prompt switch and an exit code when they are. A failed Apply reconcile leaves the reconcile mode
 * at Seed, and a later command still refuses the damaged file. The fixture points the prompt
 * folder into a temporary directory and unpublishes the store afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "recognition/PromptInstall.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

class PromptInstall : public ::testing::Test {
 protected:
  void SetUp() override { SetPromptDir(Dir.File("prompts")); }
  void TearDown() override {
    SetPromptDir("");
    PublishDatabaseModel(nullptr);
  }
  test::TTempDir Dir;
};

TEST_F(PromptInstall, OnlyThePromptSwitchesAreCommands) {
  const std::vector<std::vector<std::string>> NotCommands = {
      {}, {"--prompts-chek"}, {"prompts-check"}, {"--console"}, {"x", "--prompts-check"}};
  for (const auto& Args : NotCommands)
    EXPECT_FALSE(RunPromptCommand(Args).has_value()) << ::testing::PrintToString(Args);
}

// Without a folder argument and with no prompt folder anywhere, the error names an empty
// folder.
TEST_F(PromptInstall, EncryptWithoutAnyPromptFolderFails) {
  const fs::path Old = fs::current_path();
  // The working folder moves into the empty temporary directory so that no prompts folder can be
  // found relative to it.
  fs::current_path(Dir.Path());
  ::testing::internal::CaptureStdout();
  // The mixed case still counts as the encrypt switch, since an exit code comes back.
  const std::optional<int> Code = RunPromptCommand({"--Encrypt-Prompts"});
  const std::string Output = ::testing::internal::GetCapturedStdout();
  fs::current_path(Old);
  EXPECT_EQ(Code, 3);
  EXPECT_EQ(Output, "ERROR: prompt directory not found: \n");
}

TEST_F(PromptInstall, TheModeIsSeedAgainAfterAFailedReconcile) {
  test::PublishSqliteStore(Dir.File("prompts.db"), "prompt-key");
  fs::create_directories(Dir.File("prompts"));
  // An ENC: payload that does not decrypt makes the Apply reconcile throw.
  test::WriteTextFile(Dir.File("prompts/schema.rxp"), "ENC:damaged");
  EXPECT_THROW(ReconcilePrompts(TReconcileMode::Apply), EPromptError);
  EXPECT_EQ(ReconcileMode(), TReconcileMode::Seed);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunPromptCommand({"--prompts-keep"}), 3);
  const std::string Output = ::testing::internal::GetCapturedStdout();
  // rfind at position 0 checks only that the output starts with the message.
  EXPECT_EQ(Output.rfind("ERROR: Cannot decrypt prompt file ", 0), 0u) << Output;
  EXPECT_EQ(ReconcileMode(), TReconcileMode::Seed);
  EXPECT_TRUE(fs::exists(Dir.File("prompts/schema.rxp")));
}

}  // namespace

}  // namespace orv
