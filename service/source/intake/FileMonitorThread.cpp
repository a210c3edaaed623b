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
#include "core/IniUtils.h"
#include "core/Logging.h"
#include "core/ObjectStats.h"
#include "core/StrFormat.h"
#include "intake/TiffSupport.h"
#include "intake/WorkerQueue.h"
#include "platform/FileMove.h"
#include "platform/UniqueFd.h"
#include "recognition/TavikBackend.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

constexpr int kWaitMs = 500;
// Far above any fax or scan; a larger file is refused before anything is allocated.
constexpr int64_t kMaxFileBytes = int64_t{256} * 1024 * 1024;
constexpr size_t kMaxFileNameBytes = 255;
constexpr int kMaxNumberedNames = 100000;
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR;

std::string FileNamePart(const std::string& Path) {
  return std::filesystem::path(Path).filename().string();
}

std::string JoinPath(const std::string& Folder, const std::string& Name) {
  return (std::filesystem::path(Folder) / Name).string();
}

bool IsSupportedFile(const std::string& Name) {
  const size_t Dot = Name.rfind('.');
  if (Dot == std::string::npos) return false;
  std::string Extension = Name.substr(Dot);
  std::transform(Extension.begin(), Extension.end(), Extension.begin(),
                 [](unsigned char Ch) { return static_cast<char>(std::tolower(Ch)); });
  for (const char* Supported : {".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".pdf"}) {
    if (Extension == Supported) return true;
  }
  return false;
}

enum class TEntryKind { Missing, Regular, Other };

// Looks at the entry itself, never at what a link points to.
TEntryKind EntryKind(const std::string& Path) {
  struct stat Info {};
  if (lstat(Path.c_str(), &Info) != 0) return TEntryKind::Missing;
  return S_ISREG(Info.st_mode) ? TEntryKind::Regular : TEntryKind::Other;
}

int64_t ModifiedNs(const struct stat& Info) {
  return int64_t{Info.st_mtim.tv_sec} * 1000000000 + Info.st_mtim.tv_nsec;
}

struct TFileContent {
  TBytes Bytes;
  int64_t Size = 0;  // size and change time as they were when reading began
  int64_t ModifiedNs = 0;
};

// The whole content of a regular file. A link is not followed and a FIFO is not waited on.
TFileContent ReadRegularFile(const std::string& Path) {
  TUniqueFd File(open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (File.Get() < 0)
    throw std::system_error(errno, std::generic_category(), "Cannot open \"" + Path + "\"");
  struct stat Info {};
  if (fstat(File.Get(), &Info) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read \"" + Path + "\"");
  if (!S_ISREG(Info.st_mode)) throw std::runtime_error("\"" + Path + "\" is not a regular file");
  if (Info.st_size > kMaxFileBytes)
    throw std::runtime_error(
        Format("\"%s\" is too large: %d bytes (at most %d)", Path, Info.st_size, kMaxFileBytes));
  TFileContent Content;
  Content.Size = Info.st_size;
  Content.ModifiedNs = ModifiedNs(Info);
  Content.Bytes.resize(static_cast<size_t>(Info.st_size));
  size_t Filled = 0;
  for (;;) {
    // One byte of room past the known size tells a file that grew meanwhile.
    if (Filled == Content.Bytes.size()) {
      if (static_cast<int64_t>(Filled) >= kMaxFileBytes)
        throw std::runtime_error(
            Format("\"%s\" grew beyond %d bytes while being read", Path, kMaxFileBytes));
      Content.Bytes.resize(std::min<size_t>(Filled + 65536, static_cast<size_t>(kMaxFileBytes)));
    }
    const ssize_t Got =
        read(File.Get(), Content.Bytes.data() + Filled, Content.Bytes.size() - Filled);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0)
      throw std::system_error(errno, std::generic_category(), "Cannot read \"" + Path + "\"");
    if (Got == 0) break;
    Filled += static_cast<size_t>(Got);
  }
  Content.Bytes.resize(Filled);
  return Content;
}

struct TListing {
  std::vector<std::string> Supported;  // full paths of supported regular files, by name
  int32_t EntryCount = 0;
};

// Lists Folder without descending. Entries that are not regular files are logged once while
// they stay (LoggedOdd carries them from one listing to the next).
TListing ListFolder(const std::string& Folder, std::set<std::string>& LoggedOdd) {
  TListing Listing;
  std::set<std::string> Odd;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
    ++Listing.EntryCount;
    const std::string Path = Entry.path().string();
    std::error_code Gone;
    const auto Status = Entry.symlink_status(Gone);
    if (Gone) continue;
    if (std::filesystem::is_regular_file(Status)) {
      if (IsSupportedFile(Entry.path().filename().string())) Listing.Supported.push_back(Path);
      continue;
    }
    Odd.insert(Path);
    if (!LoggedOdd.count(Path)) LogFmt("File monitor: skipping %s: not a regular file", Path);
  }
  LoggedOdd = std::move(Odd);
  std::sort(Listing.Supported.begin(), Listing.Supported.end());
  return Listing;
}

