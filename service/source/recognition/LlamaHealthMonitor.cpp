/*
 * Keeps one shared health snapshot of the inference backend current from a background thread. The
 * constructor resets the snapshot under GHealthLock and starts the thread. Execute waits one
 * interval, or until a stop or shutdown event fires, before each DoCheck. DoCheck makes one GET of
 * /health through CheckOnce, updates the snapshot under the lock, and logs only changes between
 * reachable and unreachable. The destructor joins the thread before it clears Configured.
 */
#include "recognition/LlamaHealthMonitor.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "core/AsyncHttp.h"
#include "core/LogMask.h"
#include "core/Logging.h"
#include "core/SettingsRecord.h"
#include "core/StrFormat.h"
#include "recognition/TavikBackend.h"

namespace orv {

namespace {
// Used only by Get/SetHealthCheckSettings; the monitor takes its interval and time-out from its
// constructor instead.
TSettingsRecord<THealthCheckSettings> GSettings;

// The shared health state: one lock, one snapshot.
std::mutex GHealthLock;
TLlamaHealthSnapshot GSnap;

struct TCheckOutcome {
  bool Success = false;
  std::string Error;
};

TCheckOutcome CheckOnce(const std::string& Url, const std::string& Key, int TimeoutMs) {
  TCheckOutcome Outcome;
  // An empty URL fails without any network call and counts as an ordinary failure in DoCheck.
  if (Url.empty()) {
    Outcome.Error = "LLM backend URL is empty";
    return Outcome;
  }
  const std::string HealthUrl = Url.back() == '/' ? Url + "health" : Url + "/health";
  THttpHeaders Headers;
  if (!Key.empty()) Headers.emplace_back("Authorization", "Bearer " + Key);
  try {
    // The connection and the answer each get the whole time-out.
    const TAsyncHttpResult Result = HttpGet(HealthUrl, Headers, TimeoutMs, TimeoutMs);
    // Only exactly 200 is healthy; any other code, e.g. 503, gives the error "HTTP 503".
    if (Result.StatusCode == 200) {
      Outcome.Success = true;
    } else if (Result.StatusCode == 0) {
      // Status 0 means no HTTP answer arrived; the transport's error text is used when it has one.
      Outcome.Error = Result.Error.empty() ? "no response" : Result.Error;
    } else {
      Outcome.Error = Format("HTTP %d", Result.StatusCode);
    }
  } catch (const std::exception& Error) {
    Outcome.Error = Error.what();
  }
  return Outcome;
}
}  // namespace

THealthCheckSettings GetHealthCheckSettings() {
  return GSettings.Get();
}

void SetHealthCheckSettings(const THealthCheckSettings& Settings) {
  GSettings.Set(Settings);
}

TLlamaHealthSnapshot GetHealthSnapshot() {
  std::lock_guard Lock(GHealthLock);
  return GSnap;
}

std::string HealthMode() { return InferenceUrlConfigured() ? "remote" : "local"; }

std::string FormatHealthTimestamp(TDateTime Value) {
  if (Value == TDateTime{}) return "";
  return FormatDateTime("yyyy-mm-ddThh:nn:ssZ", Value, true);
}

TLlamaHealthMonitor::TLlamaHealthMonitor(TEvent* ShutdownEvent, int IntervalMs, int TimeoutMs)
    : FShutdownEvent(ShutdownEvent), FIntervalMs(IntervalMs), FTimeoutMs(TimeoutMs) {
  if (!FShutdownEvent) throw std::invalid_argument("ShutdownEvent handle cannot be 0");
  {
    std::lock_guard Lock(GHealthLock);
    GSnap = TLlamaHealthSnapshot();
    // Until the first check, one interval later, the snapshot reads Configured with Reachable
    // false and zero timestamps.
    GSnap.Configured = true;
    GSnap.Url = GetBackendUrl();
    GSnap.Mode = HealthMode();
  }
  Start();
}

TLlamaHealthMonitor::~TLlamaHealthMonitor() {
  // The stop event wakes the wait in Execute, so the join does not sit out a whole interval.
  Terminate();
  FStopEvent.Set();
  Join();
  std::lock_guard Lock(GHealthLock);
  GSnap.Configured = false;
}

void TLlamaHealthMonitor::Execute() {
  LogFmt("LlamaHealthMonitor started (interval=%d ms, timeout=%d ms, url=%s, mode=%s)", FIntervalMs,
         FTimeoutMs, MaskUrlPassword(GetBackendUrl()), HealthMode());
  while (!Terminated()) {
    // A non-negative index means one of the events fired and ends the loop; any other result runs
    // a check.
    if (TEvent::WaitForAny({FShutdownEvent, &FStopEvent}, static_cast<uint32_t>(FIntervalMs)) >= 0)
      break;
    if (Terminated()) break;
    try {
      DoCheck();
    } catch (const std::exception& Error) {
      LogFmt("LlamaHealthMonitor: unhandled exception in DoCheck: %s", Error.what());
    }
  }
  Log("LlamaHealthMonitor stopped");
}

void TLlamaHealthMonitor::DoCheck() {
  const std::string Url = GetBackendUrl();
  const TCheckOutcome Outcome = CheckOnce(Url, GetBackendKey(), FTimeoutMs);

  // Earlier state is read in the same lock hold as the update, so the logged transition matches
  // the change actually made.
  bool WasReachable;
  int PreviousFailures;
  {
    std::lock_guard Lock(GHealthLock);
    WasReachable = GSnap.Reachable;
    PreviousFailures = GSnap.ConsecutiveFailures;
    GSnap.LastCheckAt = std::chrono::system_clock::now();
    GSnap.Url = Url;
    GSnap.Mode = HealthMode();
    if (Outcome.Success) {
      GSnap.Reachable = true;
      GSnap.LastSuccessAt = GSnap.LastCheckAt;
      GSnap.LastError.clear();
      GSnap.ConsecutiveFailures = 0;
    } else {
      GSnap.Reachable = false;
      GSnap.LastError = Outcome.Error;
      // Three failures in a row give 3; the next success logs "after 3 failed check(s)" and resets
      // the count to 0.
      ++GSnap.ConsecutiveFailures;
    }
  }

  const std::string ShownUrl = MaskUrlPassword(Url);
  // A first check that fails logs nothing, because Reachable starts false.
  if (Outcome.Success && !WasReachable) {
    if (PreviousFailures == 0)
      LogFmt("LLM health: LLM backend reachable at %s", ShownUrl);
    else
      LogFmt("LLM health: LLM backend reachable again at %s (after %d failed check(s))", ShownUrl,
             PreviousFailures);
  } else if (!Outcome.Success && WasReachable) {
    LogFmt("LLM health: LLM backend unreachable at %s: %s", ShownUrl, Outcome.Error);
  }
}

}  // namespace orv
