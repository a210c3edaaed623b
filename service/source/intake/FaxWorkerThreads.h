#pragma once
// The polling threads of the three cloud fax sources, each the shared polling loop
// (intake/FaxPollingThread.h) with its source's listing and follow-ups.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "intake/FaxPollingThread.h"

namespace orv {

// SRFax: after each stored and accepted (or repeated) fax marks it viewed when
// MarkAsViewed; a refused fax stays unread (and stored) and ends the hand-off for this poll.
class TSRFaxWorkerThread final : public TFaxPollingThread {
 public:
  TSRFaxWorkerThread(TWorkerQueue* AWorkerQueue, TEvent* AShutdownEvent,
                     uint32_t APollingIntervalMs, bool AMarkAsViewed);
  ~TSRFaxWorkerThread() override;
  bool MarkAsViewed() const { return FMarkAsViewed; }

 protected:
  bool HasCredentials() const override;
  TFaxInfoList ListFaxes() override;
  void ItemAccepted(const std::string& Name, TDateTime FaxDate) override;
  bool ItemRefused(std::unique_ptr<TFaxInfo> Item) override;
  void ItemRepeated(const std::string& Name, TDateTime FaxDate) override;

 private:
  const bool FMarkAsViewed;
};

// eFax: counts a fetched fax as downloaded and lists it no more, so the listing stores each
// fax right after its image is fetched, and every fetched fax is kept: handed to the queue
// also when only this source stops; when the full queue refuses it or the service stops, it
// stays in the store (stored then when the listing could not) and is resumed at the next
// start, or restarted from the administration side. The hand-off goes on after a refusal.
class TEFaxWorkerThread final : public TFaxPollingThread {
 public:
  TEFaxWorkerThread(TWorkerQueue* AWorkerQueue, TEvent* AShutdownEvent, uint32_t APollingIntervalMs,
                    bool ADownloadViewed);
  ~TEFaxWorkerThread() override;
  bool DownloadViewed() const { return FDownloadViewed; }

 protected:
  bool HasCredentials() const override;
  TFaxInfoList ListFaxes() override;
  void ItemAccepted(const std::string& Name, TDateTime FaxDate) override;
  bool ItemRefused(std::unique_ptr<TFaxInfo> Item) override;
  void ItemRepeated(const std::string& Name, TDateTime FaxDate) override;
  void ItemLeftOver(std::unique_ptr<TFaxInfo> Item) override;

 private:
  const bool FDownloadViewed;
};

// RingCentral: after each stored and accepted (or repeated) fax marks it read; after a
// non-empty listing moves the date cursor (and saves it) to the newest accepted fax, never
// past a fax that could not be fetched or stored or that the queue did not take, and not at
// all after an incomplete listing. A refused fax stays unread (and stored) and ends the
// hand-off for this poll.
class TRingCentralWorkerThread final : public TFaxPollingThread {
 public:
  TRingCentralWorkerThread(TWorkerQueue* AWorkerQueue, TEvent* AShutdownEvent,
                           uint32_t APollingIntervalMs);
  ~TRingCentralWorkerThread() override;

 protected:
  bool HasCredentials() const override;
  TFaxInfoList ListFaxes() override;
  void ItemAccepted(const std::string& Name, TDateTime FaxDate) override;
  bool ItemRefused(std::unique_ptr<TFaxInfo> Item) override;
  void ItemRepeated(const std::string& Name, TDateTime FaxDate) override;
  void CycleDone(const std::vector<TDateTime>& NotTaken) override;

 private:
  TDateTime FEarliestFailed{};
  bool FComplete = false;
  TDateTime FNewestAccepted{};
};

}  // namespace orv
