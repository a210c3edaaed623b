#include "core/SystemStats.h"

#include <atomic>

namespace orv {

namespace {
std::atomic<TDateTime::rep> GServiceStart{0};
}

void MarkServiceStart() {
  GServiceStart.store(std::chrono::system_clock::now().time_since_epoch().count());
}

TDateTime ServiceStartTimeUtc() { return TDateTime(TDateTime::duration(GServiceStart.load())); }

}  // namespace orv
