/*
 * Decides the document class of one page image: the template ranking supplies a class and a
 * confidence, and pixel heuristics on the same decoded bitmap then correct that verdict. The
 * heuristics measure dark-ink shares, unbroken dark runs and ink bounding boxes in regions given
 * as fractions of the page size. They spot a fax cover sheet, a top-left Rx glyph, a methadone
 * form, a narrow OSCAR-style left marker and a watermark layout; each public test catches any
 * exception, logs it at debug level and reports not detected. ClassifyPage returns early with an
 * error message when the classifier is off, the image is missing, the templates are absent or the
 * ranking is not accepted. Otherwise it applies, in order, the watermark override of class 1, the
 * OSCAR marker rules and the standalone-Rx rule for class 12.
 */
#include "recognition/TavikClassifier.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>

#include "core/Logging.h"
#include "intake/Bitmap.h"
#include "recognition/RxClassifier.h"
#include "recognition/RxFormClassifier.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

// The top three template matches are requested; the second of them supplies RunnerUpConfidence.
constexpr int kTopN = 3;
constexpr int kBestK = 3;
const char* const kGeneric = "Unknown/generic prescription";

// x rounded to the nearest integer, halves to the even neighbour.
int R(double X) { return static_cast<int>(std::nearbyint(X)); }

// Integer mean of the first three channel bytes: (200,150,100) gives 150, which counts as dark
// because it is under 170.
int Gray(const uint8_t* P) { return (P[0] + P[1] + P[2]) / 3; }
bool IsDark(const uint8_t* P) { return Gray(P) < 170; }

// An inclusive range of columns or rows, clamped into [0, Limit).
struct TSpan {
  int First, Last;
  // Example: TSpan(-5, 1200, 1000) is [0, 999]. A span lying entirely outside the image ends with
  // First > Last, and loops over it do nothing.
  TSpan(int From, int To, int Limit) : First(std::max(From, 0)), Last(std::min(To, Limit - 1)) {}
};

// Share of dark pixels in [X0, X1) x [Y0, Y1), both ends clamped into the image.
double InkRatio(const TBitmap& Page, int X0, int X1, int Y0, int Y1) {
  // These half-open bounds are clamped to [0, Limit], unlike TSpan's inclusive [0, Limit-1].
  const auto Clamp = [](int V, int Limit) { return std::clamp(V, 0, Limit); };
  X0 = Clamp(X0, Page.Width()), X1 = Clamp(X1, Page.Width());
  Y0 = Clamp(Y0, Page.Height()), Y1 = Clamp(Y1, Page.Height());
  if (X1 <= X0 || Y1 <= Y0) return 0;
  long long Dark = 0;
  for (int Y = Y0; Y < Y1; ++Y)
    for (int X = X0; X < X1; ++X) Dark += IsDark(Page.Pixel(X, Y));
  // Example: 50 dark pixels in a 100 x 10 area give 0.05.
  return static_cast<double>(Dark) / (static_cast<double>(X1 - X0) * (Y1 - Y0));
}

// The longest run of pixels meeting Test along row Y (or column X when Vertical).
template <class TTest>
int LongestRun(const TBitmap& Page, bool Vertical, int Fixed, TSpan Along, TTest Test) {
  int Longest = 0, Run = 0;
  for (int I = Along.First; I <= Along.Last; ++I) {
    const uint8_t* P = Vertical ? Page.Pixel(Fixed, I) : Page.Pixel(I, Fixed);
    // A failing pixel resets the run, so the result is the longest unbroken stretch.
    Run = Test(P) ? Run + 1 : 0;
    Longest = std::max(Longest, Run);
  }
  return Longest;
}

// The dark pixels of a region: their number and bounding box.
struct TInkBox {
  long long Count = 0;
  // An empty box keeps Right and Bottom at -1, so Width() and Height() are 0 when no pixel was
  // dark.
  int Left = 0, Top = 0, Right = -1, Bottom = -1;
  int Width() const { return Right - Left + 1; }
  int Height() const { return Bottom - Top + 1; }
};

TInkBox DarkBox(const TBitmap& Page, TSpan Xs, TSpan Ys) {
  TInkBox Box;
  for (int Y = Ys.First; Y <= Ys.Last; ++Y)
    for (int X = Xs.First; X <= Xs.Last; ++X) {
      if (!IsDark(Page.Pixel(X, Y))) continue;
      // The first dark pixel seeds all four edges, and Count++ counts that pixel as well.
      if (Box.Count++ == 0) {
        Box.Left = Box.Right = X;
        Box.Top = Box.Bottom = Y;
      }
      Box.Left = std::min(Box.Left, X), Box.Right = std::max(Box.Right, X);
      Box.Top = std::min(Box.Top, Y), Box.Bottom = std::max(Box.Bottom, Y);
    }
  return Box;
}

