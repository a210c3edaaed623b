/*
 * Watches one drop folder for image and PDF files and hands each file to the worker queue once it
 * has stopped changing. Execute first resumes files left in the processing folder, then takes the
 * files already in the drop folder. It then waits on the shutdown event, its own stop event and an
 * inotify handle; each change rereads the folder listing into FQueue, where a file waits out the
 * settle time until SettleCheck processes it. A usable file is moved into the processing folder
 * (or read where it lies when none is set), read and queued; when the queued bytes leave no room,
 * it joins FWaiting, which is retried in order before anything newer is taken. FKnownFiles,
 * FRefused and the stored-document lookups keep the same file from being queued or logged twice.
 */
#include "intake/FileMonitorThread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/DataModel.h"
#include "core/InferenceSettings.h"
#include "core/IniUtils.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/ObjectStats.h"
#include "core/StrFormat.h"
#include "intake/ContentKind.h"
#include "intake/TiffSupport.h"
#include "intake/WorkerQueue.h"
#include "platform/FileMove.h"
#include "platform/PrivateFiles.h"
#include "platform/UniqueFd.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

// Longest poll wait. SettleCheck runs after every wake or timeout, so a settled file is taken
// within about this much of its settle time even when no new change arrives.
constexpr int kWaitMs = 500;
// How long the start-up scan watches the files already there for a change.
constexpr std::chrono::milliseconds kStillCheck{250};
// Entries remembered as logged; past this many, a further one is logged again when next
// looked at, so a folder full of junk cannot grow the memory.
constexpr size_t kMaxRemembered = 10000;
// The events only wake the loop; what changed is found by listing the folder again. IN_ONLYDIR
// makes the watch fail when the path is not a folder.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR;

std::string FileNamePart(const std::string& Path) {
  return std::filesystem::path(Path).filename().string();
}

// Case-insensitive match on the text from the last dot: "scan.PDF" is taken, while "scan.pdf.txt"
// and "pdf" (which has no dot) are not.
bool IsSupportedFile(const std::string& Name) {
  const size_t Dot = Name.rfind('.');
  if (Dot == std::string::npos) return false;
  const std::string Extension = LowerAscii(std::string_view(Name).substr(Dot));
  for (const char* Supported : {".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".pdf"}) {
    if (Extension == Supported) return true;
  }
  return false;
}

enum class TEntryKind { Missing, Regular, Other };

// Looks at the entry itself, never at what a link points to.
TEntryKind EntryKind(const std::string& Path) {
  struct stat Info {};
  // An lstat that fails for any reason, not only because the entry is absent, counts as Missing.
  if (lstat(Path.c_str(), &Info) != 0) return TEntryKind::Missing;
  return S_ISREG(Info.st_mode) ? TEntryKind::Regular : TEntryKind::Other;
}

// Nanoseconds since the epoch: 2 s and 5 ns give 2000000005, so two writes within the same second
// still differ.
int64_t ModifiedNs(const struct stat& Info) {
  return int64_t{Info.st_mtim.tv_sec} * 1000000000 + Info.st_mtim.tv_nsec;
}

// Size and ModifiedNs come from fstat before the read, so they can disagree with Bytes when the
// file changes during the read.
struct TFileContent {
  TBytes Bytes;
  int64_t Size = 0;  // size and change time as they were when reading began
  int64_t ModifiedNs = 0;
};

// The whole content of a regular file of at most MaxBytes. A link is not followed and a
// FIFO is not waited on.
TFileContent ReadRegularFile(const std::string& Path, int64_t MaxBytes) {
  // O_NOFOLLOW makes opening a link fail, and O_NONBLOCK keeps a FIFO from blocking the open. The
  // type is then checked on the open descriptor, so the file checked is the file read.
  TUniqueFd File(open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (File.Get() < 0)
    throw std::system_error(errno, std::generic_category(), "Cannot open \"" + Path + "\"");
  struct stat Info {};
  if (fstat(File.Get(), &Info) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read \"" + Path + "\"");
  if (!S_ISREG(Info.st_mode)) throw std::runtime_error("\"" + Path + "\" is not a regular file");
  // A file above MaxBytes is refused before anything is read.
  if (Info.st_size > MaxBytes)
    throw std::runtime_error(
        Format("\"%s\" is too large: %d bytes (at most %d)", Path, Info.st_size, MaxBytes));
  TFileContent Content;
  Content.Size = Info.st_size;
  Content.ModifiedNs = ModifiedNs(Info);
  Content.Bytes.resize(static_cast<size_t>(Info.st_size));
  size_t Filled = 0;
  for (;;) {
    // One byte of room past the known size tells a file that grew meanwhile.
    if (Filled == Content.Bytes.size()) {
      if (static_cast<int64_t>(Filled) >= MaxBytes)
        throw std::runtime_error(
            Format("\"%s\" grew beyond %d bytes while being read", Path, MaxBytes));
      // Example: a 1000-byte file fills its buffer, which then grows to 66536 bytes (or to
      // MaxBytes if that is smaller); the next read returns 0 and the buffer is cut back to 1000.
      // An empty file takes the same path.
      Content.Bytes.resize(std::min<size_t>(Filled + 65536, static_cast<size_t>(MaxBytes)));
    }
    const ssize_t Got =
        read(File.Get(), Content.Bytes.data() + Filled, Content.Bytes.size() - Filled);
    // A read cut short by a signal is retried.
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0)
      throw std::system_error(errno, std::generic_category(), "Cannot read \"" + Path + "\"");
    if (Got == 0) break;
    Filled += static_cast<size_t>(Got);
  }
  // Cut to what was read, so a file that shrank meanwhile gives fewer bytes than Size.
  Content.Bytes.resize(Filled);
  return Content;
}

// A listed file's size and modification time, as the listing found them.
struct TListedStamp {
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
};

struct TListing {
  std::vector<std::string> Supported;  // full paths of supported regular files, by name
  std::vector<TListedStamp> Stamps;    // of each of Supported, in the same order
  // Counts every entry met, including those skipped and those gone before lstat.
  int32_t EntryCount = 0;
};

// Lists Folder without descending, looking at each entry once (never at what a link points
// to). Entries that are not taken (not regular files, or of an extension not listed) are
// logged once while they stay (Logged carries them from one listing to the next).
TListing ListFolder(const std::string& Folder, std::set<std::string>& Logged) {
  TListing Listing;
  std::set<std::string> Skipped;
  std::vector<std::pair<std::string, TListedStamp>> Files;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
    ++Listing.EntryCount;
    const std::string Path = Entry.path().string();
    struct stat Info {};
    // An entry removed between the directory read and lstat is counted but neither taken nor
    // logged.
    if (lstat(Path.c_str(), &Info) != 0) continue;  // gone meanwhile
    const bool Regular = S_ISREG(Info.st_mode);
    if (Regular && IsSupportedFile(Entry.path().filename().string())) {
      Files.emplace_back(Path, TListedStamp{Info.st_size, ModifiedNs(Info)});
      continue;
    }
    // Logged only when the previous listing did not already skip it.
    if (!Logged.count(Path))
      LogFmt("File monitor: skipping %s: %s", Path,
             Regular ? "not a supported file type" : "not a regular file");
    if (Skipped.size() < kMaxRemembered) Skipped.insert(Path);
  }
  // Replaced, not merged: an entry gone from the folder is forgotten and is logged again if it
  // comes back.
  Logged = std::move(Skipped);
  // Sorted by full path, which lets NoteChangedFiles binary-search the listing.
  std::sort(Files.begin(), Files.end(),
            [](const auto& A, const auto& B) { return A.first < B.first; });
  for (auto& [Path, Stamp] : Files) {
    Listing.Supported.push_back(std::move(Path));
    Listing.Stamps.push_back(Stamp);
  }
  return Listing;
}

