#include "platform/SpinWait.h"

#include <sched.h>

#include <thread>

namespace orv {

namespace {

// The processors this process may run on (a CPU set given by taskset or a container
// counts, not the machine's whole count).
unsigned UsableProcessors() {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  if (sched_getaffinity(0, sizeof Set, &Set) == 0) return static_cast<unsigned>(CPU_COUNT(&Set));
  return std::thread::hardware_concurrency();
}

}  // namespace

bool SpinningPays() {
  static const bool Pays = UsableProcessors() > 2;
  return Pays;
}

}  // namespace orv
