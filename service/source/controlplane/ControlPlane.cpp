/*
 * Keeps the process-wide control-plane state (a snapshot and pending admin requests, all behind
 * one mutex) and runs the monitor thread that polls a gateway node. Each cycle picks a node and
 * API key, takes the pending requests, polls the manifest with the versions already applied, then
 * walks kBundleKinds in order: it downloads each new bundle, hands it to HandleDownloadedBundle
 * and records the outcome in the snapshot, the log and the history database. StartControlPlane
 * must first store the shutdown event; only then can StartControlPlaneMonitor create the single
 * monitor, which StopControlPlane destroys. RequestControlPlaneCycle sets request flags and wakes
 * the thread early.
 */
#include "controlplane/ControlPlane.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "controlplane/GatewayNodes.h"
#include "core/IniUtils.h"
#include "core/Logging.h"
#include "core/JsonText.h"
#include "core/MiscUtils.h"
#include "core/SettingsRecord.h"
#include "core/StrFormat.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

// Every field is guarded by Lock. Monitor is set by the TConfigMonitor constructor and cleared by
// its destructor. The two request flags are set by RequestControlPlaneCycle and read and cleared
// together at the start of each RunCycle.
struct TControlState {
  std::mutex Lock;
  TControlPlaneSnapshot Snap;
  TConfigMonitor* Monitor = nullptr;
  bool ApplyRequested = false;
  bool ReapplyPromptsRequested = false;
};

TControlState& State() {
  // The instance is never deleted, so code that runs while statics are being destroyed still finds
  // it valid.
  static TControlState* Instance = new TControlState();
  return *Instance;
}

// GShutdownEvent, GStopping and GMonitor are written only under GStartStopLock, in
// StartControlPlane and StopControlPlane. GClock has its own lock.
std::mutex GStartStopLock;
std::atomic<bool> GEnabled{false};
TEvent* GShutdownEvent = nullptr;
bool GStopping = false;
std::unique_ptr<TConfigMonitor> GMonitor;
TSettingsRecord<TControlPlaneSettings> GSettings;
std::mutex GClockLock;
std::function<TDateTime()> GClock;

// The caller must hold State().Lock. A missing kind is appended with only Kind set, and the
// returned reference is invalidated by the next append.
TBundleState& FindOrAddBundle(TControlPlaneSnapshot& Snap, const std::string& Kind) {
  for (TBundleState& Bundle : Snap.Bundles) {
    if (Bundle.Kind == Kind) return Bundle;
  }
  Snap.Bundles.push_back(TBundleState{});
  Snap.Bundles.back().Kind = Kind;
  return Snap.Bundles.back();
}

}  // namespace

// ---- Settings ----

TControlPlaneSettings GetControlPlaneSettings() {
  return GSettings.Get();
}

