#pragma once
// The front door of recognition: the model server's endpoint (address and key) and the
// per-scan settings of page preparation.

#include <string>

namespace orv {

// The endpoint, read anew by every request and health check; guarded by one lock.
std::string GetBackendUrl();
void SetBackendUrl(const std::string& Url);
std::string GetBackendKey();
void SetBackendKey(const std::string& Key);
// The address is not empty.
bool BackendConfigured();

// True when [inference] api_key was empty at load and the key in use was derived.
bool InferenceApiKeyDerived();
void SetInferenceApiKeyDerived(bool Derived);
// True when [inference] url named a remote model server.
bool InferenceUrlConfigured();
void SetInferenceUrlConfigured(bool Configured);

// [inference] settings of page preparation, read anew for every scan; read and replaced
// as whole snapshots (thread-safe).
struct TTavikBackendSettings {
  // "llm_vision", or "tesseract_llm" for the Tesseract road (compared exactly).
  std::string OcrMode = "llm_vision";
  // 50..600.
  int PdfDpi = 200;
  // Empty = the system's temporary folder.
  std::string TempDirectory;
};
TTavikBackendSettings GetTavikBackendSettings();
void SetTavikBackendSettings(const TTavikBackendSettings& Settings);

}  // namespace orv
