/*
 * Tests the Tesseract runner by pointing its settings either at the installed program or at small
 * shell scripts written into a temporary directory, so each test decides what the "program"
 * prints, how it exits and how long it runs. Each test picks its program through UseProgram before
 * calling RunTesseract, and TearDown puts the default settings back afterwards. Failures surface
 * as ETesseractError, and the Failure helper returns that error's message so a table of cases can
 * compare texts. The fixture's page file only has to exist, because none of the scripts reads it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "RecognitionTestSupport.h"
#include "recognition/TesseractOCR.h"

namespace orv {

namespace {

// Tesseract's OpenMP threads spin when the machine is busy (parallel test runs), which can
// make one page take a minute; one thread per run keeps these tests quick. Set before
// main, so before any thread of the test program starts. It also holds for the
// recognition entry's tests, which share this program.
[[maybe_unused]] const bool kOneOpenMpThread = setenv("OMP_THREAD_LIMIT", "1", 0) == 0;

using test::TTempDir;
using test::WriteScript;

class TesseractOCR : public ::testing::Test {
 protected:
  void SetUp() override {
    Image = Dir.File("page.jpg");
    // Only the file's existence matters: the missing-image case checks a different path, and the
    // scripts ignore their input.
    test::WriteTextFile(Image, "not really a picture");
  }
  // Resetting after every test means the next test, or another suite in this program, starts with
  // no program configured rather than a script that no longer exists.
  void TearDown() override { SetTesseractSettings({}); }

  void UseProgram(const std::string& Path, const std::string& Lang = "eng") {
    TTesseractSettings Settings;
    Settings.Path = Path;
    Settings.Lang = Lang;
    SetTesseractSettings(Settings);
  }
  // The message RunTesseract raised; "(none)" when it returned.
  std::string Failure(const std::string& File, uint32_t TimeoutMs = kTesseractTimeoutMs) {
    try {
      RunTesseract(File, TimeoutMs);
    } catch (const ETesseractError& Error) {
      return Error.what();
    }
    return "(none)";
  }

  TTempDir Dir;
  std::string Image;
};

// Needs the real program at /usr/bin/tesseract and the committed word.png fixture; this is the
// only test here that recognises an actual image.
TEST_F(TesseractOCR, ReadsAWordFromACommittedImage) {
  UseProgram("/usr/bin/tesseract");
  EXPECT_EQ(RunTesseract(test::RecognitionFixture("word.png")), "PHARMACY");
}

TEST_F(TesseractOCR, PassesImageStdoutAndLanguageAsSeparateArguments) {
  const std::string ArgsFile = Dir.File("args.txt");
  // The script writes each argument it receives in brackets on its own line and then prints "ok"
  // as the recognised text.
  UseProgram(WriteScript(Dir, "tess",
                         "for a in \"$@\"; do echo \"[$a]\"; done > '" + ArgsFile + "'; echo ok"),
             "deu");
  const std::string Spaced = Dir.File("page one.jpg");
  test::WriteTextFile(Spaced, "x");
  EXPECT_EQ(RunTesseract(Spaced), "ok");
  // The path with a space arrives as one argument, so the command line is not split by a shell;
  // the order is image, "stdout", "-l", language.
  EXPECT_EQ(test::ReadTextFile(ArgsFile), "[" + Spaced + "]\n[stdout]\n[-l]\n[deu]\n");
}

TEST_F(TesseractOCR, RunsWithOneOpenMpThreadUnlessTheSiteSetTheLimit) {
  UseProgram(WriteScript(Dir, "tess", "echo \"limit=${OMP_THREAD_LIMIT-unset}\""));
  const char* Before = std::getenv("OMP_THREAD_LIMIT");
  const std::string Saved = Before ? Before : "";
  unsetenv("OMP_THREAD_LIMIT");
  const std::string Unset = RunTesseract(Image);
  // Read before the site value is set: the limit of 1 must reach only the child, leaving the
  // parent's environment unset.
  const bool ParentLeftUnset = std::getenv("OMP_THREAD_LIMIT") == nullptr;
  setenv("OMP_THREAD_LIMIT", "4", 1);
  const std::string SiteSet = RunTesseract(Image);
  // The original value is restored before any expectation runs, so later tests keep the limit that
  // was set at start-up.
  if (Before)
    setenv("OMP_THREAD_LIMIT", Saved.c_str(), 1);
  else
    unsetenv("OMP_THREAD_LIMIT");
  EXPECT_EQ(Unset, "limit=1");
  EXPECT_EQ(SiteSet, "limit=4");
  EXPECT_TRUE(ParentLeftUnset) << "only the child's environment gets the limit";
}

TEST_F(TesseractOCR, OutputIsReadWholeAndTrimmed) {
  // 200 KB between line breaks and blanks: many pipe reads, then trimming at both ends.
  UseProgram(WriteScript(
      Dir, "tess",
      "printf '\\r\\n\\n  \\t'; head -c 200000 /dev/zero | tr '\\0' 'a'; printf ' end\\n\\n'"));
  const std::string Text = RunTesseract(Image);
  // 200000 letters plus " end" gives 200004 characters. The leading CR, LF, blanks and tab and the
  // trailing line breaks are cut, but the blank inside " end" stays.
  EXPECT_EQ(Text.size(), 200004u);
  EXPECT_EQ(Text.substr(0, 3), "aaa");
  EXPECT_EQ(Text.substr(Text.size() - 4), " end");
}

TEST_F(TesseractOCR, PageWithoutTextGivesEmptyText) {
  UseProgram(WriteScript(Dir, "tess", "printf '\\n \\n'"));
  EXPECT_EQ(RunTesseract(Image), "");
}

TEST_F(TesseractOCR, InvalidUtf8IsReplaced) {
  UseProgram(WriteScript(Dir, "tess", "printf 'caf\\303\\251 \\377x'"));
  // The valid two-byte sequence passes through unchanged, while the stray \377 byte becomes the
  // three-byte replacement character.
  EXPECT_EQ(RunTesseract(Image), "caf\xC3\xA9 \xEF\xBF\xBDx");
}

TEST_F(TesseractOCR, FailuresRaiseWithTheirMessages) {
  struct TCase {
    const char* Name;
    std::string Program;  // empty: not configured
    std::string File;
    uint32_t TimeoutMs;
    std::string Expected;
  };
  const std::string Missing = Dir.File("missing.jpg");
  // "non-zero exit" writes to stdout and stderr and still fails on code 3. "hang" gets a 300 ms
  // timeout against a 30 s sleep. "flood" writes 17,000,000 bytes, above the 16 MiB cap of
  // 16,777,216.
  const TCase Cases[] = {
      {"not configured", "", Image, kTesseractTimeoutMs,
       "Tesseract is not configured: set [tesseract] path in orvanta.ini"},
      {"image missing", "/usr/bin/tesseract", Missing, kTesseractTimeoutMs,
       "Image file not found for Tesseract: " + Missing},
      {"non-zero exit", WriteScript(Dir, "fails", "echo partial; echo oops >&2; exit 3"), Image,
       kTesseractTimeoutMs, "Tesseract exited with non-zero code 3 for: " + Image},
      {"hang", WriteScript(Dir, "hangs", "echo started; sleep 30"), Image, 300,
       "Tesseract timed out after 300 ms for: " + Image},
      {"output over 16 MiB",
       WriteScript(Dir, "floods", "head -c 17000000 /dev/zero | tr '\\0' 'a'"), Image,
       kTesseractTimeoutMs, "Tesseract output exceeds 16 MiB for: " + Image},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // An empty Program installs settings with no path, which gives the "not configured" message.
    UseProgram(Case.Program);
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(Failure(Case.File, Case.TimeoutMs), Case.Expected);
    // The ten-second bound shows each failure returns promptly; for the hang it means the child is
    // cut off, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
  }
}

TEST_F(TesseractOCR, ProgramThatCannotStartRaises) {
  UseProgram(Dir.File("no-such-tesseract"));
  // rfind at position 0 only tests that the message starts with this prefix, since only its start
  // is fixed here.
  EXPECT_EQ(Failure(Image).rfind("Failed to start Tesseract: ", 0), 0u) << Failure(Image);
}

}  // namespace

}  // namespace orv
