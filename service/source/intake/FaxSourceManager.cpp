/*
 * Keeps at most one polling thread per cloud fax source in a process-wide record guarded by one
 * mutex, and starts, stops and restarts those threads for the service and the administration side.
 * StartFaxSources records the queue, shutdown event and interval and starts each enabled,
 * configured source. ControlFaxSource may change a source's Enabled setting and then always stops
 * and restarts that source's thread under the same lock. StopFaxSources frees every thread and
 * then stores the queue's unstored cloud faxes; from then on control calls are refused and nothing
 * starts until StartFaxSources runs again.
 */
#include "intake/FaxSourceManager.h"

#include <memory>
#include <mutex>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "intake/EFaxSource.h"
#include "intake/FaxWorkerThreads.h"
#include "intake/RingCentralSource.h"
#include "intake/SRFaxSource.h"
#include "intake/WorkerQueue.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

struct TManager {
  std::mutex Lock;
  TWorkerQueue* Queue = nullptr;
  TEvent* ShutdownEvent = nullptr;
  // Used until StartFaxSources replaces it.
  uint32_t IntervalMs = 10000;
  // Set by StopFaxSources, cleared by StartFaxSources; while set, StartSource does nothing and
  // control calls fail.
  bool ShuttingDown = false;
  std::unique_ptr<TSRFaxWorkerThread> SRFax;
  std::unique_ptr<TEFaxWorkerThread> EFax;
  std::unique_ptr<TRingCentralWorkerThread> RingCentral;
};

// Never freed: a process that ends without the service's shutdown sequence must not wait
// for polling threads at exit, nor free them while they run.
TManager& Manager() {
  // Allocated on first use and never deleted, so no static destructor joins threads at exit.
  static TManager* const Instance = new TManager;
  return *Instance;
}

