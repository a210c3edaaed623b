// Page export speed: every page of a document to JPEG files at quality 90, by
// ConvertPdfToJpegs and by `pdftoppm -jpeg -jpegopt quality=90 -r 200` on the same file,
// for three documents: a 10-page 200-dpi G4 fax made at start, a scanned two-page fax
// (tests/fixtures/imaging/scanned_fax2.pdf) and a two-page vector text PDF
// (tests/fixtures/imaging/text2.pdf). The goal is our time at most 1.2 times pdftoppm's,
// holding one page image at a time. pdftoppm is a new process every run, so its start
// (`pdftoppm -v`: exec, loading its libraries) is timed apart and the ratio is given both
// against its whole run and against the run less its start. The last lines printed give
// the ratios and the peak memory of our conversion. Both run in turns (several
// repetitions) so that a busy machine weighs on both alike.
//
// The 10-page fax: ten 1700 x 2200 bilevel pages of text-like strokes, turned into a CCITT
// G4 TIFF at 200 dpi by ImageMagick (/usr/bin/convert) and then into a PDF that keeps the
// G4 data by tiff2pdf (ImageMagick's own PDF writer is off by policy).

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

enum TDocument { kFax10, kScanned2, kVector2, kDocumentCount };
const char* const kDocumentNames[kDocumentCount] = {"G4Fax10Pages", "ScannedFax2Pages",
                                                    "VectorText2Pages"};
const int kDocumentPages[kDocumentCount] = {kPages, 2, 2};

struct TWorkspace {
  fs::path Root;
  std::string Pdf[kDocumentCount];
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
    Made->Pdf[kFax10] = (Made->Root / "fax.pdf").string();
    const std::string Fixtures = std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/";
    Made->Pdf[kScanned2] = Fixtures + "scanned_fax2.pdf";
    Made->Pdf[kVector2] = Fixtures + "text2.pdf";
    Convert.Args.insert(Convert.Args.end(), {"-units", "PixelsPerInch", "-density", "200",
                                             "-compress", "Group4", Tiff});
    orv::TProcessOptions ToPdf;
    ToPdf.Args = {"tiff2pdf", "-o", Made->Pdf[kFax10], Tiff};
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
    orv::ConvertPdfToJpegs(Made->Pdf[kFax10], (Made->Root / "warmup").string(), 200);
    return Made;
  }();
  return *Instance;
}

struct TTimes {
  double Seconds = 0;
  int Runs = 0;
  void Add(std::chrono::steady_clock::time_point Start) {
    Seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    ++Runs;
  }
  double Mean() const { return Runs > 0 ? Seconds / Runs : 0; }
};

TTimes GOurs[kDocumentCount], GPdftoppm[kDocumentCount], GPdftoppmStart;

long PeakRssKb() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return Usage.ru_maxrss;
}

void BM_ConvertPdfToJpegs(benchmark::State& State, TDocument Document) {
  const TWorkspace& Space = Workspace();
  const std::string Out = (Space.Root / "ours").string();
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    const orv::TPDFConversionResult Result = orv::ConvertPdfToJpegs(Space.Pdf[Document], Out, 200);
    GOurs[Document].Add(Start);
    if (!Result.Success || Result.PageCount != kDocumentPages[Document])
      State.SkipWithError(Result.ErrorMessage.c_str());
  }
  State.counters["pages"] = kDocumentPages[Document];
  State.counters["peak_rss_MB"] = static_cast<double>(PeakRssKb()) / 1024.0;
}

void BM_Pdftoppm(benchmark::State& State, TDocument Document) {
  const TWorkspace& Space = Workspace();
  fs::create_directories(Space.Root / "pdftoppm");
  orv::TProcessOptions Options;
  Options.Args = {
      "pdftoppm", "-jpeg", "-jpegopt",          "quality=90",
      "-r",       "200",   Space.Pdf[Document], (Space.Root / "pdftoppm" / "page").string()};
  Options.TimeoutMs = 300000;
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    const orv::TProcessResult Result = orv::RunProcess(Options);
    GPdftoppm[Document].Add(Start);
    if (!Result.Started || Result.ExitCode != 0) State.SkipWithError("pdftoppm failed");
  }
  State.counters["pages"] = kDocumentPages[Document];
}

// What every pdftoppm run pays before it reads the document.
void BM_PdftoppmStart(benchmark::State& State) {
  orv::TProcessOptions Options;
  Options.Args = {"pdftoppm", "-v"};
  Options.TimeoutMs = 60000;
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    const orv::TProcessResult Result = orv::RunProcess(Options);
    GPdftoppmStart.Add(Start);
    if (!Result.Started) State.SkipWithError("pdftoppm did not start");
  }
}

void Register() {
  for (int Document = 0; Document < kDocumentCount; ++Document) {
    const TDocument Which = static_cast<TDocument>(Document);
    const std::string Name = kDocumentNames[Document];
    const int Iterations = Which == kFax10 ? 3 : 10;
    benchmark::RegisterBenchmark(("ConvertPdfToJpegs/" + Name).c_str(), BM_ConvertPdfToJpegs, Which)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(Iterations)
        ->Repetitions(3);
    benchmark::RegisterBenchmark(("Pdftoppm/" + Name).c_str(), BM_Pdftoppm, Which)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(Iterations)
        ->Repetitions(3);
  }
  benchmark::RegisterBenchmark("PdftoppmStart", BM_PdftoppmStart)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(10)
      ->Repetitions(3);
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double Start = GPdftoppmStart.Mean();
  if (GPdftoppmStart.Runs > 0) std::printf("pdftoppm process start %.1f ms\n", Start * 1000);
  bool Ran = GPdftoppmStart.Runs > 0;
  for (int Document = 0; Document < kDocumentCount; ++Document) {
    if (GOurs[Document].Runs == 0 && GPdftoppm[Document].Runs == 0) continue;
    Ran = true;
    if (GOurs[Document].Runs == 0 || GPdftoppm[Document].Runs == 0) continue;
    const double Ours = GOurs[Document].Mean(), Theirs = GPdftoppm[Document].Mean();
    std::printf(
        "%s: ConvertPdfToJpegs %.1f ms, pdftoppm %.1f ms per document: ratio %.2f "
        "(goal <= 1.20)",
        kDocumentNames[Document], Ours * 1000, Theirs * 1000, Ours / Theirs);
    if (GPdftoppmStart.Runs > 0 && Theirs > Start) {
      std::printf(", %.2f against pdftoppm less its start", Ours / (Theirs - Start));
    }
    std::printf("\n");
  }
  if (Ran) {
    std::printf("peak resident memory of the process: %.1f MB (one 200-dpi RGB page is %.1f MB)\n",
                PeakRssKb() / 1024.0, kWidth * kHeight * 3 / 1048576.0);
    std::error_code Error;
    fs::remove_all(Workspace().Root, Error);
  }
  return 0;
}
