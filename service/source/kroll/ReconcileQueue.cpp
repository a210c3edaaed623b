/*
 * Runs the background passes that check queued to-dos against Kroll and record how each one ends.
 * The constructor starts a worker thread that waits two minutes, then calls RunPass at the
 * configured interval until the queue is destroyed or the shutdown event is set. Each pass seeds
 * new rows in the store, takes up to 200 pending ones and hands each to ReconcileOne, which looks
 * the to-do up and marks it resolved, checked or expired. Settings sit in a process-wide record
 * and are reread at each use, so a change takes effect from the next pass.
 */
#include "kroll/ReconcileQueue.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/CrashReporter.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/Published.h"
#include "core/SettingsRecord.h"
#include "kroll/KrollBackend.h"
#include "kroll/RxReconcileCompare.h"
#include "store/DbProxy.h"
#include "store/DocLogger.h"

namespace orv {

namespace {

constexpr int32_t kMaxItemsPerPass = 200;
constexpr auto kFirstPassDelay = std::chrono::minutes(2);
constexpr uint32_t kShutdownWaitMs = 5000;
constexpr uint32_t kPlainWaitMs = 250;

TSettingsRecord<TReconcileSettings> GSettings;
TPublished<TReconcileQueue> GReconcileQueue;

// The settings in force, read afresh at each use; numbers below 1 count as 1.
TReconcileSettings CurrentSettings() {
  TReconcileSettings Settings = GetReconcileSettings();
  // The clamp stops a 0 interval from causing back-to-back passes and a 0 window from expiring
  // every row: 0 becomes 1.
  Settings.IntervalMinutes = std::max(1, Settings.IntervalMinutes);
  Settings.WindowDays = std::max(1, Settings.WindowDays);
  return Settings;
}

// "True" in any letter case, blanks around it ignored.
bool IsTrueText(std::string_view Text) {
  Text = TrimBlanks(Text);
  if (Text.size() != 4) return false;
  for (size_t Index = 0; Index < 4; ++Index) {
    // OR-ing 0x20 folds A-Z to a-z, and no other byte maps onto these four letters. So "TRUE", "
    // true " and "True" match, while "1" and "yes" do not.
    if ((Text[Index] | 0x20) != "true"[Index]) return false;
  }
  return true;
}

std::string XmlText(const pugi::xml_document& Document) {
  std::ostringstream Out;
  // format_raw with an empty indent writes the document with no added line breaks or indentation.
  Document.save(Out, "", pugi::format_raw);
  return Out.str();
}

}  // namespace

TReconcileSettings GetReconcileSettings() {
  return GSettings.Get();
}

void SetReconcileSettings(const TReconcileSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateReconcileSettings(const std::function<void(TReconcileSettings&)>& Change) {
  GSettings.Update(Change);
}

TReconcileQueue::TReconcileQueue(TEvent* ShutdownEvent, TClock Clock)
    : FShutdownEvent(ShutdownEvent),
      FClock(Clock ? std::move(Clock) : TClock([] { return std::chrono::system_clock::now(); })),
      FWorker([this] { PollLoop(); }) {}

TReconcileQueue::~TReconcileQueue() {
  // FTerminating is set before FStop so that the woken loop sees it and leaves. join then waits
  // for any pass under way, which checks StopRequested between items.
  FTerminating = true;
  FStop.Set();
  if (FWorker.joinable()) FWorker.join();
}

bool TReconcileQueue::StopRequested() const {
  return FTerminating || (FShutdownEvent != nullptr && FShutdownEvent->IsSet());
}

void TReconcileQueue::PollLoop() {
  const TReconcileSettings Started = CurrentSettings();
  LogFmt("Reconcile poller started (every %d min, window %d days)", Started.IntervalMinutes,
         Started.WindowDays);
  TDateTime Next = FClock() + kFirstPassDelay;
  while (!FTerminating) {
    if (FShutdownEvent != nullptr) {
      // A result of 0 stands for the first event listed, the shutdown event, so only that event
      // ends the loop here; FStop just wakes the wait. The waits are bounded (5 s, or 250 ms
      // without an event), so the clock is rechecked that often.
      if (TEvent::WaitForAny({FShutdownEvent, &FStop}, kShutdownWaitMs) == 0) break;
    } else {
      FStop.WaitFor(kPlainWaitMs);
    }
    if (FTerminating) break;
    // Nothing runs before Next, so the first pass comes about two minutes after start.
    if (FClock() < Next) continue;
    try {
      RunPass();
    } catch (const std::exception& Error) {
      LogFmt("Reconcile pass failed: %s: %s", ExceptionClassName(Error), Error.what());
      ReportHandled(Error, "ReconcileQueue.RunPass");
    }
    // Next is also set after a failed pass, so an error waits a full interval before the next try.
    // The interval is read at this point, so a changed setting applies from this wait.
    Next = FClock() + std::chrono::minutes(CurrentSettings().IntervalMinutes);
  }
  Log("Reconcile poller stopped");
}

void TReconcileQueue::RunPass() {
  // Held for the whole pass, so passes never overlap in their use of the store, FFailedLastPass or
  // FModeWarned.
  std::lock_guard Guard(FPassLock);
  if (EffectiveUplinkMode() == TUplinkMode::Pellwire) {
    // The warning is logged once per queue object; while that mode is in effect, the pass returns
    // without touching the store.
    if (!FModeWarned) {
      Log("Reconcile: Pellwire transport is active - ToDo reconciliation runs only over the "
          "direct Kroll link, poller stays idle");
      FModeWarned = true;
    }
    return;
  }
  TDatabaseModel* Store = DatabaseModel();
  if (Store == nullptr) return;
  const TReconcileSettings Settings = CurrentSettings();
  const int32_t Added = Store->SeedReconciliation(Settings.WindowDays);
  if (Added > 0) LogFmt("Reconcile: %d new ToDo(s) queued for reconciliation", Added);

  // Rows whose lookup failed last time stay first in the store's order; taking them last
  // here lets the other pending rows have their turn.
  TReconcileItemList Items = Store->GetPendingReconciliations(
      kMaxItemsPerPass + static_cast<int32_t>(FFailedLastPass.size()));
  // Extra rows are fetched so that the deferred ones can be moved back. With 3 failures last pass,
  // 203 rows are fetched, those 3 go to the end in stable order, and the cut to 200 drops them
  // when 200 others are pending.
  std::stable_partition(Items.begin(), Items.end(), [this](const TReconcileItem& Item) {
    return FFailedLastPass.count(Item.Id) == 0;
  });
  if (Items.size() > static_cast<size_t>(kMaxItemsPerPass)) Items.resize(kMaxItemsPerPass);
  if (Items.empty()) return;

  LogFmt("Reconcile: checking %d pending ToDo(s) against Kroll", static_cast<int32_t>(Items.size()));
  std::set<int32_t> Failed;
  for (const TReconcileItem& Item : Items) {
    if (StopRequested()) break;
    if (!ReconcileOne(Item)) Failed.insert(Item.Id);
  }
  // Only this pass's failures are kept; a row not reached because of a stop request leaves the
  // set.
  FFailedLastPass = std::move(Failed);
}

bool TReconcileQueue::ReconcileOne(const TReconcileItem& Item) {
  TXmlDocumentPtr Reply;
  std::string ErrorText;
  // Only a failed lookup counts as a failure and defers the row to the end of the next pass; every
  // other outcome below returns true.
  if (!LookupTodo(Item.TodoId, "", true, Reply, ErrorText) || !Reply) {
    LogFmt("Reconcile: ToDo %s lookup failed: %s", Item.TodoId, ErrorText);
    return false;
  }
  const pugi::xml_node Node = Reply->select_node("//todo").node();
  if (!Node || TrimBlanks(Node.attribute("Id").value()).empty()) {
    MarkCheckedOrExpired(Item, "is gone from Kroll's ToDo search");
    return true;
  }
  if (!IsTrueText(Node.attribute("resolved").value())) {
    MarkCheckedOrExpired(Item, "is still unresolved");
    return true;
  }
  const std::string Changes = CompareSentWithFilled(Item.TodoJson, Item.TodoId, Node);
  // The raw reply text is stored together with the comparison result.
  DatabaseModel()->MarkReconciliationResolved(Item.Id, XmlText(*Reply), Changes);
  const std::string Filled(TrimBlanks(Node.attribute("filledrxnum").value()));
  // "0" counts as no filled prescription, just as an empty attribute does.
  if (!Filled.empty() && Filled != "0") {
    LogFmt("Reconcile: ToDo %s (doc %s) resolved as filled rx %s - stored for scoring",
           Item.TodoId, Item.DocumentID, Filled);
    DocLog(Item.DocumentID, "Kroll ToDo %s resolved: pharmacist filled rx %s (reconciliation stored)",
           Item.TodoId, Filled);
  } else {
    LogFmt("Reconcile: ToDo %s (doc %s) resolved without a filled rx (resolvedtype %s) - stored",
           Item.TodoId, Item.DocumentID, std::string(Node.attribute("resolvedtype").value()));
    DocLog(Item.DocumentID, "Kroll ToDo %s resolved without a filled Rx (reconciliation stored)",
           Item.TodoId);
  }
  return true;
}

void TReconcileQueue::MarkCheckedOrExpired(const TReconcileItem& Item, const std::string& Reason) {
  const int WindowDays = CurrentSettings().WindowDays;
  TDatabaseModel* Store = DatabaseModel();
  // A zero FaxDate never expires. With WindowDays 14, a fax older than 336 hours is marked
  // expired, and a newer one is marked checked.
  if (Item.FaxDate > TDateTime{} &&
      FClock() - Item.FaxDate > std::chrono::hours(24) * WindowDays) {
    Store->MarkReconciliationExpired(Item.Id);
    // CheckCount + 1 includes the check being made now.
    LogFmt("Reconcile: ToDo %s (doc %s) %s after %d days / %d checks - marked never-resolved, no "
           "further polls",
           Item.TodoId, Item.DocumentID, Reason, WindowDays, Item.CheckCount + 1);
  } else {
    Store->MarkReconciliationChecked(Item.Id);
  }
}

void SetReconcileQueue(std::shared_ptr<TReconcileQueue> Queue) {
  GReconcileQueue.Set(std::move(Queue));
}

void ClearReconcileQueue() { GReconcileQueue.Clear(); }

std::shared_ptr<TReconcileQueue> GetReconcileQueue() { return GReconcileQueue.Get(); }

}  // namespace orv
