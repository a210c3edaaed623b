#pragma once
// The model-server health monitor and its [inference] health-check settings.

namespace orv {

// Read and replaced as whole snapshots (thread-safe).
struct THealthCheckSettings {
  // 0 = no monitor.
  int IntervalMs = 10000;
  // 500..60000.
  int TimeoutMs = 2000;
};
THealthCheckSettings GetHealthCheckSettings();
void SetHealthCheckSettings(const THealthCheckSettings& Settings);

}  // namespace orv
