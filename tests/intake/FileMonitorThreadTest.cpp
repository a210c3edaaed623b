// The entry-folder monitor: initial scan, settling, which files it takes (by name, content
// and size), the processing folder (names in use kept), the start-up sweep by stored state
// (TIFFs too), a full queue, the bound on queued file bytes, and the folder without a
// processing folder.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "core/IniUtils.h"
#include "core/Logging.h"
#include "intake/FileMonitorThread.h"
#include "intake/ImagingTestSupport.h"
#include "intake/TiffSupport.h"
#include "intake/WorkerQueue.h"
#include "platform/UniqueFd.h"
#include "store/DbProxy.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WriteBytes(const std::string& Path, const TBytes& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()),
            static_cast<std::streamsize>(Bytes.size()));
}

// A file left in the folder long ago: still, and last written an hour back.
void WriteOldFile(const std::string& Path, const TBytes& Bytes) {
  WriteBytes(Path, Bytes);
  fs::last_write_time(Path, fs::file_time_type::clock::now() - 1h);
}

TBytes Text(const std::string& Value) { return TBytes(Value.begin(), Value.end()); }

class FileMonitorThread : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogEcho(false);
    CloseLogFile();
    OpenLogFile(Dir.File("service.log"));
    fs::create_directories(Entry);
    Queue = std::make_unique<TWorkerQueue>(1000);
    Pdf = test::ReadFixture("text2.pdf");
    Tiff = test::ReadFixture("fax_g4.tif");
  }
  void TearDown() override {
    Monitor.reset();
    PublishDatabaseModel(nullptr);
    SetImageSourceSettings({});
    CloseLogFile();
    SetLogEcho(true);
  }

  void UseFolders(bool WithProcessing, bool WithFinished) {
    TImageSourceSettings Folders;
    Folders.Entry = Entry;
    if (WithProcessing) Folders.Processing = Processing;
    if (WithFinished) Folders.Finished = Finished;
    SetImageSourceSettings(Folders);
  }
  void UseDatabase(const std::string& Name = "store.db") {
    test::PublishSqliteStore(Dir.File(Name), DatabaseKey());
  }
  // A stored document made from the file at SourcePath, as the pipeline stores it; its
  // document id and row id.
  std::pair<std::string, int32_t> StoreDoc(const std::string& SourcePath, const TBytes& Image,
                                           TFaxState State) {
    TFaxInfo Info;
    Info.SetDocumentID(NewGuidString());
    Info.Image = Image;
    Info.SourcePath = SourcePath;
    Info.Source = TWorkItemSource::wsImageFile;
    Info.State = State;
    return {Info.GetDocumentID(), DatabaseModel()->InsertDoc(Info)};
  }
  void StartMonitor(std::chrono::milliseconds Settle = TFileMonitorThread::kDefaultSettleTime,
                    TFileIntakeLimits Limits = {}) {
    Monitor = std::make_unique<TFileMonitorThread>(Queue.get(), &Shutdown, Entry, Settle, Limits);
  }
  // Bounds only a wait that fails: a sanitizer build turns a TIFF into a PDF (for its
  // stored-state look-up) many times slower.
  static constexpr std::chrono::milliseconds kEventTimeout = 30s;

  bool WaitForQueued(int32_t Count, std::chrono::milliseconds Timeout = kEventTimeout) {
    return test::WaitUntil([&] { return Queue->GetQueueSize() >= Count; }, Timeout);
  }
  // Waits until the monitor has walked its start-up: the sweep and the initial scan.
  bool WaitForLog(const std::string& Text, std::chrono::milliseconds Timeout = kEventTimeout) {
    return test::WaitUntil([&] { return LogText().find(Text) != std::string::npos; }, Timeout);
  }
  // Every queued item, in queue order (each is marked Processing to reach the next).
  std::vector<TFaxInfo*> TakeQueued() {
    std::vector<TFaxInfo*> Items;
    while (TFaxInfo* Item = Queue->GetNewItem()) {
      Item->SetQueueState(TQueueState::Processing);
      Items.push_back(Item);
    }
    return Items;
  }
  std::string LogText() { return test::ReadTextFile(Dir.File("service.log")); }
  size_t CountInLog(const std::string& Text) {
    const std::string Log = LogText();
    size_t Count = 0;
    for (size_t At = Log.find(Text); At != std::string::npos; At = Log.find(Text, At + 1)) ++Count;
    return Count;
  }
  // Takes the first waiting item out of the queue as the worker does once it is done.
  std::string ReleaseOne() {
    TFaxInfo* Item = Queue->GetNewItem();
    if (!Item) return {};
    Item->SetQueueState(TQueueState::Finished);
    return Queue->DequeueDoneItem()->SourcePath;
  }
  // Lets the monitor wait, notice and settle more than once.
  void LetItRun(std::chrono::milliseconds Settle) { std::this_thread::sleep_for(Settle + 1200ms); }

  test::TTempDir Dir;
  const std::string Entry = Dir.File("entry");
  const std::string Processing = Dir.File("processing");
  const std::string Finished = Dir.File("finished");
  TBytes Pdf, Tiff;
  TEvent Shutdown{true};
  std::unique_ptr<TWorkerQueue> Queue;
  std::unique_ptr<TFileMonitorThread> Monitor;
};