void SetControlPlaneSettings(const TControlPlaneSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateControlPlaneSettings(const std::function<void(TControlPlaneSettings&)>& Change) {
  GSettings.Update(Change);
}

void SetControlPlaneEnabledFlag(bool Enabled) { GEnabled.store(Enabled); }
bool ControlPlaneEnabled() { return GEnabled.load(); }

// ---- Small helpers ----

void SetControlPlaneClock(std::function<TDateTime()> Clock) {
  std::lock_guard Lock(GClockLock);
  GClock = std::move(Clock);
}

// The test clock is called while GClockLock is held, so it must not call back into
// ControlPlaneNow.
TDateTime ControlPlaneNow() {
  {
    std::lock_guard Lock(GClockLock);
    if (GClock) return GClock();
  }
  return std::chrono::system_clock::now();
}

// The wait falls anywhere in the interval plus or minus one fifth, with Random(N) giving 0..N-1.
// For example, 300000 gives Fifth 60000, Random(120001) returns 0..120000, and the wait is 240000
// to 360000 ms. Below 5 ms Fifth is 0 and the interval comes back exactly.
uint32_t JitteredWaitMs(uint32_t IntervalMs, const TRandomDraw& Random) {
  const uint32_t Fifth = IntervalMs / 5;
  return IntervalMs - Fifth + Random(2 * Fifth + 1);
}

std::string FormatUtcTimestamp(TDateTime Time) {
  // A default (zero) time, meaning "never", formats as an empty string.
  if (Time == TDateTime{}) return {};
  return FormatDateTime("yyyy-mm-ddThh:nn:ssZ", Time, true);
}

// Lowercase hex only, so an uppercase digest is not canonical.
bool IsCanonicalSha256(const std::string& Text) {
  return Text.size() == 64 && std::all_of(Text.begin(), Text.end(), [](char C) {
           return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f');
         });
}

bool IsAutoApplyKind(const std::string& Kind) {
  // Both sides are padded with commas so only whole entries match. For example, ",prompts,site,"
  // contains ",site," but not ",sit,". An entry written with spaces around it does not match.
  return ("," + GetControlPlaneSettings().AutoApply + ",").find("," + Kind + ",") !=
         std::string::npos;
}

bool IsPromptBearingKind(const std::string& Kind) { return Kind == "prompts" || Kind == "site"; }

// ---- Control state ----

TControlPlaneSnapshot GetControlPlaneSnapshot() {
  std::lock_guard Lock(State().Lock);
  return State().Snap;
}

void SetControlPlaneState(const std::string& Word) {
  std::lock_guard Lock(State().Lock);
  State().Snap.State = Word;
}

// The log line appears only when the error text changes, so a node that keeps failing the same way
// is logged once. The poll time and the "error" state are still updated on every call.
void RecordPollFailure(const std::string& Node, const std::string& Error) {
  bool Changed;
  {
    std::lock_guard Lock(State().Lock);
    TControlPlaneSnapshot& Snap = State().Snap;
    Changed = Snap.LastError != Error;
    Snap.Node = Node;
    Snap.LastPollAt = ControlPlaneNow();
    Snap.LastError = Error;
    Snap.State = "error";
  }
  if (Changed) LogFmt("Control plane: poll of %s failed: %s", Node, Error);
}

// Leaves State unchanged; RunCycle sets it afterwards. Recovery is logged only when an error was
// standing.
void RecordPollSuccess(const std::string& Node) {
  bool HadError;
  {
    std::lock_guard Lock(State().Lock);
    TControlPlaneSnapshot& Snap = State().Snap;
    HadError = !Snap.LastError.empty();
    Snap.Node = Node;
    Snap.LastPollAt = ControlPlaneNow();
    Snap.LastSuccessAt = Snap.LastPollAt;
    Snap.LastError.clear();
  }
  if (HadError) LogFmt("Control plane: poll of %s succeeded again", Node);
}

void UpdateBundleState(const std::string& Kind, const std::string& AvailableVersion,
                       const std::string& Notes, const std::string& Result,
                       const std::string& Error, bool SetResult) {
  // The applied version is read before the state lock is taken. Empty Notes keep the earlier
  // notes, and SetResult false leaves LastResult and LastError as they were.
  const std::string Applied = GetAppliedVersion(Kind);
  std::lock_guard Lock(State().Lock);
  TBundleState& Bundle = FindOrAddBundle(State().Snap, Kind);
  Bundle.AppliedVersion = Applied;
  Bundle.AvailableVersion = AvailableVersion;
  if (!Notes.empty()) Bundle.Notes = Notes;
  if (SetResult) {
    Bundle.LastResult = Result;
    Bundle.LastError = Error;
  }
}

void SetBundleApplyResults(const std::string& Kind, const std::vector<TApplyResultItem>& Items) {
  std::lock_guard Lock(State().Lock);
  FindOrAddBundle(State().Snap, Kind).ApplyResults = Items;
}

// Stored items whose keys reappear in Items are dropped, the "prompts" item is always dropped, and
// then Items are appended. For example, stored [prompts, vision, a] merged with [vision'] gives
// [a, vision']. Unlike SetBundleApplyResults, a kind with no entry is left alone.
void MergeBundleApplyResults(const std::string& Kind, const std::vector<TApplyResultItem>& Items) {
  std::lock_guard Lock(State().Lock);
  for (TBundleState& Bundle : State().Snap.Bundles) {
    if (Bundle.Kind != Kind) continue;
    std::vector<TApplyResultItem> Merged;
    for (const TApplyResultItem& Stored : Bundle.ApplyResults) {
      const bool Replaced = Stored.Key == "prompts" ||
                            std::any_of(Items.begin(), Items.end(),
                                        [&](const auto& Item) { return Item.Key == Stored.Key; });
      if (!Replaced) Merged.push_back(Stored);
    }
    Merged.insert(Merged.end(), Items.begin(), Items.end());
    Bundle.ApplyResults = std::move(Merged);
    return;
  }
}

void SetPromptOutcomes(const std::string& Outcomes) {
  // An empty text keeps the outcomes already shown.
  if (Outcomes.empty()) return;
  std::lock_guard Lock(State().Lock);
  State().Snap.PromptOutcomes = Outcomes;
}

bool RecordControlPlaneEvent(const std::string& Node, const std::string& Kind,
                             const std::string& Version, const std::string& Sha256, int64_t Size,
                             const std::string& Notes, const std::string& Result,
                             const std::string& Error, const std::string& DetailsJson, bool Force) {
  // The bundle entry remembers the last Version|Result|Error, and a repeat is skipped unless Force
  // is set. A kind with no entry yet never matches, and its key is not stored.
  const std::string Key = Version + "|" + Result + "|" + Error;
  bool Same = false;
  {
    std::lock_guard Lock(State().Lock);
    for (TBundleState& Bundle : State().Snap.Bundles) {
      if (Bundle.Kind != Kind) continue;
      Same = Bundle.RecordedKey == Key;
      Bundle.RecordedKey = Key;
      break;
    }
  }
  // True means the event was not a duplicate. It stays true when there is no database or the write
  // failed, because history failures are only logged.
  if (Same && !Force) return false;
  if (TDatabaseModel* Model = DatabaseModel()) {
    try {
      Model->AddControlPlaneEvent(Node, Kind, Version, Sha256, Notes, Result, Error, DetailsJson,
                                  Size);
    } catch (const std::exception& Failure) {
      LogFmt("Control plane: could not record %s %s in the history: %s", Kind, Version,
             Failure.what());
    }
  }
  return true;
}

// ---- Monitor thread ----

TConfigMonitor::TConfigMonitor(TEvent* ShutdownEvent) : TConfigMonitor(ShutdownEvent, TOptions{}) {}

TConfigMonitor::TConfigMonitor(TEvent* ShutdownEvent, TOptions Options)
    : FShutdownEvent(ShutdownEvent), FOptions(std::move(Options)) {
  // The monitor registers itself as State().Monitor and marks the snapshot enabled and idle before
  // the thread can start.
  if (!FShutdownEvent) throw std::invalid_argument("ShutdownEvent handle cannot be 0");
  {
    std::lock_guard Lock(State().Lock);
    TControlPlaneSnapshot& Snap = State().Snap;
    Snap.Enabled = true;
    Snap.State = "idle";
    Snap.AutoApply = GetControlPlaneSettings().AutoApply;
    State().Monitor = this;
  }
  if (FOptions.StartThread) Start();
}

TConfigMonitor::~TConfigMonitor() {
  // The thread is stopped and joined before the snapshot is reset. The global pointer is cleared
  // only if a newer monitor has not replaced it.
  RequestStop();
  Join();
  std::lock_guard Lock(State().Lock);
  TControlPlaneSnapshot& Snap = State().Snap;
  Snap.Enabled = false;
  Snap.State = "disabled";
  if (State().Monitor == this) State().Monitor = nullptr;
}

void TConfigMonitor::RequestStop() {
  Terminate();
  // Setting the stop event wakes the thread's wait at once instead of after the jittered interval.
  FStopEvent.Set();
}

bool TConfigMonitor::StopRequested() const {
  return Terminated() || FStopEvent.IsSet() || FShutdownEvent->IsSet();
}

void TConfigMonitor::Execute() {
  // Settings are read once, so a new poll interval takes effect only with a new monitor.
  const TControlPlaneSettings Settings = GetControlPlaneSettings();
  LogFmt("Control plane monitor started (interval=%d min, auto_apply=%s, nodes=%d)",
         Settings.PollIntervalMinutes, Settings.AutoApply, GatewayNodes().size());
  const uint32_t IntervalMs = FOptions.IntervalMs != 0
                                  ? FOptions.IntervalMs
                                  : static_cast<uint32_t>(Settings.PollIntervalMinutes) * 60000u;
  if (FOptions.IntervalMs != 0)
    LogFmt("Control plane: polling every %d ms for a test", FOptions.IntervalMs);
  TRandomDraw Random = FOptions.Random;
  if (!Random) {
    // The generator sits in a shared_ptr so the lambda stays copyable into a TRandomDraw.
    // JitteredWaitMs always passes a Count of at least 1.
    auto Generator = std::make_shared<std::mt19937>(
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    Random = [Generator](uint32_t Count) {
      return std::uniform_int_distribution<uint32_t>(0, Count - 1)(*Generator);
    };
  }
  while (!Terminated()) {
    // Index 0 is shutdown and 1 is stop, and both end the thread. Any other result, including the
    // wake event or the timeout, runs a cycle.
    const int Signalled = TEvent::WaitForAny({FShutdownEvent, &FStopEvent, &FWakeEvent},
                                             JitteredWaitMs(IntervalMs, Random));
    if (Signalled == 0 || Signalled == 1 || Terminated()) break;
    // While disabled the thread keeps waiting without polling, so re-enabling needs no restart.
    if (!ControlPlaneEnabled()) {
      SetControlPlaneState("disabled");
      continue;
    }
    try {
      // Exceptions are caught so one bad cycle does not end the thread.
      RunCycle();
    } catch (const std::exception& Error) {
      LogFmt("Control plane: the poll cycle raised %s: %s", ExceptionClassName(Error),
             Error.what());
      SetControlPlaneState("error");
    }
  }
  Log("Control plane monitor stopped");
}

void TConfigMonitor::RunCycle() {
  // Downloads and requests are cut short by shutdown or stop, but not by a wake.
  const std::vector<const TEvent*> Abort = {FShutdownEvent, &FStopEvent};
  // 1-3: the node and the key.
  const std::string Node = SelectGatewayNode();
  if (Node.empty()) {
    RecordPollFailure("", "no gateway nodes are configured");
    return;
  }
  NoteSelectedNode(Node);
  std::string Key, KeySource;
  GetControlPlaneApiKey(Key, KeySource);
  if (Key.empty()) {
    RecordPollFailure(Node, "no control-plane API key is configured");
    return;
  }
  // 4-6: the requests taken for this cycle, and what is applied here.
  bool Apply, Reapply;
  {
    std::lock_guard Lock(State().Lock);
    Apply = State().ApplyRequested;
    Reapply = State().ReapplyPromptsRequested;
    State().ApplyRequested = false;
    State().ReapplyPromptsRequested = false;
  }
  SetControlPlaneState("polling");
  std::string AppliedList;
  // Builds a list such as "prompts:12,settings:3". During a prompt reapply the prompt-bearing
  // kinds are left out, so the poll reports no applied version for them.
  for (const char* Kind : kBundleKinds) {
    if (Reapply && IsPromptBearingKind(Kind)) continue;
    const std::string Version = GetAppliedVersion(Kind);
    if (!Version.empty())
      AppliedList += (AppliedList.empty() ? "" : ",") + std::string(Kind) + ":" + Version;
  }
  // 7-8: the manifest.
  THttpJsonReply Manifest;
  // A poll that throws, or a reply that is not JSON, drops the node and records a failure. Success
  // restores the node before recording success.
  try {
    Manifest = PollGatewayManifest(Node, Key, AppliedList, Abort);
  } catch (const std::exception& Error) {
    DropGatewayNode(Node, Error.what());
    RecordPollFailure(Node, std::string("the manifest poll failed: ") + Error.what());
    return;
  }
  if (!Manifest) {
    DropGatewayNode(Node, "the manifest was not JSON");
    RecordPollFailure(Node, "the gateway did not return a manifest");
    return;
  }
  RestoreGatewayNode(Node);
  RecordPollSuccess(Node);
  // 9: the bundles assigned to this site.
  const auto BundlesFound = Manifest->find("bundles");
  // Without a bundles object the cycle ends here, with no site report sent.
  if (BundlesFound == Manifest->end() || !BundlesFound->is_object()) {
    if (Reapply) Log("Control plane: prompt reapply requested, but the gateway assigns no bundles");
    SetControlPlaneState("idle");
    return;
  }
  const nlohmann::ordered_json& Bundles = *BundlesFound;
  // 10: each kind in order.
  bool ReapplyDone = false;
  for (const char* KindName : kBundleKinds) {
    // Stopping breaks only this loop; the reapply note, the idle state and the site report below
    // still run.
    if (StopRequested()) break;
    const std::string Kind = KindName;
    const auto EntryFound = Bundles.find(Kind);
    if (EntryFound == Bundles.end() || !EntryFound->is_object()) {
      // An unassigned kind clears its available version but keeps its last result.
      UpdateBundleState(Kind, "", "", "", "", false);
      continue;
    }
    const nlohmann::ordered_json& Entry = *EntryFound;
    const std::string Version = JsonMemberString(Entry, "version");
    const std::string Sha256 = JsonMemberString(Entry, "sha256");
    const std::string Signature = JsonMemberString(Entry, "signature");
    std::string Notes = JsonMemberString(Entry, "notes");
    const int64_t Size = JsonMemberInt64(Entry, "size");
    UpdateBundleState(Kind, Version, Notes, "", "", false);
    // A reapply runs even when the version is already applied. If the version is new, the normal
    // path below also applies it.
    if (Reapply && IsPromptBearingKind(Kind) && !Version.empty()) {
      ReapplyPrompts(Node, Kind, Version, Sha256, Signature, Notes, Size, Abort);
      ReapplyDone = true;
    }
    if (Version.empty() || Version == GetAppliedVersion(Kind)) continue;
    // A non-canonical digest is refused before any download is tried.
    if (!IsCanonicalSha256(Sha256)) {
      const std::string Error =
          Format("the manifest carries \"%s\", which is not a canonical sha256", Sha256);
      UpdateBundleState(Kind, Version, Notes, "failed", Error, true);
      RecordControlPlaneEvent(Node, Kind, Version, Sha256, Size, Notes, "refused", Error, "",
                              false);
      continue;
    }
    // An admin apply request covers every kind this cycle. The log line is written only when the
    // pending event is not a duplicate, so each waiting version is logged once.
    if (!Apply && !IsAutoApplyKind(Kind)) {
      UpdateBundleState(Kind, Version, Notes, "pending", "waiting for an administrator to apply it",
                        true);
      if (RecordControlPlaneEvent(Node, Kind, Version, Sha256, Size, Notes, "pending", "", "",
                                  false)) {
        LogFmt(
            "Control plane: %s %s is available (notes: \"%s\"); auto_apply does not cover this "
            "kind, waiting "
            "for an administrator",
            Kind, Version, Notes);
      }
      continue;
    }
    SetControlPlaneState("applying");
    LogFmt("Control plane: fetching %s bundle %s from %s", Kind, Version, Node);
    std::string Bytes, Error;
    if (!DownloadArtifact(Node, Key, Sha256, Size, Bytes, Error, Abort)) {
      // A failed download also drops the node, yet the remaining kinds are still tried against the
      // same node this cycle.
      DropGatewayNode(Node, Error);
      UpdateBundleState(Kind, Version, Notes, "failed", Error, true);
      LogFmt("Control plane: %s %s was not applied: %s", Kind, Version, Error);
      RecordControlPlaneEvent(Node, Kind, Version, Sha256, Size, Notes, "failed", Error, "", false);
      continue;
    }
    LogFmt("Control plane: received %s bundle %s from %s (sha256 %s, %d bytes, notes: \"%s\")",
           Kind, Version, Node, Sha256, Bytes.size(), Notes);
    const TBundleOutcome Outcome =
        HandleDownloadedBundle(Kind, Version, Node, Bytes, Signature, Abort);
    // "refused" comes from the bundle's own checks, "failed" from applying it. Either way the
    // applied version stays unchanged, so the bundle is retried every cycle, and
    // RecordControlPlaneEvent's duplicate check keeps the history from repeating.
    if (Outcome.Refused) {
      UpdateBundleState(Kind, Version, Notes, "failed", Outcome.Error, true);
      LogFmt("Control plane: %s %s was refused: %s", Kind, Version, Outcome.Error);
      RecordControlPlaneEvent(Node, Kind, Version, Sha256, Size, Notes, "refused", Outcome.Error,
                              "", false);
      continue;
    }
    if (!Outcome.Notes.empty()) Notes = Outcome.Notes;
    // Per-item results are stored even when the apply then fails.
    SetBundleApplyResults(Kind, Outcome.Items);
    if (Outcome.Applied) {
      SetAppliedVersion(Kind, Version);
      UpdateBundleState(Kind, Version, Notes, "applied", "", true);
      if (!Outcome.PromptOutcomes.empty()) {
        std::lock_guard Lock(State().Lock);
        State().Snap.PromptOutcomes = Outcome.PromptOutcomes;
      }
      LogFmt("Control plane: applied %s bundle %s (%s)", Kind, Version,
             Outcome.PromptOutcomes.empty() ? std::string("no prompt changes")
                                            : Outcome.PromptOutcomes);
      RecordControlPlaneEvent(Node, Kind, Version, Sha256, Size, Notes, "applied", "",
                              Outcome.DetailsJson, false);
    } else {
      UpdateBundleState(Kind, Version, Notes, "failed", Outcome.Error, true);
      LogFmt("Control plane: %s %s was not applied: %s", Kind, Version, Outcome.Error);
      RecordControlPlaneEvent(Node, Kind, Version, Sha256, Size, Notes, "failed", Outcome.Error,
                              Outcome.DetailsJson, false);
    }
  }
  // 11-12.
  if (Reapply && !ReapplyDone) {
    Log("Control plane: prompt reapply requested, but the gateway assigns no prompts or site "
        "bundle to this site");
    RecordControlPlaneEvent(
        Node, "prompts", "", "", 0, "", "failed",
        "reapply prompts: the gateway assigns no prompts or site bundle to this site", "", true);
  }
  SetControlPlaneState("idle");
  // The site report follows every cycle that reached the bundle loop, including one cut short by a
  // stop.
  SendSiteReport(Node, Abort);
}

// ---- Start and stop ----

std::mutex& ControlPlaneStartStopLock() { return GStartStopLock; }

TConfigMonitor* CurrentConfigMonitor() {
  std::lock_guard Lock(State().Lock);
  return State().Monitor;
}

// False when there is no monitor or the control plane is disabled. Flags from several calls
// accumulate until the next cycle takes them.
bool RequestControlPlaneCycle(bool Apply, bool ReapplyPrompts) {
  std::lock_guard Lock(State().Lock);
  if (!State().Monitor || !ControlPlaneEnabled()) return false;
  if (Apply) State().ApplyRequested = true;
  if (ReapplyPrompts) State().ReapplyPromptsRequested = true;
  State().Monitor->Wake();
  return true;
}

namespace {

// ORVANTA_TEST_POLL_INTERVAL_MS when it holds a whole number from 100 to 60000; else 0.
uint32_t TestPollIntervalMs() {
  const char* Text = std::getenv("ORVANTA_TEST_POLL_INTERVAL_MS");
  int32_t Value = 0;
  // Values outside 100..60000 ms, or text that is not a whole number, mean the normal minute-based
  // interval.
  if (!Text || !TryReadInteger(Text, Value) || Value < 100 || Value > 60000) return 0;
  return static_cast<uint32_t>(Value);
}

}  // namespace

// An existing monitor is reused, so Options apply only when it is first created. The constructor
// can throw; StartControlPlane catches that. A "disabled" state shown before is reset to "idle".
bool StartControlPlaneMonitor(bool Wake, std::string& Error) {
  if (GStopping || !GShutdownEvent) {
    Error = "the service is not running or is stopping";
    return false;
  }
  if (!GMonitor) {
    if (GatewayNodes().empty()) {
      Error = "no gateway address is configured (control plane URL, or the LLM URL)";
      return false;
    }
    TConfigMonitor::TOptions Options;
    Options.IntervalMs = TestPollIntervalMs();
    GMonitor = std::make_unique<TConfigMonitor>(GShutdownEvent, std::move(Options));
  }
  {
    std::lock_guard Lock(State().Lock);
    State().Snap.AutoApply = GetControlPlaneSettings().AutoApply;
    if (State().Snap.State == "disabled") State().Snap.State = "idle";
  }
  if (Wake) GMonitor->Wake();
  return true;
}

void StartControlPlane(TEvent* ShutdownEvent) {
  std::lock_guard Lock(GStartStopLock);
  // The shutdown event is stored even when the control plane is disabled, so a later
  // StartControlPlaneMonitor can still succeed.
  GShutdownEvent = ShutdownEvent;
  GStopping = false;
  if (!GEnabled.load()) return;
  std::string Error;
  try {
    if (!StartControlPlaneMonitor(false, Error))
      LogFmt("Control plane enabled but not started: %s", Error);
  } catch (const std::exception& Failure) {
    LogFmt("Control plane enabled but not started: %s", Failure.what());
  }
}

void StopControlPlane() {
  std::unique_ptr<TConfigMonitor> Monitor;
  {
    std::lock_guard Lock(GStartStopLock);
    GStopping = true;
    // The monitor is moved out under the lock and destroyed after it is released, so joining the
    // thread does not hold GStartStopLock. GStopping blocks any restart until the next
    // StartControlPlane.
    Monitor = std::move(GMonitor);
  }
  Monitor.reset();
}

}  // namespace orv
