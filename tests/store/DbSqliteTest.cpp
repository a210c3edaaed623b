/*
 * Exercises the encrypted SQLite document store end to end. Each test opens a TSQLiteModel on a
 * file in its own temporary folder and drives it through its public calls. It then checks the
 * result either through the model or through a separate raw TSqliteConnection that opens the same
 * file with the same key. Captured log lines show which start-up branches ran: plain-file
 * conversion, schema migrations or a key failure. Several tests start background threads, or hold
 * locks through a second connection, to show how the model waits, fails and releases its own lock.
 */
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "core/Logging.h"
#include "platform/DateTime.h"
#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

using test::TLogCapture;

using namespace std::chrono_literals;

// The key every helper uses unless a test passes another; Raw always uses it, so a file opened
// under a different key cannot be inspected through Raw.
const std::string kKey = "s3cretk3y";

// value() unwraps EncodeDateTime's result, so a rejected combination of parts makes the test fail
// loudly instead of silently comparing against an empty time.
TDateTime MakeTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int Millis = 0) {
  return EncodeDateTime(Year, Month, Day, Hour, Minute, Second, Millis).value();
}

// The image's last byte is the name's length, so two documents made from the same name get
// identical bytes regardless of their fresh GUIDs. For example, "first.pdf" ends in 9. Later tests
// rebuild an image by calling MakeDoc with the same name.
std::unique_ptr<TFaxInfo> MakeDoc(const std::string& Name, TFaxState State = TFaxState::None) {
  auto Info = std::make_unique<TFaxInfo>();
  Info->SetName(Name);
  Info->SetDocumentID(NewGuidString());
  // The cast keeps only the low byte of the length, so names longer than 255 characters would
  // wrap.
  Info->Image = TBytes{'%', 'P', 'D', 'F', static_cast<uint8_t>(Name.size())};
  Info->Filename = Name;
  Info->State = State;
  Info->FaxDate = MakeTime(2024, 3, 5, 14, 7, 9);
  return Info;
}

// Gives expected values in the same hex form the store writes into image_hash.
std::string Sha256(const TBytes& Bytes) { return BytesSha256Hex(Bytes); }

class DbSqliteTest : public ::testing::Test {
 protected:
  // Every helper derives the file from this path, so the model and any raw connection always see
  // one database inside the test's own temporary folder.
  std::string Path() const { return FDir.File("orvanta.db"); }
  // A model on the test's file, connected.
  std::unique_ptr<TSQLiteModel> Open(const std::string& Key = kKey) {
    auto Model = std::make_unique<TSQLiteModel>(Path(), Key);
    // The constructor alone leaves the model unconnected. Encryption checks, plain-file conversion
    // and schema steps all happen here, and several tests call the constructor by itself to
    // observe a failed start.
    Model->InitConnection();
    return Model;
  }
  // A direct connection for looking at what the store wrote.
  std::unique_ptr<TSqliteConnection> Raw() {
    // Each call opens a new connection. Callers that keep it alive, such as the lock holders
    // below, keep its locks until it is destroyed or its transaction ends.
    return std::make_unique<TSqliteConnection>(Path(), kKey);
  }
  // Returns the first column of the first row, or the marker "<no row>" when the query yields
  // nothing, so a missing row never reads the same as an empty value.
  std::string RawText(const std::string& Sql) {
    auto Db = Raw();
    TSqliteStatement Query(*Db, Sql);
    return Query.Step() ? Query.GetText(0) : "<no row>";
  }
  // Renders every sqlite_master entry as "type name: sql", so comparing two such sets catches any
  // added, dropped or redefined table or index.
  std::set<std::string> SchemaObjects() {
    auto Db = Raw();
    TSqliteStatement Query(
        *Db, "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master");
    std::set<std::string> Objects;
    while (Query.Step()) Objects.insert(Query.GetText(0));
    return Objects;
  }

  test::TTempDir FDir;
  // Captures log lines from fixture construction on, so each test sees everything its models
  // logged.
  TLogCapture FLog;
};

}  // namespace

using DbSqlite = DbSqliteTest;

// ---- connection, encryption, migration ----

