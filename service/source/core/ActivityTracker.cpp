/*
 * Keeps two process-wide atomic counters raised and lowered by the Begin/End pairs; ActivityJSON
 * loads each separately, so the two values may come from different moments.
 */
#include "core/ActivityTracker.h"

#include <atomic>
#include <cstdint>

#include "core/StrFormat.h"

namespace orv {

namespace {
std::atomic<int64_t> GScanning{0};
std::atomic<int64_t> GUplink{0};
}  // namespace

void BeginScan() { GScanning.fetch_add(1); }
void EndScan() { GScanning.fetch_sub(1); }
void BeginUplink() { GUplink.fetch_add(1); }
void EndUplink() { GUplink.fetch_sub(1); }

std::string ActivityJSON() {
  return Format("{\"scanning\":%d,\"uplink\":%d}", GScanning.load(), GUplink.load());
}

}  // namespace orv
