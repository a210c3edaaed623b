// Cost of compacting a faxed PDF for Kroll: the first rung only (a PDF that fits at
// 150 dpi, quality 70) and the whole ladder of 35 rungs (one that never fits), for a
// three-page letter-size fax at 200 dpi.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "intake/Bitmap.h"
#include "intake/JpegPdfWriter.h"
#include "intake/PDFSupport.h"
#include "kroll/KrollImageAttach.h"

namespace {

// Far above the 3-page fax: the page bound is not what is timed.
constexpr int kMaxPages = 100;

using namespace orv;

// Text-like black bars on white, as a fax page looks.
TBytes FaxPdf(int Pages) {
  std::vector<TPdfPage> List;
  for (int Index = 0; Index < Pages; ++Index) {
    TBitmap Page(1700, 2200);
    for (int Y = 150; Y < 2050; Y += 40)
      for (int Row = Y; Row < Y + 14; ++Row) {
        uint8_t* Line = Page.Row(Row);
        for (int X = 150 + (Y * 7 + Index * 13) % 90; X < 1550; ++X)
          if ((X / 11 + Row / 3) % 4 != 0) Line[X * 3] = Line[X * 3 + 1] = Line[X * 3 + 2] = 0;
      }
    List.push_back(
        TPdfPage{EncodeJpeg(Page, 85), 1700, 2200, 1700 * 72.0 / 200, 2200 * 72.0 / 200});
  }
  return BuildJpegPdf(List);
}

void BM_CompactFirstRung(benchmark::State& State) {
  InitializePDFium();
  const TBytes Source = FaxPdf(3);
  TBytes Pdf;
  std::string Info;
  for (auto _ : State) {
    benchmark::DoNotOptimize(CompactPdf(Source, kKrollAttachLimit, kMaxPages, Pdf, Info));
  }
  State.SetLabel(Info);
}
BENCHMARK(BM_CompactFirstRung)->Unit(benchmark::kMillisecond);

void BM_CompactWholeLadder(benchmark::State& State) {
  InitializePDFium();
  const TBytes Source = FaxPdf(3);
  TBytes Pdf;
  std::string Info;
  for (auto _ : State) {
    benchmark::DoNotOptimize(CompactPdf(Source, 1, kMaxPages, Pdf, Info));
  }
  State.SetLabel(Info);
}
BENCHMARK(BM_CompactWholeLadder)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