TEST_F(FileMonitorThread, RefusesAMissingQueueEventOrFolder) {
  struct TCase {
    bool Queue, Event;
    std::string Folder, Message;
  } Cases[] = {{false, true, "x", "WorkerQueue cannot be nil"},
               {true, false, "x", "ShutdownEvent handle cannot be 0"},
               {true, true, "", "MonitorDirectory cannot be empty"}};
  for (const TCase& Case : Cases) {
    try {
      TFileMonitorThread Made(Case.Queue ? Queue.get() : nullptr, Case.Event ? &Shutdown : nullptr,
                              Case.Folder);
      ADD_FAILURE() << "made without " << Case.Message;
    } catch (const std::invalid_argument& Error) {
      EXPECT_EQ(std::string(Error.what()), Case.Message);
    }
  }
}

TEST_F(FileMonitorThread, FilesPresentAtStartAreMovedAndQueuedAtOnce) {
  UseFolders(true, false);
  WriteOldFile(Dir.File("entry/scan.pdf"), Pdf);
  const auto Started = std::chrono::steady_clock::now();
  StartMonitor();  // 5 s settle time: the initial scan must not wait for it
  ASSERT_TRUE(WaitForQueued(1, 3s)) << LogText();
  EXPECT_LT(std::chrono::steady_clock::now() - Started, 3s);

  auto Items = TakeQueued();
  ASSERT_EQ(Items.size(), 1u);
  const TFaxInfo& Item = *Items[0];
  const std::string Target = (fs::path(Processing) / "scan.pdf").string();
  EXPECT_EQ(Item.Filename, "scan.pdf");
  EXPECT_EQ(Item.GetName(), "scan.pdf");
  EXPECT_EQ(Item.SourceFilename, "scan.pdf");
  EXPECT_EQ(Item.SourcePath, Target);
  EXPECT_EQ(Item.Source, TWorkItemSource::wsImageFile);
  EXPECT_EQ(Item.State, TFaxState::None);
  EXPECT_EQ(Item.PageCount, 1);
  EXPECT_TRUE(Item.GetDocumentID().empty());
  EXPECT_EQ(Item.Image, Pdf);
  EXPECT_TRUE(fs::exists(Target));
  EXPECT_FALSE(fs::exists(Dir.File("entry/scan.pdf")));
  EXPECT_NE(LogText().find("File monitor: Created processing directory: " + Processing),
            std::string::npos);
  // The line follows the hand-over to the queue, so it may come a moment later.
  EXPECT_TRUE(WaitForLog("File monitor: Successfully queued file: " + Target)) << LogText();
}

TEST_F(FileMonitorThread, FoldersItMakesAndFilesItMovesAreOwnerOnly) {
  test::TUmaskScope Umask(022);
  UseFolders(true, true);
  UseDatabase();
  WriteOldFile(Dir.File("entry/scan.pdf"), Pdf);
  chmod(Dir.File("entry/scan.pdf").c_str(), 0644);
  StartMonitor();
  ASSERT_TRUE(WaitForQueued(1)) << LogText();
  Monitor.reset();
  EXPECT_EQ(test::FileMode(Processing), 0700);
  EXPECT_EQ(test::FileMode(Processing + "/scan.pdf"), 0600);

  // A stored document's file found by the next start's sweep goes to the finished folder.
  const std::string Done = Processing + "/done.pdf";
  WriteBytes(Done, Pdf);
  chmod(Done.c_str(), 0644);
  StoreDoc(Done, Pdf, TFaxState::Done);
  StartMonitor();
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(Finished + "/done.pdf"); })) << LogText();
  Monitor.reset();
  EXPECT_EQ(test::FileMode(Finished), 0700);
  EXPECT_EQ(test::FileMode(Finished + "/done.pdf"), 0600);
}

TEST_F(FileMonitorThread, TakesTheListedExtensionsInAnyCaseAndNothingElse) {
  UseFolders(true, false);
  const std::vector<std::string> Taken = {"a.PDF", "b.Jpg", "c.jpeg", "d.PnG",
                                          "e.BMP", "f.tif", "g.TIFF"};
  const std::vector<std::string> Left = {"notes.txt", "pdf", "scan.pdf.part", "h.gif"};
  for (const auto& Name : Taken) WriteBytes(Dir.File("entry/" + Name), Pdf);
  for (const auto& Name : Left) WriteBytes(Dir.File("entry/" + Name), Pdf);
  StartMonitor(300ms);
  ASSERT_TRUE(WaitForQueued(static_cast<int32_t>(Taken.size()))) << LogText();

  // The same after a change notification.
  WriteBytes(Dir.File("entry/late.Tif"), Pdf);
  WriteBytes(Dir.File("entry/late.doc"), Pdf);
  ASSERT_TRUE(WaitForQueued(static_cast<int32_t>(Taken.size()) + 1)) << LogText();
  LetItRun(300ms);
  EXPECT_EQ(Queue->GetQueueSize(), static_cast<int32_t>(Taken.size()) + 1);
  for (const auto& Name : Left) EXPECT_TRUE(fs::exists(Dir.File("entry/" + Name))) << Name;
  EXPECT_TRUE(fs::exists(Dir.File("entry/late.doc")));
  // Each one left is logged once, however often the folder is listed.
  for (const auto& Name : {"notes.txt", "pdf", "scan.pdf.part", "h.gif", "late.doc"}) {
    EXPECT_EQ(CountInLog("File monitor: skipping " + Dir.File("entry/") + Name +
                         ": not a supported file type"),
              1u)
        << Name;
  }
}

