#pragma once
// The entry-folder monitor: one thread that turns image and PDF files dropped into the
// watched folder ([image_source] entry) into work items on the intake queue.
//
// At start it sweeps [image_source] processing for files an earlier run left there, queues
// every file already in the watched folder at once, then watches the folder (inotify) and
// takes a file once no change has listed it for the settle time. A taken file is moved into
// the processing folder (never replacing a file there: a name in use gets "_N") and queued;
// without a processing folder it is queued where it lies, unless it is already queued or
// its stored document is in progress.
//
// Only regular files are taken: links, FIFOs and folders are skipped with a log line and
// never opened.
//
// Threads: constructed and destroyed by the service worker; everything else runs on the
// monitor's own thread, which alone touches the pending list. The intake queue and the data
// model lock themselves; the processing and finished folders are shared with the worker's
// own finishing of entry-folder documents.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/MiscUtils.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace orv {

class TWorkerQueue;

class TFileMonitorThread : public TThread {
 public:
  static constexpr std::chrono::milliseconds kDefaultSettleTime{5000};

  // Starts the thread at once. AWorkerQueue and AShutdownEvent are not owned and must
  // outlive this object. Raises std::invalid_argument "WorkerQueue cannot be nil",
  // "ShutdownEvent handle cannot be 0" or "MonitorDirectory cannot be empty".
  TFileMonitorThread(TWorkerQueue* AWorkerQueue, TEvent* AShutdownEvent,
                     std::string AMonitorDirectory,
                     std::chrono::milliseconds ASettleTime = kDefaultSettleTime);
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

  void NoteChangedFiles();
  void SettleCheck();
  void ProcessNewFile(const std::string& FileName);
  void QueueInPlace(const std::string& FileName);
  bool IsUnchangedKnownFile(const std::string& FileName) const;
  // True when the queue took it.
  bool QueueFile(const std::string& Path, const std::string& DroppedName, TBytes Content);
  void ResumeFile(const std::string& FileName);
  void FinishProcessedFile(const std::string& FileName);
  void ScanProcessingDirectory();
  bool StopRequested() const;

  TWorkerQueue* const FWorkerQueue;
  TEvent* const FShutdownEvent;
  const std::string FMonitorDirectory;
  const std::chrono::milliseconds FSettleTime;
  int FChangeHandle = -1;  // the inotify descriptor; -1 until made
  std::vector<std::unique_ptr<TFileInfo>> FQueue;
  std::map<std::string, TKnownFile> FKnownFiles;
  std::set<std::string> FSkippedEntries;  // odd entries already logged, while listed
  TEvent FStopEvent{true};                // wakes the thread's wait when it is to end
};

}  // namespace orv
