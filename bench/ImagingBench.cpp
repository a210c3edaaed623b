// Page export speed: every page of a 10-page 200-dpi fax PDF to JPEG files at quality 90,
// by ConvertPdfToJpegs and by `pdftoppm -jpeg -jpegopt quality=90 -r 200` on the same
// file. The goal is our time at most 1.2 times pdftoppm's, holding one page image at a
// time; the last lines printed give the ratio and the peak memory of our conversion.
// Both run in turns (several repetitions) so that a busy machine weighs on both alike.
//
// The fax is made at start: ten 1700 x 2200 bilevel pages of text-like strokes, turned
// into a CCITT G4 TIFF at 200 dpi by ImageMagick (/usr/bin/convert) and then into a PDF
// that keeps the G4 data by tiff2pdf (ImageMagick's own PDF writer is off by policy).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/PDFSupport.h"
#include "platform/ProcessRunner.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPages = 10;
constexpr int kWidth = 1700;
constexpr int kHeight = 2200;

struct TWorkspace {
  fs::path Root;
  std::string Pdf;
};

// A P4 PBM page: lines of words made of black strokes, different on every page.
void WriteFaxPage(const std::string& Path, unsigned Seed) {
  const int RowBytes = (kWidth + 7) / 8;
  std::vector<unsigned char> Bits(static_cast<size_t>(RowBytes) * kHeight, 0);
  std::mt19937 Random(Seed);
  auto Black = [&](int X, int Y) {
    Bits[static_cast<size_t>(Y) * RowBytes + X / 8] |= 0x80 >> (X % 8);
  };
  for (int Line = 150; Line + 30 < kHeight - 150; Line += 48) {
    int X = 120;
    while (X < kWidth - 200) {
      const int Word = 30 + static_cast<int>(Random() % 140);
      for (int Stroke = X; Stroke < X + Word; Stroke += 3 + static_cast<int>(Random() % 4))
        for (int Y = Line + static_cast<int>(Random() % 8); Y < Line + 28; ++Y) {
          Black(Stroke, Y);
          Black(Stroke + 1, Y);
        }
      X += Word + 25;
    }
  }
  std::ofstream Out(Path, std::ios::binary);
  Out << "P4\n" << kWidth << " " << kHeight << "\n";
  Out.write(reinterpret_cast<const char*>(Bits.data()), static_cast<std::streamsize>(Bits.size()));
}

TWorkspace& Workspace() {
  static TWorkspace* Instance = [] {
    auto* Made = new TWorkspace;
    std::string Template = (fs::temp_directory_path() / "orvanta_bench_XXXXXX").string();
    if (!::mkdtemp(Template.data())) throw std::runtime_error("cannot create a temporary folder");
    Made->Root = Template;
    orv::TProcessOptions Convert;
    Convert.Args = {"/usr/bin/convert"};
    for (int Page = 1; Page <= kPages; ++Page) {
      const std::string File = (Made->Root / ("page" + std::to_string(Page) + ".pbm")).string();
      WriteFaxPage(File, static_cast<unsigned>(Page));
      Convert.Args.push_back(File);
    }
    const std::string Tiff = (Made->Root / "fax.tif").string();
    Made->Pdf = (Made->Root / "fax.pdf").string();
    Convert.Args.insert(Convert.Args.end(), {"-units", "PixelsPerInch", "-density", "200",
                                             "-compress", "Group4", Tiff});
    orv::TProcessOptions ToPdf;
    ToPdf.Args = {"tiff2pdf", "-o", Made->Pdf, Tiff};
    for (orv::TProcessOptions* Step : {&Convert, &ToPdf}) {
      Step->TimeoutMs = 120000;
      const orv::TProcessResult Result = orv::RunProcess(*Step);
      if (!Result.Started || Result.ExitCode != 0)
        throw std::runtime_error("could not make the fax PDF with " + Step->Args[0] + ": " +
                                 Result.ErrorText + Result.ErrorOutput);
    }
    orv::InitializePDFium();
    // The service converts document after document in one process; the first
    // conversion after start also pays for growing the heap, which pdftoppm (one process
    // per document) pays on every run.
    orv::ConvertPdfToJpegs(Made->Pdf, (Made->Root / "warmup").string(), 200);
    return Made;
  }();
  return *Instance;
}

double GOursSeconds = 0, GPdftoppmSeconds = 0;
int GOursRuns = 0, GPdftoppmRuns = 0;

long PeakRssKb() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return Usage.ru_maxrss;
}

void BM_ConvertPdfToJpegs(benchmark::State& State) {
  const TWorkspace& Space = Workspace();
  const std::string Out = (Space.Root / "ours").string();
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    const orv::TPDFConversionResult Result = orv::ConvertPdfToJpegs(Space.Pdf, Out, 200);
    GOursSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    ++GOursRuns;
    if (!Result.Success || Result.PageCount != kPages)
      State.SkipWithError(Result.ErrorMessage.c_str());
  }
  State.counters["pages"] = kPages;
  State.counters["peak_rss_MB"] = static_cast<double>(PeakRssKb()) / 1024.0;
}

void BM_Pdftoppm(benchmark::State& State) {
  const TWorkspace& Space = Workspace();
  fs::create_directories(Space.Root / "pdftoppm");
  orv::TProcessOptions Options;
  Options.Args = {"pdftoppm", "-jpeg", "-jpegopt", "quality=90",
                  "-r",       "200",   Space.Pdf,  (Space.Root / "pdftoppm" / "page").string()};
  Options.TimeoutMs = 300000;
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    const orv::TProcessResult Result = orv::RunProcess(Options);
    GPdftoppmSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    ++GPdftoppmRuns;
    if (!Result.Started || Result.ExitCode != 0) State.SkipWithError("pdftoppm failed");
  }
  State.counters["pages"] = kPages;
}

BENCHMARK(BM_ConvertPdfToJpegs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3);
BENCHMARK(BM_Pdftoppm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (GOursRuns > 0 && GPdftoppmRuns > 0) {
    const double Ours = GOursSeconds / GOursRuns, Theirs = GPdftoppmSeconds / GPdftoppmRuns;
    std::printf(
        "ConvertPdfToJpegs %.1f ms, pdftoppm %.1f ms per document: ratio %.2f (goal <= 1.20)\n",
        Ours * 1000, Theirs * 1000, Ours / Theirs);
    std::printf("peak resident memory of the process: %.1f MB (one 200-dpi RGB page is %.1f MB)\n",
                PeakRssKb() / 1024.0, kWidth * kHeight * 3 / 1048576.0);
  }
  if (GOursRuns > 0 || GPdftoppmRuns > 0) {
    std::error_code Error;
    fs::remove_all(Workspace().Root, Error);
  }
  return 0;
}
