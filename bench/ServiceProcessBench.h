#pragma once
// What the benchmarks that run the service binary share: starting it in a folder with its
// output thrown away, and reading a live process's CPU time and files.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace orv::bench