// Pages under 200 pixels in either dimension never match any test that checks this.
bool LargeEnough(const TBitmap& Page) { return Page.Width() >= 200 && Page.Height() >= 200; }

bool CoverSheet(const TBitmap& Page) {
  if (!LargeEnough(Page)) return false;
  const int W = Page.Width(), H = Page.Height();
  // For a 1000 x 1300 page, A is the ink share of x 350..979, y 26..259 (the top right), and C is
  // that of x 80..919, y 104..974 (the body).
  const double A = InkRatio(Page, R(0.35 * W), R(0.98 * W), R(0.02 * H), R(0.20 * H));
  const double C = InkRatio(Page, R(0.08 * W), R(0.92 * W), R(0.08 * H), R(0.75 * H));
  int LongRows = 0;
  const TSpan Ys(R(0.10 * H), R(0.50 * H), H);
  // Counts rows between 10% and 50% of the height whose unbroken dark run across the middle 90% is
  // longer than a quarter of the width, i.e. over 250 pixels at width 1000.
  for (int Y = Ys.First; Y <= Ys.Last; ++Y)
    if (LongestRun(Page, false, Y, TSpan(R(0.05 * W), R(0.95 * W), W), IsDark) > R(0.25 * W))
      ++LongRows;
  // There are three alternatives. The first is a light body with at least ten long rows. The
  // second is a top band with at least 4.5% ink over a body under 4.5%. The third is a top band
  // with at least 6% ink over a body under 8%.
  return (C < 0.08 && LongRows >= 10) || (A >= 0.045 && C < 0.045) || (A >= 0.06 && C < 0.08);
}

// The dark box of the top-left corner when it looks like an Rx glyph.
bool RxGlyph(const TBitmap& Page, TInkBox& Box) {
  if (!LargeEnough(Page)) return false;
  const int W = Page.Width(), H = Page.Height();
  // The search area is the left 22% of the width, from 3% to 32% of the height. Box is an
  // out-parameter that StandaloneRxSymbol reads afterwards.
  Box = DarkBox(Page, TSpan(0, R(0.22 * W), W), TSpan(R(0.03 * H), R(0.32 * H), H));
  // Needs at least 400 dark pixels whose box starts within 12% of the left and top edges and spans
  // at least 4.5% of each dimension. At 1000 x 2000 that means left at most 120, top at most 240,
  // and at least 45 wide and 90 tall.
  return Box.Count >= 400 && Box.Left <= R(0.12 * W) && Box.Top <= R(0.12 * H) &&
         Box.Width() >= R(0.045 * W) && Box.Height() >= R(0.045 * H);
}

bool RxSymbol(const TBitmap& Page) {
  TInkBox Box;
  return RxGlyph(Page, Box);
}

bool StandaloneRxSymbol(const TBitmap& Page) {
  TInkBox Box;
  // The ink must be no more than twice as tall as it is wide: a 60-pixel-wide box passes up to a
  // height of 120.
  return RxGlyph(Page, Box) && Box.Height() <= R(2.0 * Box.Width());
}

bool MethadoneForm(const TBitmap& Page) {
  if (!LargeEnough(Page)) return false;
  const int W = Page.Width(), H = Page.Height();
  const TSpan TintXs(R(0.05 * W), R(0.95 * W), W), TintYs(R(0.05 * H), R(0.95 * H), H);
  long long Tinted = 0, Examined = 0;
  for (int Y = TintYs.First; Y <= TintYs.Last; ++Y)
    for (int X = TintXs.First; X <= TintXs.Last; ++X) {
      const uint8_t* P = Page.Pixel(X, Y);
      const int Red = P[0], Green = P[1], Blue = P[2];
      // Counts a pixel whose red channel is above 170 and leads green by more than 18 and blue by
      // more than 8, with green above 80 and blue above 90. The bool adds 0 or 1.
      Tinted += Red > 170 && Red > Green + 18 && Red > Blue + 8 && Green > 80 && Blue > 90;
      ++Examined;
    }
  // At least 12% such pixels over the central 90% of the page decides the test at once; otherwise
  // the ruled-table test below runs.
  if (Examined > 0 && static_cast<double>(Tinted) / Examined >= 0.12) return true;

  // Lines must be darker (gray under 130) than the general dark threshold of 170.
  const auto IsLine = [](const uint8_t* P) { return Gray(P) < 130; };
  const TSpan Xs(R(0.05 * W), R(0.95 * W), W), Ys(R(0.12 * H), R(0.92 * H), H);
  int Rows = 0, Columns = 0;
  for (int Y = Ys.First; Y <= Ys.Last; ++Y)
    if (LongestRun(Page, false, Y, Xs, IsLine) > R(0.55 * W)) ++Rows;
  for (int X = Xs.First; X <= Xs.Last; ++X)
    if (LongestRun(Page, true, X, Ys, IsLine) > R(0.25 * H)) ++Columns;
  // Needs three rows with a run over 55% of the width and two columns with a run over 25% of the
  // height, inside the 5%..95% by 12%..92% region. Each pixel row of a thick rule counts
  // separately, so one rule three pixels thick already gives three rows.
  return Rows >= 3 && Columns >= 2;
}

