#pragma once
// The reconcile poller, which compares what was sent to Kroll with what the pharmacist
// filled, and its [reconcile] settings.

namespace orv {

// [reconcile] settings; read and replaced as whole snapshots (thread-safe).
struct TReconcileSettings {
  bool Enabled = true;
  int IntervalMinutes = 1;
  int WindowDays = 14;
};
TReconcileSettings GetReconcileSettings();
void SetReconcileSettings(const TReconcileSettings& Settings);

}  // namespace orv