// Moves FileName into the processing folder under its own name, or the first free
// Name_N.ext when that name is taken: the file already there may not be stored yet.
// Gives the new path.
std::string MoveIntoProcessing(const std::string& FileName, const std::string& Folder) {
  // MoveIntoFolder picks a free name when the plain one is taken, and a differing name part shows
  // that it did.
  const std::string Target = MoveIntoFolder(FileName, Folder);
  if (FileNamePart(Target) != FileNamePart(FileName))
    LogFmt("File monitor: file already exists in processing directory (%s), keeping both",
           (std::filesystem::path(Folder) / FileNamePart(FileName)).string());
  return Target;
}

// Wall-clock time, so it can be compared with file modification times; the settle queue uses the
// steady clock instead.
int64_t RealTimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file moved into the processing or finished folder holds a prescription: owner-only.
// One that cannot be restricted (another user's file) is still processed.
void RestrictToOwner(const std::string& Path) {
  try {
    MakeFilePrivate(Path);
  } catch (const std::system_error& Error) {
    // Only a system_error is caught here; any other exception passes to the caller.
    LogFmt("File monitor: warning: %s", Error.what());
  }
}

// The stored state of the document made from a file ("" when none) and the image hash it
// is stored under.
struct TStoredMatch {
  std::string State;
  std::string Hash;
};

// A TIFF is stored as the PDF made from it, so that PDF is looked up too; the conversion
// gives the same bytes each time. Raises what the store raises.
TStoredMatch LookUpDocState(const std::string& Path, const TBytes& Content) {
  // With no database model, the match is empty (State and Hash both empty) and the file is handled
  // as new.
  TDatabaseModel* Model = DatabaseModel();
  if (!Model) return {};
  // The first lookup uses the hash of the bytes as they are.
  TStoredMatch Match{{}, BytesSha256Hex(Content)};
  Match.State = Model->GetDocStateBySourceFile(Path, Match.Hash);
  // A found state, or content that is not TIFF, ends the lookup here.
  if (!Match.State.empty() || !IsTiffData(Content)) return Match;
  TBytes Pdf;
  try {
    Pdf = ConvertTiffToPdf(Content, GetTavikBackendSettings().MaxPages);
  } catch (const std::exception&) {
    return Match;  // the pipeline stores a TIFF it cannot convert as it is
  }
  // The PDF's hash replaces the raw one, and the second lookup decides the state.
  Match.Hash = BytesSha256Hex(Pdf);
  Match.State = Model->GetDocStateBySourceFile(Path, Match.Hash);
  return Match;
}

