// The message generator: a schema it cannot use is refused with the file, the line and
// the reason, and nothing is written; an output whose text did not change is left
// alone, so a schema edit recompiles only what it touches.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/ProcessRunner.h"

namespace orv {

namespace {

// Path of the generator script, built from the ORVANTA_SOURCE_DIR compile-time define; both
// helpers below start it with python3.
const std::string kGenerator =
    std::string(ORVANTA_SOURCE_DIR) + "/kroll/api_service.wrapper/generator/msggen.py";

// Writes the schema text to Dir/probe.schema and runs the generator as a separate process into
// Dir/out with two chunks. Repeated calls in one test overwrite the same schema and write to the
// same output folder, and RewritesOnlyWhatChanged depends on that to compare file times across
// runs.
TProcessResult RunGenerator(const test::TTempDir& Dir, const std::string& SchemaText) {
  const std::string Schema = Dir.File("probe.schema");
  test::WriteTextFile(Schema, SchemaText);
  TProcessOptions Options;
  Options.Args = {"python3", kGenerator, "--out", Dir.File("out"), "--chunks", "2", Schema};
  Options.TimeoutMs = 30000;
  return RunProcess(Options);
}

// ExitCode is the value msggen.main returned for one case; Errors is its captured stderr,
// flattened onto one line by the driver.
struct TOutcome {
  int ExitCode = -1;
  std::string Errors;
};

// Runs the generator's main once per schema text, all in one interpreter (starting
// Python is the slow part), each into a folder of its own: Dir/out<N>.
std::vector<TOutcome> RunGeneratorCases(const test::TTempDir& Dir,
                                        const std::vector<std::string>& SchemaTexts) {
  // The driver adds the generator folder (argv[1], since -c leaves argv[0] as '-c') to sys.path.
  // It pairs schemas argv[2::2] with output folders argv[3::2] and runs main once per pair with
  // stderr captured. For each case it prints the code and the error text with newlines turned into
  // spaces, giving one stdout line per case.
  static const char* const kDriver =
      "import contextlib, io, sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import msggen\n"
      "for schema, out in zip(sys.argv[2::2], sys.argv[3::2]):\n"
      "    errors = io.StringIO()\n"
      "    with contextlib.redirect_stderr(errors):\n"
      "        code = msggen.main(['--out', out, '--chunks', '2', schema])\n"
      "    print(code, errors.getvalue().replace('\\n', ' ').strip())\n";
  TProcessOptions Options;
  // -B stops Python writing bytecode caches next to msggen.py when it is imported.
  Options.Args = {"python3", "-B", "-c", kDriver,
                  std::filesystem::path(kGenerator).parent_path().string()};
  // Arguments go in as schema/output pairs so that case N is caseN.schema written to outN,
  // matching the zip in the driver.
  for (size_t Index = 0; Index < SchemaTexts.size(); ++Index) {
    const std::string Schema = Dir.File("case" + std::to_string(Index) + ".schema");
    test::WriteTextFile(Schema, SchemaTexts[Index]);
    Options.Args.push_back(Schema);
    Options.Args.push_back(Dir.File("out" + std::to_string(Index)));
  }
  // One time-out covers every case, because they all run in the same interpreter.
  Options.TimeoutMs = 60000;
  const TProcessResult Result = RunProcess(Options);
  // This is EXPECT rather than ASSERT so the output is still parsed; a driver that stopped early
  // yields fewer outcomes, and the caller's size check catches that.
  EXPECT_EQ(Result.ExitCode, 0) << Result.ErrorText << Result.ErrorOutput;
  std::vector<TOutcome> Outcomes;
  std::istringstream Lines(Result.Output);
  std::string Line;
  while (std::getline(Lines, Line)) {
    TOutcome Outcome;
    // Each line is split at its first space: "1 case0.schema:1: no package..." gives ExitCode 1
    // and the rest as Errors. An empty stderr prints "0 ", so Errors becomes "".
    const size_t Space = Line.find(' ');
    // std::stoi throws if a line does not start with a number.
    Outcome.ExitCode = std::stoi(Line.substr(0, Space));
    if (Space != std::string::npos) Outcome.Errors = Line.substr(Space + 1);
    Outcomes.push_back(Outcome);
  }
  return Outcomes;
}

}  // namespace

// Each expected error is a substring. Most start at ":line:" because the schema path depends on
// the temp folder; the first names case0.schema because it is case index 0.
TEST(MsgGen, RefusesASchemaItCannotUse) {
  struct TCase {
    const char* Schema;
    const char* Error;
  };
  const TCase Cases[] = {
      {"message A\n  1 X int32\n", "case0.schema:1: no package before this message"},
      {"package P\nmessage A\n  1 X int32\n  1 Y int32\n", ":4: field number 1 is used twice"},
      {"package P\nmessage A\n  1 X TNope\n", ":3: unknown type TNope"},
      {"package P\nmessage A\n  1 X string = abc\n", ":3: this field cannot have a default"},
      {"package P\nenum TE s8\nmessage A\n  1 X TE = 200\n", ":4: default 200 is out of range"},
      {"package P\nenum TE u8\nmessage A\n  1 X TE[]\n", ":4: only messages, string and int32"},
      {"package P\nmessage A\n  1 _Type int32\n  2 Type int32\n", ":4: member Type clashes"},
      {"package P\nmessage A\n  1 B TB\nmessage B\n  1 A TA[]\n", "messages contain each other"},
      {"package P\nenum TAb u8\n  C\nenum TA u8\n  bC\n", "value abC is declared twice"},
      {"package P\nrecord A\n", ":2: cannot read 'record A'"},
      {"package P\nmessage A\n  0 X int32\n", ":3: bad field number '0'"},
      {"package P\nmessage A\n  1 X int32 = many\n", ":3: bad default 'many'"},
      {"package P\nmessage A\n  1 X double = inf\n", ":3: bad default 'inf'"},
      {"package P\nmessage A\nmessage A\n", ":3: type TA is declared twice"},
      {"package P\nmessage A\n  1 X int32 extra\n", ":3: expected 'number name type"},
      {"  1 X int32\n", ":1: indented line outside an enum or message"},
      {"package P\nenum TE u32\n", ":2: enum needs a width: u8, s8 or u16"},
  };
  test::TTempDir Dir;
  std::vector<std::string> Schemas;
  for (const TCase& Case : Cases) Schemas.push_back(Case.Schema);
  // All seventeen schemas run in one interpreter through RunGeneratorCases.
  const std::vector<TOutcome> Outcomes = RunGeneratorCases(Dir, Schemas);
  // ASSERT, because the loop below indexes one outcome per case.
  ASSERT_EQ(Outcomes.size(), Schemas.size());
  for (size_t Index = 0; Index < Schemas.size(); ++Index) {
    SCOPED_TRACE(Schemas[Index]);
    EXPECT_EQ(Outcomes[Index].ExitCode, 1);
    // find() allows the message to carry more text around the expected part.
    EXPECT_NE(Outcomes[Index].Errors.find(Cases[Index].Error), std::string::npos)
        << Outcomes[Index].Errors;
    // The output folder must not exist at all, which shows that a refused schema writes nothing.
    EXPECT_FALSE(std::filesystem::exists(Dir.File("out" + std::to_string(Index))));
  }
}

TEST(MsgGen, RewritesOnlyWhatChanged) {
  test::TTempDir Dir;
  // For package P and message A the generator writes out/kroll/api_service.wrapper/P.A_Unit.h.
  const std::string Header = Dir.File("out/kroll/api_service.wrapper/P.A_Unit.h");
  ASSERT_EQ(RunGenerator(Dir, "package P\nmessage A\n  1 X int32\n").ExitCode, 0);
  const auto Written = std::filesystem::last_write_time(Header);
  // The file time is set back an hour and then read back rather than computed, because the
  // filesystem may round it. Any rewrite would then move the time away from Aged even on coarse
  // clocks.
  std::filesystem::last_write_time(Header, Written - std::chrono::hours(1));
  const auto Aged = std::filesystem::last_write_time(Header);

  // The same schema produces the same text, so the header keeps its aged time.
  ASSERT_EQ(RunGenerator(Dir, "package P\nmessage A\n  1 X int32\n").ExitCode, 0);
  EXPECT_EQ(std::filesystem::last_write_time(Header), Aged);

  // The added default changes the generated text, so the header is rewritten and its member line
  // now carries the value.
  ASSERT_EQ(RunGenerator(Dir, "package P\nmessage A\n  1 X int32 = 4\n").ExitCode, 0);
  EXPECT_NE(std::filesystem::last_write_time(Header), Aged);
  EXPECT_NE(test::ReadTextFile(Header).find("int32_t X = 4;  // 1"), std::string::npos);
}

}  // namespace orv
