// The whole road with fakes that answer at once: 40 real two-page faxes dropped into the watched
// entry folder, the service binary recognising them through the fake model server and
// sending them straight to the fake Kroll server over TLS, until every document is done.
// Printed: documents per second over the busy span, and our own CPU time per document.
//
// The service runs as a child process, so its CPU time (utime + stime from /proc) is ours
// alone: the model's and Kroll's answers are made in this process. The main loop steps one
// item per 250 ms pass (store and recognition, then the hand-off), which bounds the
// documents per second; the CPU figure is what each document really costs. Counters:
//   docs_per_s       documents done / wall time from the first file taken to the last done
//   cpu_ms_per_doc   busy CPU, less the idle threads' share, per document
//   todos            to-dos the fake Kroll holds at the end (two per document)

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
#include <sstream>
#include <thread>

#include "ServiceProcessBench.h"
#include "TestSupport.h"
#include "fakes/FakeKrollPharmacy.h"
#include "fakes/FakeKrollServer.h"
#include "fakes/FakeModelServer.h"

namespace {

using orv::bench::CpuSeconds;
using orv::bench::ReadAll;
using orv::bench::WaitFor;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 40;

size_t Count(const std::string& Text, const std::string& Part) {
  size_t Found = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) ++Found;
  return Found;
}

void BM_WholeRoadFortyPdfs(benchmark::State& State) {
  for (auto _ : State) {
    orv::test::TTempDir Dir;
    orv::test::TTempDir CertDir;
    const auto Certificates = orv::test::MakeTestCertificates(CertDir.Path().string());
    orv::test::TFakeKrollServer Kroll(Certificates);
    orv::test::TFakeKrollPharmacy Pharmacy(Kroll.Responder());
    orv::test::TFakeModelServer Model;
    Model.SetDefault(orv::test::TFakeReply::Completion(
        R"({"document_class":{"id":3,"description":"Prescription"},)"
        R"("patient":{"patient_lastname":"Bench","patient_firstname":"Road","dob":"1960-01-02"},)"
        R"("doctor":{"doctor_firstname":"Anna","doctor_lastname":"Berg","license":"12345"},)"
        R"("drugs":[{"din":"02242974","drug_name":"Metformin","strength":"500 mg","qty":60},)"
        R"({"din":"02247618","drug_name":"Amoxicillin","strength":"500 mg","qty":21}]})"));
    Model.Start();
    const std::string Entry = Dir.File("entry"), Log = Dir.File("service.log");
    orv::test::WriteTextFile(
        Dir.File("orvanta.ini"),
        orv::bench::BaseServiceIni(Dir, Model.Url()) +
            "[kroll]\nuplink_mode=direct\nhost=127.0.0.1\nport=" + std::to_string(Kroll.Port()) +
            "\npemfile=" + Certificates.RootCert + "\nprivatekey=" + Certificates.ClientKey +
            "\npubliccert=" + Certificates.ClientCert + "\npassword=" +
            Certificates.ClientPassPhrase + "\n");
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

    const bool AllDone = WaitFor(
        [&] { return Count(ReadAll(Log), "Uplink done for document ID: ") >= kDocuments; },
        std::chrono::seconds(600));
    const double BusyCpu = CpuSeconds(Pid) - BusyCpuStart;
    const double BusySeconds = std::chrono::duration<double>(Clock::now() - BusyStart).count();
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
    if (!AllDone) {
      State.SkipWithError("not every document reached Kroll");
      return;
    }
    State.counters["docs_per_s"] = kDocuments / BusySeconds;
    State.counters["cpu_ms_per_doc"] = (BusyCpu - IdleRate * BusySeconds) * 1000.0 / kDocuments;
    State.counters["todos"] = static_cast<double>(Pharmacy.Todos().size());
  }
}
BENCHMARK(BM_WholeRoadFortyPdfs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