bool OscarMarker(const TBitmap& Page) {
  if (!LargeEnough(Page)) return false;
  const int W = Page.Width(), H = Page.Height();
  // The search strip is the left 12% of the width, from 3% to 55% of the height.
  const TInkBox Box = DarkBox(Page, TSpan(0, R(0.12 * W), W), TSpan(R(0.03 * H), R(0.55 * H), H));
  // At 1000 x 2000 the ink must be 12 to 70 pixels wide, at least 160 tall, and at least three
  // times as tall as it is wide, with 250 or more dark pixels.
  return Box.Count >= 250 && Box.Width() >= 12 && Box.Width() <= R(0.07 * W) &&
         Box.Height() >= R(0.08 * H) && Box.Height() >= 3 * Box.Width();
}

bool WatermarkLayout(const TBitmap& Page, const std::string& Name) {
  // This test has its own minimum of 400 x 500, above LargeEnough's 200 x 200.
  if (Page.Width() < 400 || Page.Height() < 500) return false;
  if (!RxSymbol(Page) || OscarMarker(Page)) return false;
  const int W = Page.Width(), H = Page.Height();
  const TSpan Xs(R(0.08 * W), R(0.92 * W), W), Ys(R(0.34 * H), R(0.88 * H), H);
  long long Examined = 0, Light = 0, Dark = 0;
  for (int Y = Ys.First; Y <= Ys.Last; ++Y)
    for (int X = Xs.First; X <= Xs.Last; ++X) {
      // Only pixels with an even X+Y are sampled, a checkerboard covering half the region, so
      // Light and Dark count samples rather than pixels.
      if ((X + Y) % 2 != 0) continue;
      const uint8_t* P = Page.Pixel(X, Y);
      const int Max = std::max({P[0], P[1], P[2]}), Min = std::min({P[0], P[1], P[2]});
      ++Examined;
      // A sample is near-black when even its brightest channel is under 80. It is light gray when
      // mid-bright (max under 245, min above 95) and nearly colourless (a channel spread of at
      // most 35).
      if (Max < 80)
        ++Dark;
      else if (Max < 245 && Min > 95 && Max - Min <= 35)
        ++Light;
    }
  // Example: 3000 light and 1200 dark samples pass (3000 >= 2500 and 3000 > 2400); 3000 light and
  // 1500 dark do not.
  const bool Found = Examined > 0 && Light >= 2500 && Light > 2 * Dark;
  if (Found)
    LogDebugFmt("Watermark prescription layout detected on %s: light=%d dark=%d", Name, Light,
                Dark);
  return Found;
}

std::string NameOf(const std::string& ImageFile) { return fs::path(ImageFile).filename().string(); }

// Runs one test on the decoded image; a failure of any kind counts as not detected.
bool RunPixelTest(TPageImage& Page, const char* SkippedText,
                  const std::function<bool(const TBitmap&)>& Test) {
  // Page.Bitmap() is inside the try, so a page that fails to decode also counts as not detected.
  // It is logged at debug level with the file and the reason.
  try {
    return Test(Page.Bitmap());
  } catch (const std::exception& Error) {
    LogDebugFmt(SkippedText, Page.File(), Error.what());
    return false;
  }
}

// "%.3f" with "." whatever the locale.
std::string Fixed3(double Value) {
  char Buffer[64];
  // to_chars ignores the locale, so 0.5 always gives "0.500", even where printf would write a
  // decimal comma.
  const auto End =
      std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::fixed, 3);
  return std::string(Buffer, End.ptr);
}

