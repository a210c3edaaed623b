#include "recognition/TavikBackend.h"

#include <atomic>
#include <mutex>

namespace orv {

namespace {

struct TEndpointState {
  std::mutex Lock;
  std::string Url;
  std::string Key;
};

TEndpointState& Endpoint() {
  static TEndpointState* Instance = new TEndpointState;  // lives to process end
  return *Instance;
}

std::atomic<bool> GKeyDerived{false};
std::atomic<bool> GUrlConfigured{false};
std::mutex GSettingsLock;
TTavikBackendSettings GSettings;

}  // namespace

std::string GetBackendUrl() {
  std::lock_guard Lock(Endpoint().Lock);
  return Endpoint().Url;
}

void SetBackendUrl(const std::string& Url) {
  std::lock_guard Lock(Endpoint().Lock);
  Endpoint().Url = Url;
}

std::string GetBackendKey() {
  std::lock_guard Lock(Endpoint().Lock);
  return Endpoint().Key;
}

void SetBackendKey(const std::string& Key) {
  std::lock_guard Lock(Endpoint().Lock);
  Endpoint().Key = Key;
}

bool BackendConfigured() { return !GetBackendUrl().empty(); }

bool InferenceApiKeyDerived() { return GKeyDerived.load(); }
void SetInferenceApiKeyDerived(bool Derived) { GKeyDerived.store(Derived); }
bool InferenceUrlConfigured() { return GUrlConfigured.load(); }
void SetInferenceUrlConfigured(bool Configured) { GUrlConfigured.store(Configured); }

TTavikBackendSettings GetTavikBackendSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetTavikBackendSettings(const TTavikBackendSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

void ProcessScan(const TBytes&, const std::string&, const std::string&, TScanResultHandler Handler) {
  // Page preparation and the model request come with the recognition entry; until then
  // every scan reports that recognition is not available.
  Handler(nullptr, "Recognition is not available in this build");
}

}  // namespace orv