// Name.ext -> Name_N.ext, the stem shortened (on a character boundary) when the result would
// be longer than a file name may be.
std::string NumberedName(const std::string& Name, int Number) {
  const size_t Dot = Name.rfind('.');
  std::string Stem = Dot == std::string::npos ? Name : Name.substr(0, Dot);
  const std::string Extension = Dot == std::string::npos ? std::string() : Name.substr(Dot);
  const std::string Suffix = "_" + std::to_string(Number);
  const size_t Room =
      kMaxFileNameBytes - std::min(kMaxFileNameBytes, Suffix.size() + Extension.size());
  if (Stem.size() > Room) {
    size_t Cut = Room;
    while (Cut > 0 && (static_cast<unsigned char>(Stem[Cut]) & 0xC0) == 0x80) --Cut;
    Stem.resize(Cut);
  }
  return Stem + Suffix + Extension;
}

// Moves FileName into Folder under its own name, or the first free Name_N.ext when that
// name is taken: the file already there may not be stored yet. Gives the new path.
std::string MoveIntoProcessing(const std::string& FileName, const std::string& Folder) {
  const std::string Name = FileNamePart(FileName);
  std::string Target = JoinPath(Folder, Name);
  for (int Number = 1;; ++Number) {
    try {
      MoveFileOrRaise(FileName, Target);
      return Target;
    } catch (const std::system_error& Error) {
      if (Error.code() != std::errc::file_exists || Number > kMaxNumberedNames) throw;
    }
    if (Number == 1)
      LogFmt("File monitor: file already exists in processing directory (%s), keeping both",
             Target);
    Target = JoinPath(Folder, NumberedName(Name, Number));
  }
}

// The stored state of the document made from a file, "" when none. A TIFF is stored as the
// PDF made from it, so that PDF is looked up too; the conversion gives the same bytes each
// time. Raises what the store raises.
std::string LookUpDocState(const std::string& Path, const TBytes& Content) {
  TDatabaseModel* Model = DatabaseModel();
  if (!Model) return {};
  const std::string State = Model->GetDocStateBySourceFile(Path, BytesSha256Hex(Content));
  if (!State.empty() || !IsTiffData(Content)) return State;
  TBytes Pdf;
  try {
    Pdf = ConvertTiffToPdf(Content, GetTavikBackendSettings().MaxPages);
  } catch (const std::exception&) {
    return State;  // the pipeline stores a TIFF it cannot convert as it is
  }
  return Model->GetDocStateBySourceFile(Path, BytesSha256Hex(Pdf));
}

bool IsInProgressState(const std::string& State) {
  return State == "Queued" || State == "OCR" || State == "Uplink";
}