void UseGenericPrompt(TRxClassifyResult& Result) {
  // Success and Confidence stay as they were; only the class, its description and the prompt
  // choice change.
  Result.ClassId = 0;
  Result.Description = kGeneric;
  Result.UseDefaultPrompt = true;
}

// Corrects a class verdict with the OSCAR-marker rules.
void ApplyOscarMarker(TRxClassifyResult& Result, TPageImage& Page,
                      const TClassifierSettings& Settings) {
  const std::string Name = NameOf(Page.File());
  // Trusted means class 12 at or above Class12MinConfidence. A weaker class-12 verdict can still
  // be overridden by the branches below.
  const bool TrustedClass12 =
      Result.ClassId == 12 && Result.Confidence >= Settings.Class12MinConfidence;
  // This branch is checked first, so a methadone-looking page gets the generic prompt even when
  // class 12 is trusted.
  if (IsMethadoneForm(Page)) {
    LogFmt(
        "OSCAR-like vertical ink detected on %s, but page looks like a methadone prescription; "
        "using generic prompt instead of class 1",
        Name);
    UseGenericPrompt(Result);
  } else if (TrustedClass12 && IsFaxCoverSheet(Page)) {
    // This branch and the next both keep the verdict; they differ only in the log line.
    LogFmt(
        "OSCAR-like vertical ink detected on %s, but page looks like a fax cover/admin sheet; "
        "keeping class 12 (conf %.3f)",
        Name, Result.Confidence);
  } else if (TrustedClass12) {
    LogFmt(
        "OSCAR-like vertical ink detected on %s, but classifier has a high-confidence class 12 "
        "verdict; keeping class 12 (conf %.3f)",
        Name, Result.Confidence);
  } else if (HasRxSymbol(Page)) {
    if (Result.ClassId == 12)
      LogFmt(
          "OSCAR vertical marker and Rx symbol detected on %s: overriding class 12 non-Rx verdict "
          "(conf %.3f) to class 1 so the page is OCR'd for drugs",
          Name, Result.Confidence);
    else
      LogFmt(
          "OSCAR vertical marker and Rx symbol detected on %s: overriding classifier class %d "
          "(%s, conf %.3f) to class 1",
          Name, Result.ClassId, Result.Description, Result.Confidence);
    // With an Rx glyph the page becomes class 1 with its class prompt, whatever the classifier
    // said.
    Result.ClassId = 1;
    Result.Description = TemplateClassName(1);
    Result.UseDefaultPrompt = false;
  } else {
    LogFmt(
        "OSCAR-like vertical ink detected on %s without a large Rx symbol: using generic prompt "
        "instead of class 1",
        Name);
    UseGenericPrompt(Result);
  }
}

}  // namespace

// Each public test runs through RunPixelTest, so it returns false instead of raising.
bool IsFaxCoverSheet(TPageImage& Page) {
  return RunPixelTest(Page, "Fax cover-sheet detection skipped for %s: %s", CoverSheet);
}

bool HasRxSymbol(TPageImage& Page) {
  return RunPixelTest(Page, "Rx symbol detection skipped for %s: %s", RxSymbol);
}

bool HasStandaloneRxSymbol(TPageImage& Page) {
  return RunPixelTest(Page, "Standalone Rx symbol detection skipped for %s: %s",
                      StandaloneRxSymbol);
}

bool IsMethadoneForm(TPageImage& Page) {
  return RunPixelTest(Page, "Methadone-form detection skipped for %s: %s", MethadoneForm);
}

bool HasOscarMarker(TPageImage& Page) {
  return RunPixelTest(Page, "OSCAR marker detection skipped for %s: %s", OscarMarker);
}

bool HasWatermarkLayout(TPageImage& Page) {
  const std::string Name = NameOf(Page.File());
  return RunPixelTest(Page, "Watermark prescription detection skipped for %s: %s",
                      [&Name](const TBitmap& Picture) { return WatermarkLayout(Picture, Name); });
}

// The file overloads build their own TPageImage on each call. ClassifyPage uses the page
// overloads, so one image serves the ranking and every test.
bool IsFaxCoverSheet(const std::string& ImageFile) {
  TPageImage Page(ImageFile);
  return IsFaxCoverSheet(Page);
}

bool HasRxSymbol(const std::string& ImageFile) {
  TPageImage Page(ImageFile);
  return HasRxSymbol(Page);
}

bool HasStandaloneRxSymbol(const std::string& ImageFile) {
  TPageImage Page(ImageFile);
  return HasStandaloneRxSymbol(Page);
}