TEST_F(FileMonitorThread, AFileStillBeingWrittenIsTakenOnlyOnceItHasSettled) {
  UseFolders(true, false);
  constexpr auto Settle = 1000ms;  // well above the 150 ms between writes, also on a busy machine
  // The initial scan takes what it lists at once: the writing starts only after that scan
  // has ended, which the queuing of the one file it lists shows.
  const std::string Earlier = Dir.File("entry/earlier.pdf");
  WriteBytes(Earlier, Pdf);
  fs::last_write_time(Earlier, fs::file_time_type::clock::now() - 1h);
  StartMonitor(Settle);
  ASSERT_TRUE(WaitForQueued(1)) << LogText();
  ASSERT_EQ(TakeQueued().size(), 1u);
  const std::string Path = Dir.File("entry/slow.pdf");
  TBytes Written;
  for (int Piece = 0; Piece < 12; ++Piece) {
    const size_t From = Pdf.size() * Piece / 12, To = Pdf.size() * (Piece + 1) / 12;
    std::ofstream Out(Path, std::ios::binary | std::ios::app);
    Out.write(reinterpret_cast<const char*>(Pdf.data() + From),
              static_cast<std::streamsize>(To - From));
    Out.close();
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(Queue->GetQueueSize(), 1) << "taken while being written, piece " << Piece;
  }
  ASSERT_TRUE(WaitForQueued(2)) << LogText();
  auto Items = TakeQueued();
  ASSERT_EQ(Items.size(), 1u);
  EXPECT_EQ(Items[0]->Image, Pdf);
}

// At start, a file still being written (its size changes while the monitor looks) and
// one written just before the start wait for the settle; a file left long ago is taken at
// once.
TEST_F(FileMonitorThread, AtStartAFileBeingWrittenWaitsWhileAStillFileIsTakenAtOnce) {
  UseFolders(true, false);
  constexpr auto Settle = 1500ms;
  WriteOldFile(Entry + "/old.pdf", Pdf);
  WriteBytes(Entry + "/fresh.pdf", Pdf);
  const std::string Growing = Entry + "/growing.pdf";
  std::thread Writer([&] {
    for (int Piece = 0; Piece < 20; ++Piece) {
      const size_t From = Pdf.size() * Piece / 20, To = Pdf.size() * (Piece + 1) / 20;
      std::ofstream Out(Growing, std::ios::binary | std::ios::app);
      Out.write(reinterpret_cast<const char*>(Pdf.data() + From),
                static_cast<std::streamsize>(To - From));
      Out.close();
      std::this_thread::sleep_for(50ms);
    }
  });
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(Growing); }, 5s));
  StartMonitor(Settle);
  // The listing is taken in name order: old.pdf comes after the other two, yet is queued
  // first, without waiting for the settle.
  ASSERT_TRUE(WaitForQueued(1)) << LogText();
  auto First = TakeQueued();
  ASSERT_EQ(First.size(), 1u);
  EXPECT_EQ(fs::path(First[0]->SourcePath).filename(), "old.pdf");
  for (const std::string& Path : {Growing, Entry + "/fresh.pdf"}) {
    EXPECT_EQ(CountInLog("File monitor: " + Path + " is still being written"), 1u) << Path;
  }
  EXPECT_TRUE(fs::exists(Entry + "/fresh.pdf"));
  Writer.join();

  ASSERT_TRUE(WaitForQueued(3, 10s)) << LogText();
  std::map<std::string, TBytes> Images;
  for (const TFaxInfo* Item : TakeQueued()) Images[Item->Filename] = Item->Image;
  ASSERT_EQ(Images.size(), 2u);
  EXPECT_EQ(Images["growing.pdf"], Pdf) << "taken half written";
  EXPECT_EQ(Images["fresh.pdf"], Pdf);
}