bool IsEnabled(TFaxSourceKind Kind) {
  switch (Kind) {
    case TFaxSourceKind::SRFax:
      return GetSRFaxSettings().Enabled;
    case TFaxSourceKind::EFax:
      return GetEFaxSettings().Enabled;
    case TFaxSourceKind::RingCentral:
      return GetRingCentralSettings().Enabled;
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

void SetEnabled(TFaxSourceKind Kind, bool Enabled) {
  switch (Kind) {
    case TFaxSourceKind::SRFax:
      UpdateSRFaxSettings([&](TSRFaxSettings& Settings) { Settings.Enabled = Enabled; });
      break;
    case TFaxSourceKind::EFax:
      UpdateEFaxSettings([&](TEFaxSettings& Settings) { Settings.Enabled = Enabled; });
      break;
    case TFaxSourceKind::RingCentral:
      UpdateRingCentralSettings([&](TRingCentralSettings& Settings) { Settings.Enabled = Enabled; });
      break;
  }
}

bool IsConfigured(TFaxSourceKind Kind) {
  switch (Kind) {
    case TFaxSourceKind::SRFax:
      return IsSRFaxConfigured();
    case TFaxSourceKind::EFax:
      return IsEFaxConfigured();
    case TFaxSourceKind::RingCentral:
      return IsRingCentralConfigured();
  }
  return false;
}

// Under the lock.
bool IsRunning(const TManager& State, TFaxSourceKind Kind) {
  switch (Kind) {
    case TFaxSourceKind::SRFax:
      return State.SRFax != nullptr;
    case TFaxSourceKind::EFax:
      return State.EFax != nullptr;
    case TFaxSourceKind::RingCentral:
      return State.RingCentral != nullptr;
  }
  return false;
}

// Under the lock: creates the source's thread unless it exists, the manager is shutting
// down or has no queue, or the source is disabled or not configured.
void StartSource(TManager& State, TFaxSourceKind Kind) {
  // A running source is left alone; ControlFaxSource stops it first when it wants a fresh thread.
  if (IsRunning(State, Kind) || State.ShuttingDown || !State.Queue) return;
  if (!IsEnabled(Kind) || !IsConfigured(Kind)) return;
  switch (Kind) {
    case TFaxSourceKind::SRFax:
      State.SRFax = std::make_unique<TSRFaxWorkerThread>(State.Queue, State.ShutdownEvent,
                                                         State.IntervalMs, true);
      break;
    case TFaxSourceKind::EFax:
      State.EFax = std::make_unique<TEFaxWorkerThread>(State.Queue, State.ShutdownEvent,
                                                       State.IntervalMs, false);
      break;
    case TFaxSourceKind::RingCentral: {
      // RingCentral's own interval wins when positive: 30000 gives 30000 ms, while 0 or a negative
      // value falls back to the manager's interval.
      const int Interval = GetRingCentralSettings().PollIntervalMs;
      State.RingCentral = std::make_unique<TRingCentralWorkerThread>(
          State.Queue, State.ShutdownEvent,
          Interval >= 1 ? static_cast<uint32_t>(Interval) : State.IntervalMs);
      break;
    }
  }
}

// Under the lock: forgets the thread and frees it, which waits for its current poll.
void StopSource(TManager& State, TFaxSourceKind Kind) {
  switch (Kind) {
    case TFaxSourceKind::SRFax:
      // Freeing the thread stops and joins it while the manager lock is held, so every other
      // manager call waits for the current poll.
      State.SRFax.reset();
      break;
    case TFaxSourceKind::EFax:
      State.EFax.reset();
      break;
    case TFaxSourceKind::RingCentral:
      State.RingCentral.reset();
      break;
  }
}

const char* SourceLogFormat(TFaxSourceKind Kind) {
  switch (Kind) {
    case TFaxSourceKind::SRFax:
      return "FaxSourceManager: SRFax source %s (enabled=%s running=%s)";
    case TFaxSourceKind::EFax:
      return "FaxSourceManager: eFax source %s (enabled=%s running=%s)";
    case TFaxSourceKind::RingCentral:
      return "FaxSourceManager: RingCentral source %s (enabled=%s running=%s)";
  }
  return "";
}

const char* TrueFalse(bool Value) { return Value ? "True" : "False"; }

// Under the lock, once the threads are gone: the faxes the sources handed in unstored (an
// eFax fax the store refused right after its fetch; the other sources hand on only what
// they stored) are stored as queued, for the next start to resume. eFax has let them go, so
// the queue, freed at shutdown, must not take them with it.
void KeepUnstoredFaxes(TWorkerQueue& Queue) {
  TDatabaseModel* Model = DatabaseModel();
  // Due or not: a fax whose first store failed waits for a later attempt, still unstored.
  while (TFaxInfo* Item = Queue.GetWaitingItem()) {
    Item->SetQueueState(TQueueState::Processing);
    const bool CloudFax = Item->Source == TWorkItemSource::wsSRFax ||
                          Item->Source == TWorkItemSource::wsEFax ||
                          Item->Source == TWorkItemSource::wsRingCentral;
    // Faxes of other sources, and faxes that already have a row, are skipped here.
    if (!CloudFax || Item->RowID >= 1) continue;
    const std::string Name = Item->GetName();
    try {
      if (!Model) throw std::runtime_error("no data model");
      // A new GUID only when the fax has no document id yet; an existing id is kept.
      if (Item->GetDocumentID().empty()) Item->SetDocumentID(NewGuidString());
      Item->State = TFaxState::Queued;
      // The row id InsertDoc returns becomes RowID.
      Item->RowID = Model->InsertDoc(*Item);
      LogFmt("Doc %s : fax %s from %s stored at shutdown, to be resumed at the next start",
             Item->GetDocumentID(), Name, WorkItemSourceName(Item->Source));
    } catch (const std::exception& Error) {
      // A failed store loses this fax only; the loop goes on with the next waiting item.
      LogFmt("FaxSourceManager: fax %s from %s could not be stored at shutdown and is lost: %s",
             Name, WorkItemSourceName(Item->Source), Error.what());
    }
  }
}

// Sources are started and stopped in this order.
constexpr TFaxSourceKind kAllSources[] = {TFaxSourceKind::SRFax, TFaxSourceKind::EFax,
                                          TFaxSourceKind::RingCentral};

}  // namespace

std::optional<TFaxSourceKind> ParseFaxSourceName(std::string_view Name) {
  // Trims blanks and lowercases ASCII letters: " eFax " gives "efax" and "RC" gives RingCentral;
  // anything else is unknown.
  std::string Key(TrimBlanks(Name));
  for (char& Ch : Key)
    if (Ch >= 'A' && Ch <= 'Z') Ch = static_cast<char>(Ch - 'A' + 'a');
  if (Key == "srfax") return TFaxSourceKind::SRFax;
  if (Key == "efax") return TFaxSourceKind::EFax;
  if (Key == "ringcentral" || Key == "rc") return TFaxSourceKind::RingCentral;
  return std::nullopt;
}

bool IsSRFaxConfigured() { return GetSRFaxSettings().Configured(); }

bool IsEFaxConfigured() { return GetEFaxSettings().Configured(); }

bool IsRingCentralConfigured() { return GetRingCentralSettings().Configured(); }

void StartFaxSources(TWorkerQueue* Queue, TEvent* ShutdownEvent, uint32_t IntervalMs) {
  TManager& State = Manager();
  std::lock_guard Lock(State.Lock);
  State.Queue = Queue;
  State.ShutdownEvent = ShutdownEvent;
  State.IntervalMs = IntervalMs;
  // Cleared so that sources can start again after an earlier StopFaxSources.
  State.ShuttingDown = false;
  for (const TFaxSourceKind Kind : kAllSources) StartSource(State, Kind);
}

void StopFaxSources() {
  TManager& State = Manager();
  std::lock_guard Lock(State.Lock);
  // Set before the threads go, so control calls that wait for the lock are refused once they get
  // it.
  State.ShuttingDown = true;
  for (const TFaxSourceKind Kind : kAllSources) StopSource(State, Kind);
  // Runs only after every thread has been joined, so no source adds to the queue while it is
  // emptied.
  if (State.Queue) KeepUnstoredFaxes(*State.Queue);
  // Without a queue, StartSource refuses until the next StartFaxSources.
  State.Queue = nullptr;
}

bool ControlFaxSource(std::string_view Name, int Enable, std::string_view Verb,
                      std::string& Message) {
  Message.clear();
  const std::optional<TFaxSourceKind> Kind = ParseFaxSourceName(Name);
  if (!Kind) {
    Message = "Unknown source: " + std::string(Name);
    return false;
  }
  TManager& State = Manager();
  std::lock_guard Lock(State.Lock);
  if (State.ShuttingDown) {
    Message = "Service is shutting down";
    return false;
  }
  // Enable -1 keeps the setting as it is, so a restart of a disabled source leaves it stopped.
  if (Enable == 0 || Enable == 1) SetEnabled(*Kind, Enable == 1);
  // Stop then start: a stop request sets Enabled false, frees the thread, and StartSource then
  // returns early, logging enabled=False running=False.
  StopSource(State, *Kind);
  StartSource(State, *Kind);
  // Running is read after the start attempt: an enabled but unconfigured source logs
  // running=False, yet the call still returns true.
  LogFmt(SourceLogFormat(*Kind), std::string(Verb), TrueFalse(IsEnabled(*Kind)),
         TrueFalse(IsRunning(State, *Kind)));
  return true;
}

bool RestartFaxSource(std::string_view Name, std::string& Message) {
  return ControlFaxSource(Name, -1, "restarted", Message);
}

bool StartFaxSource(std::string_view Name, std::string& Message) {
  return ControlFaxSource(Name, 1, "started", Message);
}

bool StopFaxSource(std::string_view Name, std::string& Message) {
  return ControlFaxSource(Name, 0, "stopped", Message);
}

bool IsFaxSourceRunning(std::string_view Name) {
  const std::optional<TFaxSourceKind> Kind = ParseFaxSourceName(Name);
  if (!Kind) return false;
  TManager& State = Manager();
  std::lock_guard Lock(State.Lock);
  return IsRunning(State, *Kind);
}

bool IsFaxSourceEnabled(std::string_view Name) {
  const std::optional<TFaxSourceKind> Kind = ParseFaxSourceName(Name);
  if (!Kind) return false;
  // Taken so the read does not interleave with a SetEnabled done under the same lock by
  // ControlFaxSource.
  std::lock_guard Lock(Manager().Lock);
  return IsEnabled(*Kind);
}

bool IsFaxSourceConfigured(std::string_view Name) {
  const std::optional<TFaxSourceKind> Kind = ParseFaxSourceName(Name);
  if (!Kind) return false;
  std::lock_guard Lock(Manager().Lock);
  return IsConfigured(*Kind);
}

}  // namespace orv