bool IsMethadoneForm(const std::string& ImageFile) {
  TPageImage Page(ImageFile);
  return IsMethadoneForm(Page);
}

bool HasOscarMarker(const std::string& ImageFile) {
  TPageImage Page(ImageFile);
  return HasOscarMarker(Page);
}

bool HasWatermarkLayout(const std::string& ImageFile) {
  TPageImage Page(ImageFile);
  return HasWatermarkLayout(Page);
}

TRxClassifyResult ClassifyPage(const std::string& ImageFile) {
  TRxClassifyResult Result;
  const TClassifierSettings Settings = GetClassifierSettings();
  std::error_code Error;
  // Settings are read once per call. Each early return sets only ErrorMessage here.
  if (!Settings.Enabled) {
    Result.ErrorMessage = "Classifier disabled";
    return Result;
  }
  if (!fs::exists(ImageFile, Error)) {
    Result.ErrorMessage = "Image not found: " + ImageFile;
    return Result;
  }
  if (!ClassifierTemplatesPresent()) {
    Result.ErrorMessage =
        "Classifier template bundle/directory not found: " + ClassifierBundlePath() + " or " +
        ClassifierTemplatesDir();
    return Result;
  }

  // Decoded by the ranking and shared with the pixel tests below.
  TPageImage Page(ImageFile);
  TRxFormClassifyResult Ranking;
  // Preloaded templates skip the path choice. Otherwise the bundle is used when it is a regular
  // file, with an empty directory argument; if not, the directory is used with an empty bundle
  // path.
  if (TemplatesPreloaded()) {
    Ranking = ClassifyPreloaded(Page, kTopN, Settings.MinConfidence, kBestK);
  } else {
    const std::string Bundle = ClassifierBundlePath();
    const bool UseBundle = fs::is_regular_file(Bundle, Error);
    Ranking =
        ClassifyImage(Page, UseBundle ? "" : ClassifierTemplatesDir(), UseBundle ? Bundle : "",
                      Settings.BundleKey, kTopN, Settings.MinConfidence, kBestK);
  }
  // A verdict is usable only when the ranking ran, its confidence was accepted and the class id is
  // positive; anything else returns before the pixel overrides.
  Result.Success = Ranking.Success && Ranking.Accepted && Ranking.ClassId > 0;
  Result.ClassId = Ranking.ClassId;
  Result.Description = Ranking.Description;
  Result.Confidence = Ranking.Confidence;
  Result.ErrorMessage = Ranking.ErrorMessage;
  // With fewer than two matches, RunnerUpConfidence keeps its default.
  if (Ranking.Matches.size() >= 2) Result.RunnerUpConfidence = Ranking.Matches[1].Confidence;
  // This replaces the ranking's own message: confidence 0.4 against a threshold of 0.5 gives
  // "Classifier confidence 0.400 is below threshold 0.500".
  if (Ranking.Success && !Ranking.Accepted)
    Result.ErrorMessage = "Classifier confidence " + Fixed3(Ranking.Confidence) +
                          " is below threshold " + Fixed3(Settings.MinConfidence);
  if (!Result.Success) return Result;

  const std::string Name = NameOf(ImageFile);
  // Class 1 with a watermark layout becomes class 11. This runs before the OSCAR step, which is
  // skipped only for class 1.
  if (Result.ClassId == 1 && HasWatermarkLayout(Page)) {
    LogFmt(
        "Watermark prescription layout detected on %s: overriding classifier class 1 (conf %.3f) "
        "to class 11",
        Name, Result.Confidence);
    Result.ClassId = 11;
    Result.Description = TemplateClassName(11);
    Result.UseDefaultPrompt = false;
  }
  // Runs only when the setting is on and the class is not 1. This path returns at once, so the
  // standalone-Rx check below never runs for it.
  if (Settings.OscarMarkerForceClass1 && Result.ClassId != 1 && HasOscarMarker(Page)) {
    ApplyOscarMarker(Result, Page, Settings);
    return Result;
  }
  // A class-12 verdict on a page with a compact Rx glyph becomes class 0 with the generic prompt,
  // so the page no longer carries a class-12 verdict.
  if (Result.ClassId == 12 && HasStandaloneRxSymbol(Page)) {
    LogFmt(
        "Standalone Rx symbol detected on %s after class 12 verdict: using generic prompt so the "
        "Rx page is OCR'd",
        Name);
    UseGenericPrompt(Result);
  }
  return Result;
}

}  // namespace orv
