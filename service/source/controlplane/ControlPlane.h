#pragma once
// The control-plane gateway monitor: started with the service, stopped at shutdown. At a
// jittered interval the monitor thread asks a gateway node which bundles are assigned to
// this site, fetches and checks a bundle whose version differs from the applied one,
// records each distinct outcome in the store's history and reports the site's state.
//
// One control state for the process, guarded by its state lock (held only for copies and
// small updates). The start/stop lock serialises creating and freeing the monitor and is
// taken before the state lock. Everything here is thread-safe unless said otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace orv {

// [control_plane] enabled.
void SetControlPlaneEnabledFlag(bool Enabled);
bool ControlPlaneEnabled();

// The other [control_plane] settings; read and replaced as whole snapshots (thread-safe).
struct TControlPlaneSettings {
  std::string ApiKey;
  // 1..1440.
  int PollIntervalMinutes = 15;
  // Trimmed, lower case: the bundle kinds applied without asking.
  std::string AutoApply = "prompts,classifier,config,site";
  // The signing public key file.
  std::string PublicKey;
};
TControlPlaneSettings GetControlPlaneSettings();
void SetControlPlaneSettings(const TControlPlaneSettings& Settings);
// Changes the running settings in one step under their lock.
void UpdateControlPlaneSettings(const std::function<void(TControlPlaneSettings&)>& Change);

// The bundle kinds, in the order they are always handled.
inline constexpr const char* kBundleKinds[] = {"prompts", "classifier", "config", "site"};

// One applied item of a bundle.
struct TApplyResultItem {
  std::string Kind;
  std::string Key;
  // "applied", "unchanged", "skipped_local_edit", "unknown" or "failed".
  std::string Status;
  std::string ErrorText;
  std::string OldValue, NewValue;
};

// What the service knows of one bundle kind.
struct TBundleState {
  std::string Kind;
  std::string AppliedVersion;
  // The version the gateway last offered; empty when the last manifest did not list it.
  std::string AvailableVersion;
  // "applied", "failed", "pending", or empty before any outcome.
  std::string LastResult;
  std::string LastError;
  std::string Notes;
  std::vector<TApplyResultItem> ApplyResults;
  // "<version>|<result>|<error>" of the last history event written for the kind.
  std::string RecordedKey;
};

// The status the administration panel shows.
struct TControlPlaneSnapshot {
  bool Enabled = false;
  // "disabled", "idle", "polling", "applying" or "error".
  std::string State = "disabled";
  std::string Node;
  // UTC; zero = never.
  TDateTime LastPollAt{};
  TDateTime LastSuccessAt{};
  std::string LastError;
  std::string AutoApply;
  std::string PromptOutcomes;
  // In the order the kinds were first seen.
  std::vector<TBundleState> Bundles;
};
TControlPlaneSnapshot GetControlPlaneSnapshot();

// The clock of the control state and the node selection (UTC); tests replace it, an
// empty function restores the system clock.
void SetControlPlaneClock(std::function<TDateTime()> Clock);
TDateTime ControlPlaneNow();

// A uniform draw in 0 .. Count - 1.
using TRandomDraw = std::function<uint32_t(uint32_t Count)>;
// The wait before a cycle: IntervalMs less a fifth, plus a draw of up to two fifths.
uint32_t JitteredWaitMs(uint32_t IntervalMs, const TRandomDraw& Random);

// "yyyy-mm-ddThh:nn:ssZ"; empty for the zero time.
std::string FormatUtcTimestamp(TDateTime Time);
// Exactly 64 characters of 0-9 and a-f.
bool IsCanonicalSha256(const std::string& Text);
// Kind is listed in [control_plane] auto_apply (exact comparison between commas).
bool IsAutoApplyKind(const std::string& Kind);
// "prompts" and "site".
bool IsPromptBearingKind(const std::string& Kind);

// The state word; the poll outcome, which logs a failure once per distinct text and a
// recovery once.
void SetControlPlaneState(const std::string& State);
void RecordPollFailure(const std::string& Node, const std::string& Error);
void RecordPollSuccess(const std::string& Node);
// Finds or appends the kind's entry and refreshes it; Result and Error only when SetResult.
void UpdateBundleState(const std::string& Kind, const std::string& AvailableVersion,
                       const std::string& Notes, const std::string& Result,
                       const std::string& Error, bool SetResult);
void SetBundleApplyResults(const std::string& Kind, const std::vector<TApplyResultItem>& Items);
// Replaces the kind's stored items for the keys of Items, and a stored "prompts" failure,
// with Items; the other stored items stay. Nothing when the kind has no entry.
void MergeBundleApplyResults(const std::string& Kind, const std::vector<TApplyResultItem>& Items);
// The outcome list of the last prompt application; an empty list leaves it as it is.
void SetPromptOutcomes(const std::string& Outcomes);
// The apply-result objects of one bundle entry, as the site report and the status show them.
nlohmann::ordered_json BundleApplyResultsJson(const TBundleState& Bundle);

