#pragma once
// What the benchmarks that run the service binary share: starting it in a folder with its
// output thrown away, waiting for its log, dropping staged documents into its entry folder,
// and reading a live process's CPU time.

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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace orv::bench {

inline std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// The service binary in Folder, its output thrown away (the log file is read instead).
inline pid_t SpawnService(const std::string& Folder) {
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&Actions, Folder.c_str());
  std::string Exe = ORVANTA_EXE;
  std::vector<std::string> EnvText;
  for (char** Entry = environ; *Entry; ++Entry) EnvText.emplace_back(*Entry);
  EnvText.push_back("ProgramData=" + Folder);
  std::vector<char*> Env;
  for (auto& Item : EnvText) Env.push_back(Item.data());
  Env.push_back(nullptr);
  char* Argv[] = {Exe.data(), nullptr};
  pid_t Pid = -1;
  const int Error = posix_spawn(&Pid, Exe.c_str(), &Actions, nullptr, Argv, Env.data());
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0) throw std::runtime_error("cannot start the service binary");
  return Pid;
}

// User + system CPU seconds of a live process.
inline double CpuSeconds(pid_t Pid) {
  const std::string Stat = ReadAll("/proc/" + std::to_string(Pid) + "/stat");
  std::istringstream Fields(Stat.substr(Stat.rfind(')') + 2));
  std::string Field;
  unsigned long long User = 0, System = 0;
  for (int Index = 3; Fields >> Field; ++Index) {
    if (Index == 14) User = std::stoull(Field);
    if (Index == 15) {
      System = std::stoull(Field);
      break;
    }
  }
  return static_cast<double>(User + System) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The ini text of a service in Dir: its entry folder Dir/entry, log Dir/service.log, store
// under Dir/data, the model server at ModelUrl, a free viewer port, no reconcile poller.
// Callers append the sections they need.
inline std::string BaseServiceIni(const orv::test::TTempDir& Dir, const std::string& ModelUrl) {
  return "[viewer_web]\nport=" + std::to_string(orv::test::FreeTcpPort()) +
         "\n[reconcile]\nenabled=No\n[log]\npath=" + Dir.File("service.log") +
         "\n[sqlite]\ndatabase=" + Dir.File("data/orvanta.db") + "\n[inference]\nurl=" + ModelUrl +
         "\n[image_source]\nentry=" + Dir.File("entry") + "\nprocessing=" + Dir.File("processing") +
         "\nfinished=" + Dir.File("finished") + "\n";
}

// The entry folder made and Count copies of a real fax staged as Dir/staging/doc<N>.pdf, for
// DropStagedDocuments: two scanned 200 dpi pages, each one bilevel image filling the page.
inline void StageDocuments(const orv::test::TTempDir& Dir, int Count) {
  std::filesystem::create_directories(Dir.File("entry"));
  std::filesystem::create_directories(Dir.File("staging"));
  const std::string Pdf = std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/scanned_fax2.pdf";
  for (int Index = 0; Index < Count; ++Index)
    std::filesystem::copy_file(Pdf, Dir.File("staging/doc" + std::to_string(Index) + ".pdf"));
}

// Polls Condition every 50 ms; false when Timeout passed first.
inline bool WaitFor(const std::function<bool()>& Condition, std::chrono::seconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The service started in Folder, once its log (LogFile) says the file monitor runs; -1,
// with the process ended, when that does not happen within a minute.
inline pid_t StartServiceWithMonitor(const std::string& Folder, const std::string& LogFile) {
  const pid_t Pid = SpawnService(Folder);
  if (WaitFor([&] { return ReadAll(LogFile).find("File monitor thread started") != std::string::npos; },
              std::chrono::seconds(60))) {
    return Pid;
  }
  kill(Pid, SIGKILL);
  waitpid(Pid, nullptr, 0);
  return -1;
}

// Moves the Count staged documents doc<N>.pdf from Staging into Entry and waits until the
// monitor takes the first, once they have settled. Returns the service's CPU seconds per
// second meanwhile: its cost while idle.
inline double DropStagedDocuments(pid_t Pid, const std::string& Staging, const std::string& Entry, int Count,
                                  const std::string& LogFile) {
  const double CpuStart = CpuSeconds(Pid);
  const auto Start = std::chrono::steady_clock::now();
  for (int Index = 0; Index < Count; ++Index) {
    const std::string Name = "doc" + std::to_string(Index) + ".pdf";
    std::filesystem::rename(std::filesystem::path(Staging) / Name, std::filesystem::path(Entry) / Name);
  }
  WaitFor([&] { return ReadAll(LogFile).find("File monitor: Processing new file") != std::string::npos; },
          std::chrono::seconds(30));
  return (CpuSeconds(Pid) - CpuStart) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace orv::bench
