#pragma once
// The polling threads of the cloud fax sources (SRFax, eFax, RingCentral). They share one
// loop, TFaxPollingThread: at a fixed interval list the source's new faxes, store each one
// as its document's first row and hand it to the intake queue, and follow up on what the
// queue took or refused. Each source gives its log texts and loop differences as a
// TFaxPollingVariant and its listing and follow-ups as overrides.
//
// A fax is stored before it is handed on, and marked (viewed, read) only after both, so a
// fax its service has let go is in the store whatever happens to the process (eFax, which
// lets a fax go when its image is fetched: from its store right after the fetch); the start
// of the next run resumes what the queue had not finished. A listed fax that the queue holds,
// or whose stored document went on, was taken in before: it is logged as a repeat and given
// the variant's repeat follow-up (marked), so a mark that failed once cannot double it. A
// listed fax whose stored document was taken no further (state None) is handed on as that
// document, not stored again.
//
// Threads: constructed and destroyed by the fax source manager; the poll, the store and
// everything a variant does run on the thread itself. Destroying a thread waits for its
// current poll, which the stop event cuts short (listing and fetching transfers are
// abandoned; the mark of a fax the queue took is not, but ends within kMarkTimeLimit).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/DataModel.h"
#include "intake/HttpJson.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace orv {

class TWorkerQueue;

// The most faxes one poll of a source fetches: each is held in memory until the intake
// queue takes it, so a full inbox must not fetch without bound. The rest stays unread (or
// undownloaded) on the service and comes with the next poll.
inline constexpr size_t kMaxFaxesPerPoll = 25;

// The longest the marking (viewed, read) of a fax the queue took may run. A stop does not
// abandon it, since a fax left unmarked is listed again, but waits no longer than this.
inline constexpr std::chrono::seconds kMarkTimeLimit{10};

// One source's texts (each a format with the arguments its name says) and loop differences.
struct TFaxPollingVariant {
  const char* Created;  // %d: the interval in ms
  const char* Started;
  const char* NoCredentials;
  const char* Found;      // %d: the number of faxes listed
  const char* NoFaxes;    // written at debug level only
  const char* Exception;  // %s: the message
  const char* Repeat;     // %s: the fax's name
  const char* Resumed;    // %s: the fax's name, %s: the stored document's id
  const char* NotStored;  // %s: the fax's name, %s: the message
  const char* Signal;
  const char* Finished;
  const char* Destroyed;
  TWorkItemSource Source;
  // True: the loop ends after a cycle in which termination was requested, without waiting.
  // False: a cycle that finds termination requested when it has listed faxes frees them and
  // ends the loop at once.
  bool CheckTerminatedBeforeWait;
  // True: the listing itself lets a fax go at the source (eFax counts a fetched fax as
  // downloaded). The listing then stores each fax, a fax that cannot be stored is still
  // handed on (the pipeline stores it), and when only this source stops (the service runs
  // on), the listed faxes are still handed to the queue. False: a fax that cannot be stored
  // is not handed on and stays at the source, unmarked, for the next poll.
  bool LetGoByListing;
};

// What checking a listed fax against the queue and the store, and storing it, came to.
enum class TTakeIn {
  Stored,     // new: stored now as its document's first row (RowID set)
  Resumed,    // stored before and taken no further: the item is now that stored document
  Repeat,     // the queue holds it, or its stored document went on: not to be handed on
  NotStored,  // new, but it could not be stored (logged): the item has no row
};

class TFaxPollingThread : public TThread {
 public:
  ~TFaxPollingThread() override;

  uint32_t PollingIntervalMs() const { return FPollingIntervalMs; }

 protected:
  // Starts the thread. AWorkerQueue and AShutdownEvent are not owned and must outlive the
  // object. Raises std::invalid_argument "WorkerQueue cannot be nil" or "ShutdownEvent
  // handle cannot be 0".
  TFaxPollingThread(const TFaxPollingVariant& AVariant, TWorkerQueue* AWorkerQueue,
                    TEvent* AShutdownEvent, uint32_t APollingIntervalMs);

  // Starts the loop; the most derived constructor calls it last, so that overrides are
  // ready before the thread calls them.
  void StartPolling();
  // Ends the loop and waits for it, then logs the destroyed line; the most derived
  // destructor calls it first, while overrides are still valid. Safe twice.
  void StopPolling();

  // Whether every credential setting of the source is non-empty.
  virtual bool HasCredentials() const = 0;
  // The new faxes, oldest first where the source orders them.
  virtual TFaxInfoList ListFaxes() = 0;
  // The queue took an item (it belongs to the queue now); Name and FaxDate are the listed
  // fax's.
  virtual void ItemAccepted(const std::string& Name, TDateTime FaxDate) = 0;
  // The queue refused Item (still owned here). True: go on with the next item.
  virtual bool ItemRefused(std::unique_ptr<TFaxInfo> Item) = 0;
  // A listed fax that was taken in before (logged already); not handed on.
  virtual void ItemRepeated(const std::string& Name, TDateTime FaxDate) = 0;
  // A listed fax that was not handed on: a stop came first, a refusal ended the hand-off, or
  // the hand-off failed (Source and Timestamp set). By default it is freed: the source
  // still offers it.
  virtual void ItemLeftOver(std::unique_ptr<TFaxInfo> Item) { (void)Item; }
  // After the items of a non-empty listing were handed on. NotTaken: the dates of the items
  // the queue did not take (refused, or not reached), in list order.
  virtual void CycleDone(const std::vector<TDateTime>& NotTaken) { (void)NotTaken; }

  // The events that abandon a transfer in progress: the shutdown and the stop event.
  THttpAbort AbortEvents() const { return {FShutdownEvent, &FStopEvent}; }
  bool StopRequested() const {
    return Terminated() || FStopEvent.IsSet() || FShutdownEvent->IsSet();
  }
  bool ShutdownRequested() const { return FShutdownEvent->IsSet(); }
  // When a mark begun now must be given up.
  static THttpDeadline MarkDeadline() { return std::chrono::steady_clock::now() + kMarkTimeLimit; }
  // Checks a listed fax (Source set) against the queue and the store by its Source and
  // SourceFilename and, when it is new, stores it (StoreFirstDocument). Logs a repeat, a
  // resumed document and a failed store with the variant's lines. A store that cannot be
  // asked counts as no such fax (logged): a double beats a loss. Never raises.
  TTakeIn TakeIn(std::unique_ptr<TFaxInfo>& Item);

  void Execute() override;

 private:
  // False when the loop is to end at once.
  bool PollCycle();
  // Whether the next listed fax may still be handed to the queue.
  bool MayHandOn() const;
  // Stores List's faxes (those the listing has not stored) and hands them to the queue in
  // order, as long as MayHandOn; those handed on, found to be repeats or left at their
  // source unstored are taken out of List, the rest stay in it.
  void HandOn(TFaxInfoList& List);

  const TFaxPollingVariant& FVariant;
  TWorkerQueue* const FWorkerQueue;
  TEvent* const FShutdownEvent;
  TEvent FStopEvent{true};
  const uint32_t FPollingIntervalMs;
  bool FStopped = false;
};

}  // namespace orv
