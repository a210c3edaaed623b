#pragma once
// The polling threads of the cloud fax sources (SRFax, eFax, RingCentral). They share one
// loop, TFaxPollingThread: at a fixed interval list the source's new faxes, hand each to
// the intake queue and follow up on what the queue took or refused. Each source gives its
// log texts and loop differences as a TFaxPollingVariant and its listing and follow-ups as
// overrides.
//
// Threads: constructed and destroyed by the fax source manager; the poll and everything a
// variant does run on the thread itself. Destroying a thread waits for its current poll,
// which the stop event cuts short (transfers in progress are abandoned).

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

// One source's texts (each a format with the arguments its name says) and loop differences.
struct TFaxPollingVariant {
  const char* Created;  // %d: the interval in ms
  const char* Started;
  const char* NoCredentials;
  const char* Found;      // %d: the number of faxes listed
  const char* NoFaxes;    // written at debug level only
  const char* Exception;  // %s: the message
  const char* Signal;
  const char* Finished;
  const char* Destroyed;
  TWorkItemSource Source;
  // True: the loop ends after a cycle in which termination was requested, without waiting.
  // False: a cycle that finds termination requested when it has listed faxes frees them and
  // ends the loop at once.
  bool CheckTerminatedBeforeWait;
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
  // The queue took an item (it belongs to the queue now); Name and FaxDate are the item's.
  virtual void ItemAccepted(const std::string& Name, TDateTime FaxDate) = 0;
  // The queue refused Item (still owned here). True: go on with the next item.
  virtual bool ItemRefused(std::unique_ptr<TFaxInfo> Item) = 0;
  // After the items of a non-empty listing were handed on. NotTaken: the dates of the items
  // the queue did not take (refused, or not reached), in list order.
  virtual void CycleDone(const std::vector<TDateTime>& NotTaken) { (void)NotTaken; }

  // The events that abandon a transfer in progress: the shutdown and the stop event.
  THttpAbort AbortEvents() const { return {FShutdownEvent, &FStopEvent}; }
  bool StopRequested() const {
    return Terminated() || FStopEvent.IsSet() || FShutdownEvent->IsSet();
  }

  void Execute() override;

 private:
  // False when the loop is to end at once.
  bool PollCycle();

  const TFaxPollingVariant& FVariant;
  TWorkerQueue* const FWorkerQueue;
  TEvent* const FShutdownEvent;
  TEvent FStopEvent{true};
  const uint32_t FPollingIntervalMs;
  bool FStopped = false;
};

}  // namespace orv
