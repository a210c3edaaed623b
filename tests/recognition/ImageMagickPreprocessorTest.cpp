/*
 * Tests for the preprocessor that runs an external image tool over a page file and writes the
 * result back in place. Each test gets a fresh folder holding a blank 40x30 JPEG page whose bytes
 * are kept, so a failed run can be shown to leave the page untouched. Most tests replace the tool
 * with a shell script written into that folder, which records its arguments or misbehaves on
 * purpose; one test runs the installed convert binary. The parameter tests check splitting and the
 * allow-list without running anything, and TearDown switches preprocessing off again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "RecognitionTestSupport.h"
#include "core/MiscUtils.h"
#include "intake/Bitmap.h"
#include "recognition/ImageMagickPreprocessor.h"

namespace orv {

namespace {

using test::TTempDir;
using test::WriteScript;

class ImageMagickPreprocessor : public ::testing::Test {
 protected:
  void SetUp() override {
    Page = Dir.File("page.jpg");
    TBitmap Bitmap(40, 30);
    // The page is a real JPEG, so the real tool can decode it.
    WritePrivateFile(Page, EncodeJpeg(Bitmap, 90));
    // Kept so that each failure case can compare the page byte for byte afterwards.
    Original = ReadFileBytes(Page);
  }
  // Empty settings disable the tool, so a test that enabled it cannot carry that into the next
  // test.
  void TearDown() override { SetImageMagickSettings({}); }

  // Params defaults to the stock parameter string of a default-constructed settings object.
  void Use(const std::string& Path, const std::string& Params = TImageMagickSettings().Params) {
    TImageMagickSettings Settings;
    Settings.Enabled = true;
    Settings.Path = Path;
    Settings.Params = Params;
    SetImageMagickSettings(Settings);
  }
  // Only the page itself is left in the folder (plus the stand-in scripts).
  bool NoTemporaryOutput() const {
    // The tool's output is named after the page plus ".imtmp" and the extension (see the arguments
    // test), so any entry containing that marker is a leftover output.
    for (const auto& Entry : std::filesystem::directory_iterator(Dir.Path()))
      if (Entry.path().string().find(".imtmp") != std::string::npos) return false;
    return true;
  }

  TTempDir Dir;
  std::string Page;
  TBytes Original;
};

// Blanks and tabs separate words, and runs of them give no empty words. Double quotes group text
// and disappear even in mid-word: a"b c"d gives the single word "ab cd". An empty quoted pair
// still yields an empty word.
TEST_F(ImageMagickPreprocessor, ParamsSplitAtBlanksKeepingQuotedGroups) {
  struct TCase {
    std::string Params;
    std::vector<std::string> Expected;
  };
  const TCase Cases[] = {
      {"", {}},
      {"   ", {}},
      {"-colorspace Gray  -deskew 40%", {"-colorspace", "Gray", "-deskew", "40%"}},
      {"-fill \"light gray\" -draw \"rectangle 0,0 5,5\"",
       {"-fill", "light gray", "-draw", "rectangle 0,0 5,5"}},
      {"-set comment \"\"", {"-set", "comment", ""}},
      {"a\"b c\"d", {"ab cd"}},
      {"\t-negate\t", {"-negate"}},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(SplitImageMagickParams(Case.Params), Case.Expected) << Case.Params;
}

// Each refused case has its exact message. Unknown or plus-prefixed options and stray words are
// refused as options, and option names are case sensitive. Geometry options refuse a missing
// value, a following option, and text with @. Name options refuse values such as msl:evil or ones
// holding a blank.
TEST_F(ImageMagickPreprocessor, ParamsOnlyFromTheAllowList) {
  const struct {
    std::string Params;
    std::string Error;  // empty: accepted
  } Cases[] = {
      {TImageMagickSettings().Params, ""},
      {"", ""},
      {"-despeckle -normalize -enhance -level 10%,90% -density 300 -blur 0x1.5 -threshold 50%", ""},
      {"-colorspace sRGB -resize 1024x768> -median 2", ""},
      {"-write /tmp/out.png", "ImageMagick option \"-write\" is not allowed"},
      {"-colorspace Gray /etc/passwd", "ImageMagick option \"/etc/passwd\" is not allowed"},
      {"-resize @/etc/passwd", "ImageMagick option -resize needs a number or geometry, not \"@/etc/passwd\""},
      {"-resize 200%@", "ImageMagick option -resize needs a number or geometry, not \"200%@\""},
      {"-colorspace msl:evil", "ImageMagick option -colorspace needs a name, not \"msl:evil\""},
      {"-colorspace \"Gray Gray\"", "ImageMagick option -colorspace needs a name, not \"Gray Gray\""},
      {"-deskew", "ImageMagick option -deskew needs a number or geometry"},
      {"-deskew -normalize", "ImageMagick option -deskew needs a number or geometry, not \"-normalize\""},
      {"+dither", "ImageMagick option \"+dither\" is not allowed"},
      {"-normalize 5", "ImageMagick option \"5\" is not allowed"},
      {"-Resize 200%", "ImageMagick option \"-Resize\" is not allowed"},
  };
  for (const auto& Case : Cases) {
    std::string Error;
    // Both the result and the message are checked, so an accepted case must also leave Error
    // empty.
    EXPECT_EQ(CheckImageMagickParams(Case.Params, Error), Case.Error.empty()) << Case.Params;
    EXPECT_EQ(Error, Case.Error) << Case.Params;
  }
}

// Needs convert installed at /usr/bin. The page must come back at least twice its 40-pixel width,
// with owner-only permissions and no leftover output.
TEST_F(ImageMagickPreprocessor, RealConvertRewritesThePageInPlacePrivately) {
  Use("/usr/bin/convert");
  ASSERT_TRUE(PreprocessImage(Page));
  const TBitmap Result = DecodeImage(ReadFileBytes(Page));
  EXPECT_GE(Result.Width(), 80);  // -resize 200% (deskew may add a little)
  EXPECT_EQ(test::FileMode(Page), 0600);
  EXPECT_TRUE(NoTemporaryOutput());
}

// Disabled preprocessing still reports success.
TEST_F(ImageMagickPreprocessor, SwitchedOffDoesNothing) {
  SetImageMagickSettings({});
  EXPECT_TRUE(PreprocessImage(Page));
  EXPECT_EQ(ReadFileBytes(Page), Original);
}

TEST_F(ImageMagickPreprocessor, MissingInputFails) {
  Use("/usr/bin/convert");
  EXPECT_FALSE(PreprocessImage(Dir.File("missing.jpg")));
  EXPECT_TRUE(NoTemporaryOutput());
}

// The script writes each argument in brackets, then copies its first argument to its last so the
// run succeeds. The expected order is the input page, the split parameters, then the output file
// beside the page.
TEST_F(ImageMagickPreprocessor, ArgumentsAreInputParamsOutput) {
  const std::string ArgsFile = Dir.File("args.txt");
  const std::string Recorder =
      WriteScript(Dir, "im",
                  "for a in \"$@\"; do echo \"[$a]\"; done > '" + ArgsFile +
                      "'; for last; do :; done; cp \"$1\" \"$last\"");
  Use(Recorder, "-fill \"light gray\" -negate");
  ASSERT_TRUE(PreprocessImage(Page));
  EXPECT_EQ(test::ReadTextFile(ArgsFile),
            "[" + Page + "]\n[-fill]\n[light gray]\n[-negate]\n[" + Page + ".imtmp.jpg]\n");
  Use(Recorder, "");
  ASSERT_TRUE(PreprocessImage(Page));
  // With empty parameters only the input and output remain.
  EXPECT_EQ(test::ReadTextFile(ArgsFile), "[" + Page + "]\n[" + Page + ".imtmp.jpg]\n");
}

// Every case must return false within 10 seconds, keep the page bytes and leave no output behind.
// The hang case gets a 300 ms limit so its 30 s sleep is cut short. An empty script means the tool
// path points at a file that does not exist.
TEST_F(ImageMagickPreprocessor, ToolFailuresLeaveThePageUnchanged) {
  struct TCase {
    const char* Name;
    std::string Script;
    uint32_t TimeoutMs;
  };
  const TCase Cases[] = {
      // Writes garbage as its output first, so a kept output would show.
      {"non-zero exit", "for last; do :; done; echo garbage > \"$last\"; exit 1",
       kImageMagickTimeoutMs},
      {"hang", "for last; do :; done; echo garbage > \"$last\"; sleep 30", 300},
      {"exit 0 without output", "exit 0", kImageMagickTimeoutMs},
      {"not startable", "", kImageMagickTimeoutMs},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Use(!Case.Script.empty() ? WriteScript(Dir, "im", Case.Script) : Dir.File("no-such-magick"));
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(PreprocessImage(Page, Case.TimeoutMs));
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
    EXPECT_EQ(ReadFileBytes(Page), Original);
    EXPECT_TRUE(NoTemporaryOutput());
  }
}

TEST_F(ImageMagickPreprocessor, LargeConsoleOutputIsDrainedAndTheRunSucceeds) {
  // 20 MB on each stream: the child must not block on a full pipe, nor the service hold it.
  Use(WriteScript(Dir, "im",
                  "head -c 20000000 /dev/zero; head -c 20000000 /dev/zero >&2; "
                  "for last; do :; done; printf processed > \"$last\""));
  ASSERT_TRUE(PreprocessImage(Page));
  // The script's output replaced the page, and the page was rewritten with mode 0600.
  EXPECT_EQ(test::ReadTextFile(Page), "processed");
  EXPECT_EQ(test::FileMode(Page), 0600);
  EXPECT_TRUE(NoTemporaryOutput());
}

}  // namespace

}  // namespace orv
