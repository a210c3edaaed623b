#pragma once
// The front door of recognition: the model server's endpoint (address and key) and the
// per-scan settings of page preparation.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/MiscUtils.h"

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

// Receives the one outcome of a scan: the recognition result (owned by the receiver)
// and an empty message, or no result and the failure's message.
using TScanResultHandler =
    std::function<void(std::unique_ptr<nlohmann::ordered_json> Result, const std::string& ErrorMessage)>;

// Runs one recognition of Content. Raises for failures found before the handler is armed;
// after that the handler is called exactly once.
void ProcessScan(const TBytes& Content, const std::string& FileName, const std::string& DocId,
                 TScanResultHandler Handler);

}  // namespace orv
