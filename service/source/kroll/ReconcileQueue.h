#pragma once
// The reconcile poller, which compares what was sent to Kroll with what the pharmacist
// filled, and its [reconcile] settings.
//
// TReconcileQueue runs one thread. Its first pass starts two minutes after creation, each
// later one interval_minutes after the previous pass ended. A pass (direct uplink mode
// only; with the relay it stays idle and says so once) seeds pending rows for the to-dos
// of documents stored within window_days, then looks up to 200 pending to-dos in Kroll:
// a resolved one is stored with its sent-versus-filled comparison, an open or vanished
// one is counted as checked, or given up once its document is older than window_days. A
// to-do whose lookup failed is left untouched in the store; the next pass looks it up
// after the other pending ones, so failing lookups cannot starve the rest.
//
// Threads: the poller's thread calls the store and the direct Kroll link. The destructor
// stops it within one wait slice or between two to-dos of a running pass; so does the
// shutdown event.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/DateTime.h"
#include "platform/Event.h"

namespace orv {

struct TReconcileItem;

// [reconcile] settings; read and replaced as whole snapshots (thread-safe).
struct TReconcileSettings {
  bool Enabled = true;
  int IntervalMinutes = 1;
  int WindowDays = 14;
};
TReconcileSettings GetReconcileSettings();
void SetReconcileSettings(const TReconcileSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateReconcileSettings(const std::function<void(TReconcileSettings&)>& Change);

class TReconcileQueue {
 public:
  using TClock = std::function<TDateTime()>;

  // Starts the poller's thread at once. ShutdownEvent (may be null) ends the thread when
  // set; Clock (default: the system clock) decides when passes are due and when a to-do
  // is given up.
  explicit TReconcileQueue(TEvent* ShutdownEvent, TClock Clock = {});
  ~TReconcileQueue();
  TReconcileQueue(const TReconcileQueue&) = delete;
  TReconcileQueue& operator=(const TReconcileQueue&) = delete;

  // One pass, on the calling thread (passes never overlap). Store failures raise.
  void RunPass();

 private:
  void PollLoop();
  // False when the lookup failed (the row is then left as it was).
  bool ReconcileOne(const TReconcileItem& Item);
  void MarkCheckedOrExpired(const TReconcileItem& Item, const std::string& Reason);
  bool StopRequested() const;

  TEvent* const FShutdownEvent;
  const TClock FClock;
  std::atomic<bool> FTerminating{false};
  TEvent FStop{true, false};
  std::mutex FPassLock;
  bool FModeWarned = false;           // under FPassLock
  std::set<int32_t> FFailedLastPass;  // row ids; under FPassLock
  std::thread FWorker;                // last: started once the rest is made
};

// The running poller, published by the service worker; null when there is none.
void SetReconcileQueue(std::shared_ptr<TReconcileQueue> Queue);
void ClearReconcileQueue();
std::shared_ptr<TReconcileQueue> GetReconcileQueue();

}  // namespace orv
