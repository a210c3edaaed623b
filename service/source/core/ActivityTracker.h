#pragma once
// Counters of scans and uplinks in progress. Thread-safe: the counters are atomic.

#include <string>

namespace orv {

// The pipeline brackets each scan, the uplink dispatcher each send.
void BeginScan();
void EndScan();
void BeginUplink();
void EndUplink();

// {"scanning":n,"uplink":n}
std::string ActivityJSON();

}  // namespace orv