TEST_F(FileMonitorThread, OnlyRegularFilesAreTaken) {
  UseFolders(true, false);
  const std::string Outside = Dir.File("outside.pdf");
  WriteBytes(Outside, Pdf);
  fs::create_symlink(Outside, Dir.File("entry/link.pdf"));
  ASSERT_EQ(mkfifo(Dir.File("entry/pipe.pdf").c_str(), 0600), 0);
  fs::create_directory(Dir.File("entry/folder.pdf"));
  WriteBytes(Dir.File("entry/real.pdf"), Pdf);
  StartMonitor(300ms);
  ASSERT_TRUE(WaitForQueued(1)) << LogText();
  // A later drop lists the odd entries again; they stay untouched and unqueued.
  WriteBytes(Dir.File("entry/second.pdf"), Pdf);
  ASSERT_TRUE(WaitForQueued(2)) << LogText();
  LetItRun(300ms);
  EXPECT_EQ(Queue->GetQueueSize(), 2);
  EXPECT_TRUE(fs::is_symlink(Dir.File("entry/link.pdf")));
  EXPECT_TRUE(fs::is_fifo(Dir.File("entry/pipe.pdf")));
  EXPECT_TRUE(fs::is_directory(Dir.File("entry/folder.pdf")));
  EXPECT_TRUE(fs::exists(Outside));
  const std::string Log = LogText();
  for (const char* Name : {"link.pdf", "pipe.pdf", "folder.pdf"}) {
    const std::string Line =
        "File monitor: skipping " + Dir.File("entry/") + Name + ": not a regular file";
    const size_t First = Log.find(Line);
    EXPECT_NE(First, std::string::npos) << Line;
    EXPECT_EQ(Log.find(Line, First + 1), std::string::npos) << "logged more than once: " << Line;
  }
}

// Files intake cannot use stay where they are, unqueued and logged once, whether they were
// there at start or dropped later, and however often later drops list them again; such a
// file written anew with usable content is taken.
TEST_F(FileMonitorThread, UnusableFilesAreLeftInPlaceAndLoggedOnce) {
  UseFolders(true, false);
  struct TCase {
    const char* Name;
    TBytes Content;
    int64_t SparseSize;  // grown to this size without writing it; 0: as written
    std::string Why;
  } Cases[] = {
      {"empty.pdf", {}, 0, "empty file"},
      {"notes.pdf", Text("Please refill my prescription.\n"), 0,
       "content is not PDF, TIFF, JPEG, PNG or BMP"},
      {"photo.jpg", Text("BM but not a bitmap"), 0, "content is not PDF, TIFF, JPEG, PNG or BMP"},
      {"huge.pdf", Text("%PDF-1.4\n"), int64_t{65} * 1024 * 1024,
       "68157440 bytes, above the limit of 67108864 bytes"},
  };
  // Prefix "" for files there at start, "late_" for the same dropped afterwards.
  auto Place = [&](const std::string& Prefix) {
    for (const TCase& Case : Cases) {
      const std::string Path = Entry + "/" + Prefix + Case.Name;
      WriteBytes(Path, Case.Content);
      if (Case.SparseSize > 0) fs::resize_file(Path, static_cast<uintmax_t>(Case.SparseSize));
      if (Prefix.empty()) fs::last_write_time(Path, fs::file_time_type::clock::now() - 1h);
    }
  };
  Place("");
  WriteOldFile(Dir.File("entry/good.pdf"), Pdf);
  StartMonitor(300ms);
  ASSERT_TRUE(WaitForQueued(1)) << LogText();
  Place("late_");
  WriteBytes(Dir.File("entry/good2.pdf"), Pdf);
  ASSERT_TRUE(WaitForQueued(2)) << LogText();
  for (const TCase& Case : Cases) {
    ASSERT_TRUE(WaitForLog("File monitor: skipping " + Entry + "/late_" + Case.Name)) << Case.Name;
  }
  // Further drops list them again and again.
  for (int Drop = 0; Drop < 3; ++Drop) {
    WriteBytes(Dir.File("entry/other" + std::to_string(Drop) + ".txt"), Pdf);
    LetItRun(300ms);
  }
  EXPECT_EQ(Queue->GetQueueSize(), 2);
  for (const TCase& Case : Cases) {
    for (const std::string& Name : {std::string(Case.Name), "late_" + std::string(Case.Name)}) {
      SCOPED_TRACE(Name);
      const std::string Path = Entry + "/" + Name;
      EXPECT_EQ(
          CountInLog("File monitor: skipping " + Path + ": " + Case.Why + "; left where it is"),
          1u);
      EXPECT_TRUE(fs::exists(Path));
      EXPECT_FALSE(fs::exists(Processing + "/" + Name));
      EXPECT_EQ(CountInLog("File monitor: Processing new file: " + Path), 0u);
    }
  }

  // Written again with a usable content, it is a new file.
  WriteBytes(Entry + "/notes.pdf", Pdf);
  ASSERT_TRUE(WaitForQueued(3)) << LogText();
  EXPECT_FALSE(fs::exists(Entry + "/notes.pdf"));
}