// Reads every pending notification: this re-arms the watch. False when reading fails.
bool DrainNotifications(int Handle) {
  alignas(struct inotify_event) char Buffer[16384];
  for (;;) {
    const ssize_t Got = read(Handle, Buffer, sizeof Buffer);
    if (Got > 0) continue;
    if (Got < 0 && errno == EINTR) continue;
    return Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

TFileMonitorThread::TFileInfo::TFileInfo(std::string AFilename)
    : Filename(std::move(AFilename)), Timestamp(std::chrono::steady_clock::now()) {
  ObjectCreated(TObjectKind::FileInfo);
}

TFileMonitorThread::TFileInfo::~TFileInfo() { ObjectDestroyed(TObjectKind::FileInfo); }

namespace {

TWorkerQueue* CheckedQueue(TWorkerQueue* Queue) {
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
                                       std::chrono::milliseconds ASettleTime)
    : FWorkerQueue(CheckedQueue(AWorkerQueue)),
      FShutdownEvent(CheckedEvent(AShutdownEvent)),
      FMonitorDirectory(CheckedFolder(std::move(AMonitorDirectory))),
      FSettleTime(ASettleTime) {
  Start();
  LogFmt("File monitor thread created for directory: %s", FMonitorDirectory);
}

TFileMonitorThread::~TFileMonitorThread() {
  Terminate();
  FStopEvent.Set();
  Join();
  if (FChangeHandle >= 0) close(FChangeHandle);
  FQueue.clear();
  Log("File monitor thread destroyed");
}

bool TFileMonitorThread::StopRequested() const { return Terminated() || FStopEvent.IsSet(); }

void TFileMonitorThread::Execute() {
  Log("File monitor thread started");
  std::error_code Missing;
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

  ScanProcessingDirectory();
  try {
    for (const std::string& Path : ListFolder(FMonitorDirectory, FSkippedEntries).Supported) {
      if (StopRequested()) break;
      ProcessNewFile(Path);
    }
  } catch (const std::exception& Error) {
    LogFmt("File monitor: Error during initial scan: %s", Error.what());
  }

  while (!StopRequested()) {
    pollfd Waits[3] = {{FShutdownEvent->NativeHandle(), POLLIN, 0},
                       {FStopEvent.NativeHandle(), POLLIN, 0},
                       {FChangeHandle, POLLIN, 0}};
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
    SettleCheck();
  }
  Log("File monitor thread finished");
}

bool TFileMonitorThread::IsUnchangedKnownFile(const std::string& FileName) const {
  const auto Known = FKnownFiles.find(FileName);
  if (Known == FKnownFiles.end()) return false;
  struct stat Info {};
  if (lstat(FileName.c_str(), &Info) != 0) return false;
  return Info.st_size == Known->second.Size && ModifiedNs(Info) == Known->second.ModifiedNs;
}

void TFileMonitorThread::NoteChangedFiles() {
  const TListing Listing = ListFolder(FMonitorDirectory, FSkippedEntries);
  std::erase_if(FKnownFiles, [&](const auto& Known) {
    return !std::binary_search(Listing.Supported.begin(), Listing.Supported.end(), Known.first);
  });
  const auto Now = std::chrono::steady_clock::now();
  for (const std::string& Path : Listing.Supported) {
    if (StopRequested()) break;
    if (IsUnchangedKnownFile(Path)) continue;
    const auto Pending = std::find_if(
        FQueue.begin(), FQueue.end(),
        [&](const std::unique_ptr<TFileInfo>& Info) { return Info->Filename == Path; });
    if (Pending != FQueue.end()) {
      (*Pending)->Timestamp = Now;
    } else {
      FQueue.push_back(std::make_unique<TFileInfo>(Path));
    }
  }
}

void TFileMonitorThread::SettleCheck() {
  for (size_t Index = 0; Index < FQueue.size() && !StopRequested();) {
    if (FQueue[Index]->Timestamp + FSettleTime < std::chrono::steady_clock::now()) {
      const std::unique_ptr<TFileInfo> Settled = std::move(FQueue[Index]);
      FQueue.erase(FQueue.begin() + static_cast<std::ptrdiff_t>(Index));
      ProcessNewFile(Settled->Filename);
    } else {
      ++Index;
    }
  }
}

void TFileMonitorThread::ProcessNewFile(const std::string& FileName) {
  try {
    switch (EntryKind(FileName)) {
      case TEntryKind::Missing:
        LogFmt("File monitor: File no longer exists: %s", FileName);
        return;
      case TEntryKind::Other:
        LogFmt("File monitor: skipping %s: not a regular file", FileName);
        return;
      case TEntryKind::Regular:
        break;
    }
    LogFmt("File monitor: Processing new file: %s", FileName);
    const std::string Processing = GetImageSourceSettings().Processing;
    if (Processing.empty()) {
      QueueInPlace(FileName);
      return;
    }
    std::error_code Error;
    if (!std::filesystem::is_directory(Processing, Error)) {
      std::filesystem::create_directories(Processing, Error);
      if (Error) {
        LogFmt("File monitor: Failed to create processing directory %s: %s", Processing,
               Error.message());
        return;
      }
      LogFmt("File monitor: Created processing directory: %s", Processing);
    }
    std::string Target;
    try {
      Target = MoveIntoProcessing(FileName, Processing);
    } catch (const std::exception& MoveError) {
      LogFmt("File monitor: Failed to move file to processing directory: %s", MoveError.what());
      return;
    }
    LogFmt("File monitor: Moved file to processing directory: %s -> %s", FileName, Target);
    if (QueueFile(Target, FileNamePart(FileName), ReadRegularFile(Target).Bytes))
      LogFmt("File monitor: Successfully queued file: %s", Target);
  } catch (const std::exception& Error) {
    LogFmt("File monitor exception processing %s: %s", FileName, Error.what());
  }
}

// Without a processing folder a queued file stays where it is and keeps showing up in the
// listings; a file queued by this run, or whose document is in progress, is not queued again.
void TFileMonitorThread::QueueInPlace(const std::string& FileName) {
  TFileContent Content = ReadRegularFile(FileName);
  const std::string Hash = BytesSha256Hex(Content.Bytes);
  const std::string Name = FileNamePart(FileName);
  const TKnownFile Seen{Hash, Content.Size, Content.ModifiedNs};
  if (const auto Known = FKnownFiles.find(FileName);
      Known != FKnownFiles.end() && Known->second.Hash == Hash) {
    LogFmt("File monitor: %s is already queued, skipping", FileName);
    Known->second = Seen;
    return;
  }
  std::string State;
  try {
    State = LookUpDocState(FileName, Content.Bytes);
  } catch (const std::exception& Error) {
    LogFmt("File monitor: DB lookup failed for %s: %s; treating file as orphan", FileName,
           Error.what());
  }
  if (IsInProgressState(State)) {
    LogFmt("File monitor: %s belongs to in-progress doc (state=%s); resume sweep owns it, skipping",
           Name, State);
    FKnownFiles[FileName] = Seen;
    return;
  }
  if (State == "Done") {
    LogFmt("File monitor: %s belongs to a finished doc; completing the interrupted move", Name);
    FinishProcessedFile(FileName);
    return;
  }
  if (QueueFile(FileName, Name, std::move(Content.Bytes))) {
    LogFmt("File monitor: Successfully queued file: %s", FileName);
    FKnownFiles[FileName] = Seen;
  }
}

bool TFileMonitorThread::QueueFile(const std::string& Path, const std::string& DroppedName,
                                   TBytes Content) {
  auto Item = std::make_unique<TFaxInfo>();
  const TDateTime Now = std::chrono::system_clock::now();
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
  if (FWorkerQueue->EnqueueItem(Item)) return true;
  LogFmt("File monitor: queue full, file left in processing dir for retry: %s", Path);
  return false;
}

void TFileMonitorThread::ResumeFile(const std::string& FileName) {
  try {
    if (EntryKind(FileName) == TEntryKind::Missing) {
      LogFmt("File monitor: File no longer exists in processing directory: %s", FileName);
      return;
    }
    LogFmt("File monitor: Resuming processing of file from processing directory: %s", FileName);
    if (QueueFile(FileName, FileNamePart(FileName), ReadRegularFile(FileName).Bytes))
      LogFmt("File monitor: Successfully queued file from processing directory: %s", FileName);
  } catch (const std::exception& Error) {
    LogFmt("File monitor exception processing file from processing directory %s: %s", FileName,
           Error.what());
  }
}

void TFileMonitorThread::FinishProcessedFile(const std::string& FileName) {
  const std::string Finished = GetImageSourceSettings().Finished;
  try {
    if (!Finished.empty()) {
      std::filesystem::create_directories(Finished);
      const std::string Name = FileNamePart(FileName);
      MoveFileOrRaise(FileName, JoinPath(Finished, Name));
      LogFmt("File monitor: moved processed file to finished directory: %s", Name);
    } else {
      LogFmt("File monitor: no output directory configured, deleting processed file: %s", FileName);
      std::filesystem::remove(FileName);
    }
  } catch (const std::exception& Error) {
    // The document is stored with its image; the file is only a leftover now.
    LogFmt("File monitor: error %s moving processed file %s; trying to delete it instead",
           Error.what(), FileName);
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
    std::set<std::string> LoggedOdd;
    const TListing Listing = ListFolder(Processing, LoggedOdd);
    if (Listing.EntryCount > 0)
      LogFmt("File monitor: Found %d file(s) in processing directory to resume",
             Listing.EntryCount);
    for (const std::string& Path : Listing.Supported) {
      if (StopRequested()) break;
      std::string State;
      if (DatabaseModel()) {
        std::optional<TBytes> Content;
        try {
          Content = ReadRegularFile(Path).Bytes;
        } catch (const std::exception& Error) {
          LogFmt("Error calculating hash for file %s: %s", Path, Error.what());
        }
        if (Content) {
          try {
            State = LookUpDocState(Path, *Content);
          } catch (const std::exception& Error) {
            LogFmt("File monitor: DB lookup failed for %s: %s; treating file as orphan", Path,
                   Error.what());
          }
        }
      }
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
        ResumeFile(Path);
      }
    }
  } catch (const std::exception& Error) {
    LogFmt("File monitor: Error scanning processing directory: %s", Error.what());
  }
}

}  // namespace orv
