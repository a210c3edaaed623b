// 100 real two-page 200 dpi faxes (scanned page images in a PDF) dropped into the watched
// entry folder at once, the service binary
// running with the fake model server answering at once, until every document has reached
// the hand-off to the uplink.
// Goal: at most 60 ms of our own CPU time per document and under 200 MB peak memory.
//
// The service runs as a child process, so its CPU time (utime + stime from /proc) is ours
// alone: the model's answers are made in this process. The 5 s settle and the main loop's
// waits cost sleep, not CPU; what the idle threads do burn is measured while the files
// settle and taken off (idle rate x busy time). Counters:
//   cpu_ms_per_doc      (busy CPU - idle share) / 100, from the first file taken to the last
//   hand-off raw_cpu_ms_per_doc  the busy CPU / 100 without the idle share taken off peak_rss_mb
//   the process's VmHWM at the end busy_s              wall time from the first file taken to the
//   last hand-off (the main loop
//                       steps one item per 250 ms pass, so this is at least 2 x 25 s)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "ServiceProcessBench.h"
#include "TestSupport.h"
#include "fakes/FakeModelServer.h"

namespace {

using orv::bench::CpuSeconds;
using orv::bench::ReadAll;
using orv::bench::WaitFor;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 100;

double PeakRssMb(pid_t Pid) {
  std::istringstream Status(ReadAll("/proc/" + std::to_string(Pid) + "/status"));
  for (std::string Line; std::getline(Status, Line);) {
    if (Line.rfind("VmHWM:", 0) == 0) return std::stod(Line.substr(6)) / 1024.0;
  }
  return 0;
}

int CountHandedOff(const std::string& Log) {
  static const std::regex HandOff("Doc ([0-9A-Fa-f-]+) : handing off to uplink");
  std::set<std::string> Docs;
  for (auto Match = std::sregex_iterator(Log.begin(), Log.end(), HandOff);
       Match != std::sregex_iterator(); ++Match)
    Docs.insert((*Match)[1]);
  return static_cast<int>(Docs.size());
}

void BM_FileIntakeHundredPdfs(benchmark::State& State) {
  for (auto _ : State) {
    orv::test::TTempDir Dir;
    orv::test::TFakeModelServer Model;
    Model.SetDefault(orv::test::TFakeReply::Completion(
        R"({"document_class":{"id":7,"description":"Prescription"},"drugs":[{"drug_name":"Amoxicillin 500 mg"}]})"));
    Model.Start();
    const std::string Entry = Dir.File("entry"), Log = Dir.File("service.log");
    orv::test::WriteTextFile(Dir.File("orvanta.ini"), orv::bench::BaseServiceIni(Dir, Model.Url()));
    orv::bench::StageDocuments(Dir, kDocuments);

    const pid_t Pid = orv::bench::StartServiceWithMonitor(Dir.Path().string(), Log);
    if (Pid < 0) {
      State.SkipWithError("the service did not start its file monitor");
      return;
    }
    // The files settle before the monitor takes them: the process is idle meanwhile.
    const double IdleRate =
        orv::bench::DropStagedDocuments(Pid, Dir.File("staging"), Entry, kDocuments, Log);
    const double BusyCpuStart = CpuSeconds(Pid);
    const auto BusyStart = Clock::now();

    const bool AllHandedOff = WaitFor([&] { return CountHandedOff(ReadAll(Log)) >= kDocuments; },
                                      std::chrono::seconds(600));
    const double BusyCpu = CpuSeconds(Pid) - BusyCpuStart;
    const double BusySeconds = std::chrono::duration<double>(Clock::now() - BusyStart).count();
    const double PeakMb = PeakRssMb(Pid);
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
    if (!AllHandedOff) {
      State.SkipWithError("not every document reached the hand-off");
      return;
    }
    State.counters["cpu_ms_per_doc"] = (BusyCpu - IdleRate * BusySeconds) * 1000.0 / kDocuments;
    State.counters["raw_cpu_ms_per_doc"] = BusyCpu * 1000.0 / kDocuments;
    State.counters["peak_rss_mb"] = PeakMb;
    State.counters["busy_s"] = BusySeconds;
    State.counters["model_requests"] = Model.RequestCount();
  }
}
BENCHMARK(BM_FileIntakeHundredPdfs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