// The bytes of the monitor's own queued items are bounded. A fax-source item does not
// count; a file swept from the processing folder does. Past the bound, settled files wait
// where they lie, untouched, and are taken in order as items leave the queue.
TEST_F(FileMonitorThread, QueuedFileBytesStayUnderTheLimitAndWaitingFilesKeepTheirOrder) {
  UseFolders(true, false);
  auto Fax = std::make_unique<TFaxInfo>();
  Fax->Image.assign(Pdf.size() * 10, 0);
  TFaxInfo* const FaxItem = Fax.get();
  ASSERT_TRUE(Queue->EnqueueItem(Fax));
  FaxItem->SetQueueState(TQueueState::Processing);  // in recognition for the whole test
  fs::create_directories(Processing);
  WriteBytes(Processing + "/p1.pdf", Pdf);
  WriteBytes(Processing + "/p2.pdf", Pdf);
  WriteOldFile(Entry + "/a.pdf", Pdf);
  WriteOldFile(Entry + "/b.pdf", Pdf);
  TFileIntakeLimits Limits;
  Limits.MaxQueuedBytes = static_cast<int64_t>(Pdf.size() * 3 / 2);  // room for one file
  StartMonitor(300ms, Limits);
  ASSERT_TRUE(WaitForQueued(2)) << LogText();
  ASSERT_TRUE(WaitForLog("File monitor: " + Entry + "/b.pdf (")) << LogText();
  EXPECT_EQ(Queue->QueuedFileBytes(), static_cast<int64_t>(Pdf.size()));
  // A later drop waits behind them.
  WriteBytes(Entry + "/c.pdf", Pdf);
  ASSERT_TRUE(WaitForLog("File monitor: " + Entry + "/c.pdf (")) << LogText();
  LetItRun(300ms);
  EXPECT_EQ(Queue->GetQueueSize(), 2);
  for (const char* Name : {"a.pdf", "b.pdf", "c.pdf"}) {
    EXPECT_TRUE(fs::exists(Entry + "/" + Name)) << Name;
    EXPECT_FALSE(fs::exists(Processing + "/" + Name)) << Name;
    EXPECT_EQ(CountInLog("File monitor: " + Entry + "/" + Name + " ("), 1u)
        << "logged once while it waits: " << Name;
  }

  // As the worker finishes each item, the next waiting file is taken, in the order they
  // settled: the swept file first.
  std::vector<std::string> Order;
  for (int Step = 0; Step < 5; ++Step) {
    if (Step > 0) {
      ASSERT_TRUE(test::WaitUntil([&] { return Queue->GetQueueSize() == 2; }, 5s)) << LogText();
    }
    EXPECT_LE(Queue->QueuedFileBytes(), Limits.MaxQueuedBytes);
    Order.push_back(fs::path(ReleaseOne()).filename().string());
  }
  EXPECT_EQ(Order, (std::vector<std::string>{"p1.pdf", "p2.pdf", "a.pdf", "b.pdf", "c.pdf"}));
  EXPECT_EQ(Queue->QueuedFileBytes(), 0);
}

// The names of the files opened in a folder since the last call (inotify's open events).
class TOpenWatch {
 public:
  explicit TOpenWatch(const std::string& Folder)
      : FHandle(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(FHandle.Get(), Folder.c_str(), IN_OPEN), 0);
  }
  std::multiset<std::string> Opened() {
    std::multiset<std::string> Names;
    alignas(struct inotify_event) char Buffer[16384];
    for (ssize_t Got; (Got = read(FHandle.Get(), Buffer, sizeof Buffer)) > 0;) {
      for (ssize_t At = 0; At < Got;) {
        const auto* Event = reinterpret_cast<const inotify_event*>(Buffer + At);
        if (Event->len > 0) Names.insert(Event->name);
        At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
      }
    }
    return Names;
  }

 private:
  TUniqueFd FHandle;
};

TEST_F(FileMonitorThread, AFileWaitingForRoomIsNotOpenedAgainUntilThereIsRoom) {
  UseFolders(true, false);
  WriteOldFile(Entry + "/a.pdf", Pdf);
  WriteOldFile(Entry + "/b.pdf", Pdf);
  TFileIntakeLimits Limits;
  Limits.MaxQueuedBytes = static_cast<int64_t>(Pdf.size() * 3 / 2);  // room for one file
  TOpenWatch Watch(Entry);
  StartMonitor(100ms, Limits);
  ASSERT_TRUE(WaitForLog("File monitor: " + Entry + "/b.pdf (")) << LogText();
  EXPECT_EQ(Watch.Opened().count("b.pdf"), 1u) << "judged once before it waits";

  // A later drop settles and waits behind it; every settle check meanwhile finds no room
  // without opening the waiting file.
  WriteBytes(Entry + "/c.pdf", Pdf);
  ASSERT_TRUE(WaitForLog("File monitor: " + Entry + "/c.pdf (")) << LogText();
  EXPECT_EQ(Watch.Opened().count("b.pdf"), 0u);

  // With room it is opened, judged and taken, still ahead of the later drop.
  EXPECT_EQ(fs::path(ReleaseOne()).filename(), "a.pdf");
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(Processing + "/b.pdf"); }, kEventTimeout))
      << LogText();
  EXPECT_GE(Watch.Opened().count("b.pdf"), 1u);
  EXPECT_TRUE(fs::exists(Entry + "/c.pdf"));
}

