#include "platform/ProcessEnd.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ORV_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ORV_LEAK_CHECK 1
#endif
#endif

namespace orv {

void QuickExit(int Code) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef ORV_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  std::_Exit(Code);
}

void KeepUntilExit(const void* Object) {
  if (!Object) return;
  static std::mutex Lock;
  // Never destroyed: what it holds may still be in use while the process ends.
  static auto* const Kept = new std::vector<const void*>;
  std::lock_guard Guard(Lock);
  Kept->push_back(Object);
}

}  // namespace orv
