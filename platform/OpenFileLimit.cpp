/*
 * Reads the process's RLIMIT_NOFILE and raises its soft limit to the hard one, keeping the old
 * soft limit in a shared atomic that ChildOpenFileLimit reads back for programs started later;
 * zero there means nothing was raised.
 */
#include "platform/OpenFileLimit.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace orv {

namespace {

// The soft limit children get back; 0 while the process has its own as it started.
std::atomic<uint64_t> GChildSoftLimit{0};

}  // namespace

TOpenFileLimits GetOpenFileLimits() {
  rlimit Limit{};
  // On failure both limits read as 0.
  if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) return {};
  return {Limit.rlim_cur, Limit.rlim_max};
}

TOpenFileRaise RaiseOpenFileLimit() {
  TOpenFileRaise Result;
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) {
    Result.Error = std::strerror(errno);
    return Result;
  }
  Result.Before = Result.After = Limit.rlim_cur;
  // Already at the hard limit: nothing changes, and a soft limit kept by an earlier call stays.
  if (Limit.rlim_cur == Limit.rlim_max) return Result;
  const rlim_t Old = Limit.rlim_cur;
  Limit.rlim_cur = Limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &Limit) != 0) {
    Result.Error = std::strerror(errno);
    return Result;
  }
  GChildSoftLimit.store(Old);
  Result.After = Limit.rlim_cur;
  return Result;
}

bool ChildOpenFileLimit(uint64_t& SoftLimit) {
  SoftLimit = GChildSoftLimit.load();
  return SoftLimit != 0;
}

}  // namespace orv