TEST_F(FileMonitorThread, ANameInUseInTheProcessingFolderKeepsBothFiles) {
  UseFolders(true, false);
  UseDatabase();
  fs::create_directories(Processing);
  const TBytes Older = test::ReadFixture("rotated.pdf");
  WriteBytes(Processing + "/scan.pdf", Older);  // an earlier drop, not stored yet
  WriteBytes(Processing + "/scan_1.pdf", Older);
  WriteBytes(Dir.File("entry/scan.pdf"), Pdf);
  StartMonitor(300ms);
  ASSERT_TRUE(WaitForQueued(3)) << LogText();
  WriteBytes(Dir.File("entry/scan.pdf"), Pdf);
  ASSERT_TRUE(WaitForQueued(4)) << LogText();

  std::map<std::string, const TFaxInfo*> BySource;
  const auto Items = TakeQueued();
  for (const TFaxInfo* Item : Items)
    BySource[fs::path(Item->SourcePath).filename().string()] = Item;
  ASSERT_EQ(BySource.size(), 4u) << LogText();
  EXPECT_EQ(BySource["scan.pdf"]->Image, Older);
  EXPECT_EQ(BySource["scan_1.pdf"]->Image, Older);
  for (const char* Moved : {"scan_2.pdf", "scan_3.pdf"}) {
    ASSERT_TRUE(BySource.count(Moved)) << Moved;
    EXPECT_EQ(BySource[Moved]->Image, Pdf);
    EXPECT_EQ(BySource[Moved]->Filename, "scan.pdf");
    EXPECT_EQ(BySource[Moved]->GetName(), "scan.pdf");
    EXPECT_EQ(BySource[Moved]->SourceFilename, "scan.pdf");
    EXPECT_EQ(ReadFileBytes(Processing + "/" + Moved), Pdf);
  }
  EXPECT_EQ(ReadFileBytes(Processing + "/scan.pdf"), Older);
}

TEST_F(FileMonitorThread, OddNamesAreTakenAsTheyAre) {
  UseFolders(true, false);
  fs::create_directories(Processing);
  const std::string Long =
      std::string(240, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.pdf";  // 254 bytes
  ASSERT_EQ(Long.size(), 254u);
  const std::vector<std::string> Names = {"scan with  spaces .pdf",
                                          "r\xC3\xA9\xC3\xA7u \xE6\x96\x87\xE4\xBB\xB6.pdf",
                                          "-leading dash.pdf", Long};
  WriteBytes(Processing + "/" + Long,
             Pdf);  // the long name is taken: a numbered one must still fit
  for (const auto& Name : Names) WriteOldFile(Dir.File("entry/" + Name), Pdf);
  StartMonitor();
  ASSERT_TRUE(WaitForQueued(static_cast<int32_t>(Names.size()) + 1)) << LogText();
  std::set<std::string> Dropped;
  for (const TFaxInfo* Item : TakeQueued()) {
    EXPECT_TRUE(fs::exists(Item->SourcePath)) << Item->SourcePath;
    EXPECT_LE(fs::path(Item->SourcePath).filename().string().size(), 255u);
    Dropped.insert(Item->Filename);
  }
  for (const auto& Name : Names) EXPECT_TRUE(Dropped.count(Name)) << Name;
  // The numbered copy of the long name is cut on a character boundary.
  bool FoundNumbered = false;
  for (const auto& File : fs::directory_iterator(Processing)) {
    const std::string Name = File.path().filename().string();
    if (Name.size() > 6 && Name.substr(Name.size() - 6) == "_1.pdf") {
      FoundNumbered = true;
      EXPECT_EQ(Name.substr(0, 240), std::string(240, 'x'));
      EXPECT_EQ((Name.size() - 240 - 6) % 2, 0u) << "a character was cut in half";
    }
  }
  EXPECT_TRUE(FoundNumbered);
}

TEST_F(FileMonitorThread, AFullQueueLeavesTheFileInProcessingUntilTheNextStart) {
  UseFolders(true, false);
  Queue = std::make_unique<TWorkerQueue>(1);
  auto Filler = std::make_unique<TFaxInfo>();
  ASSERT_TRUE(Queue->EnqueueItem(Filler));
  StartMonitor(300ms);
  ASSERT_TRUE(WaitForLog("File monitor thread started"));
  WriteBytes(Dir.File("entry/late.pdf"), Pdf);
  const std::string Target = (fs::path(Processing) / "late.pdf").string();
  ASSERT_TRUE(
      WaitForLog("File monitor: queue full, file left in processing dir for retry: " + Target));
  // Later notifications do not bring it back.
  WriteBytes(Dir.File("entry/other.txt"), Pdf);
  LetItRun(300ms);
  EXPECT_EQ(Queue->GetQueueSize(), 1);
  EXPECT_TRUE(fs::exists(Target));

  // The next start's sweep queues it.
  Monitor.reset();
  Queue = std::make_unique<TWorkerQueue>(1000);
  StartMonitor(300ms);
  ASSERT_TRUE(WaitForQueued(1)) << LogText();
  EXPECT_EQ(TakeQueued()[0]->SourcePath, Target);
}

// The start-up sweep, by stored state; the TIFF rows are stored as the PDF made from the
// TIFF, as the pipeline stores them.
TEST_F(FileMonitorThread, TheSweepGoesByTheStoredState) {
  struct TCase {
    const char* Name;
    bool IsTiff;
    TFaxState State;  // None: not stored
    bool WithFinished;
    bool FinishedHasName;  // then both are kept, the swept file under Name_1.ext
    enum { Skipped, Finished, Deleted, Queued } Outcome;
  } Cases[] = {
      {"uplink.pdf", false, TFaxState::Uplink, true, false, TCase::Skipped},
      {"ocr.pdf", false, TFaxState::OCR, true, false, TCase::Skipped},
      {"done.pdf", false, TFaxState::Done, true, false, TCase::Finished},
      {"done.pdf", false, TFaxState::Done, false, false, TCase::Deleted},
      {"done.pdf", false, TFaxState::Done, true, true, TCase::Finished},
      {"unknown.pdf", false, TFaxState::None, true, false, TCase::Queued},
      {"fax.tif", true, TFaxState::Uplink, true, false, TCase::Skipped},
      {"fax.tif", true, TFaxState::Queued, true, false, TCase::Skipped},
      {"fax.tif", true, TFaxState::Done, true, false, TCase::Finished},
      {"fax.tif", true, TFaxState::None, true, false, TCase::Queued},
  };
  int Round = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << Case.Name << " state " << FaxStateToStr(Case.State)
                                    << " finished " << Case.WithFinished << Case.FinishedHasName);
    fs::remove_all(Processing);
    fs::remove_all(Finished);
    fs::create_directories(Processing);
    UseFolders(true, Case.WithFinished);
    UseDatabase("store" + std::to_string(++Round) + ".db");
    const std::string Path = Processing + "/" + Case.Name;
    const std::string NumberedName =
        fs::path(Case.Name).stem().string() + "_1" + fs::path(Case.Name).extension().string();
    const TBytes& Content = Case.IsTiff ? Tiff : Pdf;
    WriteBytes(Path, Content);
    if (Case.State != TFaxState::None)
      StoreDoc(Path, Case.IsTiff ? ConvertTiffToPdf(Tiff, 50) : Pdf, Case.State);
    if (Case.FinishedHasName) {
      fs::create_directories(Finished);
      WriteBytes(Finished + "/" + Case.Name, Pdf);
    }
    Queue = std::make_unique<TWorkerQueue>(1000);
    StartMonitor();
    ASSERT_TRUE(WaitForLog("File monitor: Scanning processing directory for interrupted files: " +
                           Processing));
    ASSERT_TRUE(test::WaitUntil([&] {
      switch (Case.Outcome) {
        case TCase::Skipped:
          return LogText().find("resume sweep owns it, skipping") != std::string::npos;
        case TCase::Finished:
          return fs::exists(Finished + "/" + (Case.FinishedHasName ? NumberedName : Case.Name)) &&
                 !fs::exists(Path);
        case TCase::Deleted:
          return !fs::exists(Path);
        case TCase::Queued:
          return Queue->GetQueueSize() == 1;
      }
      return false;
    }, kEventTimeout)) << LogText();
    Monitor.reset();
    if (Case.Outcome == TCase::Queued) {
      const auto Items = TakeQueued();
      ASSERT_EQ(Items.size(), 1u);
      EXPECT_EQ(Items[0]->SourcePath, Path);
      EXPECT_EQ(Items[0]->Image, Content);
    } else {
      EXPECT_EQ(Queue->GetQueueSize(), 0);
    }
    if (Case.Outcome == TCase::Skipped) {
      EXPECT_TRUE(fs::exists(Path));
    }
    if (Case.FinishedHasName) {
      EXPECT_EQ(ReadFileBytes(Finished + "/" + Case.Name), Pdf);
      EXPECT_EQ(ReadFileBytes(Finished + "/" + NumberedName), Content);
    }
    CloseLogFile();
    fs::remove(Dir.File("service.log"));
    OpenLogFile(Dir.File("service.log"));
  }
}

