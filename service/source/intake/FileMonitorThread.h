#pragma once
// The entry-folder monitor: one thread that turns image and PDF files dropped into the
// watched folder ([image_source] entry) into work items on the intake queue.
//
// At start it sweeps [image_source] processing for files an earlier run left there (a file
// whose document that run stored but took no further, state None, is queued as that stored
// document, never stored again), queues every file already in the watched folder that is
// still at once (one still being written waits for the settle like a new file), then
// watches the folder (inotify) and takes a file once no change has listed it for the
// settle time. A taken file is moved into the processing folder (never replacing a file
// there: a name in use gets "_N") and queued; without a processing folder it is queued
// where it lies, unless it is already queued or its stored document is in progress.
//
// Only what intake can use is taken: a regular file with a listed extension whose content
// is PDF, TIFF, JPEG, PNG or BMP and whose size is neither 0 nor above the file limit.
// Anything else is left where it is, never moved or queued, and logged once while it stays
// unchanged. The monitor's own queued items hold at most the queued-bytes limit of file
// content; past it a settled file waits where it lies (a swept one in the processing
// folder) and is tried again, in order, at each settle check.
//
// Threads: constructed and destroyed by the service worker; everything else runs on the
// monitor's own thread, which alone touches the pending list. The intake queue and the data
// model lock themselves; the processing and finished folders are shared with the worker's
// own finishing of entry-folder documents.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/MiscUtils.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace orv {

class TWorkerQueue;

// How much file content the monitor takes in.
struct TFileIntakeLimits {
  int64_t MaxFileBytes = int64_t{64} * 1024 * 1024;     // a larger file is refused
  int64_t MaxQueuedBytes = int64_t{512} * 1024 * 1024;  // of the monitor's queued items
};

class TFileMonitorThread : public TThread {
 public:
  static constexpr std::chrono::milliseconds kDefaultSettleTime{5000};

  // Starts the thread at once. AWorkerQueue and AShutdownEvent are not owned and must
  // outlive this object. Raises std::invalid_argument "WorkerQueue cannot be nil",
  // "ShutdownEvent handle cannot be 0" or "MonitorDirectory cannot be empty".
  TFileMonitorThread(TWorkerQueue* AWorkerQueue, TEvent* AShutdownEvent,
                     std::string AMonitorDirectory,
                     std::chrono::milliseconds ASettleTime = kDefaultSettleTime,
                     TFileIntakeLimits ALimits = {});
  // Ends the thread (at once, between two files), closes the watch and frees the pending
  // list.
  ~TFileMonitorThread() override;

  const std::string& MonitorDirectory() const { return FMonitorDirectory; }

 protected:
  void Execute() override;

 private:
  // One file of the watched folder waiting to settle.
  class TFileInfo {
   public:
    explicit TFileInfo(std::string AFilename);
    ~TFileInfo();
    TFileInfo(const TFileInfo&) = delete;
    TFileInfo& operator=(const TFileInfo&) = delete;
    const std::string Filename;
    std::chrono::steady_clock::time_point Timestamp;
  };

  // A file queued (or left to the worker's resume) where it lies in the watched folder; it
  // is not looked at again while it stays unchanged.
  struct TKnownFile {
    std::string Hash;
    int64_t Size = 0;
    int64_t ModifiedNs = 0;
  };

  // A file's size and modification time, as it was last looked at.
  struct TFileStamp {
    int64_t Size = 0;
    int64_t ModifiedNs = 0;
    bool operator==(const TFileStamp&) const = default;
  };

  // A settled file that waits for the monitor's queued bytes to drop; InProcessing: one of
  // the start-up sweep, else one of the watched folder.
  struct TWaitingFile {
    std::string Path;
    TFileStamp Stamp;
    bool InProcessing = false;
    std::string StoredHash;  // see ResumeFile
  };

  // Handled: the file was taken, refused or found gone; WaitsForRoom: the monitor's queued
  // items leave no room for it now, or (KeepOrder) files ahead of it wait already.
  enum class TOutcome { Handled, WaitsForRoom };

  static std::optional<TFileStamp> LookAt(const std::string& Path);  // none when missing
  void InitialScan();
  void NoteChangedFiles();
  void SettleCheck();
  // Tries the files waiting for room, in order; false while the first of them still waits.
  bool RetryWaitingFiles();
  void WaitForRoom(const std::string& FileName, bool InProcessing,
                   const std::string& StoredHash = {});
  bool HasRoomFor(int64_t Size, bool KeepOrder) const;
  TOutcome ProcessNewFile(const std::string& FileName, bool KeepOrder);
  void QueueInPlace(const std::string& FileName);
  // Stamp: the file's as the current listing found it.
  bool IsUnchangedKnownFile(const std::string& FileName, const TFileStamp& Stamp) const;
  bool IsUnchangedRefusedFile(const std::string& FileName, const TFileStamp& Stamp) const;
  // Why intake cannot use the file ("" when it can), from its size and first bytes; fills
  // Stamp. Raises std::system_error when it cannot be opened or read.
  std::string UnusableReason(const std::string& FileName, TFileStamp& Stamp) const;
  // Logs the refusal unless this path was refused with the same stamp already.
  void NoteRefused(const std::string& FileName, const TFileStamp& Stamp, const std::string& Why);
  // True when the queue took it.
  bool QueueFile(const std::string& Path, const std::string& DroppedName, TBytes Content);
  // StoredHash, when not empty: the file's document was stored under that image hash and
  // taken no further; that stored document is queued in place of a new one.
  TOutcome ResumeFile(const std::string& FileName, bool KeepOrder,
                      const std::string& StoredHash = {});
  enum class TStoredQueue { Queued, Refused, NotFound };
  // Queues the stored document of the file at Path (image hash Hash) when it is still in
  // state None; NotFound when there is no such document.
  TStoredQueue QueueStoredDoc(const std::string& Path, const std::string& Hash);
  void FinishProcessedFile(const std::string& FileName);
  void ScanProcessingDirectory();
  bool StopRequested() const;

  TWorkerQueue* const FWorkerQueue;
  TEvent* const FShutdownEvent;
  const std::string FMonitorDirectory;
  const std::chrono::milliseconds FSettleTime;
  const TFileIntakeLimits FLimits;
  int FChangeHandle = -1;  // the inotify descriptor; -1 until made
  std::vector<std::unique_ptr<TFileInfo>> FQueue;
  std::map<std::string, TKnownFile> FKnownFiles;
  std::set<std::string> FSkippedEntries;       // entries not taken, logged while listed
  std::map<std::string, TFileStamp> FRefused;  // unusable files logged, while unchanged
  std::deque<TWaitingFile> FWaiting;           // in the order they settled
  std::set<std::string> FWaitingPaths;         // the paths in FWaiting
  TEvent FStopEvent{true};                     // wakes the thread's wait when it is to end
};

}  // namespace orv