// A document stored but not yet taken further ("None"): a run killed right after storing
// it left it so. Its file is carried on as that document, not stored a second time.
bool IsStoredUnstarted(const TStoredMatch& Match) { return Match.State == "None"; }

bool IsInProgressState(const std::string& State) {
  // Files of documents in these states are left alone by the monitor; the log calls them owned by
  // the resume sweep.
  return State == "Queued" || State == "OCR" || State == "Uplink";
}

// Reads every pending notification: this re-arms the watch. False when reading fails.
bool DrainNotifications(int Handle) {
  alignas(struct inotify_event) char Buffer[16384];
  for (;;) {
    const ssize_t Got = read(Handle, Buffer, sizeof Buffer);
    if (Got > 0) continue;
    if (Got < 0 && errno == EINTR) continue;
    // The handle is non-blocking, so EAGAIN means it is empty, and that is the only case that
    // gives true; a zero-length read also gives false.
    return Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

TFileMonitorThread::TFileInfo::TFileInfo(std::string AFilename)
    : Filename(std::move(AFilename)), Timestamp(std::chrono::steady_clock::now()) {
  // Paired with ObjectDestroyed in the destructor, so live entries are counted.
  ObjectCreated(TObjectKind::FileInfo);
}

TFileMonitorThread::TFileInfo::~TFileInfo() { ObjectDestroyed(TObjectKind::FileInfo); }

namespace {

TWorkerQueue* CheckedQueue(TWorkerQueue* Queue) {
  // Used in the member initialisers, so a bad argument throws before Start runs the thread.
  if (!Queue) throw std::invalid_argument("WorkerQueue cannot be nil");
  return Queue;
}

TEvent* CheckedEvent(TEvent* Event) {
  if (!Event) throw std::invalid_argument("ShutdownEvent handle cannot be 0");
  return Event;
}

std::string CheckedFolder(std::string Folder) {
  if (Folder.empty()) throw std::invalid_argument("MonitorDirectory cannot be empty");
  return Folder;
}

}  // namespace

TFileMonitorThread::TFileMonitorThread(TWorkerQueue* AWorkerQueue, TEvent* AShutdownEvent,
                                       std::string AMonitorDirectory,
                                       std::chrono::milliseconds ASettleTime,
                                       TFileIntakeLimits ALimits)
    : FWorkerQueue(CheckedQueue(AWorkerQueue)),
      FShutdownEvent(CheckedEvent(AShutdownEvent)),
      FMonitorDirectory(CheckedFolder(std::move(AMonitorDirectory))),
      FSettleTime(ASettleTime),
      FLimits(ALimits) {
  // Started last, once every member is set.
  Start();
  LogFmt("File monitor thread created for directory: %s", FMonitorDirectory);
}

TFileMonitorThread::~TFileMonitorThread() {
  Terminate();
  // Setting the stop event wakes a poll that would otherwise sleep for up to kWaitMs.
  FStopEvent.Set();
  Join();
  // Closed only after Join, since Execute polls and reads this handle; the handle can also be open
  // when Execute failed to add the watch.
  if (FChangeHandle >= 0) close(FChangeHandle);
  FQueue.clear();
  Log("File monitor thread destroyed");
}

bool TFileMonitorThread::StopRequested() const { return Terminated() || FStopEvent.IsSet(); }

void TFileMonitorThread::Execute() {
  Log("File monitor thread started");
  std::error_code Missing;
  // A missing folder ends this thread's run at once.
  if (!std::filesystem::is_directory(FMonitorDirectory, Missing)) {
    LogFmt("File monitor: Directory does not exist: %s", FMonitorDirectory);
    return;
  }
  FChangeHandle = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (FChangeHandle < 0 ||
      inotify_add_watch(FChangeHandle, FMonitorDirectory.c_str(), kWatchMask) < 0) {
    LogFmt("File monitor: Failed to create change notification for: %s", FMonitorDirectory);
    return;
  }

  // Leftovers in the processing folder come first: any of them still waiting for room makes the
  // files found next wait behind it.
  ScanProcessingDirectory();
  try {
    // An error here is logged, and the loop still starts.
    InitialScan();
  } catch (const std::exception& Error) {
    LogFmt("File monitor: Error during initial scan: %s", Error.what());
  }

  while (!StopRequested()) {
    // The entries are checked in index order, so a shutdown wins over a stop, and both win over a
    // change.
    pollfd Waits[3] = {{FShutdownEvent->NativeHandle(), POLLIN, 0},
                       {FStopEvent.NativeHandle(), POLLIN, 0},
                       {FChangeHandle, POLLIN, 0}};
    // EINTR repeats the wait; any other poll failure ends the thread.
    if (poll(Waits, 3, kWaitMs) < 0) {
      if (errno == EINTR) continue;
      Log("File monitor: WaitForMultipleObjects failed");
      break;
    }
    if (Waits[0].revents != 0) {
      Log("File monitor: Shutdown signal received");
      break;
    }
    if (Waits[1].revents != 0) break;
    if (Waits[2].revents != 0) {
      // Drained before the listing, so changes made while listing wake the next poll.
      if (!DrainNotifications(FChangeHandle)) {
        Log("File monitor: FindNextChangeNotification failed");
        break;
      }
      try {
        NoteChangedFiles();
      } catch (const std::exception& Error) {
        LogFmt("File monitor: Error scanning directory: %s", Error.what());
      }
    }
    // Runs on every pass, timeouts included, so waiting and settling files move on without new
    // events.
    SettleCheck();
  }
  Log("File monitor thread finished");
}

std::optional<TFileMonitorThread::TFileStamp> TFileMonitorThread::LookAt(const std::string& Path) {
  struct stat Info {};
  // Uses lstat, so a link gives its own stamp; the result is nullopt when the entry is gone or
  // cannot be read.
  if (lstat(Path.c_str(), &Info) != 0) return std::nullopt;
  return TFileStamp{Info.st_size, ModifiedNs(Info)};
}

// Files already there are taken at once, except one that is still being written: it
// changes during a short look, or was changed within the settle time, and so waits for the
// settle like a new file.
void TFileMonitorThread::InitialScan() {
  const TListing Listing = ListFolder(FMonitorDirectory, FSkippedEntries);
  if (Listing.Supported.empty()) return;
  std::vector<std::optional<TFileStamp>> Before;
  for (const TListedStamp& Listed : Listing.Stamps)
    Before.push_back(TFileStamp{Listed.Size, Listed.ModifiedNs});
  // A non-negative result means one of the two events was set during the short look, and the scan
  // stops.
  if (TEvent::WaitForAny({FShutdownEvent, &FStopEvent},
                         static_cast<uint32_t>(kStillCheck.count())) >= 0)
    return;
  // Example: with a settle time of 5 s, a file modified less than 5 s before now waits like a new
  // file, even when it did not change during the look.
  const int64_t SettledBefore =
      RealTimeNs() - std::chrono::duration_cast<std::chrono::nanoseconds>(FSettleTime).count();
  for (size_t Index = 0; Index < Listing.Supported.size() && !StopRequested(); ++Index) {
    const std::string& Path = Listing.Supported[Index];
    const std::optional<TFileStamp> After = LookAt(Path);
    // A file gone since the listing falls through to ProcessNewFile, which logs it as missing.
    if (After &&
        (!Before[Index] || !(*Before[Index] == *After) || After->ModifiedNs > SettledBefore)) {
      LogFmt("File monitor: %s is still being written; it is taken once it has settled", Path);
      FQueue.push_back(std::make_unique<TFileInfo>(Path));
      continue;
    }
    // While anything waits for room, KeepOrder makes each later file wait behind it rather than
    // overtake it.
    if (ProcessNewFile(Path, !FWaiting.empty()) == TOutcome::WaitsForRoom) WaitForRoom(Path, false);
  }
}

bool TFileMonitorThread::IsUnchangedKnownFile(const std::string& FileName,
                                              const TFileStamp& Stamp) const {
  // Only size and modification time are compared, so a known file with the same stamp is not read
  // again.
  const auto Known = FKnownFiles.find(FileName);
  return Known != FKnownFiles.end() && Stamp.Size == Known->second.Size &&
         Stamp.ModifiedNs == Known->second.ModifiedNs;
}

bool TFileMonitorThread::IsUnchangedRefusedFile(const std::string& FileName,
                                                const TFileStamp& Stamp) const {
  const auto Refused = FRefused.find(FileName);
  return Refused != FRefused.end() && Stamp == Refused->second;
}

void TFileMonitorThread::NoteChangedFiles() {
  const TListing Listing = ListFolder(FMonitorDirectory, FSkippedEntries);
  const auto Unlisted = [&](const auto& Entry) {
    return !std::binary_search(Listing.Supported.begin(), Listing.Supported.end(), Entry.first);
  };
  // Entries for files no longer listed are dropped, so a file that returns under the same name is
  // judged anew.
  std::erase_if(FKnownFiles, Unlisted);
  std::erase_if(FRefused, Unlisted);
  const auto Now = std::chrono::steady_clock::now();
  for (size_t Index = 0; Index < Listing.Supported.size(); ++Index) {
    if (StopRequested()) break;
    const std::string& Path = Listing.Supported[Index];
    const TFileStamp Stamp{Listing.Stamps[Index].Size, Listing.Stamps[Index].ModifiedNs};
    // Skipped when unchanged since it was queued in place, unchanged since it was refused, or
    // already waiting for room.
    if (IsUnchangedKnownFile(Path, Stamp) || IsUnchangedRefusedFile(Path, Stamp) ||
        FWaitingPaths.count(Path))
      continue;
    const auto Pending = std::find_if(
        FQueue.begin(), FQueue.end(),
        [&](const std::unique_ptr<TFileInfo>& Info) { return Info->Filename == Path; });
    // A file already settling gets its timer reset, so each change restarts the settle time: a
    // file written over 3 s with a 2 s settle time is taken about 2 s after its last change.
    if (Pending != FQueue.end()) {
      (*Pending)->Timestamp = Now;
    } else {
      FQueue.push_back(std::make_unique<TFileInfo>(Path));
    }
  }
}

void TFileMonitorThread::SettleCheck() {
  // Waiting files go first; while any of them still lacks room, Blocked keeps the settled files
  // behind it.
  bool Blocked = !RetryWaitingFiles();
  for (size_t Index = 0; Index < FQueue.size() && !StopRequested();) {
    // An entry has settled once FSettleTime has passed since its last change.
    if (FQueue[Index]->Timestamp + FSettleTime < std::chrono::steady_clock::now()) {
      // Taken out of FQueue before processing; the index is not advanced, so it now points at the
      // next entry.
      const std::unique_ptr<TFileInfo> Settled = std::move(FQueue[Index]);
      FQueue.erase(FQueue.begin() + static_cast<std::ptrdiff_t>(Index));
      if (ProcessNewFile(Settled->Filename, Blocked) == TOutcome::WaitsForRoom) {
        WaitForRoom(Settled->Filename, false);
        // From here on in this pass, every settled file waits behind this one.
        Blocked = true;
      }
    } else {
      ++Index;
    }
  }
}

bool TFileMonitorThread::RetryWaitingFiles() {
  while (!FWaiting.empty()) {
    if (StopRequested()) return false;
    // Copied, since the entry is popped below.
    const TWaitingFile First = FWaiting.front();
    const std::optional<TFileStamp> Stamp = LookAt(First.Path);
    // Change is checked only for files outside the processing folder; a changed one leaves
    // FWaiting and settles again.
    if (!First.InProcessing && Stamp && !(*Stamp == First.Stamp)) {
      // Written to while it waited: it settles again like a new file.
      FQueue.push_back(std::make_unique<TFileInfo>(First.Path));
    } else if (Stamp && !HasRoomFor(Stamp->Size, false)) {
      // Still no room: the file is opened and judged again only once there is.
      return false;
    } else if ((First.InProcessing ? ResumeFile(First.Path, false, First.StoredHash)
                                   : ProcessNewFile(First.Path, false)) == TOutcome::WaitsForRoom) {
      return false;
    }
    // Any other outcome (gone, refused, queued or failed) also takes the file off the waiting
    // list.
    FWaiting.pop_front();
    FWaitingPaths.erase(First.Path);
  }
  // True when nothing waits, so settled files may take their turn.
  return true;
}

void TFileMonitorThread::WaitForRoom(const std::string& FileName, bool InProcessing,
                                     const std::string& StoredHash) {
  // A file gone by now is recorded with a zero stamp.
  const TFileStamp Stamp = LookAt(FileName).value_or(TFileStamp{});
  LogFmt(
      "File monitor: %s (%d bytes) waits for room: %d bytes of dropped files are queued, at "
      "most %d",
      FileName, Stamp.Size, FWorkerQueue->QueuedFileBytes(), FLimits.MaxQueuedBytes);
  // FWaitingPaths mirrors FWaiting for the name check in NoteChangedFiles.
  FWaiting.push_back(TWaitingFile{FileName, Stamp, InProcessing, StoredHash});
  FWaitingPaths.insert(FileName);
}

bool TFileMonitorThread::HasRoomFor(int64_t Size, bool KeepOrder) const {
  // KeepOrder forces a wait, whatever the room.
  if (KeepOrder) return false;
  // A file always fits when none of the monitor's is queued, whatever the limits say.
  const int64_t Queued = FWorkerQueue->QueuedFileBytes();
  // Example: with at most 100 MB and 90 MB queued, a 20 MB file waits and a 10 MB one fits; with
  // nothing queued, a file of any size is taken.
  return Queued == 0 || Queued + Size <= FLimits.MaxQueuedBytes;
}

std::string TFileMonitorThread::UnusableReason(const std::string& FileName,
                                               TFileStamp& Stamp) const {
  // Opened like ReadRegularFile: a link fails to open, and a FIFO does not block the open.
  TUniqueFd File(open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (File.Get() < 0)
    throw std::system_error(errno, std::generic_category(), "Cannot open \"" + FileName + "\"");
  struct stat Info {};
  if (fstat(File.Get(), &Info) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read \"" + FileName + "\"");
  // The stamp is set before any refusal, so NoteRefused can tell when the file changes later.
  Stamp = TFileStamp{Info.st_size, ModifiedNs(Info)};
  if (!S_ISREG(Info.st_mode)) return "not a regular file";
  if (Info.st_size == 0) return "empty file";
  if (Info.st_size > FLimits.MaxFileBytes)
    return Format("%d bytes, above the limit of %d bytes", Info.st_size, FLimits.MaxFileBytes);
  // Only the head is read; a file shorter than kContentSniffBytes is sniffed on what it has.
  uint8_t Head[kContentSniffBytes];
  size_t Filled = 0;
  while (Filled < sizeof Head) {
    const ssize_t Got = read(File.Get(), Head + Filled, sizeof Head - Filled);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0)
      throw std::system_error(errno, std::generic_category(), "Cannot read \"" + FileName + "\"");
    if (Got == 0) break;
    Filled += static_cast<size_t>(Got);
  }
  if (SniffContentKind(Head, Filled) == TContentKind::Unknown)
    return "content is not PDF, TIFF, JPEG, PNG or BMP";
  // An empty reason means the file is usable.
  return {};
}

void TFileMonitorThread::NoteRefused(const std::string& FileName, const TFileStamp& Stamp,
                                     const std::string& Why) {
  const auto Refused = FRefused.find(FileName);
  // Same file with the same stamp: it has already been logged.
  if (Refused != FRefused.end() && Refused->second == Stamp) return;
  LogFmt("File monitor: skipping %s: %s; left where it is", FileName, Why);
  // A changed stamp is updated, and a new entry is added only while fewer than kMaxRemembered are
  // kept; past that limit, the file is logged on each look.
  if (Refused != FRefused.end())
    Refused->second = Stamp;
  else if (FRefused.size() < kMaxRemembered)
    FRefused.emplace(FileName, Stamp);
}

TFileMonitorThread::TOutcome TFileMonitorThread::ProcessNewFile(const std::string& FileName,
                                                                bool KeepOrder) {
  try {
    // Looked at without following links, so a link or other non-regular entry is never moved or
    // read.
    switch (EntryKind(FileName)) {
      case TEntryKind::Missing:
        LogFmt("File monitor: File no longer exists: %s", FileName);
        return TOutcome::Handled;
      case TEntryKind::Other:
        LogFmt("File monitor: skipping %s: not a regular file", FileName);
        return TOutcome::Handled;
      case TEntryKind::Regular:
        break;
    }
    // Looked at where it lies: a file intake cannot use, or one there is no room for yet,
    // never reaches the processing folder.
    TFileStamp Stamp;
    if (const std::string Why = UnusableReason(FileName, Stamp); !Why.empty()) {
      NoteRefused(FileName, Stamp, Why);
      return TOutcome::Handled;
    }
    // With no room nothing is moved, and the caller puts the file on the waiting list.
    if (!HasRoomFor(Stamp.Size, KeepOrder)) return TOutcome::WaitsForRoom;
    // Usable now, so an earlier refusal is forgotten.
    FRefused.erase(FileName);
    LogFmt("File monitor: Processing new file: %s", FileName);
    const std::string Processing = GetImageSourceSettings().Processing;
    // With no processing folder set, the file is queued where it lies.
    if (Processing.empty()) {
      QueueInPlace(FileName);
      return TOutcome::Handled;
    }
    std::error_code Error;
    if (!std::filesystem::is_directory(Processing, Error)) {
      try {
        CreatePrivateFolder(Processing);
      } catch (const std::system_error& CreateError) {
        LogFmt("File monitor: Failed to create processing directory %s: %s", Processing,
               CreateError.what());
        // The file stays in the drop folder and is not remembered, so the next listing of the
        // folder takes it again.
        return TOutcome::Handled;
      }
      LogFmt("File monitor: Created processing directory: %s", Processing);
    }
    std::string Target;
    try {
      Target = MoveIntoProcessing(FileName, Processing);
    } catch (const std::exception& MoveError) {
      LogFmt("File monitor: Failed to move file to processing directory: %s", MoveError.what());
      return TOutcome::Handled;
    }
    LogFmt("File monitor: Moved file to processing directory: %s -> %s", FileName, Target);
    RestrictToOwner(Target);
    // Read after the move, from the new path. When QueueFile refuses it, the file stays in the
    // processing folder, where ScanProcessingDirectory finds it at the next start.
    if (QueueFile(Target, FileNamePart(FileName),
                  ReadRegularFile(Target, FLimits.MaxFileBytes).Bytes))
      LogFmt("File monitor: Successfully queued file: %s", Target);
  } catch (const std::exception& Error) {
    LogFmt("File monitor exception processing %s: %s", FileName, Error.what());
  }
  // A failure is also reported as handled, so the file does not join the waiting list.
  return TOutcome::Handled;
}

// Without a processing folder a queued file stays where it is and keeps showing up in the
// listings; a file queued by this run, or whose document is in progress, is not queued again.
void TFileMonitorThread::QueueInPlace(const std::string& FileName) {
  TFileContent Content = ReadRegularFile(FileName, FLimits.MaxFileBytes);
  const std::string Hash = BytesSha256Hex(Content.Bytes);
  const std::string Name = FileNamePart(FileName);
  // The stamp of the content as read, stored against the path once the file has been dealt with.
  const TKnownFile Seen{Hash, Content.Size, Content.ModifiedNs};
  // Same path and hash as when queued: the stamp is refreshed, so a touch without new content
  // stops showing up as a change.
  if (const auto Known = FKnownFiles.find(FileName);
      Known != FKnownFiles.end() && Known->second.Hash == Hash) {
    LogFmt("File monitor: %s is already queued, skipping", FileName);
    Known->second = Seen;
    return;
  }
  TStoredMatch Match;
  try {
    // A failed lookup leaves State empty, and the file is queued as new.
    Match = LookUpDocState(FileName, Content.Bytes);
  } catch (const std::exception& Error) {
    LogFmt("File monitor: DB lookup failed for %s: %s; treating file as orphan", FileName,
           Error.what());
  }
  const std::string& State = Match.State;
  if (IsInProgressState(State)) {
    LogFmt("File monitor: %s belongs to in-progress doc (state=%s); resume sweep owns it, skipping",
           Name, State);
    // Remembered, so later listings skip the file until its size or time changes.
    FKnownFiles[FileName] = Seen;
    return;
  }
  if (State == "Done") {
    LogFmt("File monitor: %s belongs to a finished doc; completing the interrupted move", Name);
    // The file of a finished document is moved to the finished folder or deleted.
    FinishProcessedFile(FileName);
    return;
  }
  if (IsStoredUnstarted(Match)) {
    switch (QueueStoredDoc(FileName, Match.Hash)) {
      case TStoredQueue::Queued:
        FKnownFiles[FileName] = Seen;
        return;
      // Not remembered, so a later listing tries the file again.
      case TStoredQueue::Refused:
        return;
      case TStoredQueue::NotFound:
        break;
    }
  }
  // Remembered only once the queue takes it; a refused file is tried again at the next listing.
  if (QueueFile(FileName, Name, std::move(Content.Bytes))) {
    LogFmt("File monitor: Successfully queued file: %s", FileName);
    FKnownFiles[FileName] = Seen;
  }
}

bool TFileMonitorThread::QueueFile(const std::string& Path, const std::string& DroppedName,
                                   TBytes Content) {
  auto Item = std::make_unique<TFaxInfo>();
  const TDateTime Now = std::chrono::system_clock::now();
  // Counted before Content is moved into the item.
  const auto FileBytes = static_cast<int64_t>(Content.size());
  Item->Image = std::move(Content);
  Item->Filename = DroppedName;
  Item->SetName(DroppedName);
  Item->SourceFilename = DroppedName;
  Item->PageCount = 1;
  Item->FaxDate = Now;
  Item->State = TFaxState::None;
  Item->Source = TWorkItemSource::wsImageFile;
  Item->SetTimestamp(Now);
  Item->SourcePath = Path;
  if (FWorkerQueue->EnqueueFileItem(Item, FileBytes)) return true;
  LogFmt("File monitor: queue full, file left in processing dir for retry: %s", Path);
  return false;
}

TFileMonitorThread::TStoredQueue TFileMonitorThread::QueueStoredDoc(const std::string& Path,
                                                                    const std::string& Hash) {
  TDatabaseModel* Model = DatabaseModel();
  std::unique_ptr<TFaxInfo> Item = Model ? Model->GetDocBySourceFile(Path, Hash) : nullptr;
  // NotFound also covers no database model and a document that has left state None, so in every
  // such case the caller queues the file's own bytes.
  if (!Item || Item->State != TFaxState::None) return TStoredQueue::NotFound;
  const std::string Id = Item->GetDocumentID();
  LogFmt("File monitor: %s belongs to doc %s stored before the last run ended (state=None); "
         "resuming that doc",
         FileNamePart(Path), Id);
  // Counted from the stored image, not from the file.
  const auto FileBytes = static_cast<int64_t>(Item->Image.size());
  if (FWorkerQueue->EnqueueFileItem(Item, FileBytes)) {
    LogFmt("File monitor: Successfully queued doc %s of file %s", Id, Path);
    return TStoredQueue::Queued;
  }
  LogFmt("File monitor: queue full, file left in processing dir for retry: %s", Path);
  return TStoredQueue::Refused;
}

TFileMonitorThread::TOutcome TFileMonitorThread::ResumeFile(const std::string& FileName,
                                                            bool KeepOrder,
                                                            const std::string& StoredHash) {
  try {
    // A non-regular entry goes on to UnusableReason: a FIFO is refused there, while a link fails
    // to open and lands in the catch below.
    if (EntryKind(FileName) == TEntryKind::Missing) {
      LogFmt("File monitor: File no longer exists in processing directory: %s", FileName);
      return TOutcome::Handled;
    }
    TFileStamp Stamp;
    if (const std::string Why = UnusableReason(FileName, Stamp); !Why.empty()) {
      NoteRefused(FileName, Stamp, Why);
      return TOutcome::Handled;
    }
    if (!HasRoomFor(Stamp.Size, KeepOrder)) return TOutcome::WaitsForRoom;
    // A document stored in state None is queued from the store; if that document is no longer
    // found, the file is queued as new.
    if (!StoredHash.empty() && QueueStoredDoc(FileName, StoredHash) != TStoredQueue::NotFound)
      return TOutcome::Handled;
    LogFmt("File monitor: Resuming processing of file from processing directory: %s", FileName);
    // The file is already in the processing folder and stays there; only its content is queued.
    if (QueueFile(FileName, FileNamePart(FileName),
                  ReadRegularFile(FileName, FLimits.MaxFileBytes).Bytes))
      LogFmt("File monitor: Successfully queued file from processing directory: %s", FileName);
  } catch (const std::exception& Error) {
    LogFmt("File monitor exception processing file from processing directory %s: %s", FileName,
           Error.what());
  }
  return TOutcome::Handled;
}

void TFileMonitorThread::FinishProcessedFile(const std::string& FileName) {
  const std::string Finished = GetImageSourceSettings().Finished;
  try {
    if (!Finished.empty()) {
      CreatePrivateFolder(Finished);
      // An earlier file of the same name keeps its place; this one gets a numbered name.
      const std::string Target = MoveIntoFolder(FileName, Finished);
      RestrictToOwner(Target);
      LogFmt("File monitor: moved processed file to finished directory: %s", FileNamePart(Target));
    } else {
      LogFmt("File monitor: no output directory configured, deleting processed file: %s", FileName);
      // Without a finished folder the file is deleted; an error here goes to the catch, which
      // tries the delete again.
      std::filesystem::remove(FileName);
    }
  } catch (const std::exception& Error) {
    // The document is stored with its image; the file is only a leftover now.
    LogFmt("File monitor: error %s moving processed file %s; trying to delete it instead",
           Error.what(), FileName);
    // A failed delete is only logged, and the file stays.
    std::error_code DeleteError;
    std::filesystem::remove(FileName, DeleteError);
    if (DeleteError)
      LogFmt("File monitor: failed to delete file %s: %s", FileName, DeleteError.message());
  }
}

void TFileMonitorThread::ScanProcessingDirectory() {
  const std::string Processing = GetImageSourceSettings().Processing;
  std::error_code Missing;
  if (Processing.empty() || !std::filesystem::is_directory(Processing, Missing)) return;
  try {
    LogFmt("File monitor: Scanning processing directory for interrupted files: %s", Processing);
    // A fresh set, so entries skipped here are logged at each start and are kept apart from
    // FSkippedEntries.
    std::set<std::string> Logged;
    const TListing Listing = ListFolder(Processing, Logged);
    // EntryCount counts every entry, including those skipped as unsupported or not regular.
    if (Listing.EntryCount > 0)
      LogFmt("File monitor: Found %d file(s) in processing directory to resume",
             Listing.EntryCount);
    for (const std::string& Path : Listing.Supported) {
      if (StopRequested()) break;
      TStoredMatch Match;
      // Without a database model, or when the file cannot be read, the state stays empty and the
      // file is resumed as new.
      if (DatabaseModel()) {
        std::optional<TBytes> Content;
        try {
          Content = ReadRegularFile(Path, FLimits.MaxFileBytes).Bytes;
        } catch (const std::exception& Error) {
          LogFmt("Error calculating hash for file %s: %s", Path, Error.what());
        }
        if (Content) {
          try {
            Match = LookUpDocState(Path, *Content);
          } catch (const std::exception& Error) {
            LogFmt("File monitor: DB lookup failed for %s: %s; treating file as orphan", Path,
                   Error.what());
          }
        }
      }
      const std::string& State = Match.State;
      const std::string Name = FileNamePart(Path);
      if (IsInProgressState(State)) {
        LogFmt(
            "File monitor: %s belongs to in-progress doc (state=%s); resume sweep owns it, "
            "skipping",
            Name, State);
      } else if (State == "Done") {
        LogFmt("File monitor: %s belongs to a finished doc; completing the interrupted move", Name);
        FinishProcessedFile(Path);
      } else {
        LogFmt("File monitor: Found interrupted file in processing directory: %s", Path);
        // The hash matters only for a document stored in state None; otherwise ResumeFile queues
        // the file's bytes.
        const std::string StoredHash = IsStoredUnstarted(Match) ? Match.Hash : std::string();
        // Marked InProcessing, so a later retry resumes the file in place instead of moving it.
        if (ResumeFile(Path, !FWaiting.empty(), StoredHash) == TOutcome::WaitsForRoom)
          WaitForRoom(Path, true, StoredHash);
      }
    }
  } catch (const std::exception& Error) {
    LogFmt("File monitor: Error scanning processing directory: %s", Error.what());
  }
}

}  // namespace orv