// Writes a history event unless version, result and error repeat the kind's recorded
// outcome (Force writes it anyway). True when written (attempted); a store failure is
// logged and swallowed.
bool RecordControlPlaneEvent(const std::string& Node, const std::string& Kind,
                             const std::string& Version, const std::string& Sha256, int64_t Size,
                             const std::string& Notes, const std::string& Result,
                             const std::string& Error, const std::string& DetailsJson, bool Force);

// The site report body for Node (members in the gateway's order).
nlohmann::ordered_json BuildSiteReport(const std::string& Node);
// Posts it to Node; a failure is logged, never raised. Nothing once Abort is set.
void SendSiteReport(const std::string& Node, const std::vector<const TEvent*>& Abort);
// The host name when it fits the 15-character computer-name rule, else empty.
std::string ShortHostName(const std::string& Name);

// What became of a downloaded bundle.
struct TBundleOutcome {
  // Refused: the bundle itself is unacceptable (format, signature); otherwise a failed
  // or successful application.
  bool Refused = false;
  bool Applied = false;
  std::string Error;
  // Notes carried by the bundle; empty keeps the manifest's.
  std::string Notes;
  std::vector<TApplyResultItem> Items;
  // "key=status" per prompt, joined by ",".
  std::string PromptOutcomes;
  std::string DetailsJson;
};
// Checks and applies one downloaded bundle. Abort ends a further download the bundle needs
// (a referenced classifier).
TBundleOutcome HandleDownloadedBundle(const std::string& Kind, const std::string& Version,
                                      const std::string& Node, const std::string& Bytes,
                                      const std::string& Signature,
                                      const std::vector<const TEvent*>& Abort = {});

// Fetches the prompt-bearing bundle again and re-applies its prompts, recording the outcome.
void ReapplyPrompts(const std::string& Node, const std::string& Kind, const std::string& Version,
                    const std::string& Sha256, const std::string& Signature,
                    const std::string& Notes, int64_t Size,
                    const std::vector<const TEvent*>& Abort = {});

// The monitor thread.
class TConfigMonitor : public TThread {
 public:
  struct TOptions {
    // False leaves the thread unstarted, so that RunCycle can be called on the caller's thread.
    bool StartThread = true;
    // The jitter's draws; empty: a generator seeded from the clock at thread start.
    TRandomDraw Random;
    // The wait between cycles before the jitter; 0: [control_plane] poll_interval_minutes.
    uint32_t IntervalMs = 0;
  };
  // Raises std::invalid_argument for a null ShutdownEvent. Publishes the monitor in the
  // control state ("idle") and starts the thread unless told not to.
  explicit TConfigMonitor(TEvent* ShutdownEvent);
  TConfigMonitor(TEvent* ShutdownEvent, TOptions Options);
  // Stops and joins the thread, then marks the control state "disabled".
  ~TConfigMonitor() override;

  // Asks the thread to end: sets the stop event, which also abandons a transfer in progress.
  void RequestStop();
  // Starts a cycle at once.
  void Wake() { FWakeEvent.Set(); }
  // One poll cycle; only on the monitor thread (or on the caller's when the thread was
  // not started).
  void RunCycle();

 protected:
  void Execute() override;

 private:
  bool StopRequested() const;

  TEvent* FShutdownEvent;
  TEvent FStopEvent{true};
  TEvent FWakeEvent{false};
  TOptions FOptions;
};

// Remembers the shutdown event and, when enabled, starts the monitor thread; a failure
// is logged ("Control plane enabled but not started: %s"). Never raises.
void StartControlPlane(TEvent* ShutdownEvent);
// Stops and frees the monitor thread; nothing when none runs.
void StopControlPlane();
// Starts the monitor unless one runs (and wakes it when Wake); false with Error when the
// service is stopping or no gateway address is configured. Callers hold the start/stop lock.
// A seam for the end-to-end tests: the environment variable ORVANTA_TEST_POLL_INTERVAL_MS,
// a whole number from 100 to 60000, gives the monitor that interval in place of
// [control_plane] poll_interval_minutes (whose floor stays 1 minute); anything else is ignored.
bool StartControlPlaneMonitor(bool Wake, std::string& Error);
// When a monitor runs and the control plane is switched on: sets the requested flags (a
// bundle apply, a prompt reapply; both false asks for a plain check), wakes the monitor
// and returns true. Otherwise false and nothing changes.
bool RequestControlPlaneCycle(bool Apply, bool ReapplyPrompts);
// The running monitor (nullptr when none); valid only under the start/stop lock.
TConfigMonitor* CurrentConfigMonitor();
// The start/stop lock, for callers of StartControlPlaneMonitor.
std::mutex& ControlPlaneStartStopLock();

}  // namespace orv
