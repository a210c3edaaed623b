// The message generator, run as the build runs it: a schema it cannot use is refused
// with the file, the line and the reason, and nothing is written.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/ProcessRunner.h"

namespace orv {

namespace {

const std::string kGenerator =
    std::string(ORVANTA_SOURCE_DIR) + "/kroll/api_service.wrapper/generator/msggen.py";

TProcessResult RunGenerator(const test::TTempDir& Dir, const std::string& SchemaText) {
  const std::string Schema = Dir.File("probe.schema");
  test::WriteTextFile(Schema, SchemaText);
  TProcessOptions Options;
  Options.Args = {"python3", kGenerator, "--out", Dir.File("out"), "--chunks", "2", Schema};
  Options.TimeoutMs = 30000;
  return RunProcess(Options);
}

}  // namespace

TEST(MsgGen, RefusesASchemaItCannotUse) {
  struct TCase {
    const char* Schema;
    const char* Error;
  };
  const TCase Cases[] = {
      {"message A\n  1 X int32\n", "probe.schema:1: no package before this message"},
      {"package P\nmessage A\n  1 X int32\n  1 Y int32\n", ":4: field number 1 is used twice"},
      {"package P\nmessage A\n  1 X TNope\n", ":3: unknown type TNope"},
      {"package P\nmessage A\n  1 X string = abc\n", ":3: this field cannot have a default"},
      {"package P\nenum TE s8\nmessage A\n  1 X TE = 200\n", ":4: default 200 is out of range"},
      {"package P\nenum TE u8\nmessage A\n  1 X TE[]\n", ":4: only messages, string and int32"},
      {"package P\nmessage A\n  1 _Type int32\n  2 Type int32\n", ":4: member Type clashes"},
      {"package P\nmessage A\n  1 B TB\nmessage B\n  1 A TA[]\n", "messages contain each other"},
      {"package P\nenum TAb u8\n  C\nenum TA u8\n  bC\n", "value abC is declared twice"},
      {"package P\nrecord A\n", ":2: cannot read 'record A'"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Schema);
    test::TTempDir Dir;
    const TProcessResult Result = RunGenerator(Dir, Case.Schema);
    ASSERT_TRUE(Result.Started) << Result.ErrorText;
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_NE(Result.ErrorOutput.find(Case.Error), std::string::npos) << Result.ErrorOutput;
    EXPECT_FALSE(std::filesystem::exists(Dir.File("out")));
  }
}

TEST(MsgGen, RewritesOnlyWhatChanged) {
  test::TTempDir Dir;
  const std::string Header = Dir.File("out/kroll/api_service.wrapper/P.A_Unit.h");
  ASSERT_EQ(RunGenerator(Dir, "package P\nmessage A\n  1 X int32\n").ExitCode, 0);
  const auto Written = std::filesystem::last_write_time(Header);
  std::filesystem::last_write_time(Header, Written - std::chrono::hours(1));
  const auto Aged = std::filesystem::last_write_time(Header);

  ASSERT_EQ(RunGenerator(Dir, "package P\nmessage A\n  1 X int32\n").ExitCode, 0);
  EXPECT_EQ(std::filesystem::last_write_time(Header), Aged);

  ASSERT_EQ(RunGenerator(Dir, "package P\nmessage A\n  1 X int32 = 4\n").ExitCode, 0);
  EXPECT_NE(std::filesystem::last_write_time(Header), Aged);
  EXPECT_NE(test::ReadTextFile(Header).find("int32_t X = 4;  // 1"), std::string::npos);
}

}  // namespace orv