// A run killed right after a file's document was first stored (state None) leaves the row
// and the file: the next start carries that document on instead of storing the file again.
TEST_F(FileMonitorThread, AFileWhoseDocumentWasStoredInStateNoneResumesThatDocument) {
  struct TCase {
    const char* Name;
    bool IsTiff;
    bool WithProcessing;
  } Cases[] = {
      {"scan.pdf", false, true},
      {"fax.tif", true, true},
      {"scan.pdf", false, false},
      {"fax.tif", true, false},
  };
  int Round = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << Case.Name << " processing " << Case.WithProcessing);
    fs::remove_all(Processing);
    fs::remove_all(Entry);
    fs::create_directories(Processing);
    fs::create_directories(Entry);
    UseFolders(Case.WithProcessing, true);
    UseDatabase("store" + std::to_string(++Round) + ".db");
    const std::string Path = (Case.WithProcessing ? Processing : Entry) + "/" + Case.Name;
    WriteOldFile(Path, Case.IsTiff ? Tiff : Pdf);
    const TBytes StoredImage = Case.IsTiff ? ConvertTiffToPdf(Tiff, 50) : Pdf;
    const auto [Id, Row] = StoreDoc(Path, StoredImage, TFaxState::None);
    Queue = std::make_unique<TWorkerQueue>(1000);
    StartMonitor(300ms);
    ASSERT_TRUE(WaitForQueued(1)) << LogText();
    LetItRun(300ms);  // time enough to queue the file a second time by mistake
    Monitor.reset();
    const auto Items = TakeQueued();
    ASSERT_EQ(Items.size(), 1u) << LogText();
    EXPECT_EQ(Items[0]->GetDocumentID(), Id);
    EXPECT_EQ(Items[0]->RowID, Row);
    EXPECT_EQ(Items[0]->State, TFaxState::None);
    EXPECT_EQ(Items[0]->SourcePath, Path);
    EXPECT_EQ(Items[0]->Image, StoredImage);
    EXPECT_TRUE(fs::exists(Path));
    EXPECT_NE(LogText().find("belongs to doc " + Id + " stored before the last run ended"),
              std::string::npos)
        << LogText();
    CloseLogFile();
    fs::remove(Dir.File("service.log"));
    OpenLogFile(Dir.File("service.log"));
  }
}

