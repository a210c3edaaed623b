// Inserting and updating documents with 300 KB images in the encrypted store. The time per
// update is meant to stay flat as the table grows from 100 to 10,000 rows: an update finds
// its row through the document-id index instead of reading past every stored image.
//
// One database grows from run to run (100, then 1,000, then 10,000 rows), so the largest
// run writes about 3 GB; it lives in a temporary folder removed at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Logging.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

constexpr size_t kImageBytes = 300 * 1024;

struct TBenchStore {
  std::filesystem::path Folder;
  std::unique_ptr<TSQLiteModel> Model;
  std::vector<std::string> DocumentIDs;
  TBytes Image;
  std::mt19937 Random{42};

  TBenchStore() {
    SetLogEcho(false);
    Folder = std::filesystem::temp_directory_path() / ("orvanta-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(Folder);
    Model = std::make_unique<TSQLiteModel>((Folder / "bench.db").string(), "bench-key");
    Model->InitConnection();
    Image.resize(kImageBytes);
    for (auto& Byte : Image) Byte = static_cast<uint8_t>(Random());
  }
  ~TBenchStore() {
    Model.reset();
    std::error_code Error;
    std::filesystem::remove_all(Folder, Error);
  }

  std::unique_ptr<TFaxInfo> NewDoc() {
    auto Info = std::make_unique<TFaxInfo>();
    Info->SetDocumentID(NewGuidString());
    Info->SetName("fax.pdf");
    Info->Filename = "fax.pdf";
    Info->State = TFaxState::OCR;
    Info->FaxDate = std::chrono::system_clock::now();
    // A few changed bytes keep every image (and its hash) distinct.
    Image[Random() % Image.size()] = static_cast<uint8_t>(Random());
    Info->Image = Image;
    return Info;
  }

  void GrowTo(size_t Rows) {
    while (DocumentIDs.size() < Rows) {
      auto Info = NewDoc();
      Model->InsertDoc(*Info);
      DocumentIDs.push_back(Info->GetDocumentID());
    }
  }
};

TBenchStore& Store() {
  static TBenchStore Instance;
  return Instance;
}

void BM_UpdateDoc(benchmark::State& State) {
  TBenchStore& Bench = Store();
  Bench.GrowTo(static_cast<size_t>(State.range(0)));
  TFaxInfo Info;
  Info.SetName("fax.pdf");
  Info.State = TFaxState::Uplink;
  Info.ScannerReport = std::string(2000, 'r');
  for (auto _ : State) {
    Info.SetDocumentID(Bench.DocumentIDs[Bench.Random() % Bench.DocumentIDs.size()]);
    Info.SetRetryCount(Info.GetRetryCount() + 1);
    Bench.Model->UpdateDoc(Info);
  }
  State.counters["rows"] = static_cast<double>(Bench.DocumentIDs.size());
}

void BM_InsertDoc(benchmark::State& State) {
  TBenchStore& Bench = Store();
  Bench.GrowTo(static_cast<size_t>(State.range(0)));
  for (auto _ : State) {
    State.PauseTiming();
    auto Info = Bench.NewDoc();
    State.ResumeTiming();
    Bench.Model->InsertDoc(*Info);
    State.PauseTiming();
    Bench.DocumentIDs.push_back(Info->GetDocumentID());
    State.ResumeTiming();
  }
  State.counters["rows"] = static_cast<double>(Bench.DocumentIDs.size());
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(kImageBytes));
}

}  // namespace

// Runs in this order, so the table has about the named number of rows at each update run
// ("rows" gives the exact count).
BENCHMARK(BM_UpdateDoc)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertDoc)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateDoc)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertDoc)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateDoc)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertDoc)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace orv

BENCHMARK_MAIN();
