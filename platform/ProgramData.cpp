/*
 * Locates folders from the environment and the file system: a data folder chosen through a chain
 * of fallbacks, and the running binary's folder read through /proc.
 */
#include "platform/ProgramData.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace orv {

std::string CommonProgramDataFolder() {
  if (const char* Value = std::getenv("ProgramData"); Value && *Value) return Value;
  if (access("/var/lib", W_OK) == 0) return "/var/lib";
  if (const char* Value = std::getenv("XDG_STATE_HOME"); Value && *Value) return Value;
  const char* Home = std::getenv("HOME");
  return std::string(Home && *Home ? Home : "/tmp") + "/.local/state";
}

std::string ExecutableFolder() {
  std::error_code Error;
  auto Path = std::filesystem::read_symlink("/proc/self/exe", Error);
  // When the link cannot be read, the relative current folder is used.
  if (Error) return "./";
  return Path.parent_path().string() + "/";
}

}  // namespace orv