TEST_F(DbSqlite, NewDatabaseIsCreatedEncryptedWithEveryTableAndIndex) {
  // On a fresh file no conversion or migration runs. The substring "igrat" matches both
  // "Migrating" and "migration" whatever the first letter's case.
  Open();
  EXPECT_TRUE(FLog.Has("Connecting to SQLite database " + Path()));
  EXPECT_TRUE(FLog.Has("Using SQLCipher encryption (sqlcipher.dll)"));
  EXPECT_EQ(FLog.Lines().back(), "Database schema verified");
  EXPECT_EQ(FLog.CountContaining("igrat"), 0u);

  // An unencrypted SQLite file begins with this 15-byte header text; an encrypted one must not.
  EXPECT_NE(test::ReadTextFile(Path()).substr(0, 15), "SQLite format 3");
  {
    // Opening without a key fails only once a statement reads the file, so the throw is expected
    // from Execute rather than from the constructor.
    TSqliteConnection NoKey(Path(), std::nullopt);
    EXPECT_THROW(NoKey.Execute("SELECT count(*) FROM sqlite_master"), ESqliteError);
  }
  std::set<std::string> Names;
  auto Db = Raw();
  // Names starting with "sqlite_" belong to SQLite itself and are left out, so the set holds only
  // the store's own tables and indexes.
  TSqliteStatement Query(*Db, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (Query.Step()) Names.insert(Query.GetText(0));
  // An exact set comparison, so any extra or missing table or index fails the test.
  EXPECT_EQ(Names, (std::set<std::string>{
                       "faxes", "idx_faxes_document_id", "idx_faxes_source_filename",
                       "prompts", "prompt_defaults",
                       "document_logs", "idx_document_logs_doc", "pharmacy_override_rules",
                       "idx_pharmacy_override_rules_enabled", "pharmacy_override_hits",
                       "idx_pharmacy_override_hits_doc", "pharmacy_override_suggestions",
                       "idx_pharmacy_override_suggestions_count", "rx_reconciliation",
                       "idx_rx_reconciliation_state", "idx_rx_reconciliation_suggestions",
                       "idx_rx_reconciliation_suggestions_v2", "control_plane_history"}));
}

// Another process holding the file for a moment (a backup, an sqlcipher shell, a second
// service starting) delays the start-up and the store's writes instead of failing them.
TEST_F(DbSqlite, StartUpAndWritesWaitForAnotherProcessesShortLock) {
  // A row is stored first so that the later UpdateDoc has something to change under the lock.
  auto Doc = MakeDoc("held.pdf", TFaxState::Uplink);
  Open()->InsertDoc(*Doc);
  // Starts a second connection on another thread that takes an exclusive lock and signals Locked
  // once it holds it. It keeps the lock for Span and then commits; the returned future finishes
  // when the lock is gone.
  auto HoldFor = [this](std::chrono::milliseconds Span, std::promise<void>& Locked) {
    return std::async(std::launch::async, [this, Span, &Locked] {
      auto Holder = Raw();
      Holder->Execute("BEGIN EXCLUSIVE");
      Locked.set_value();
      std::this_thread::sleep_for(Span);
      Holder->Execute("COMMIT");
    });
  };

  std::promise<void> StartLocked;
  auto Holder = HoldFor(1500ms, StartLocked);
  // Waiting for the signal guarantees the lock is already held when Open begins, so the start-up
  // really meets it.
  StartLocked.get_future().wait();
  std::unique_ptr<TSQLiteModel> Model;
  // Passes only if start-up waits out the 1.5 second hold instead of failing on the busy file.
  ASSERT_NO_THROW(Model = Open());
  Holder.get();
  // A file that was briefly unreadable must not be mistaken for one that needs conversion.
  EXPECT_EQ(FLog.CountContaining("igrat"), 0u) << FLog.Text();

  std::promise<void> WriteLocked;
  Holder = HoldFor(1500ms, WriteLocked);
  WriteLocked.get_future().wait();
  Doc->State = TFaxState::Done;
  Doc->TodoIds = "5001";
  // The write runs while the second hold is in force, so it must wait rather than throw.
  EXPECT_NO_THROW(Model->UpdateDoc(*Doc));
  Holder.get();
  EXPECT_EQ(RawText("SELECT state || ' ' || todoids FROM faxes"), "Done 5001");
}

// Held for longer than a statement waits, the file makes the start-up raise the lock's
// error: a reader's shared lock stops the schema steps, an exclusive lock the key probe.
// Neither is taken for an unencrypted file; the file stays as it was, and the model is left
// not connected, to be started again once the lock ends.
TEST_F(DbSqlite, StartUpUnderALongLockRaisesTheLockAndNeverMigrates) {
  // One stored row lets the final count show that the retried start sees the original data.
  Open()->InsertDoc(*MakeDoc("held.pdf", TFaxState::Uplink));
  for (const test::THoldKind Kind : {test::THoldKind::Reader, test::THoldKind::Exclusive}) {
    SCOPED_TRACE(Kind == test::THoldKind::Reader ? "reader" : "exclusive");
    // A byte snapshot, compared after the hold ends to prove the failed start wrote nothing.
    const std::string Before = test::ReadTextFile(Path());
    TLogCapture Log;
    // Holds the database in the given way until Release, for longer than the model's statements
    // wait.
    test::TDatabaseHold Hold(Path(), kKey, Kind);
    TSQLiteModel Model(Path(), kKey);
    try {
      Model.InitConnection();
      // Reaching this line means InitConnection returned even though another connection held the
      // lock.
      ADD_FAILURE() << "started under another connection's lock";
    } catch (const ESqliteError& Error) {
      // IsLockConflict separates a busy or locked file from other failures such as a wrong key.
      EXPECT_TRUE(Error.IsLockConflict()) << Error.Code() << ": " << Error.what();
    }
    EXPECT_EQ(Log.CountContaining("igrat"), 0u) << Log.Text();
    // A lock must not be reported as a failed encrypted open, because that path leads to the
    // plain-file conversion.
    EXPECT_EQ(Log.CountContaining("Encrypted open failed"), 0u) << Log.Text();
    // The failed start leaves the model unconnected, so even a read raises EDatabaseError.
    EXPECT_THROW(Model.GetDocCount(""), EDatabaseError);
    Hold.Release();

    // The file bytes are unchanged, and the directory listing below shows no backup or conversion
    // copy was created.
    EXPECT_EQ(test::ReadTextFile(Path()), Before);
    std::set<std::string> Files;
    for (const auto& Entry : std::filesystem::directory_iterator(FDir.Path()))
      Files.insert(Entry.path().filename().string());
    EXPECT_EQ(Files, std::set<std::string>{"orvanta.db"});
    // The same model object can be started again once the lock is gone.
    ASSERT_NO_THROW(Model.InitConnection());
    EXPECT_EQ(Model.GetDocCount(""), 1);
  }
}

TEST_F(DbSqlite, DatabaseUnderAnotherKeyRaisesAndStaysByteForByte) {
  {
    // The file is created under a different key, so the model below cannot read it.
    auto Model = Open("first-key");
    Model->InsertDoc(*MakeDoc("a.pdf"));
  }
  // A pre-existing backup file checks that a wrong key does not overwrite or remove it.
  test::WriteTextFile(Path() + ".bak", "an older backup");
  const std::string Before = test::ReadTextFile(Path());

  TSQLiteModel Model(Path(), "other-key");
  // Any exception counts here; the following checks pin down which branch ran.
  EXPECT_THROW(Model.InitConnection(), std::exception);
  EXPECT_EQ(test::ReadTextFile(Path()), Before);
  EXPECT_EQ(test::ReadTextFile(Path() + ".bak"), "an older backup");
  // Exactly one failed encrypted open is logged, and no migration follows it.
  EXPECT_EQ(FLog.CountContaining("Encrypted open failed"), 1u);
  EXPECT_EQ(FLog.CountContaining("migration complete"), 0u);
  EXPECT_THROW(Model.GetDocCount(""), EDatabaseError)
      << "a failed start leaves no usable connection";
  // Nothing the failed open made stays behind (no empty conversion copy).
  std::set<std::string> Files;
  for (const auto& Entry : std::filesystem::directory_iterator(FDir.Path()))
    Files.insert(Entry.path().filename().string());
  EXPECT_EQ(Files, (std::set<std::string>{"orvanta.db", "orvanta.db.bak"}));
}

// Builds an unencrypted file in the old faxes layout with two rows, as an older installation left
// it.
TEST_F(DbSqlite, PlainDatabaseIsConvertedOnceAndItsBackupRemoved) {
  {
    TSqliteConnection Plain(Path(), std::nullopt);
    Plain.Execute(
        "CREATE TABLE faxes (id integer PRIMARY KEY AUTOINCREMENT, name text, notes text, "
        "fax_image blob, "
        "scanner_status int, scanner_message text, uplink_status int, uplink_message text, "
        "caller_number text, "
        "fax_number text, deleted int, created_date text, fax_date text, page_count integer, "
        "page_text text, "
        "document_id text, filename text)");
    Plain.Execute(
        "INSERT INTO faxes (name, document_id, fax_image) VALUES ('one.pdf', 'D1', x'01')");
    Plain.Execute(
        "INSERT INTO faxes (name, document_id, fax_image) VALUES ('two.pdf', 'D2', x'02')");
  }
  // A leftover conversion copy from an earlier attempt must be replaced rather than block the
  // conversion or survive it.
  test::WriteTextFile(Path() + ".encrypted", "stale copy of an earlier attempt");

  auto Model = Open();
  const std::string Backup = Path() + ".bak";
  // Each expected line must appear somewhere in the log. Has checks presence only, so their order
  // is not asserted.
  for (const std::string& Line :
       {std::string("Migrating database to encrypted format..."),
        "Database migration complete. Backup saved as " + Backup,
        std::string("Connected to newly encrypted database"),
        "Removed unencrypted backup " + Backup, std::string("Database schema verified")}) {
    // The conversion's log lines, including where the backup went and that it was removed.
    EXPECT_TRUE(FLog.Has(Line)) << Line;
  }
  // The one failed encrypted open on the plain file is what sends start-up into conversion.
  EXPECT_EQ(FLog.CountContaining("Encrypted open failed ("), 1u);
  // After a successful conversion neither the backup nor the conversion copy stays on disk.
  EXPECT_FALSE(std::filesystem::exists(Backup));
  EXPECT_FALSE(std::filesystem::exists(Path() + ".encrypted"));
  EXPECT_NE(test::ReadTextFile(Path()).substr(0, 15), "SQLite format 3");
  EXPECT_EQ(Model->GetDocCount(""), 2);
  ASSERT_NE(Model->GetDocByDocumentID("D2"), nullptr);
  // The blob x'02' written by the plain insert reads back as the single byte 2.
  EXPECT_EQ(Model->GetDocImage("D2"), TBytes{2});

  Model.reset();
  TLogCapture Second;
  // The second start finds an encrypted file and only verifies the schema.
  Open();
  EXPECT_EQ(Second.CountContaining("igrat"), 0u);
  EXPECT_TRUE(Second.Has("Database schema verified"));
}

TEST_F(DbSqlite, DatabaseAndMigrationFilesAreOwnerOnly) {
  // With umask 022, new files would normally be 0644, so a 0600 mode proves the store sets the
  // mode itself.
  test::TUmaskScope Umask(022);
  Open();
  EXPECT_EQ(test::FileMode(Path()), 0600) << "a new database";

  // An unencrypted database an older installation left readable by everyone.
  std::filesystem::remove(Path());
  {
    TSqliteConnection Plain(Path(), std::nullopt);
    Plain.Execute("CREATE TABLE notes (v text)");
    Plain.Execute("INSERT INTO notes (v) VALUES ('left by an older installation')");
  }
  // Makes the old plain file readable by everyone, as an older installation might have left it.
  chmod(Path().c_str(), 0644);
  Open();
  // The encrypted copy that replaced the plain file is again owner-only.
  EXPECT_EQ(test::FileMode(Path()), 0600) << "the encrypted copy that replaced it";
}

TEST_F(DbSqlite, MigrationCopyAndTheFileBecomingTheBackupAreOwnerOnly) {
  test::TUmaskScope Umask(022);
  {
    // An empty plain database is enough to start the conversion.
    TSqliteConnection Plain(Path(), std::nullopt);
    Plain.Execute("CREATE TABLE notes (v text)");
  }
  chmod(Path().c_str(), 0644);
  // A folder in the backup's way stops the migration between its two files: both stay.
  std::filesystem::create_directories(Path() + ".bak/in-the-way");
  TSQLiteModel Model(Path(), kKey);
  // The conversion stops partway, after the encrypted copy is made but before the swap.
  EXPECT_THROW(Model.InitConnection(), std::exception);
  // The original is still the plain file, since the conversion never replaced it.
  EXPECT_EQ(test::ReadTextFile(Path()).substr(0, 15), "SQLite format 3");
  // The plain file was tightened to 0600 before the failing step, so the would-be backup was never
  // world-readable.
  EXPECT_EQ(test::FileMode(Path()), 0600) << "the unencrypted file, to become the backup";
  EXPECT_EQ(test::FileMode(Path() + ".encrypted"), 0600);

  // With the obstacle removed, the retry finishes the conversion and removes the backup it made.
  std::filesystem::remove_all(Path() + ".bak");
  TLogCapture Retry;
  Open();
  EXPECT_TRUE(Retry.Has("Removed unencrypted backup " + Path() + ".bak")) << Retry.Text();
  EXPECT_EQ(test::FileMode(Path()), 0600);
}

// ---- schema migrations ----

TEST_F(DbSqlite, OldFaxesTableGetsEveryMissingColumnAndOldRowsCountAsDone) {
  {
    // Raw opens with the key, so this builds an encrypted file in an old layout. Neither table has
    // the newer columns.
    auto Db = Raw();
    Db->Execute(
        "CREATE TABLE faxes (id integer PRIMARY KEY AUTOINCREMENT, name text, notes text, "
        "fax_image blob, "
        "scanner_status int, scanner_message text, uplink_status int, uplink_message text, "
        "caller_number text, "
        "fax_number text, deleted int, created_date text, fax_date text, page_count integer, "
        "page_text text, "
        "document_id text, filename text)");
    // A row with no state, used to check how old rows are classified after the upgrade.
    Db->Execute("INSERT INTO faxes (name, document_id) VALUES ('old.pdf', 'OLD')");
    Db->Execute(
        "CREATE TABLE rx_reconciliation (id integer PRIMARY KEY AUTOINCREMENT, document_id text "
        "NOT NULL, "
        "todoid text NOT NULL, state integer NOT NULL DEFAULT 0, created_date text, fax_date text, "
        "checked_date text, check_count integer NOT NULL DEFAULT 0, resolved_date text, result_xml "
        "text, "
        "UNIQUE(document_id, todoid))");
  }
  auto Model = Open();
  std::vector<std::string> Migrations;
  for (const auto& Line : FLog.Lines()) {
    // rfind with position 0 is a starts-with test, so only "Schema migration" lines are kept.
    if (Line.rfind("Schema migration", 0) == 0) Migrations.push_back(Line);
  }
  // An exact vector, so the count of twelve steps and their order, with rx_reconciliation first,
  // are both fixed.
  EXPECT_EQ(Migrations,
            (std::vector<std::string>{
                "Schema migration: adding \"changes_json\" column to rx_reconciliation table",
                "Schema migration: adding \"state\" column to faxes table",
                "Schema migration: adding \"retry_count\" column to faxes table",
                "Schema migration: adding \"source\" column to faxes table",
                "Schema migration: adding \"source_path\" column to faxes table",
                "Schema migration: adding \"source_filename\" column to faxes table",
                "Schema migration: adding \"todoids\" column to faxes table",
                "Schema migration: adding \"todojson\" column to faxes table",
                "Schema migration: adding \"krollimageid\" column to faxes table",
                "Schema migration: adding \"image_hash\" column to faxes table",
                "Schema migration: adding \"thumbnail\" column to faxes table",
                "Schema migration: adding \"uplink_inflight\" column to faxes table",
            }));
  auto Old = Model->GetDocByDocumentID("OLD");
  ASSERT_NE(Old, nullptr);
  // An old row without a state becomes Done, so an upgrade never sends already handled documents
  // back through processing.
  EXPECT_EQ(Old->State, TFaxState::Done);
  EXPECT_EQ(Old->GetRetryCount(), 0);
  EXPECT_FALSE(Old->UplinkInFlight);
  EXPECT_EQ(
      RawText(
          "SELECT count(*) FROM sqlite_master WHERE name = 'idx_rx_reconciliation_suggestions_v2'"),
      "1");
  // count() skips NULLs, so 0 shows the added changes_json column was left empty for existing
  // rows.
  EXPECT_EQ(RawText("SELECT count(changes_json) FROM rx_reconciliation"), "0");
  // The look-up index of a column the migration added.
  EXPECT_EQ(RawText("SELECT count(*) FROM sqlite_master WHERE name = 'idx_faxes_source_filename'"),
            "1");
}

TEST_F(DbSqlite, MissingImageHashIsBackFilledForDocumentsInProgress) {
  {
    auto Db = Raw();
    // A layout that has every faxes column except image_hash and uplink_inflight.
    Db->Execute(
        "CREATE TABLE faxes (id integer PRIMARY KEY AUTOINCREMENT, name text, notes text, "
        "fax_image blob, "
        "scanner_status int, scanner_message text, uplink_status int, uplink_message text, todoids "
        "text, "
        "todojson text, krollimageid integer, caller_number text, fax_number text, deleted int, "
        "created_date text, fax_date text, page_count integer, page_text text, document_id text, "
        "filename text, "
        "source_filename text, state text, retry_count INTEGER NOT NULL DEFAULT 0, source text, "
        "source_path text, thumbnail blob)");
    // Four rows, one per case: an in-progress row with image bytes, an in-progress row with an
    // empty image, a finished row and a deleted in-progress row.
    Db->Execute(
        "INSERT INTO faxes (document_id, state, fax_image) VALUES ('WITH', 'OCR', x'414243')");
    Db->Execute(
        "INSERT INTO faxes (document_id, state, fax_image) VALUES ('EMPTY', 'Queued', x'')");
    Db->Execute(
        "INSERT INTO faxes (document_id, state, fax_image) VALUES ('DONE', 'Done', x'414243')");
    Db->Execute(
        "INSERT INTO faxes (document_id, state, fax_image, deleted) VALUES ('GONE', 'Uplink', "
        "x'41', 1)");
  }
  Open();
  EXPECT_TRUE(FLog.Has("Schema migration: adding \"image_hash\" column to faxes table"));
  // The logged count is compared exactly, and only the first row ends up with a hash.
  EXPECT_TRUE(FLog.Has("Schema migration: backfilled image_hash for 2 in-progress row(s)"));
  EXPECT_EQ(RawText("SELECT image_hash FROM faxes WHERE document_id = 'WITH'"),
            Sha256({'A', 'B', 'C'}));
  for (const char* Id : {"EMPTY", "DONE", "GONE"}) {
    // coalesce turns NULL into 'null', so a missing hash reads differently from an empty string.
    EXPECT_EQ(RawText(std::string(
                          "SELECT coalesce(image_hash, 'null') FROM faxes WHERE document_id = '") +
                      Id + "'"),
              "null")
        << Id;
  }
}

TEST_F(DbSqlite, SecondSchemaStepChangesNothing) {
  // The first start creates the schema; the second must find nothing to do.
  Open();
  const auto Before = SchemaObjects();
  TLogCapture Second;
  Open();
  // Identical sets mean the second start neither changed nor added any table or index definition.
  EXPECT_EQ(SchemaObjects(), Before);
  EXPECT_EQ(Second.CountContaining("Schema migration"), 0u);
}

// ---- document rows ----

TEST_F(DbSqlite, InsertedDocumentReadsBackWithEveryStoredField) {
  auto Model = Open();
  // The blanks around the name check the trimming applied to some fields but not others.
  auto Info = MakeDoc("  scan 1.pdf ");
  Info->Notes = " note ";
  Info->Filename = " spaced.pdf ";
  Info->SourceFilename = "orig name.pdf ";
  Info->SetScannerStatus(true);
  Info->ScannerReport = "{\"drugs\": []}\r\n";
  Info->UplinkMessage = "sent";
  Info->TodoIds = "11,12";
  Info->TodoJson = "[{\"id\":11}]";
  Info->KrollImageID = 77;
  Info->CallerNumber = "905-555-0101";
  Info->FaxNumber = "905-555-0199";
  Info->PageCount = 3;
  Info->PageText = "page text";
  Info->State = TFaxState::OCR;
  Info->SetRetryCount(2);
  Info->Source = TWorkItemSource::wsRingCentral;
  Info->SourcePath = "/in/scan 1.pdf";
  Info->AllowDuplicateUplink = true;

  // InsertDoc returns the new row id, which the read-back row must carry as RowID.
  const int32_t RowId = Model->InsertDoc(*Info);
  EXPECT_GT(RowId, 0);
  auto Back = Model->GetDocByDocumentID(Info->GetDocumentID());
  ASSERT_NE(Back, nullptr);
  EXPECT_EQ(Back->RowID, RowId);
  // Name, notes and the scanner report come back trimmed, including the report's trailing CR LF.
  EXPECT_EQ(Back->GetName(), "scan 1.pdf");
  EXPECT_EQ(Back->Notes, "note");
  EXPECT_EQ(Back->Image, Info->Image);
  EXPECT_TRUE(Back->GetScannerStatus());
  EXPECT_EQ(Back->ScannerReport, "{\"drugs\": []}");
  EXPECT_FALSE(Back->GetUplinkStatus());
  EXPECT_EQ(Back->UplinkMessage, "sent");
  EXPECT_EQ(Back->TodoIds, "11,12");
  EXPECT_EQ(Back->TodoJson, "[{\"id\":11}]");
  EXPECT_EQ(Back->KrollImageID, 77);
  EXPECT_EQ(Back->CallerNumber, "905-555-0101");
  EXPECT_EQ(Back->FaxNumber, "905-555-0199");
  EXPECT_EQ(Back->FaxDate, Info->FaxDate);
  EXPECT_EQ(Back->GetDocumentID(), Info->GetDocumentID());
  EXPECT_EQ(Back->PageCount, 3);
  EXPECT_EQ(Back->PageText, "page text");
  // Filename and SourceFilename keep their blanks, unlike the name.
  EXPECT_EQ(Back->Filename, " spaced.pdf ") << "file names are read as stored";
  EXPECT_EQ(Back->SourceFilename, "orig name.pdf ");
  EXPECT_EQ(Back->State, TFaxState::OCR);
  EXPECT_EQ(Back->GetRetryCount(), 2);
  EXPECT_EQ(Back->Source, TWorkItemSource::wsRingCentral);
  EXPECT_EQ(Back->SourcePath, "/in/scan 1.pdf");
  // AllowDuplicateUplink has no column, so it reads back false even though it was set.
  EXPECT_FALSE(Back->AllowDuplicateUplink) << "not stored";

  const std::string Where = " FROM faxes WHERE id = " + std::to_string(RowId);
  // The store computes the image hash on insert from the image bytes.
  EXPECT_EQ(RawText("SELECT image_hash" + Where), Sha256(Info->Image));
  EXPECT_EQ(RawText("SELECT deleted" + Where), "0");
  EXPECT_EQ(RawText("SELECT state || '/' || source" + Where), "OCR/RingCentral");
  // created_date is filled by the store, not taken from the document.
  EXPECT_TRUE(ParseDbDateTime(RawText("SELECT created_date" + Where)) != TDateTime{});
  EXPECT_EQ(RawText("SELECT typeof(thumbnail)" + Where), "null");

  auto NoImage = MakeDoc("empty.pdf");
  NoImage->Image.clear();
  const int32_t EmptyRow = Model->InsertDoc(*NoImage);
  // Row ids are consecutive here, because nothing else was inserted in between.
  EXPECT_EQ(EmptyRow, RowId + 1);
  // An empty image gets no hash; the column reads as empty text.
  EXPECT_EQ(RawText("SELECT image_hash FROM faxes WHERE id = " + std::to_string(EmptyRow)), "");
}

TEST_F(DbSqlite, InsertWithoutImageLeavesImageHashSourceAndCreationUnset) {
  auto Model = Open();
  auto Info = MakeDoc("bare.pdf", TFaxState::Done);
  Info->Source = TWorkItemSource::wsEFax;
  Info->SourcePath = "/in/bare.pdf";
  Info->FaxDate = MakeTime(2023, 12, 31, 23, 59, 58, 250);
  // This insert skips the image and also leaves source, source path, creation date and the deleted
  // flag unset.
  Model->InsertDocWithoutImage(*Info);
  // Six typeof results concatenated. Each "null" proves one column was left NULL.
  EXPECT_EQ(RawText("SELECT typeof(fax_image) || typeof(image_hash) || typeof(source) || "
                    "typeof(source_path) || "
                    "typeof(created_date) || typeof(deleted) FROM faxes"),
            "nullnullnullnullnullnull");
  // The fax date is written with milliseconds, so 250 ms show as ".250".
  EXPECT_EQ(RawText("SELECT fax_date FROM faxes"), "2023-12-31 23:59:58.250");
  auto Back = Model->GetDocByDocumentID(Info->GetDocumentID());
  ASSERT_NE(Back, nullptr);
  EXPECT_EQ(Back->FaxDate, Info->FaxDate);
  // A NULL source reads back as wsUnknown.
  EXPECT_EQ(Back->Source, TWorkItemSource::wsUnknown);
  EXPECT_TRUE(Back->Image.empty());
  // The insert still raises the change counter, from 0 to 1.
  EXPECT_EQ(Model->GetSeq(), 1);
}

TEST_F(DbSqlite, UpdateWritesOnlyTheChangeableColumns) {
  auto Model = Open();
  auto Info = MakeDoc("first.pdf");
  Info->Source = TWorkItemSource::wsSRFax;
  Info->SourcePath = "/in/first.pdf";
  Info->SourceFilename = "first-src.pdf";
  Model->InsertDoc(*Info);
  // A thumbnail is set before the update, to prove UpdateDoc leaves it alone.
  Model->SetDocThumbnail(Info->GetDocumentID(), TBytes{9, 9});

  Info->SetName("renamed.pdf");
  Info->Notes = "Fax processed";
  Info->SetUplinkStatus(true);
  Info->UplinkMessage = "ok";
  Info->TodoIds = "5";
  Info->TodoJson = "{}";
  Info->KrollImageID = 8;
  Info->State = TFaxState::Done;
  Info->SetRetryCount(4);
  Info->FaxDate = MakeTime(2024, 7, 1, 8, 0, 0, 999);
  // Not changeable: these must stay as inserted.
  Info->Image = TBytes{1, 2, 3};
  Info->Filename = "changed.pdf";
  Info->SourceFilename = "changed-src.pdf";
  Info->Source = TWorkItemSource::wsEFax;
  Info->SourcePath = "/elsewhere.pdf";
  Model->UpdateDoc(*Info);

  auto Back = Model->GetDocByDocumentID(Info->GetDocumentID());
  ASSERT_NE(Back, nullptr);
  EXPECT_EQ(Back->GetName(), "renamed.pdf");
  EXPECT_EQ(Back->Notes, "Fax processed");
  EXPECT_TRUE(Back->GetUplinkStatus());
  EXPECT_EQ(Back->TodoIds, "5");
  EXPECT_EQ(Back->KrollImageID, 8);
  EXPECT_EQ(Back->State, TFaxState::Done);
  EXPECT_EQ(Back->GetRetryCount(), 4);
  EXPECT_EQ(Back->FaxDate, Info->FaxDate);
  // The image is rebuilt from the original name; MakeDoc's bytes depend only on the name, so they
  // match what was inserted.
  EXPECT_EQ(Back->Image, MakeDoc("first.pdf")->Image);
  EXPECT_EQ(Back->Filename, "first.pdf");
  EXPECT_EQ(Back->SourceFilename, "first-src.pdf");
  EXPECT_EQ(Back->Source, TWorkItemSource::wsSRFax);
  EXPECT_EQ(Back->SourcePath, "/in/first.pdf");
  EXPECT_EQ(Model->GetDocThumbnail(Info->GetDocumentID()), (TBytes{9, 9}));
  // The hash still matches the inserted image, because UpdateDoc writes neither the image nor its
  // hash.
  EXPECT_EQ(RawText("SELECT image_hash FROM faxes"), Sha256(MakeDoc("first.pdf")->Image));

  // Deleted rows are updated too, and an update that matches nothing still counts.
  Model->DeleteDoc(*Info);
  Info->Notes = "after delete";
  Model->UpdateDoc(*Info);
  EXPECT_EQ(RawText("SELECT notes FROM faxes"), "after delete");
  const int32_t Seq = Model->GetSeq();
  // A document that was never stored matches no row, yet the counter still rises by one.
  Model->UpdateDoc(*MakeDoc("nobody.pdf"));
  EXPECT_EQ(Model->GetSeq(), Seq + 1);
}

TEST_F(DbSqlite, UplinkInFlightMarkIsSetAloneAndWrittenBackByUpdate) {
  auto Model = Open();
  auto Sent = MakeDoc("sent.pdf", TFaxState::Uplink);
  auto Other = MakeDoc("other.pdf", TFaxState::Uplink);
  Model->InsertDoc(*Sent);
  Model->InsertDoc(*Other);
  // This edit stays in memory; the read-back below shows SetUplinkInFlight writes only the mark.
  Sent->Notes = "in memory only";

  const int32_t Seq = Model->GetSeq();
  // The real id and the empty id together raise the counter by one.
  Model->SetUplinkInFlight(Sent->GetDocumentID());
  Model->SetUplinkInFlight("");
  EXPECT_EQ(Model->GetSeq(), Seq + 1);
  auto Back = Model->GetDocByDocumentID(Sent->GetDocumentID());
  ASSERT_NE(Back, nullptr);
  EXPECT_TRUE(Back->UplinkInFlight);
  EXPECT_EQ(Back->Notes, "") << "only the mark is written";
  EXPECT_FALSE(Model->GetDocByDocumentID(Other->GetDocumentID())->UplinkInFlight);
  // In-progress rows come back oldest first, so the document inserted first, Sent, is at index 0.
  auto InProgress = Model->GetInProgressDocs();
  ASSERT_EQ(InProgress.size(), 2u);
  EXPECT_TRUE(InProgress[0]->UplinkInFlight);
  EXPECT_FALSE(InProgress[1]->UplinkInFlight);

  // The item the send works on never had the mark: its finishing write clears it.
  Sent->State = TFaxState::Done;
  // The in-memory Sent object never had the mark, so writing it back stores false and clears the
  // mark.
  Model->UpdateDoc(*Sent);
  EXPECT_FALSE(Model->GetDocByDocumentID(Sent->GetDocumentID())->UplinkInFlight);
  // An item read back with the mark keeps it through an update of other fields.
  Model->SetUplinkInFlight(Other->GetDocumentID());
  // Reading the row back picks up the mark, so the later update writes it back as 1.
  auto Resumed = Model->GetDocByDocumentID(Other->GetDocumentID());
  Resumed->Notes = "resumed";
  Model->UpdateDoc(*Resumed);
  EXPECT_EQ(RawText("SELECT uplink_inflight FROM faxes WHERE document_id = '" +
                    Other->GetDocumentID() + "'"),
            "1");
}

TEST_F(DbSqlite, BothStoredDateFormsReadBack) {
  auto Model = Open();
  auto Info = MakeDoc("dates.pdf");
  Info->FaxDate = MakeTime(2024, 2, 29, 17, 30, 15);
  Model->InsertDoc(*Info);
  // The insert writes the date to whole seconds, with no fraction.
  EXPECT_EQ(RawText("SELECT fax_date FROM faxes"), "2024-02-29 17:30:15");
  EXPECT_EQ(Model->GetDocByDocumentID(Info->GetDocumentID())->FaxDate, Info->FaxDate);
  Model->UpdateDoc(*Info);
  // The update writes the same time with a ".000" fraction. Both forms must parse to the same
  // value.
  EXPECT_EQ(RawText("SELECT fax_date FROM faxes"), "2024-02-29 17:30:15.000");
  EXPECT_EQ(Model->GetDocByDocumentID(Info->GetDocumentID())->FaxDate, Info->FaxDate);
  // The list query parses the same column through the same path.
  EXPECT_EQ(Model->GetDocList(0, 0, "", "")[0]->FaxDate, Info->FaxDate);

  {
    auto Db = Raw();
    // A day-first date, written behind the model's back.
    Db->Execute("UPDATE faxes SET fax_date = '05-03-2024 10:00:00'");
  }
  // An unparsable stored date reads back as an empty TDateTime instead of throwing.
  EXPECT_EQ(Model->GetDocByDocumentID(Info->GetDocumentID())->FaxDate, TDateTime{});
}

TEST_F(DbSqlite, ParseDbDateTimeReadsBothStoredForms) {
  // Accepted forms are a date alone, unpadded parts, surrounding blanks and up to three fraction
  // digits. Rejected are impossible days, months or hours, a T separator, four fraction digits,
  // day-first order, empty text and garbage; each rejection yields an empty TDateTime.
  struct {
    const char* Text;
    TDateTime Expected;
  } Cases[] = {
      {"2024-03-05 14:07:09", MakeTime(2024, 3, 5, 14, 7, 9)},
      {"2024-03-05 14:07:09.123", MakeTime(2024, 3, 5, 14, 7, 9, 123)},
      {" 2024-03-05 14:07:09 ", MakeTime(2024, 3, 5, 14, 7, 9)},
      {"2024-03-05", MakeTime(2024, 3, 5, 0, 0, 0)},
      {"2024-2-9 7:05:00", MakeTime(2024, 2, 9, 7, 5, 0)},
      {"2024-02-29 00:00:00", MakeTime(2024, 2, 29, 0, 0, 0)},
      {"2023-02-29 00:00:00", TDateTime{}},
      {"2024-13-01 00:00:00", TDateTime{}},
      {"2024-01-01 24:00:00", TDateTime{}},
      {"2024-01-01T10:00:00", TDateTime{}},
      {"2024-01-01 10:00:00.1234", TDateTime{}},
      {"05-03-2024 10:00:00", TDateTime{}},
      {"", TDateTime{}},
      {"garbage", TDateTime{}},
  };
  for (const auto& Case : Cases) EXPECT_EQ(ParseDbDateTime(Case.Text), Case.Expected) << Case.Text;
}

TEST_F(DbSqlite, SanitizeSortOrderAllowsSixOrders) {
  // Three columns, each with or without DESC, are matched case-insensitively after trimming. They
  // are returned with the column in lower case and DESC in upper case.
  struct {
    const char* Given;
    const char* Used;
  } Cases[] = {
      {"fax_date", "fax_date"},
      {"FAX_DATE desc", "fax_date DESC"},
      {"name desc", "name DESC"},
      {"  created_date ", "created_date"},
      {"Created_Date DESC", "created_date DESC"},
      {"name", "name"},
      {"", "fax_date DESC"},
      {"id", "fax_date DESC"},
      {"name ASC", "fax_date DESC"},
      {"name DESC; DROP TABLE faxes", "fax_date DESC"},
      {"name  DESC", "fax_date DESC"},
  };
  // Anything else falls back to "fax_date DESC": an unknown column, ASC, doubled blanks or
  // appended SQL.
  for (const auto& Case : Cases) EXPECT_EQ(SanitizeSortOrder(Case.Given), Case.Used) << Case.Given;
}

TEST_F(DbSqlite, ListPagesSortsAndLeavesOutImages) {
  auto Model = Open();
  // 25 documents, each an hour later than the one before, so the newest, doc24, sorts first by fax
  // date.
  for (int Index = 0; Index < 25; ++Index) {
    auto Info = MakeDoc(Format("doc%02d.pdf", Index));
    Info->FaxDate = MakeTime(2024, 1, 1, 0, 0, 0) + std::chrono::hours(Index);
    Info->Source = TWorkItemSource::wsSRFax;
    Info->SourcePath = "/in/x.pdf";
    Model->InsertDoc(*Info);
  }
  // A deleted row that must never appear in any page.
  auto Deleted = MakeDoc("doc99.pdf");
  Model->InsertDoc(*Deleted);
  Model->DeleteDoc(*Deleted);

  // Start is the number of newest rows skipped and End the position just past the last row wanted.
  // For example, 10..30 skips doc24 to doc15 and returns the 15 rows doc14 to doc00. When End is
  // not above Start, or Start is negative, the whole list comes back.
  struct {
    int32_t Start, End;
    size_t Rows;
    const char* First;
  } Pages[] = {
      {0, 0, 25, "doc24.pdf"},   {5, 5, 25, "doc24.pdf"},   {30, 10, 25, "doc24.pdf"},
      {-1, 10, 25, "doc24.pdf"}, {10, 30, 15, "doc14.pdf"}, {0, 3, 3, "doc24.pdf"},
  };
  for (const auto& Page : Pages) {
    auto List = Model->GetDocList(Page.Start, Page.End, "", "");
    ASSERT_EQ(List.size(), Page.Rows) << Page.Start << ".." << Page.End;
    EXPECT_EQ(List[0]->GetName(), Page.First) << Page.Start << ".." << Page.End;
  }
  // Ascending by name, 10..30 skips doc00 to doc09 and returns doc10 to doc24.
  auto ByName = Model->GetDocList(10, 30, "name", "");
  ASSERT_EQ(ByName.size(), 15u);
  EXPECT_EQ(ByName.front()->GetName(), "doc10.pdf");
  EXPECT_EQ(ByName.back()->GetName(), "doc24.pdf");
  EXPECT_EQ(Model->GetDocList(0, 1, "name DESC", "")[0]->GetName(), "doc24.pdf");
  EXPECT_EQ(Model->GetDocList(0, 1, "fax_date", "")[0]->GetName(), "doc00.pdf");

  // List rows omit the row id, source, source path and image, but keep the document id that rows
  // are opened by.
  for (const auto& Item : Model->GetDocList(0, 0, "", "")) {
    EXPECT_EQ(Item->RowID, 0);
    EXPECT_EQ(Item->Source, TWorkItemSource::wsUnknown);
    EXPECT_EQ(Item->SourcePath, "");
    EXPECT_TRUE(Item->Image.empty());
    EXPECT_FALSE(Item->GetDocumentID().empty());
  }
}

TEST_F(DbSqlite, SearchMatchesTheSearchedColumnsOnly) {
  auto Model = Open();
  // Each document fills different searchable fields, so each term below shows which columns the
  // search looks at.
  auto Caller = MakeDoc("alpha.pdf");
  Caller->CallerNumber = "4165550123";
  Caller->FaxNumber = "9055550999";
  Model->InsertDoc(*Caller);
  auto Report = MakeDoc("beta.pdf");
  Report->ScannerReport = "{\"patient\": \"O'Brien\"}";
  Report->TodoIds = "100_200";
  Model->InsertDoc(*Report);
  Model->InsertDoc(*MakeDoc("gamma.pdf"));

  struct {
    const char* Term;
    std::vector<std::string> Names;
  } Cases[] = {
      {"   ", {"alpha.pdf", "beta.pdf", "gamma.pdf"}},
      {"5550123", {"alpha.pdf"}},
      {" 5550123 ", {"alpha.pdf"}},
      {"9055550999", {}},
      {"o'brien", {"beta.pdf"}},
      {"al%pdf", {"alpha.pdf"}},
      {"100_200", {"beta.pdf"}},
      {"') OR 1=1 --", {}},
      {"PDF", {"alpha.pdf", "beta.pdf", "gamma.pdf"}},
  };
  for (const auto& Case : Cases) {
    std::vector<std::string> Names;
    for (const auto& Item : Model->GetDocList(0, 0, "name", Case.Term))
      Names.push_back(Item->GetName());
    EXPECT_EQ(Names, Case.Names) << "'" << Case.Term << "'";
    // The count must agree with the list for every term, including the blank one.
    EXPECT_EQ(Model->GetDocCount(Case.Term), static_cast<int32_t>(Case.Names.size())) << Case.Term;
  }
}

// In progress: Queued, OCR and Uplink from any source, and a cloud fax stored by its
// source and taken no further (None); a dropped file's None row is resumed by the
// entry-folder monitor instead.
TEST_F(DbSqlite, InProgressDocumentsComeBackOldestFirstWithImages) {
  auto Model = Open();
  std::vector<std::string> Expected;
  // Every state once, with no source set; only Queued, OCR and Uplink are expected back.
  for (auto State :
       {TFaxState::Uplink, TFaxState::None, TFaxState::Queued, TFaxState::Done, TFaxState::OCR}) {
    auto Info = MakeDoc("state" + FaxStateToStr(State) + ".pdf", State);
    Model->InsertDoc(*Info);
    if (State != TFaxState::None && State != TFaxState::Done)
      Expected.push_back(Info->GetDocumentID());
  }
  // A None row counts as in progress only for the three cloud fax sources; image files, unknown
  // sources and finished rows do not.
  const struct {
    TWorkItemSource Source;
    TFaxState State;
    bool InProgress;
  } SourceCases[] = {
      {TWorkItemSource::wsSRFax, TFaxState::None, true},
      {TWorkItemSource::wsEFax, TFaxState::None, true},
      {TWorkItemSource::wsRingCentral, TFaxState::None, true},
      {TWorkItemSource::wsImageFile, TFaxState::None, false},
      {TWorkItemSource::wsUnknown, TFaxState::None, false},
      {TWorkItemSource::wsRingCentral, TFaxState::Done, false},
  };
  for (const auto& Case : SourceCases) {
    auto Info = MakeDoc(WorkItemSourceName(Case.Source) + FaxStateToStr(Case.State) + ".pdf",
                        Case.State);
    Info->Source = Case.Source;
    Model->InsertDoc(*Info);
    if (Case.InProgress) Expected.push_back(Info->GetDocumentID());
  }
  // Deleted rows are left out, whether they are cloud faxes waiting in None or items in OCR.
  auto DeletedFax = MakeDoc("deleted-fax.pdf");
  DeletedFax->Source = TWorkItemSource::wsSRFax;
  Model->InsertDoc(*DeletedFax);
  Model->DeleteDoc(*DeletedFax);
  auto Deleted = MakeDoc("deleted.pdf", TFaxState::OCR);
  Model->InsertDoc(*Deleted);
  Model->DeleteDoc(*Deleted);
  {
    auto Db = Raw();  // states written by another version of the service, in other cases
    // This row's state is in lower case, and it is not in the expected list.
    Db->Execute(
        "INSERT INTO faxes (name, document_id, state, deleted) VALUES ('lower.pdf', 'LOWER', "
        "'ocr', 0)");
  }

  auto List = Model->GetInProgressDocs();
  std::vector<std::string> Ids;
  for (const auto& Item : List) {
    Ids.push_back(Item->GetDocumentID());
    EXPECT_GT(Item->RowID, 0);
    EXPECT_FALSE(Item->Image.empty());
  }
  // Comparing ids in order checks both the selection and the oldest-first order by insertion.
  EXPECT_EQ(Ids, Expected);
  EXPECT_EQ(List[0]->State, TFaxState::Uplink);
  EXPECT_EQ(List[1]->State, TFaxState::Queued);
}

TEST_F(DbSqlite, StateBySourceFileFindsTheNewestMatchingRow) {
  auto Model = Open();
  const TBytes Image{'s', 'c', 'a', 'n'};
  auto Add = [&](const std::string& SourcePath, const std::string& Filename, TFaxState State,
                 bool Delete = false) {
    auto Info = MakeDoc(Filename, State);
    Info->Image = Image;
    Info->Filename = Filename;
    Info->SourcePath = SourcePath;
    Model->InsertDoc(*Info);
    if (Delete) Model->DeleteDoc(*Info);
    return Info->GetDocumentID();
  };
  // Two rows for the same source path; the later OCR row is the one that must be found.
  Add("/in/a.pdf", "a.pdf", TFaxState::Done);
  const std::string NewestA = Add("/in/a.pdf", "a.pdf", TFaxState::OCR);
  // Stored with no source path, so it can only be found by its file name.
  const std::string B = Add("", "b.pdf", TFaxState::Uplink);
  Add("/in/c.pdf", "c.pdf", TFaxState::Done, true);
  const std::string Hash = Sha256(Image);

  struct {
    std::string Path, Hash, State, DocumentID;
  } Cases[] = {
      {"/in/a.pdf", Hash, "OCR", NewestA},  // received twice: the newest row
      {"/other/b.pdf", Hash, "Uplink", B},  // stored without a source path: by file name
      {"/in/b.pdf", Sha256({'x'}), "", ""},  // other bytes
      {"/in/c.pdf", Hash, "", ""},           // deleted
      {"/in/a.pdf", "", "", ""},
      {"", Hash, "", ""},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(Model->GetDocStateBySourceFile(Case.Path, Case.Hash), Case.State) << Case.Path;
    // The same row whole, ready to be carried on.
    const std::unique_ptr<TFaxInfo> Doc = Model->GetDocBySourceFile(Case.Path, Case.Hash);
    // GetDocBySourceFile returns the same row whole, with its row id, image and state, or nullptr
    // when nothing matched.
    EXPECT_EQ(Doc ? Doc->GetDocumentID() : "", Case.DocumentID) << Case.Path;
    if (!Doc) continue;
    EXPECT_GT(Doc->RowID, 0);
    EXPECT_EQ(Doc->Image, Image);
    EXPECT_EQ(FaxStateToStr(Doc->State), Case.State);
  }
}

TEST_F(DbSqlite, SourceFileIsStoredMatchesSourceAndExactNameDeletedRowsIncluded) {
  auto Model = Open();
  auto Add = [&](TWorkItemSource Source, const std::string& SourceFilename, bool Delete) {
    auto Info = MakeDoc(SourceFilename);
    Info->Source = Source;
    Info->SourceFilename = SourceFilename;
    Model->InsertDoc(*Info);
    if (Delete) Model->DeleteDoc(*Info);
  };
  // Three rows: one kept, one deleted, one an image file. Deleted rows still count as stored.
  Add(TWorkItemSource::wsSRFax, "20260301081522-1111-11_1|40001", false);
  Add(TWorkItemSource::wsRingCentral, "7001", true);
  Add(TWorkItemSource::wsImageFile, "scan.pdf", false);
  struct {
    TWorkItemSource Source;
    std::string Name;
    bool Stored;
  } Cases[] = {
      {TWorkItemSource::wsSRFax, "20260301081522-1111-11_1|40001", true},
      {TWorkItemSource::wsEFax, "20260301081522-1111-11_1|40001", false},  // another source
      {TWorkItemSource::wsSRFax, "20260301081522-1111-11_1|4000", false},  // a prefix only
      {TWorkItemSource::wsSRFax, "%", false},                              // no pattern
      {TWorkItemSource::wsRingCentral, "7001", true},                      // deleted since
      {TWorkItemSource::wsRingCentral, "7002", false},
      {TWorkItemSource::wsImageFile, "scan.pdf", true},
      {TWorkItemSource::wsSRFax, "", false},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(Model->IsSourceFileStored(Case.Source, Case.Name), Case.Stored)
        << WorkItemSourceName(Case.Source) << " " << Case.Name;
}

// A cloud fax stored by its source and taken no further is found by its source and exact
// source file name, whole with its image; one that went on, or was deleted, is not.
TEST_F(DbSqlite, StoredNewFaxIsTheNewestUndeletedNoneRowOfThatSourceFile) {
  auto Model = Open();
  auto Add = [&](TWorkItemSource Source, const std::string& SourceFilename, TFaxState State,
                 bool Delete) {
    auto Info = MakeDoc(SourceFilename + ".pdf", State);
    Info->Source = Source;
    Info->SourceFilename = SourceFilename;
    Model->InsertDoc(*Info);
    if (Delete) Model->DeleteDoc(*Info);
    return Info->GetDocumentID();
  };
  // The same source file is stored twice in None and once in OCR; the newer None row must be
  // returned.
  Add(TWorkItemSource::wsSRFax, "40001", TFaxState::None, false);
  const std::string Newer = Add(TWorkItemSource::wsSRFax, "40001", TFaxState::None, false);
  Add(TWorkItemSource::wsSRFax, "40001", TFaxState::OCR, false);
  const std::string Waiting = Add(TWorkItemSource::wsEFax, "EF-1", TFaxState::None, false);
  // One row that moved on to Done and one deleted None row; neither may be returned.
  Add(TWorkItemSource::wsRingCentral, "7001", TFaxState::Done, false);
  Add(TWorkItemSource::wsRingCentral, "7002", TFaxState::None, true);
  struct {
    TWorkItemSource Source;
    std::string Name;
    std::string DocumentID;  // empty: none found
  } Cases[] = {
      {TWorkItemSource::wsSRFax, "40001", Newer},
      {TWorkItemSource::wsEFax, "40001", ""},  // another source
      {TWorkItemSource::wsSRFax, "4000", ""},  // a prefix only
      {TWorkItemSource::wsSRFax, "%", ""},     // no pattern
      {TWorkItemSource::wsEFax, "EF-1", Waiting},
      {TWorkItemSource::wsRingCentral, "7001", ""},  // went on
      {TWorkItemSource::wsRingCentral, "7002", ""},  // deleted
      {TWorkItemSource::wsSRFax, "", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(WorkItemSourceName(Case.Source) + " " + Case.Name);
    // The result is nullptr when no undeleted None row has this source and exact source file name.
    const auto Found = Model->GetStoredNewFax(Case.Source, Case.Name);
    if (Case.DocumentID.empty()) {
      EXPECT_EQ(Found, nullptr);
      continue;
    }
    ASSERT_NE(Found, nullptr);
    EXPECT_EQ(Found->GetDocumentID(), Case.DocumentID);
    EXPECT_GT(Found->RowID, 0);
    EXPECT_EQ(Found->State, TFaxState::None);
    EXPECT_EQ(Found->Source, Case.Source);
    EXPECT_EQ(Found->SourceFilename, Case.Name);
    // The image comes back with the row, matching the bytes MakeDoc built from the same name.
    EXPECT_EQ(Found->Image, MakeDoc(Case.Name + ".pdf")->Image);
  }
}

TEST_F(DbSqlite, ThumbnailsAreStoredPerDocument) {
  auto Model = Open();
  auto Info = MakeDoc("thumb.pdf");
  Model->InsertDoc(*Info);
  const int32_t Seq = Model->GetSeq();
  // A document without a thumbnail reads back as empty bytes, as does an unknown document id.
  EXPECT_TRUE(Model->GetDocThumbnail(Info->GetDocumentID()).empty());
  const TBytes Jpeg{0xFF, 0xD8, 0x00, 0xFF, 0xD9};
  Model->SetDocThumbnail(Info->GetDocumentID(), Jpeg);
  EXPECT_EQ(Model->GetDocThumbnail(Info->GetDocumentID()), Jpeg);
  EXPECT_TRUE(Model->GetDocThumbnail("unknown").empty());
  // An empty document id matches no row, so only one row holds a thumbnail afterwards.
  Model->SetDocThumbnail("", Jpeg);
  EXPECT_EQ(RawText("SELECT count(*) FROM faxes WHERE thumbnail IS NOT NULL"), "1");
  // Thumbnail writes never raise the change counter.
  EXPECT_EQ(Model->GetSeq(), Seq);
}

TEST_F(DbSqlite, DeleteHidesTheDocumentButKeepsItsImage) {
  auto Model = Open();
  auto Info = MakeDoc("gone.pdf");
  Model->InsertDoc(*Info);
  Model->InsertDoc(*MakeDoc("kept.pdf"));
  // A log line for the document, to check that it no longer comes back after the delete.
  Model->InsertDocLog(Info->GetDocumentID(), "received");
  const int32_t Seq = Model->GetSeq();

  // A delete raises the counter by one and hides the row from by-id look-ups, counts, lists and
  // its log lines.
  Model->DeleteDoc(*Info);
  EXPECT_EQ(Model->GetSeq(), Seq + 1);
  EXPECT_EQ(Model->GetDocByDocumentID(Info->GetDocumentID()), nullptr);
  // The image stays readable by document id, since the row itself remains in the table.
  EXPECT_EQ(Model->GetDocImage(Info->GetDocumentID()), Info->Image);
  EXPECT_EQ(Model->GetDocCount(""), 1);
  EXPECT_EQ(Model->GetDocList(0, 0, "", "gone").size(), 0u);
  EXPECT_TRUE(Model->GetDocLogs(Info->GetDocumentID(), 0).empty());
  // The raw count shows both rows are still there; deletion only marks the row.
  EXPECT_EQ(RawText("SELECT count(*) FROM faxes"), "2");

  // Deleting a document that was never stored still raises the counter but changes no count.
  Model->DeleteDoc(*MakeDoc("never-stored.pdf"));
  EXPECT_EQ(Model->GetSeq(), Seq + 2);
  EXPECT_EQ(Model->GetDocCount(""), 1);
}

// ---- prompts, document logs, change counter, batches ----

TEST_F(DbSqlite, PromptsAndDefaultHashesAreReplacedWhole) {
  auto Model = Open();
  // A missing prompt reads as an empty string, indistinguishable from a prompt saved empty.
  EXPECT_EQ(Model->GetPrompt("class_1"), "");
  Model->SavePromptToDB("empty", "");
  EXPECT_EQ(Model->GetPrompt("empty"), "");
  // Saving the same prompt type twice replaces its text, keeps a single row and stamps
  // updated_date.
  Model->SavePromptToDB("class_1", "first");
  Model->SavePromptToDB("class_1", "second\r\nline");
  EXPECT_EQ(Model->GetPrompt("class_1"), "second\r\nline");
  EXPECT_EQ(RawText("SELECT count(*) FROM prompts WHERE prompt_type = 'class_1'"), "1");
  EXPECT_NE(
      ParseDbDateTime(RawText("SELECT updated_date FROM prompts WHERE prompt_type = 'class_1'")),
      TDateTime{});

  EXPECT_EQ(Model->GetPromptDefaultHash("class_1"), "");
  // Default hashes also replace rather than add, leaving one row per prompt type.
  Model->SetPromptDefaultHash("class_1", "abc");
  Model->SetPromptDefaultHash("class_1", "def");
  EXPECT_EQ(Model->GetPromptDefaultHash("class_1"), "def");
  EXPECT_EQ(RawText("SELECT count(*) FROM prompt_defaults"), "1");
  // Prompt writes leave the change counter at 0.
  EXPECT_EQ(Model->GetSeq(), 0);
}

TEST_F(DbSqlite, DocumentLogsArriveInOrderAndOnlyOnce) {
  auto Model = Open();
  Model->InsertDocLog("DOC", "first");
  Model->InsertDocLog("OTHER", "elsewhere");
  Model->InsertDocLog("DOC", "  second with blanks ");
  // A log line without a document id is dropped, which leaves three rows.
  Model->InsertDocLog("", "nowhere");
  EXPECT_EQ(RawText("SELECT count(*) FROM document_logs"), "3");

  auto All = Model->GetDocLogs("DOC", 0);
  ASSERT_EQ(All.size(), 2u);
  EXPECT_EQ(All[0].Message, "first");
  // Messages keep their blanks exactly as given.
  EXPECT_EQ(All[1].Message, "  second with blanks ");
  EXPECT_LT(All[0].Id, All[1].Id);
  EXPECT_NE(ParseDbDateTime(All[0].Ts), TDateTime{});
  // 19 characters is a date and time to whole seconds, with no fraction.
  EXPECT_EQ(All[0].Ts.size(), 19u);
  // The second argument returns only ids strictly greater than it, so a caller can poll for new
  // lines.
  auto After = Model->GetDocLogs("DOC", All[0].Id);
  ASSERT_EQ(After.size(), 1u);
  EXPECT_EQ(After[0].Id, All[1].Id);
  EXPECT_TRUE(Model->GetDocLogs("DOC", All[1].Id).empty());

  // Deleting removes one document's lines and leaves other documents' lines alone.
  Model->DeleteDocLogs("DOC");
  EXPECT_TRUE(Model->GetDocLogs("DOC", 0).empty());
  EXPECT_EQ(Model->GetDocLogs("OTHER", 0).size(), 1u);
  Model->InsertDocLog("DOC", "third");
  // New lines get higher ids than deleted ones, so a poller's last id stays valid.
  EXPECT_GT(Model->GetDocLogs("DOC", 0)[0].Id, All[1].Id) << "ids are never reused";
  EXPECT_EQ(Model->GetSeq(), 0);
}

TEST_F(DbSqlite, ChangeCounterCountsDocumentWritesOnly) {
  auto Model = Open();
  EXPECT_EQ(Model->GetSeq(), 0);
  auto Info = MakeDoc("seq.pdf");
  // Each step records how much it must raise the counter. Only document inserts, updates and
  // deletes count.
  struct {
    const char* What;
    std::function<void()> Run;
    int32_t Raise;
  } Steps[] = {
      {"InsertDoc", [&] { Model->InsertDoc(*Info); }, 1},
      {"InsertDocWithoutImage", [&] { Model->InsertDocWithoutImage(*MakeDoc("x.pdf")); }, 1},
      {"UpdateDoc", [&] { Model->UpdateDoc(*Info); }, 1},
      {"SetDocThumbnail", [&] { Model->SetDocThumbnail(Info->GetDocumentID(), TBytes{1}); }, 0},
      {"InsertDocLog", [&] { Model->InsertDocLog(Info->GetDocumentID(), "line"); }, 0},
      {"SavePromptToDB", [&] { Model->SavePromptToDB("p", "t"); }, 0},
      {"SetPromptDefaultHash", [&] { Model->SetPromptDefaultHash("p", "h"); }, 0},
      {"GetDocList", [&] { Model->GetDocList(0, 0, "", ""); }, 0},
      {"DeleteDoc", [&] { Model->DeleteDoc(*Info); }, 1},
  };
  for (const auto& Step : Steps) {
    const int32_t Before = Model->GetSeq();
    Step.Run();
    EXPECT_EQ(Model->GetSeq(), Before + Step.Raise) << Step.What;
  }
  // The counter lives in the model, not the file, so a newly opened model starts from 0.
  EXPECT_EQ(Open()->GetSeq(), 0) << "a new start counts from 0";
}

TEST_F(DbSqlite, BatchHoldsOtherThreadsAndRollsBackAsOne) {
  auto Model = Open();
  Model->SavePromptToDB("a", "old a");

  // BeginBatch holds a lock that the same thread can enter again, so the saves below do not block.
  Model->BeginBatch();
  Model->SavePromptToDB("a", "new a");  // the batch's own thread re-enters the lock
  Model->SavePromptToDB("b", "new b");
  std::atomic<bool> Done{false};
  // A read from another thread must wait for the batch lock.
  auto Other = std::async(std::launch::async, [&] {
    std::string Text = Model->GetPrompt("a");
    Done = true;
    return Text;
  });
  // After 100 ms the other thread still has not finished, so it is blocked, not merely slow.
  EXPECT_EQ(Other.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(Done);
  // Rolling back discards both saves and frees the lock. The waiting read then sees the old text,
  // and "b" was never stored.
  Model->RollbackBatch();
  EXPECT_EQ(Other.get(), "old a");
  EXPECT_EQ(Model->GetPrompt("b"), "");

  Model->BeginBatch();
  Model->SavePromptToDB("b", "committed b");
  // After the commit, a read from another thread sees the committed text.
  Model->CommitBatch();
  EXPECT_EQ(std::async(std::launch::async, [&] { return Model->GetPrompt("b"); }).get(),
            "committed b");

  // Committing or rolling back with no open batch throws EDatabaseError, and the lock stays free
  // afterwards.
  EXPECT_THROW(Model->CommitBatch(), EDatabaseError);
  EXPECT_THROW(Model->RollbackBatch(), EDatabaseError);
  EXPECT_EQ(std::async(std::launch::async, [&] { return Model->GetPrompt("a"); }).get(), "old a")
      << "a misplaced commit leaves the lock free";
}

TEST_F(DbSqlite, FailingCommitStillReleasesTheLock) {
  auto Model = Open();
  // Another process reading the file keeps the commit from writing.
  auto Reader = Raw();
  // The open read transaction, with a statement stepped and still active, holds a shared lock that
  // stops the commit from writing.
  Reader->Execute("BEGIN");
  TSqliteStatement Reading(*Reader, "SELECT prompt_type FROM prompts");
  Reading.Step();
  Reader->Execute("SELECT count(*) FROM faxes");

  Model->BeginBatch();
  Model->SavePromptToDB("a", "lost with the failed commit");
  // The commit throws the SQLite error, yet must still free the batch lock and end the batch.
  EXPECT_THROW(Model->CommitBatch(), ESqliteError);
  // Resetting the statement and committing ends the reader's lock, so the later write can reach
  // the file.
  Reading.Reset();
  Reader->Execute("COMMIT");

  auto Other = std::async(std::launch::async, [&] {
    Model->SavePromptToDB("b", "saved after");
    return Model->GetPrompt("a");
  });
  // The other thread must finish within 5 s, which proves the failed commit freed the lock.
  ASSERT_EQ(Other.wait_for(5s), std::future_status::ready);
  // The save made inside the failed batch was lost.
  EXPECT_EQ(Other.get(), "");
  EXPECT_EQ(RawText("SELECT prompt_text FROM prompts WHERE prompt_type = 'b'"), "saved after")
      << "later writes commit on their own";
}

TEST_F(DbSqlite, BeginBatchFailureReleasesTheLock) {
  TSQLiteModel Unconnected(Path(), kKey);
  // BeginBatch on an unconnected model throws. The lock it took must be freed, or GetSeq from
  // another thread would block.
  EXPECT_THROW(Unconnected.BeginBatch(), EDatabaseError);
  EXPECT_EQ(std::async(std::launch::async, [&] { return Unconnected.GetSeq(); }).get(), 0);
}

// ---- reconciliations ----

TEST_F(DbSqlite, DropSupersededReconciliationsKeepsOnlyListedTodos) {
  struct TCase {
    const char* What;
    const char* Keep;
    int Dropped;
    std::vector<std::string> Left;
  };
  // The keep list is read as CSV, with blanks trimmed and empty entries skipped, and ids compared
  // whole. For example, "1,3" keeps no id of A, so all three A rows go. A list with no ids deletes
  // nothing.
  const TCase Cases[] = {
      {"a new list of one id drops the others in every state", "30", 2, {"A:30", "B:10"}},
      {"blanks and trailing commas are ignored", " 10 , 30 ,,", 1, {"A:10", "A:30", "B:10"}},
      {"quoted entries group as in CSV", "\"10\",\"3,0\"", 2, {"A:10", "B:10"}},
      {"a list of blanks and commas deletes nothing", " , ,", 0, {"A:10", "A:20", "A:30", "B:10"}},
      {"an empty list deletes nothing", "", 0, {"A:10", "A:20", "A:30", "B:10"}},
      {"ids match whole, not as parts", "1,3", 3, {"B:10"}},
  };
  auto Model = Open();
  auto Db = Raw();
  for (const TCase& Case : Cases) {
    // The table is cleared and refilled for every case, so the cases do not affect each other.
    Db->Execute("DELETE FROM rx_reconciliation");
    Db->Execute(
        "INSERT INTO rx_reconciliation (document_id, todoid, state) VALUES "
        "('A', '10', 0), ('A', '20', 1), ('A', '30', 2), ('B', '10', 0)");
    // The return value is the number of deleted rows. Only document A's rows are touched; B:10
    // always stays.
    EXPECT_EQ(Model->DropSupersededReconciliations("A", Case.Keep), Case.Dropped) << Case.What;
    TSqliteStatement Query(
        *Db, "SELECT document_id || ':' || todoid FROM rx_reconciliation ORDER BY id");
    std::vector<std::string> Left;
    while (Query.Step()) Left.push_back(Query.GetText(0));
    EXPECT_EQ(Left, Case.Left) << Case.What;
  }
}

TEST_F(DbSqlite, DropSupersededReconciliationsBindsItsValues) {
  auto Model = Open();
  auto Db = Raw();
  const std::string Odd = "A'; DELETE FROM rx_reconciliation; --";
  TSqliteStatement Insert(*Db,
                          "INSERT INTO rx_reconciliation (document_id, todoid) VALUES (:d, :t)");
  Insert.BindText("d", "A").BindText("t", "10").Execute();
  // Reset lets the same prepared insert be bound and run a second time.
  Insert.Reset();
  Insert.BindText("d", Odd).BindText("t", "11").Execute();
  // The document id and keep list are bound as values, not spliced into SQL, so only the odd id's
  // own row is dropped.
  EXPECT_EQ(Model->DropSupersededReconciliations(Odd, "') OR 1=1 --"), 1);
  EXPECT_EQ(RawText("SELECT document_id || ':' || todoid FROM rx_reconciliation"), "A:10");
}

}  // namespace orv