TEST_F(FileMonitorThread, WithoutADataModelEverySweptFileIsQueuedAgain) {
  UseFolders(true, true);
  fs::create_directories(Processing);
  WriteBytes(Processing + "/a.pdf", Pdf);
  WriteBytes(Processing + "/b.tif", Tiff);
  WriteBytes(Processing + "/c.txt", Pdf);
  StartMonitor();
  ASSERT_TRUE(WaitForQueued(2)) << LogText();
  EXPECT_NE(LogText().find("File monitor: Found 3 file(s) in processing directory to resume"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(Processing + "/c.txt"));
}

// Without a processing folder a file stays in the entry folder while its document is
// worked on: it is queued once, also across listings and restarts.
TEST_F(FileMonitorThread, WithoutAProcessingFolderAFileIsQueuedOnce) {
  UseFolders(false, true);
  UseDatabase();
  const std::string Path = Dir.File("entry/scan.pdf");
  WriteBytes(Path, Pdf);
  StartMonitor(300ms);
  ASSERT_TRUE(WaitForQueued(1)) << LogText();
  EXPECT_EQ(TakeQueued()[0]->SourcePath, Path);
  // Other drops list it again; it is not queued again.
  WriteBytes(Dir.File("entry/other.txt"), Pdf);
  LetItRun(300ms);
  WriteBytes(Dir.File("entry/other2.txt"), Pdf);
  LetItRun(300ms);
  EXPECT_EQ(Queue->GetQueueSize(), 1);
  // A changed content is a new file.
  WriteBytes(Path, Tiff);
  ASSERT_TRUE(WaitForQueued(2)) << LogText();
}

TEST_F(FileMonitorThread, WithoutAProcessingFolderARestartGoesByTheStoredState) {
  struct TCase {
    const char* Name;
    bool IsTiff;
    TFaxState State;
    enum { Left, Finished, Queued } Outcome;
  } Cases[] = {
      {"ocr.pdf", false, TFaxState::OCR, TCase::Left},
      {"uplink.tif", true, TFaxState::Uplink, TCase::Left},
      {"done.pdf", false, TFaxState::Done, TCase::Finished},
      {"done.tif", true, TFaxState::Done, TCase::Finished},
      {"new.tif", true, TFaxState::None, TCase::Queued},
  };
  UseFolders(false, true);
  UseDatabase();
  for (const TCase& Case : Cases) {
    const std::string Path = Dir.File(std::string("entry/") + Case.Name);
    WriteBytes(Path, Case.IsTiff ? Tiff : Pdf);
    if (Case.State != TFaxState::None)
      StoreDoc(Path, Case.IsTiff ? ConvertTiffToPdf(Tiff, 50) : Pdf, Case.State);
  }
  StartMonitor(300ms);
  ASSERT_TRUE(WaitForQueued(1)) << LogText();
  ASSERT_TRUE(test::WaitUntil([&] {
    return fs::exists(Finished + "/done.tif") && fs::exists(Finished + "/done.pdf");
  }, kEventTimeout)) << LogText();
  // Later listings leave the in-progress files alone too.
  WriteBytes(Dir.File("entry/other.txt"), Pdf);
  LetItRun(300ms);
  EXPECT_EQ(Queue->GetQueueSize(), 1);
  EXPECT_EQ(TakeQueued()[0]->SourcePath, Dir.File("entry/new.tif"));
  EXPECT_TRUE(fs::exists(Dir.File("entry/ocr.pdf")));
  EXPECT_TRUE(fs::exists(Dir.File("entry/uplink.tif")));
}

TEST_F(FileMonitorThread, AMissingFolderEndsTheThreadAndTheShutdownEventStopsIt) {
  UseFolders(true, false);
  Monitor = std::make_unique<TFileMonitorThread>(Queue.get(), &Shutdown, Dir.File("absent"));
  ASSERT_TRUE(test::WaitUntil([&] { return Monitor->Finished(); }, 3s));
  EXPECT_NE(LogText().find("File monitor: Directory does not exist: " + Dir.File("absent")),
            std::string::npos);
  EXPECT_EQ(LogText().find("File monitor thread finished"), std::string::npos);
  Monitor.reset();

  StartMonitor();
  ASSERT_TRUE(WaitForLog("File monitor thread started"));
  Shutdown.Set();
  ASSERT_TRUE(test::WaitUntil([&] { return Monitor->Finished(); }, 2s));
  EXPECT_NE(LogText().find("File monitor: Shutdown signal received"), std::string::npos);
  EXPECT_NE(LogText().find("File monitor thread finished"), std::string::npos);
  Monitor.reset();
  EXPECT_NE(LogText().find("File monitor thread destroyed"), std::string::npos);
}

}  // namespace

}  // namespace orv
