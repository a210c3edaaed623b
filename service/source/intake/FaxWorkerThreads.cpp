/*
 * Binds each of the three cloud fax sources to the shared polling loop of TFaxPollingThread. A
 * constant variant gives the loop its log texts, its work item source and two flags. Each thread
 * class supplies the credential check, the listing, and what follows a fax that the queue accepts,
 * refuses or has seen before. Every constructor starts polling as its last step, and every
 * destructor stops it. The eFax thread stores each fax while it lists, and the RingCentral thread
 * keeps a date cursor that CycleDone moves forward only after a complete listing.
 */
#include "intake/FaxWorkerThreads.h"

#include <algorithm>
#include <chrono>

#include "core/IniUtils.h"
#include "core/Logging.h"
#include "intake/EFaxSource.h"
#include "intake/RingCentralSource.h"
#include "intake/SRFaxSource.h"

namespace orv {

namespace {

// The texts are taken by position and come in the same order in all three variants, so a text
// moved in one list is logged for the wrong event.
const TFaxPollingVariant kSRFaxVariant{"SRFax worker thread created with %dms polling interval",
                                       "SRFax worker thread started",
                                       "SRFax worker: No credentials configured, skipping poll",
                                       "SRFax worker: Found %d new faxes",
                                       "SRFax worker: No new faxes found",
                                       "SRFax worker exception: %s",
                                       "SRFax worker: fax %s was taken in before (repeat); marking "
                                       "it viewed, not storing it again",
                                       "SRFax worker: fax %s was stored before (doc %s) and taken "
                                       "no further; queueing that document, not storing it again",
                                       "SRFax worker: fax %s could not be stored, leaving it "
                                       "unread for next poll: %s",
                                       "SRFax worker: Shutdown/stop signal received",
                                       "SRFax worker thread finished",
                                       "SRFax worker thread destroyed",
                                       TWorkItemSource::wsSRFax,
                                       false,
                                       false};

// Differs from the SRFax variant in its repeat and could-not-store texts and in both trailing
// flags, which are set to true here.
const TFaxPollingVariant kEFaxVariant{"EFax worker thread created with %dms polling interval",
                                      "EFax worker thread started",
                                      "EFax worker: No credentials configured, skipping poll",
                                      "EFax worker: Found %d new faxes",
                                      "EFax worker: No new faxes found",
                                      "EFax worker exception: %s",
                                      "EFax worker: fax %s was taken in before (repeat); not "
                                      "storing it again",
                                      "EFax worker: fax %s was stored before (doc %s) and taken "
                                      "no further; queueing that document, not storing it again",
                                      "EFax worker: fax %s could not be stored yet, handing it on "
                                      "unstored: %s",
                                      "EFax worker: Shutdown/stop signal received",
                                      "EFax worker thread finished",
                                      "EFax worker thread destroyed",
                                      TWorkItemSource::wsEFax,
                                      true,
                                      true};

// Sets the first trailing flag like eFax and the second like SRFax.
const TFaxPollingVariant kRingCentralVariant{
    "RingCentral worker thread created with %dms polling interval",
    "RingCentral worker thread started",
    "RingCentral worker: no credentials configured, skipping poll",
    "RingCentral worker: found %d new fax(es)",
    "RingCentral worker: no new faxes",
    "RingCentral worker exception: %s",
    "RingCentral worker: fax %s was taken in before (repeat); marking it read, not storing it "
    "again",
    "RingCentral worker: fax %s was stored before (doc %s) and taken no further; queueing that "
    "document, not storing it again",
    "RingCentral worker: fax %s could not be stored, leaving it Unread for next poll: %s",
    "RingCentral worker: shutdown/stop signal received",
    "RingCentral worker thread finished",
    "RingCentral worker thread destroyed",
    TWorkItemSource::wsRingCentral,
    true,
    false};

}  // namespace

TSRFaxWorkerThread::TSRFaxWorkerThread(TWorkerQueue* AWorkerQueue, TEvent* AShutdownEvent,
                                       uint32_t APollingIntervalMs, bool AMarkAsViewed)
    : TFaxPollingThread(kSRFaxVariant, AWorkerQueue, AShutdownEvent, APollingIntervalMs),
      FMarkAsViewed(AMarkAsViewed) {
  // Called last, after FMarkAsViewed has its value, so nothing that StartPolling sets going can
  // read the flag before it is set.
  StartPolling();
}

// Stopping in the most-derived destructor keeps the loop from reaching these overrides once this
// part of the object is gone; the base destructor runs only afterwards.
TSRFaxWorkerThread::~TSRFaxWorkerThread() { StopPolling(); }

bool TSRFaxWorkerThread::HasCredentials() const { return GetSRFaxSettings().Configured(); }

TFaxInfoList TSRFaxWorkerThread::ListFaxes() { return ListSRFaxInbox(AbortEvents()); }

void TSRFaxWorkerThread::ItemAccepted(const std::string& Name, TDateTime) {
  // Not abandoned at a stop: the queue holds the fax now.
  if (FMarkAsViewed) MarkSRFaxViewed(Name, {}, MarkDeadline());
}

void TSRFaxWorkerThread::ItemRepeated(const std::string& Name, TDateTime FaxDate) {
  // A repeat gets the same follow-up as an accepted fax, so a fax seen before is still marked
  // viewed when FMarkAsViewed is set.
  ItemAccepted(Name, FaxDate);
}

bool TSRFaxWorkerThread::ItemRefused(std::unique_ptr<TFaxInfo> Item) {
  LogFmt("SRFax worker: queue full, leaving fax %s unread for next poll", Item->GetName());
  // False ends this poll's hand-off; the fax is left unmarked, to be listed again at the next
  // poll.
  return false;
}

TEFaxWorkerThread::TEFaxWorkerThread(TWorkerQueue* AWorkerQueue, TEvent* AShutdownEvent,
                                     uint32_t APollingIntervalMs, bool ADownloadViewed)
    : TFaxPollingThread(kEFaxVariant, AWorkerQueue, AShutdownEvent, APollingIntervalMs),
      FDownloadViewed(ADownloadViewed) {
  StartPolling();
}

TEFaxWorkerThread::~TEFaxWorkerThread() { StopPolling(); }

bool TEFaxWorkerThread::HasCredentials() const { return GetEFaxSettings().Configured(); }

TFaxInfoList TEFaxWorkerThread::ListFaxes() {
  // eFax lets a fax go once its image is fetched: each is stored (or found stored) at once,
  // before the next fetch.
  return ListEFaxFaxes(FDownloadViewed, AbortEvents(), [this](std::unique_ptr<TFaxInfo>& Item) {
    // Each fetched fax is tagged and taken in at once, and the callback answers false only when
    // TakeIn finds a repeat.
    Item->Source = TWorkItemSource::wsEFax;
    Item->SetTimestamp(std::chrono::system_clock::now());
    return TakeIn(Item) != TTakeIn::Repeat;
  });
}

void TEFaxWorkerThread::ItemAccepted(const std::string&, TDateTime) {}

void TEFaxWorkerThread::ItemRepeated(const std::string&, TDateTime) {}

void TEFaxWorkerThread::ItemLeftOver(std::unique_ptr<TFaxInfo> Item) {
  // eFax counts the fax as downloaded and will not list it again: it must be kept here.
  // The listing checked it for a repeat and stored it when it could.
  StoreEFaxAtStop(std::move(Item));
}

bool TEFaxWorkerThread::ItemRefused(std::unique_ptr<TFaxInfo> Item) {
  // True, unlike SRFax and RingCentral: the hand-off goes on with the next fax, because
  // StoreRefusedEFax keeps this one.
  StoreRefusedEFax(std::move(Item));
  return true;
}

TRingCentralWorkerThread::TRingCentralWorkerThread(TWorkerQueue* AWorkerQueue,
                                                   TEvent* AShutdownEvent,
                                                   uint32_t APollingIntervalMs)
    : TFaxPollingThread(kRingCentralVariant, AWorkerQueue, AShutdownEvent, APollingIntervalMs) {
  // A token of earlier settings is not reused by a thread started for new ones.
  ClearRingCentralAuth();
  StartPolling();
}

TRingCentralWorkerThread::~TRingCentralWorkerThread() { StopPolling(); }

bool TRingCentralWorkerThread::HasCredentials() const {
  return GetRingCentralSettings().Configured();
}

TFaxInfoList TRingCentralWorkerThread::ListFaxes() {
  // Reset for each listing, so CycleDone sees only the faxes accepted in this cycle, with
  // TDateTime{} standing for none. FEarliestFailed and FComplete go to PullFaxes and are read back
  // by CycleDone.
  FNewestAccepted = TDateTime{};
  return PullFaxes(FEarliestFailed, FComplete, AbortEvents());
}

void TRingCentralWorkerThread::ItemAccepted(const std::string& Name, TDateTime FaxDate) {
  // Keeps the newest date over accepted and repeated faxes; that date is the cursor candidate.
  FNewestAccepted = std::max(FNewestAccepted, FaxDate);
  // Not abandoned at a stop: the queue holds the fax now.
  MarkRingCentralRead(Name, {}, MarkDeadline());
}

void TRingCentralWorkerThread::ItemRepeated(const std::string& Name, TDateTime FaxDate) {
  ItemAccepted(Name, FaxDate);
}

bool TRingCentralWorkerThread::ItemRefused(std::unique_ptr<TFaxInfo> Item) {
  LogFmt("RingCentral worker: queue full, leaving fax %s Unread for next poll", Item->GetName());
  return false;
}

// Example: faxes accepted up to 10:05:00, a fetch failure at 10:03:00 and a refused fax at
// 10:04:00 give HeldBack 10:03:00 and a candidate of 10:02:59.999. With nothing accepted, the
// candidate stays zero and the cursor does not move.
void TRingCentralWorkerThread::CycleDone(const std::vector<TDateTime>& NotTaken) {
  TDateTime Candidate = FNewestAccepted;
  // Neither a fax that could not be fetched nor one the queue did not take may fall behind
  // the cursor: the next listing starts after the cursor.
  TDateTime HeldBack = FEarliestFailed;
  for (const TDateTime Date : NotTaken)
    if (Date > TDateTime{} && (HeldBack == TDateTime{} || Date < HeldBack)) HeldBack = Date;
  if (HeldBack > TDateTime{} && Candidate >= HeldBack)
    Candidate = HeldBack - std::chrono::milliseconds(1);
  // An incomplete listing leaves the candidate at zero, which the check below never takes.
  if (!FComplete) Candidate = TDateTime{};
  // The cursor only moves forward: a candidate at or before the current cursor changes nothing,
  // and the saved copy is written only when the cursor moves.
  if (Candidate > GetRingCentralCursor()) {
    SetRingCentralCursor(Candidate);
    SaveRingCentralCursor(Candidate);
    LogDebugFmt("RingCentral worker: advanced cursor to %s", FormatIsoUtcDate(Candidate));
  }
}

}  // namespace orv
