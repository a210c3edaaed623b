/*
 * Draws synthetic prescription pages, saves them as PNG, BMP or JPEG files, and checks three
 * things: the pixel detectors, the template ranking, and the rules that let pixel findings replace
 * a ranked class. Every test starts from settings that point the classifier at a bundle file and a
 * template folder inside a fresh temporary directory. InstallRanking writes a bundle under the
 * settings' key and reloads it, so the ranking yields chosen classes and confidences. TPageImage
 * lets the ranking and the detectors share one decode of a page. The last tests cover the startup
 * load's log lines and classification running while reloads fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ClassifierTestSupport.h"
#include "core/Logging.h"
#include "recognition/RxClassifier.h"
#include "recognition/RxFormClassifier.h"
#include "recognition/TavikClassifier.h"

namespace orv {
namespace {

using test::FillBlack;
using test::FillRect;
using test::SavePage;
using test::TemplateAt;
using test::TTempDir;

// What a synthetic page carries; coordinates scale with the page. Rules and lines start
// right of the left-edge strip where the marker is looked for.
enum : unsigned {
  kMarker = 1,          // narrow bar down the left edge
  kGlyph = 2,           // square block top left, clear of the marker's strip
  kGlyphBesideBar = 4,  // square block just right of the marker's strip
  kTallGlyph = 8,       // block 2.5 times as tall as wide, top left
  kPaleBody = 16,       // pale-grey print over the body
  kReddish = 32,        // reddish tint over the whole page
  kGrid = 64,           // three long rules and two long columns
  kCoverLines = 128,    // a dozen long dark rows in the upper half
};

// Fractions of the page size are truncated to pixels, and FillBlack takes x, y, width and height.
// At 400 x 500 the glyph is 36 x 40 at (20, 25), and the marker is 14 x 150 at (2, 50), so its
// strip ends at x = 16. The glyph beside the bar starts at x = 50, clear of that strip.
TBitmap DrawPage(unsigned Parts, int W = 400, int H = 500) {
  TBitmap Page(W, H);
  const auto X = [W](double F) { return static_cast<int>(F * W); };
  const auto Y = [H](double F) { return static_cast<int>(F * H); };
  // The tint is drawn first because Fill covers the whole page and would hide anything drawn
  // before it.
  if (Parts & kReddish) Page.Fill(230, 180, 190);
  if (Parts & kPaleBody) FillRect(Page, X(0.10), Y(0.36), X(0.80), Y(0.50), 200, 200, 200);
  if (Parts & kMarker) FillBlack(Page, X(0.005), Y(0.10), 14, Y(0.30));
  if (Parts & kGlyph) FillBlack(Page, X(0.05), Y(0.05), X(0.09), Y(0.08));
  if (Parts & kGlyphBesideBar) FillBlack(Page, X(0.125), Y(0.05), X(0.085), Y(0.08));
  // The height is computed from X, not Y, so the block stays 2.5 times its width on any aspect
  // ratio: 20 x 50 at 400 pixels wide.
  if (Parts & kTallGlyph) FillBlack(Page, X(0.05), Y(0.05), X(0.05), X(0.05) * 5 / 2);
  if (Parts & kGrid) {
    // At 400 x 500 each rule is 320 long and 2 thick, at y = 150, 250 and 350. The columns run 300
    // pixels down from y = 100.
    for (double Row : {0.30, 0.50, 0.70}) FillBlack(Page, X(0.125), Y(Row), X(0.80), 2);
    for (double Column : {0.25, 0.75}) FillBlack(Page, X(Column), Y(0.20), 2, Y(0.60));
  }
  // Draws six rows, each 4 pixels thick and 248 wide at 400 pixels, spaced 30 pixels apart from y
  // = 75.
  if (Parts & kCoverLines)
    for (int Line = 0; Line < 6; ++Line) FillBlack(Page, X(0.13), Y(0.15) + Line * 30, X(0.62), 4);
  return Page;
}

class TavikClassifierTest : public ::testing::Test {
 protected:
  // Echo is turned off so detector log lines stay out of test output. Default settings are
  // installed before every test, so no test inherits another's key, threshold or switch.
  void SetUp() override {
    SetLogEcho(false);
    UseSettings([](TClassifierSettings&) {});
  }
  // Restores default classifier settings and logging, so later suites start from the same state.
  void TearDown() override {
    SetClassifierSettings({});
    SetLogDebug(false);
    SetLogEcho(true);
  }
  // Builds a fresh TClassifierSettings on every call, so all earlier changes are dropped, not only
  // the fields Change sets.
  void UseSettings(const std::function<void(TClassifierSettings&)>& Change) {
    TClassifierSettings Settings;
    Settings.Bundle = Dir.File("site.rxtpl");
    Settings.Templates = Dir.File("no-folder");
    Settings.BundleKey = "site-key";
    Change(Settings);
    SetClassifierSettings(Settings);
  }
  // The live set becomes Templates, through the control plane's reload.
  void InstallRanking(const TClassTemplates& Templates) {
    // The bundle is made under the key the default settings carry. Under any other key the load
    // fails on its checksum, as the startup test shows.
    WritePrivateFile(Dir.File("site.rxtpl"), test::MakeBundle(Templates, "site-key"));
    int Count = 0;
    std::string Error;
    // A failing ASSERT here only leaves this helper; the calling test then carries on with the
    // previous live templates.
    ASSERT_TRUE(ReloadClassifierTemplates(Dir.File("site.rxtpl"), Count, Error)) << Error;
  }
  // The extension chooses the saved format. With the default name, each call overwrites the
  // previous page.
  std::string Page(unsigned Parts, int W = 400, int H = 500, const std::string& Name = "page.png") {
    return SavePage(DrawPage(Parts, W, H), Pages.File(Name));
  }
  TTempDir Dir;
  TTempDir Pages;
};

}  // namespace

using TavikClassifier = TavikClassifierTest;

// Each row gives the expected answers of the six detectors, in the order cover, Rx, standalone Rx,
// methadone, marker, watermark. The same glyph and pale body at 300 x 450 no longer make a
// watermark layout. At 150 x 150 every detector answers false, even with every part drawn.
TEST_F(TavikClassifier, PixelTestsFindWhatIsDrawn) {
  struct TCase {
    const char* Name;
    unsigned Parts;
    int W, H;
    bool Cover, Rx, Standalone, Methadone, Marker, Watermark;
  } Cases[] = {
      {"blank", 0, 400, 500, false, false, false, false, false, false},
      {"glyph", kGlyph, 400, 500, false, true, true, false, false, false},
      {"tall glyph", kTallGlyph, 400, 500, false, true, false, false, false, false},
      {"marker", kMarker, 400, 500, false, false, false, false, true, false},
      {"marker and glyph", kMarker | kGlyphBesideBar, 400, 500, false, true, true, false, true,
       false},
      {"watermark", kGlyph | kPaleBody, 400, 500, false, true, true, false, false, true},
      {"watermark with marker", kMarker | kGlyphBesideBar | kPaleBody, 400, 500, false, true, true,
       false, true, false},
      {"watermark too small", kGlyph | kPaleBody, 300, 450, false, true, true, false, false, false},
      {"reddish", kReddish, 400, 500, false, false, false, true, false, false},
      {"grid", kGrid, 400, 500, false, false, false, true, false, false},
      {"cover lines", kCoverLines, 400, 500, true, false, false, false, false, false},
      {"everything at 150 x 150", kMarker | kGlyph | kPaleBody | kReddish | kGrid | kCoverLines,
       150, 150, false, false, false, false, false, false},
  };
  // PNG and BMP pages in turn.
  for (size_t Index = 0; Index < std::size(Cases); ++Index) {
    const TCase& Case = Cases[Index];
    SCOPED_TRACE(Case.Name);
    // Even indices save as PNG and odd ones as BMP, so both decoders see about half the cases.
    const std::string File = Page(Case.Parts, Case.W, Case.H, Index % 2 ? "p.bmp" : "p.png");
    EXPECT_EQ(IsFaxCoverSheet(File), Case.Cover);
    EXPECT_EQ(HasRxSymbol(File), Case.Rx);
    EXPECT_EQ(HasStandaloneRxSymbol(File), Case.Standalone);
    EXPECT_EQ(IsMethadoneForm(File), Case.Methadone);
    EXPECT_EQ(HasOscarMarker(File), Case.Marker);
    EXPECT_EQ(HasWatermarkLayout(File), Case.Watermark);
  }
}

// JPEG compression blurs edges, yet the marker and the glyph beside it are still found.
TEST_F(TavikClassifier, PixelTestsSurviveJpegAndSkipUnreadableImages) {
  const std::string File = Page(kMarker | kGlyphBesideBar, 400, 500, "page.jpg");
  EXPECT_TRUE(HasOscarMarker(File));
  EXPECT_TRUE(HasRxSymbol(File));
  EXPECT_FALSE(IsMethadoneForm(File));

  test::TLogCapture Log;
  // Debug logging is on so the skip messages reach the capture. An undecodable file and a missing
  // one each answer false and are logged exactly once rather than raising.
  SetLogDebug(true);
  test::WriteTextFile(Pages.File("broken.png"), "not an image");
  EXPECT_FALSE(HasOscarMarker(Pages.File("broken.png")));
  EXPECT_FALSE(HasWatermarkLayout(Pages.File("gone.png")));
  EXPECT_EQ(
      Log.CountContaining("OSCAR marker detection skipped for " + Pages.File("broken.png") + ": "),
      1u);
  EXPECT_EQ(Log.CountContaining("Watermark prescription detection skipped for " +
                                Pages.File("gone.png") + ": "),
            1u);
}

TEST_F(TavikClassifier, RankingAndPixelTestsShareOnePageDecode) {
  // Class 5 at 0.8 leads the runner-up, class 2 at 0.3.
  InstallRanking({TemplateAt(5, 0.8), TemplateAt(2, 0.3)});
  const std::string File = Page(kMarker | kGlyphBesideBar);
  // The page is decoded once, when first used, and its pixels serve the ranking and every detector
  // call that follows.
  TPageImage Shared(File);
  const TRxFormClassifyResult Ranking = ClassifyPreloaded(Shared, 3, 0.45, 3);
  ASSERT_TRUE(Ranking.Success) << Ranking.ErrorMessage;
  EXPECT_EQ(Ranking.ClassId, 5);

  // Once decoded, the page's pixels are reused: a file that no longer decodes changes no
  // answer given through the same page.
  test::WriteTextFile(File, "not an image any more");
  EXPECT_TRUE(HasOscarMarker(Shared));
  EXPECT_TRUE(HasRxSymbol(Shared));
  EXPECT_TRUE(HasStandaloneRxSymbol(Shared));
  EXPECT_FALSE(IsMethadoneForm(Shared));
  EXPECT_FALSE(IsFaxCoverSheet(Shared));
  EXPECT_FALSE(HasWatermarkLayout(Shared));
  const TRxFormClassifyResult Again = ClassifyPreloaded(Shared, 3, 0.45, 3);
  EXPECT_EQ(Again.ClassId, 5);
  EXPECT_NEAR(Again.Confidence, Ranking.Confidence, 1e-12);
  // Passing the path instead of the page decodes the now-broken file afresh, so this answer turns
  // false.
  EXPECT_FALSE(HasOscarMarker(File));

  // A page that failed to decode is tried again on its next use.
  TPageImage Late(Pages.File("late.png"));
  EXPECT_FALSE(HasOscarMarker(Late));
  // Late was built before its file existed. The failed decode is not kept, so drawing the page now
  // turns the answer true on the same object.
  SavePage(DrawPage(kMarker), Pages.File("late.png"));
  EXPECT_TRUE(HasOscarMarker(Late));
}

// Each case fixes the drawn parts, the ranked class and confidence, and the OscarMarkerForceClass1
// switch. It then expects the final class, the prompt choice, the description and the one log line
// that explains any override. In every case the confidence and runner-up confidence come from the
// ranking unchanged, even when the class is replaced or set to 0 for the generic prompt.
TEST_F(TavikClassifier, PixelRulesCorrectTheRanking) {
  struct TCase {
    const char* Name;
    unsigned Parts;
    int RankedClass;
    double RankedConfidence;
    bool ForceClass1;
    int ClassId;
    bool UseDefaultPrompt;
    std::string Description;
    std::string LogPart;
  } Cases[] = {
      {"watermark form", kGlyph | kPaleBody, 1, 0.8, true, 11, false,
       "Watermark prescription with active drug boxes",
       "Watermark prescription layout detected on page.png: overriding classifier class 1 (conf "
       "0.800) to class 11"},
      {"class 1 with marker stays", kMarker | kGlyphBesideBar | kPaleBody, 1, 0.8, true, 1, false,
       "OSCAR prescription", ""},
      {"trusted class 12 with marker", kMarker, 12, 0.70, true, 12, false, TemplateClassName(12),
       "but classifier has a high-confidence class 12 verdict; keeping class 12 (conf 0.700)"},
      {"trusted class 12 cover sheet with marker", kMarker | kCoverLines, 12, 0.70, true, 12, false,
       TemplateClassName(12), "but page looks like a fax cover/admin sheet; keeping class 12"},
      {"class 12 with marker and glyph", kMarker | kGlyphBesideBar, 12, 0.60, true, 1, false,
       "OSCAR prescription", "overriding class 12 non-Rx verdict (conf 0.600) to class 1"},
      {"class 12 with marker alone", kMarker, 12, 0.60, true, 0, true,
       "Unknown/generic prescription", "without a large Rx symbol: using generic prompt"},
      {"class 5 with marker and glyph", kMarker | kGlyphBesideBar, 5, 0.8, true, 1, false,
       "OSCAR prescription",
       "overriding classifier class 5 (SIG instructions / route prescription, conf 0.800) to "
       "class 1"},
      {"methadone tint with marker", kMarker | kGlyphBesideBar | kReddish, 5, 0.8, true, 0, true,
       "Unknown/generic prescription", "page looks like a methadone prescription"},
      {"methadone grid with marker", kMarker | kGrid, 5, 0.8, true, 0, true,
       "Unknown/generic prescription", "page looks like a methadone prescription"},
      {"marker ignored when not forced", kMarker | kGlyphBesideBar, 5, 0.6, false, 5, false,
       TemplateClassName(5), ""},
      {"class 12 marker ignored when not forced", kMarker, 12, 0.6, false, 12, false,
       TemplateClassName(12), ""},
      {"class 12 with standalone glyph", kGlyph, 12, 0.70, true, 0, true,
       "Unknown/generic prescription",
       "Standalone Rx symbol detected on page.png after class 12 verdict"},
      {"class 12 with tall glyph", kTallGlyph, 12, 0.70, true, 12, false, TemplateClassName(12),
       ""},
      {"plain class 4", 0 | kCoverLines, 4, 0.9, true, 4, false, TemplateClassName(4), ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    UseSettings([&Case](TClassifierSettings& S) { S.OscarMarkerForceClass1 = Case.ForceClass1; });
    // The runner-up is class 2 at 0.3, or class 3 when the ranked class is itself 2, so two
    // templates always compete.
    InstallRanking({TemplateAt(Case.RankedClass, Case.RankedConfidence),
                    TemplateAt(Case.RankedClass == 2 ? 3 : 2, 0.3)});
    test::TLogCapture Log;
    const TRxClassifyResult Result = ClassifyPage(Page(Case.Parts));
    EXPECT_TRUE(Result.Success) << Result.ErrorMessage;
    EXPECT_EQ(Result.ClassId, Case.ClassId);
    EXPECT_EQ(Result.UseDefaultPrompt, Case.UseDefaultPrompt);
    EXPECT_EQ(Result.Description, Case.Description);
    EXPECT_NEAR(Result.Confidence, Case.RankedConfidence, 1e-9);
    EXPECT_NEAR(Result.RunnerUpConfidence, 0.3, 1e-9);
    // An empty LogPart means no override; that is checked as no log line naming the page at all.
    if (Case.LogPart.empty())
      EXPECT_EQ(Log.CountContaining("page.png"), 0u) << Log.Text();
    else
      EXPECT_EQ(Log.CountContaining(Case.LogPart), 1u) << Log.Text();
  }
}

// Class 3 at 0.40 is below the default threshold of 0.45. The verdict fails, yet still carries its
// class, name and confidence. With one template only, the runner-up confidence is 0.
TEST_F(TavikClassifier, VerdictsWithoutAUsableRanking) {
  InstallRanking({TemplateAt(3, 0.40)});
  const std::string File = Page(kGlyph);
  const TRxClassifyResult Low = ClassifyPage(File);
  EXPECT_FALSE(Low.Success);
  EXPECT_EQ(Low.ClassId, 3);
  EXPECT_EQ(Low.Description, TemplateClassName(3));
  EXPECT_NEAR(Low.Confidence, 0.40, 1e-9);
  EXPECT_EQ(Low.RunnerUpConfidence, 0);
  EXPECT_EQ(Low.ErrorMessage, "Classifier confidence 0.400 is below threshold 0.450");
  EXPECT_FALSE(Low.UseDefaultPrompt);

  UseSettings([](TClassifierSettings& S) { S.MinConfidence = 0.35; });
  EXPECT_TRUE(ClassifyPage(File).Success);

  EXPECT_EQ(ClassifyPage(Pages.File("gone.png")).ErrorMessage,
            "Image not found: " + Pages.File("gone.png"));

  // A disabled classifier reports class 0 rather than any ranked class.
  UseSettings([](TClassifierSettings& S) { S.Enabled = false; });
  const TRxClassifyResult Disabled = ClassifyPage(File);
  EXPECT_FALSE(Disabled.Success);
  EXPECT_EQ(Disabled.ErrorMessage, "Classifier disabled");
  EXPECT_EQ(Disabled.ClassId, 0);

  // With neither the bundle nor the folder present, the message names both paths, joined by " or
  // ".
  UseSettings([this](TClassifierSettings& S) { S.Bundle = Dir.File("absent.rxtpl"); });
  EXPECT_EQ(ClassifyPage(File).ErrorMessage,
            "Classifier template bundle/directory not found: " + Dir.File("absent.rxtpl") + " or " +
                Dir.File("no-folder"));

  // A page that does not decode is an error of the ranking.
  UseSettings([](TClassifierSettings&) {});
  // The settings are back to defaults, so the installed bundle is found again and only the image
  // can fail.
  test::WriteTextFile(Pages.File("broken.png"), "x");
  const TRxClassifyResult Broken = ClassifyPage(Pages.File("broken.png"));
  EXPECT_FALSE(Broken.Success);
  EXPECT_FALSE(Broken.ErrorMessage.empty());
}

// The cases run in order in one temporary directory, so each starts from the state the one before
// left. The disabled case's settings are replaced by the next case's defaults, which the bundle
// cases keep. Each load must write exactly one log line and nothing else.
TEST_F(TavikClassifier, StartupLoadLogsItsOutcome) {
  struct TCase {
    const char* Name;
    std::function<void()> Prepare;
    bool Loaded;
    std::string Line;
  } Cases[] = {
      {"disabled", [this] { UseSettings([](TClassifierSettings& S) { S.Enabled = false; }); },
       false, "Rx classifier disabled (classifier.enabled=no)"},
      {"nothing installed", [this] { UseSettings([](TClassifierSettings&) {}); }, false,
       "WARNING: Rx classifier enabled but no template bundle or directory found at: " +
           Dir.File("site.rxtpl") + " or " + Dir.File("no-folder")},
      {"bundle for another key",
       [this] {
         // This bundle is made under key x while the settings expect site-key, so the load fails
         // and reports the fallback.
         WritePrivateFile(Dir.File("site.rxtpl"), test::MakeBundle({TemplateAt(2, 0.5)}, "x"));
       },
       false,
       "ERROR: Rx classifier failed to load templates from " + Dir.File("site.rxtpl") +
           ": Template bundle key/checksum mismatch - classification will fall back to the default "
           "prompt"},
      {"bundle",
       [this] {
         WritePrivateFile(Dir.File("site.rxtpl"),
                          test::MakeBundle({TemplateAt(2, 0.5), TemplateAt(3, 0.5)}, "site-key"));
       },
       true,
       "Rx classifier ready: loaded 2 templates from " + Dir.File("site.rxtpl") +
           " (min_confidence=0.450)"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Case.Prepare();
    test::TLogCapture Log;
    EXPECT_EQ(LoadClassifierAtStart(), Case.Loaded);
    EXPECT_EQ(Log.Lines(), std::vector<std::string>{Case.Line});
  }

  // Without a bundle the folder is the source; its templates rank pages.
  std::filesystem::remove(Dir.File("site.rxtpl"));
  // With the bundle removed, the loader takes its templates from the folder instead.
  std::filesystem::create_directory(Dir.File("no-folder"));
  SavePage(DrawPage(kGrid), Dir.File("no-folder/class6.png"));
  SavePage(DrawPage(kCoverLines), Dir.File("no-folder/class12.png"));
  test::TLogCapture Log;
  EXPECT_TRUE(LoadClassifierAtStart());
  EXPECT_EQ(Log.Lines(),
            std::vector<std::string>{"Rx classifier ready: loaded 2 templates from " +
                                     Dir.File("no-folder") + " (min_confidence=0.450)"});
  // The grid page matches class6.png, drawn from the same parts, so it ranks as class 6 with a
  // confidence above 0.99.
  const TRxClassifyResult Result = ClassifyPage(Page(kGrid));
  EXPECT_EQ(Result.ClassId, 6);
  EXPECT_GT(Result.Confidence, 0.99);
}

// Three workers classify one page while the main thread keeps running reloads that fail: one with
// a bundle under the wrong key, one with an empty path. Any answer other than class 4 would mean a
// failed reload had disturbed the live templates.
TEST_F(TavikClassifier, ReloadFailuresKeepTheOldTemplatesWhileClassificationsRun) {
  InstallRanking({TemplateAt(4, 0.8)});
  const std::string File = Page(0 | kCoverLines);
  WritePrivateFile(Dir.File("other.rxtpl"), test::MakeBundle({TemplateAt(7, 0.8)}, "other-key"));

  std::atomic<bool> Stop = false;
  std::atomic<int> Wrong = 0, Done = 0;
  std::vector<std::thread> Workers;
  for (int T = 0; T < 3; ++T)
    Workers.emplace_back([&] {
      while (!Stop) {
        // Wrong and Done are atomics because all three workers and the main thread touch them.
        if (ClassifyPage(File).ClassId != 4) ++Wrong;
        ++Done;
      }
    });
  int Count = -1;
  std::string Error;
  // The loop runs at least 20 rounds and lasts until at least 30 classifications are done, so the
  // failures overlap real work even on a slow machine.
  for (int Round = 0; Round < 20 || Done < 30; ++Round) {
    EXPECT_FALSE(ReloadClassifierTemplates(Dir.File("other.rxtpl"), Count, Error));
    EXPECT_EQ(Error, "Template bundle key/checksum mismatch");
    EXPECT_FALSE(ReloadClassifierTemplates("", Count, Error));
    EXPECT_EQ(Error, "Template directory not found: ");
    // A failed reload sets Count to 0. It started at -1, so a value left untouched would show.
    EXPECT_EQ(Count, 0);
  }
  Stop = true;
  for (std::thread& Worker : Workers) Worker.join();
  EXPECT_EQ(Wrong, 0);

  // The reload ignores the enabled setting and reads with the current key.
  UseSettings([](TClassifierSettings& S) { S.BundleKey = "other-key"; });
  EXPECT_TRUE(ReloadClassifierTemplates(Dir.File("other.rxtpl"), Count, Error)) << Error;
  EXPECT_EQ(Count, 1);
  // The successful reload replaced the live set, so the same page now ranks as class 7.
  EXPECT_EQ(ClassifyPage(File).ClassId, 7);
}

}  // namespace orv
