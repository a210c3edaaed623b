#pragma once
// The bounded queue of chat-completions requests and its [inference_proxy] settings.

namespace orv {

// [inference_proxy] settings; read and replaced as whole snapshots (thread-safe).
struct TInferenceProxySettings {
  bool Enabled = false;
  int TimeoutMs = 300000;
  // Longest the inference queue may grow.
  int MaxQueueSize = 100;
  // Only the default of RunCapacity.
  int ParallelSlots = 1;
  // Requests in flight at once; at least 1.
  int RunCapacity = 1;
};
TInferenceProxySettings GetInferenceProxySettings();
void SetInferenceProxySettings(const TInferenceProxySettings& Settings);

}  // namespace orv
