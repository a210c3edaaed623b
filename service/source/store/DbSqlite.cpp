/*
 * Implements TDatabaseModel on an SQLCipher-encrypted SQLite file. TSQLiteModel opens the file
 * with its key, turns a plain file into an encrypted copy when the keyed open fails, and brings
 * the schema up to date before the connection becomes visible to other threads. Each operation
 * takes FLock, builds a statement with named parameters, binds values and reads rows through
 * ReadFaxInfo, so no statement outlives the lock. Most document writes raise FSeq, the change
 * counter GetSeq reports. BeginBatch leaves FLock held with a transaction open, and CommitBatch or
 * RollbackBatch ends the transaction and releases the lock.
 */
#include "store/DbSqlite.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "platform/FileMove.h"
#include "platform/PrivateFiles.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

// The date-time binding of the database layer: local time with milliseconds.
std::string DateTimeWithMillis(TDateTime Time) {
  // Used for fax_date by InsertDocWithoutImage and UpdateDoc; ParseDbDateTime reads this form
  // back, three-digit milliseconds included.
  return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Time);
}

// The text after the last path separator.
std::string FileNamePart(const std::string& Path) {
  // Only '/' separates: a path with no '/' is returned whole, and "in/a.tif" gives "a.tif".
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// The columns ReadFaxInfo reads when Full is false; id, fax_image, source, source_path and
// uplink_inflight are left out, so a list never loads images.
constexpr const char* kListColumns =
    "name, notes, scanner_status, scanner_message, uplink_status, uplink_message, todoids, "
    "todojson, "
    "krollimageid, caller_number, fax_number, fax_date, document_id, page_count, page_text, "
    "filename, "
    "source_filename, state, retry_count";

// Every column ReadFaxInfo reads when Full is true, the image blob included.
constexpr const char* kFullColumns =
    "id, name, notes, fax_image, scanner_status, scanner_message, uplink_status, uplink_message, "
    "todoids, "
    "todojson, krollimageid, caller_number, fax_number, fax_date, document_id, page_count, "
    "page_text, "
    "filename, source_filename, state, retry_count, source, source_path, uplink_inflight";

// One document from the current row. The list form leaves id, image, source and source
// path at their defaults.
std::unique_ptr<TFaxInfo> ReadFaxInfo(const TSqliteStatement& Query, bool Full) {
  auto Info = std::make_unique<TFaxInfo>();
  Info->SetName(TrimmedText(Query, "name"));
  Info->Notes = TrimmedText(Query, "notes");
  // Any non-zero stored value reads as true.
  Info->SetScannerStatus(Query.GetInt("scanner_status") != 0);
  Info->ScannerReport = TrimmedText(Query, "scanner_message");
  Info->SetUplinkStatus(Query.GetInt("uplink_status") != 0);
  Info->UplinkMessage = TrimmedText(Query, "uplink_message");
  Info->TodoIds = TrimmedText(Query, "todoids");
  Info->TodoJson = TrimmedText(Query, "todojson");
  Info->KrollImageID = static_cast<int32_t>(Query.GetInt("krollimageid"));
  Info->CallerNumber = TrimmedText(Query, "caller_number");
  Info->FaxNumber = TrimmedText(Query, "fax_number");
  // A fax_date that does not parse becomes the zero date-time.
  Info->FaxDate = ParseDbDateTime(Query.GetText("fax_date"));
  Info->SetDocumentID(TrimmedText(Query, "document_id"));
  Info->PageCount = static_cast<int32_t>(Query.GetInt("page_count"));
  Info->PageText = TrimmedText(Query, "page_text");
  // Taken as stored, without trimming, unlike the other text columns.
  Info->Filename = Query.GetText("filename");
  Info->SourceFilename = Query.GetText("source_filename");
  // The stored state name is trimmed before it is mapped to a state.
  Info->State = StrToFaxState(TrimBlanks(Query.GetText("state")));
  Info->SetRetryCount(static_cast<int32_t>(Query.GetInt("retry_count")));
  // Only the full column list selects these columns; reading them from a list query would ask for
  // columns that are not there.
  if (Full) {
    Info->RowID = static_cast<int32_t>(Query.GetInt("id"));
    Info->Image = Query.GetBlob("fax_image");
    Info->Source = ParseWorkItemSource(TrimBlanks(Query.GetText("source")));
    Info->SourcePath = TrimmedText(Query, "source_path");
    Info->UplinkInFlight = Query.GetInt("uplink_inflight") != 0;
  }
  return Info;
}

TFaxInfoList ReadFaxInfoList(TSqliteStatement& Query, bool Full) {
  TFaxInfoList List;
  while (Query.Step()) List.push_back(ReadFaxInfo(Query, Full));
  return List;
}

// Binds the columns that InsertDoc, InsertDocWithoutImage and UpdateDoc all write.
void BindChangeableColumns(TSqliteStatement& Query, const TFaxInfo& Info) {
  // Binds 15 parameters by name; each statement that calls it has all 15 in its text and binds its
  // other parameters, such as fax_date and document_id, itself.
  Query.BindText("name", Info.GetName())
      .BindText("notes", Info.Notes)
      .BindInt("scanner_status", Info.GetScannerStatus() ? 1 : 0)
      .BindText("scanner_message", Info.ScannerReport)
      .BindInt("uplink_status", Info.GetUplinkStatus() ? 1 : 0)
      .BindText("uplink_message", Info.UplinkMessage)
      .BindText("todoids", Info.TodoIds)
      .BindText("todojson", Info.TodoJson)
      .BindInt("krollimageid", Info.KrollImageID)
      .BindText("caller_number", Info.CallerNumber)
      .BindText("fax_number", Info.FaxNumber)
      .BindInt("page_count", Info.PageCount)
      .BindText("page_text", Info.PageText)
      .BindText("state", FaxStateToStr(Info.State))
      .BindInt("retry_count", Info.GetRetryCount());
}

// Reads at most MaxDigits decimal digits at Pos into Out and moves Pos past them; false when fewer
// than MinDigits were read. With Min 1 and Max 2, "7:" yields 7, and "123" yields 12 and leaves
// "3" for the next step.
bool Digits(std::string_view Text, size_t& Pos, size_t MinDigits, size_t MaxDigits, int& Out) {
  size_t Count = 0;
  Out = 0;
  while (Pos < Text.size() && Count < MaxDigits && Text[Pos] >= '0' && Text[Pos] <= '9') {
    Out = Out * 10 + (Text[Pos] - '0');
    ++Pos;
    ++Count;
  }
  return Count >= MinDigits;
}

// Consumes C at Pos when it is there; otherwise Pos stays where it was.
bool Accept(std::string_view Text, size_t& Pos, char C) {
  if (Pos < Text.size() && Text[Pos] == C) {
    ++Pos;
    return true;
  }
  return false;
}

// Faxes columns that older databases may lack, in the order they are added.
struct TFaxesMigration {
  const char* Column;
  const char* Statement;
};
// Checked in this order against the columns read once before the loop; a missing one is added with
// its statement, and the image_hash entry also starts the backfill in EnsureSchema.
constexpr TFaxesMigration kFaxesMigrations[] = {
    {"state", "ALTER TABLE \"faxes\" ADD COLUMN \"state\" text"},
    {"retry_count", "ALTER TABLE \"faxes\" ADD COLUMN \"retry_count\" INTEGER NOT NULL DEFAULT 0"},
    {"source", "ALTER TABLE \"faxes\" ADD COLUMN \"source\" text"},
    {"source_path", "ALTER TABLE \"faxes\" ADD COLUMN \"source_path\" text"},
    {"source_filename", "ALTER TABLE \"faxes\" ADD COLUMN \"source_filename\" text"},
    {"todoids", "ALTER TABLE \"faxes\" ADD COLUMN \"todoids\" text"},
    {"todojson", "ALTER TABLE \"faxes\" ADD COLUMN \"todojson\" text"},
    {"krollimageid", "ALTER TABLE \"faxes\" ADD COLUMN \"krollimageid\" integer"},
    {"image_hash", "ALTER TABLE \"faxes\" ADD COLUMN \"image_hash\" text"},
    {"thumbnail", "ALTER TABLE \"faxes\" ADD COLUMN \"thumbnail\" blob"},
    {"uplink_inflight",
     "ALTER TABLE \"faxes\" ADD COLUMN \"uplink_inflight\" INTEGER NOT NULL DEFAULT 0"},
};

// Run on every start; IF NOT EXISTS makes each a no-op on an existing store, which is why columns
// added later must also appear in kFaxesMigrations.
constexpr const char* kCreateStatements[] = {
    "CREATE TABLE IF NOT EXISTS \"faxes\" (\"id\" integer PRIMARY KEY AUTOINCREMENT, \"name\" "
    "text, "
    "\"notes\" text, \"fax_image\" blob, \"scanner_status\" int, \"scanner_message\" text, "
    "\"uplink_status\" int, \"uplink_message\" text, \"todoids\" text, \"todojson\" text, "
    "\"krollimageid\" integer, \"caller_number\" text, \"fax_number\" text, \"deleted\" int, "
    "\"created_date\" text, \"fax_date\" text, \"page_count\" integer, \"page_text\" text, "
    "\"document_id\" text, \"filename\" text, \"source_filename\" text, \"state\" text, "
    "\"retry_count\" INTEGER NOT NULL DEFAULT 0, \"source\" text, \"source_path\" text, "
    "\"image_hash\" text, \"thumbnail\" blob, \"uplink_inflight\" INTEGER NOT NULL DEFAULT 0)",
    // Not unique: existing stores may hold the same document id twice. It keeps a
    // document update from scanning every stored image.
    "CREATE INDEX IF NOT EXISTS \"idx_faxes_document_id\" ON \"faxes\"(\"document_id\")",
    "CREATE TABLE IF NOT EXISTS \"prompts\" (\"prompt_type\" TEXT PRIMARY KEY, \"prompt_text\" "
    "TEXT, "
    "\"updated_date\" TEXT)",
    "CREATE TABLE IF NOT EXISTS \"prompt_defaults\" (\"prompt_type\" TEXT PRIMARY KEY, "
    "\"default_hash\" TEXT, \"applied_date\" TEXT)",
    "CREATE TABLE IF NOT EXISTS \"document_logs\" (\"id\" integer PRIMARY KEY AUTOINCREMENT, "
    "\"document_id\" text, \"ts\" text, \"message\" text)",
    "CREATE INDEX IF NOT EXISTS \"idx_document_logs_doc\" ON \"document_logs\"(\"document_id\")",
    "CREATE TABLE IF NOT EXISTS \"pharmacy_override_rules\" (\"id\" integer PRIMARY KEY "
    "AUTOINCREMENT, "
    "\"enabled\" integer NOT NULL DEFAULT 1, \"inactive_at\" text, \"inactive_reason\" text, "
    "\"target_type\" text NOT NULL, \"match_field\" text NOT NULL, "
    "\"match_type\" text NOT NULL DEFAULT 'contains', \"match_value\" text NOT NULL, "
    "\"action_type\" text NOT NULL DEFAULT 'set_json_field', "
    "\"replacement_json\" text NOT NULL DEFAULT '{}', \"kroll_id\" text, \"kroll_display\" text, "
    "\"priority\" integer NOT NULL DEFAULT 100, \"stop_processing\" integer NOT NULL DEFAULT 1, "
    "\"notes\" text, \"created_at\" text NOT NULL DEFAULT CURRENT_TIMESTAMP, \"updated_at\" text)",
    "CREATE INDEX IF NOT EXISTS \"idx_pharmacy_override_rules_enabled\" ON "
    "\"pharmacy_override_rules\"(\"enabled\", \"priority\")",
    "CREATE TABLE IF NOT EXISTS \"pharmacy_override_hits\" (\"id\" integer PRIMARY KEY "
    "AUTOINCREMENT, "
    "\"document_id\" text NOT NULL, \"rule_id\" integer NOT NULL, \"target_type\" text NOT NULL, "
    "\"rule_text\" text NOT NULL, \"field_path\" text NOT NULL, \"old_value\" text, \"new_value\" "
    "text, "
    "\"kroll_display\" text, \"created_at\" text NOT NULL DEFAULT CURRENT_TIMESTAMP)",
    "CREATE INDEX IF NOT EXISTS \"idx_pharmacy_override_hits_doc\" ON "
    "\"pharmacy_override_hits\"(\"document_id\")",
    "CREATE TABLE IF NOT EXISTS \"pharmacy_override_suggestions\" (\"suggestion_key\" text PRIMARY "
    "KEY, "
    "\"target_type\" text NOT NULL, \"field_name\" text NOT NULL, \"field_label\" text, "
    "\"class_id\" text, "
    "\"class_description\" text, \"sent_value\" text, \"sent_text\" text, \"sent_din\" text, "
    "\"filled_din\" text, \"sent_mixid\" text, \"filled_mixid\" text, \"filled_value\" text, "
    "\"evidence_count\" integer NOT NULL DEFAULT 0, \"documents\" text, \"todos\" text, "
    "\"updated_at\" text NOT NULL DEFAULT CURRENT_TIMESTAMP)",
    "CREATE INDEX IF NOT EXISTS \"idx_pharmacy_override_suggestions_count\" ON "
    "\"pharmacy_override_suggestions\"(\"evidence_count\", \"updated_at\")",
    "CREATE TABLE IF NOT EXISTS \"rx_reconciliation\" (\"id\" integer PRIMARY KEY AUTOINCREMENT, "
    "\"document_id\" text NOT NULL, \"todoid\" text NOT NULL, \"state\" integer NOT NULL DEFAULT "
    "0, "
    "\"created_date\" text, \"fax_date\" text, \"checked_date\" text, "
    "\"check_count\" integer NOT NULL DEFAULT 0, \"resolved_date\" text, \"result_xml\" text, "
    "\"changes_json\" text, UNIQUE(\"document_id\", \"todoid\"))",
    "CREATE INDEX IF NOT EXISTS \"idx_rx_reconciliation_state\" ON "
    "\"rx_reconciliation\"(\"state\")",
    "CREATE TABLE IF NOT EXISTS \"control_plane_history\" (\"id\" integer PRIMARY KEY "
    "AUTOINCREMENT, "
    "\"created_at\" text NOT NULL, \"node\" text, \"kind\" text NOT NULL, \"version\" text, "
    "\"sha256\" text, \"size\" integer NOT NULL DEFAULT 0, \"notes\" text, \"result\" text NOT "
    "NULL, "
    "\"error\" text, \"details_json\" text)",
};

// Partial indexes over changes_json; EnsureSchema creates them only after making sure the column
// exists, since an older rx_reconciliation table may lack it.
constexpr const char* kSuggestionIndexes[] = {
    "CREATE INDEX IF NOT EXISTS \"idx_rx_reconciliation_suggestions\" ON "
    "\"rx_reconciliation\"(\"state\", \"resolved_date\" DESC, \"id\" DESC) "
    "WHERE \"changes_json\" IS NOT NULL AND \"changes_json\" <> ''",
    "CREATE INDEX IF NOT EXISTS \"idx_rx_reconciliation_suggestions_v2\" ON "
    "\"rx_reconciliation\"(\"state\", \"resolved_date\" DESC, \"id\" DESC) "
    "WHERE \"changes_json\" IS NOT NULL AND \"changes_json\" <> ''",
};

// Column names of Table, as PRAGMA table_info gives them.
std::vector<std::string> TableColumns(TSqliteConnection& Db, const char* PragmaStatement) {
  std::vector<std::string> Columns;
  TSqliteStatement Query(Db, PragmaStatement);
  while (Query.Step()) Columns.push_back(Query.GetText("name"));
  return Columns;
}

bool HasColumn(const std::vector<std::string>& Columns, std::string_view Name) {
  // Compared without regard to case, as SQLite treats column names.
  for (const auto& Column : Columns) {
    if (SameTextIgnoringCase(Column, Name)) return true;
  }
  return false;
}

// Number of faxes rows, or -1 when the table does not exist.
int64_t CountFaxRows(TSqliteConnection& Db) {
  // Looks in sqlite_master first, so a store without the table answers -1 instead of failing on
  // the count.
  TSqliteStatement Exists(
      Db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'faxes'");
  Exists.Step();
  if (Exists.GetInt(0) == 0) return -1;
  TSqliteStatement Count(Db, "SELECT count(*) FROM faxes");
  Count.Step();
  return Count.GetInt(0);
}

bool FileExists(const std::string& Path) {
  // The error_code form never throws; a path that cannot be examined counts as absent.
  std::error_code Error;
  return std::filesystem::exists(Path, Error);
}

void RemoveFile(const std::string& Path) {
  // Errors, a missing file included, are ignored.
  std::error_code Error;
  std::filesystem::remove(Path, Error);
}

}  // namespace

// ---- helpers of the document rows ----

TDateTime ParseDbDateTime(std::string_view Text) {
  // Accepts a four-digit year, then '-' and month and '-' and day of one or two digits, optionally
  // followed by " h:n", then ":s" and ".z" (one to three digits of milliseconds); anything else
  // gives the zero date-time.
  Text = TrimBlanks(Text);
  size_t Pos = 0;
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millis = 0;
  if (!Digits(Text, Pos, 4, 4, Year) || !Accept(Text, Pos, '-') ||
      !Digits(Text, Pos, 1, 2, Month) || !Accept(Text, Pos, '-') || !Digits(Text, Pos, 1, 2, Day)) {
    return {};
  }
  // The time is optional: a date alone keeps hour, minute, second and milliseconds at 0.
  if (Accept(Text, Pos, ' ')) {
    if (!Digits(Text, Pos, 1, 2, Hour) || !Accept(Text, Pos, ':') ||
        !Digits(Text, Pos, 1, 2, Minute))
      return {};
    if (Accept(Text, Pos, ':')) {
      if (!Digits(Text, Pos, 1, 2, Second)) return {};
      // A '.' must be followed by digits; with no '.', milliseconds stay 0.
      if (Accept(Text, Pos, '.') && !Digits(Text, Pos, 1, 3, Millis)) return {};
    }
  }
  // Rejects trailing characters, so "yyyy-mm-ddThh:nn" fails instead of yielding only its date.
  if (Pos != Text.size()) return {};
  // A date or time that EncodeDateTime rejects as out of range also yields the zero date-time.
  return EncodeDateTime(Year, Month, Day, Hour, Minute, Second, Millis).value_or(TDateTime{});
}

std::string SanitizeSortOrder(std::string_view SortOrder) {
  // The sort order is spliced into the SQL text, so only these six exact clauses can reach it.
  static const char* const kAllowed[] = {"fax_date",  "fax_date DESC", "name",
                                         "name DESC", "created_date",  "created_date DESC"};
  const std::string_view Wanted = TrimBlanks(SortOrder);
  for (const char* Allowed : kAllowed) {
    // Matched without regard to case, but the allowed spelling is returned: " name desc " becomes
    // "name DESC".
    if (SameTextIgnoringCase(Wanted, Allowed)) return Allowed;
  }
  // Empty or unknown input falls back to the newest fax first.
  return "fax_date DESC";
}

std::string BuildSearchClause(std::string_view SearchTerm) {
  // Whitespace-only search adds no clause, and BindSearchPattern skips binding in the same case,
  // so the clause and the binding agree.
  if (TrimBlanks(SearchTerm).empty()) return {};
  // Constant text: the search term itself reaches the query only through the :search_pattern
  // parameter.
  return " AND (name LIKE :search_pattern OR notes LIKE :search_pattern OR caller_number LIKE "
         ":search_pattern"
         " OR filename LIKE :search_pattern OR source_filename LIKE :search_pattern"
         " OR page_text LIKE :search_pattern OR scanner_message LIKE :search_pattern"
         " OR todoids LIKE :search_pattern OR todojson LIKE :search_pattern)";
}

void BindSearchPattern(TSqliteStatement& Query, std::string_view SearchTerm) {
  const std::string_view Term = TrimBlanks(SearchTerm);
  if (Term.empty()) return;
  // Wraps the trimmed term in '%' so that LIKE matches it anywhere: " abc " becomes "%abc%".
  std::string Pattern(1, '%');
  Pattern.append(Term);
  Pattern += '%';
  Query.BindText("search_pattern", Pattern);
}

// ---- connection, encryption and schema ----

TSQLiteModel::TSQLiteModel(std::string DatabasePath, std::string Key)
    : FPath(std::move(DatabasePath)), FKey(std::move(Key)) {}

TSQLiteModel::~TSQLiteModel() = default;

// Every operation reaches the database through here, so a call made before InitConnection has put
// the connection in place raises instead of touching a null one.
TSqliteConnection& TSQLiteModel::Connection() {
  if (!FConnection) throw EDatabaseError("Database is not connected");
  return *FConnection;
}

void TSQLiteModel::InitConnection() {
  LogFmt("Connecting to SQLite database %s", FPath);
  Log("Using SQLCipher encryption (sqlcipher.dll)");
  // Made aside and put in place only when ready: other threads reach the published model
  // while the start-up waits for another program's lock, and meanwhile find it not
  // connected rather than half made.
  std::unique_ptr<TSqliteConnection> Db;
  // A missing file is simply created with the key; only an existing file can be plain and need
  // converting.
  if (!FileExists(FPath)) {
    Db = std::make_unique<TSqliteConnection>(FPath, FKey);
  } else {
    try {
      Db = std::make_unique<TSqliteConnection>(FPath, FKey);
      // The first read is what shows whether the key fits the existing file; a wrong or absent key
      // fails here rather than at open.
      TSqliteStatement Probe(*Db, "SELECT count(*) FROM sqlite_master");
      Probe.Step();
    } catch (const std::exception& Error) {
      // A file that another program holds says nothing about its encryption.
      if (const auto* Sqlite = dynamic_cast<const ESqliteError*>(&Error);
          Sqlite && Sqlite->IsLockConflict())
        throw;
      // Reached for any failure but a lock conflict, which the check above raises to the caller
      // with the file untouched.
      LogFmt("Encrypted open failed (%s) - database may be unencrypted, attempting migration",
             Error.what());
      // The failed handle is closed before the migration opens the same file as plain.
      Db.reset();
      const int64_t PlainFaxRows = MigrateToEncrypted();
      Db = std::make_unique<TSqliteConnection>(FPath, FKey);
      Log("Connected to newly encrypted database");
      // Compares the faxes rows of the new encrypted file with the plain file's count and removes
      // the backup only when they match.
      RemoveBackupWhenComplete(*Db, PlainFaxRows);
    }
  }
  // Schema work runs on the local handle, outside FLock, before any other thread can reach it
  // through Connection().
  EnsureSchema(*Db);
  // FLock guards only the swap, so a thread inside an operation never sees the pointer change
  // under it.
  TGuard Guard(FLock);
  FConnection = std::move(Db);
}

int64_t TSQLiteModel::MigrateToEncrypted() {
  const std::string CopyPath = FPath + ".encrypted";
  const std::string BackupPath = FPath + ".bak";
  Log("Migrating database to encrypted format...");
  // A copy left by an interrupted attempt is removed first, so the new one starts empty.
  RemoveFile(CopyPath);
  // The copy is made by the attach below; made here first, it starts owner-only.
  CreatePrivateFile(CopyPath);
  int64_t PlainFaxRows = 0;
  try {
    // std::nullopt opens the file without a key, as plain SQLite.
    TSqliteConnection Plain(FPath, std::nullopt);
    // -1 when the plain file has no faxes table; RemoveBackupWhenComplete then keeps the backup
    // unless the copy also answers -1.
    PlainFaxRows = CountFaxRows(Plain);
    TSqliteStatement Attach(Plain, "ATTACH DATABASE :path AS encrypted KEY :key");
    Attach.BindText("path", CopyPath).BindText("key", FKey).Execute();
    // sqlcipher_export copies the schema and data of the main database into the attached encrypted
    // one.
    Plain.Execute("SELECT sqlcipher_export('encrypted')");
    Plain.Execute("DETACH DATABASE encrypted");
  } catch (...) {
    // Not a plain database either (one under another key, or a damaged file): the copy
    // begun for it goes again.
    RemoveFile(CopyPath);
    RemoveFile(CopyPath + "-journal");
    throw;
  }
  // The export can end without an error yet leave no copy; the plain file then stays where it is.
  if (!FileExists(CopyPath))
    throw EDatabaseError("Migration failed: encrypted database file was not created");
  // An older backup is removed so that its path is free for the plain file below.
  RemoveFile(BackupPath);
  // The plain file becomes the backup: it holds every document unencrypted.
  try {
    MakeFilePrivate(FPath);
  } catch (const std::system_error& Error) {
    LogFmt("WARNING: unencrypted database file left readable by others: %s", Error.what());
  }
  // Results ignored: should a move fail, the next open meets whatever file is at the path.
  MoveFileNoReplace(FPath, BackupPath);
  MoveFileNoReplace(CopyPath, FPath);
  LogFmt("Database migration complete. Backup saved as %s", BackupPath);
  return PlainFaxRows;
}

void TSQLiteModel::RemoveBackupWhenComplete(TSqliteConnection& Db, int64_t PlainFaxRows) {
  const std::string BackupPath = FPath + ".bak";
  // The row counts decide: any difference, -1 against a number included, keeps the unencrypted
  // backup.
  if (CountFaxRows(Db) != PlainFaxRows) return;
  std::error_code Error;
  // remove returns false when the file is already gone or cannot be removed; only an actual
  // removal is logged.
  if (std::filesystem::remove(BackupPath, Error))
    LogFmt("Removed unencrypted backup %s", BackupPath);
}

void TSQLiteModel::EnsureSchema(TSqliteConnection& Db) {
  for (const char* Statement : kCreateStatements) Db.Execute(Statement);

  // Checked before kSuggestionIndexes, whose WHERE clauses name changes_json; on an old table
  // without the column those statements would fail.
  if (!HasColumn(TableColumns(Db, "PRAGMA table_info(\"rx_reconciliation\")"), "changes_json")) {
    Log("Schema migration: adding \"changes_json\" column to rx_reconciliation table");
    Db.Execute("ALTER TABLE \"rx_reconciliation\" ADD COLUMN \"changes_json\" text");
  }
  for (const char* Statement : kSuggestionIndexes) Db.Execute(Statement);

  // Read once; the loop adds columns without reading again, which works because each entry names a
  // different column.
  const std::vector<std::string> FaxColumns = TableColumns(Db, "PRAGMA table_info(\"faxes\")");
  for (const auto& Migration : kFaxesMigrations) {
    if (HasColumn(FaxColumns, Migration.Column)) continue;
    LogFmt("Schema migration: adding \"%s\" column to faxes table", Migration.Column);
    Db.Execute(Migration.Statement);
    // Only a newly added image_hash column needs filling; every other added column keeps its
    // default.
    if (std::string_view(Migration.Column) != "image_hash") continue;

    // Hashes are gathered while the select runs and written only after it has finished in its own
    // scope, so no update runs while the select still reads the table.
    std::vector<std::pair<int64_t, std::string>> Hashes;
    int Selected = 0;
    {
      // Only undeleted rows still in Queued, OCR or Uplink get a hash; GetDocStateBySourceFile and
      // GetDocBySourceFile match on image_hash, so other rows with a NULL hash never match there.
      TSqliteStatement Query(
          Db,
          "select id, fax_image from faxes where (deleted is null or deleted = 0) "
          "and state in ('Queued', 'OCR', 'Uplink')");
      while (Query.Step()) {
        ++Selected;
        std::string Hash = BytesSha256Hex(Query.GetBlob("fax_image"));
        // A row whose image gives an empty hash is counted in Selected but not updated.
        if (!Hash.empty()) Hashes.emplace_back(Query.GetInt("id"), std::move(Hash));
      }
    }
    // One statement, reset and bound again for each row.
    TSqliteStatement Update(Db, "update faxes set image_hash = :image_hash where id = :id");
    for (const auto& [Id, Hash] : Hashes) {
      Update.Reset();
      Update.BindText("image_hash", Hash).BindInt("id", Id).Execute();
    }
    // Selected counts rows read, including those whose hash came out empty.
    if (Selected > 0)
      LogFmt("Schema migration: backfilled image_hash for %d in-progress row(s)", Selected);
  }

  // The cloud sources look up every listed fax by its id before taking it in; without it,
  // each look-up would read past every stored image. After the migrations: an old store
  // gets the column there.
  Db.Execute(
      "CREATE INDEX IF NOT EXISTS \"idx_faxes_source_filename\" ON \"faxes\"(\"source_filename\")");
  // Rows from before the state column read as Done, so GetInProgressDocs does not pick them up.
  Db.Execute("UPDATE \"faxes\" SET \"state\" = 'Done' WHERE \"state\" IS NULL");
  Log("Database schema verified");
}

// ---- document rows ----

int32_t TSQLiteModel::InsertDoc(const TFaxInfo& Info) {
  // Held across the insert and last_insert_rowid, so no other insert on this connection can come
  // between them.
  TGuard Guard(FLock);
  TSqliteStatement Insert(
      Connection(),
      "INSERT INTO faxes (name, notes, fax_image, scanner_status, scanner_message, uplink_status, "
      "uplink_message, todoids, todojson, krollimageid, caller_number, fax_number, deleted, "
      "fax_date, "
      "document_id, page_count, page_text, created_date, filename, source_filename, state, "
      "retry_count, "
      "source, source_path, image_hash) VALUES (:name, :notes, :fax_image, :scanner_status, "
      ":scanner_message, :uplink_status, :uplink_message, :todoids, :todojson, :krollimageid, "
      ":caller_number, :fax_number, 0, :fax_date, :document_id, :page_count, :page_text, "
      ":created_date, "
      ":filename, :source_filename, :state, :retry_count, :source, :source_path, :image_hash)");
  BindChangeableColumns(Insert, Info);
  // fax_date is bound here through FormatLocalDateTime, and image_hash is the hash of the stored
  // image, the value the source-file look-ups match against.
  Insert.BindBlob("fax_image", Info.Image)
      .BindText("fax_date", FormatLocalDateTime(Info.FaxDate))
      .BindText("document_id", Info.GetDocumentID())
      .BindText("created_date", NowText())
      .BindText("filename", Info.Filename)
      .BindText("source_filename", Info.SourceFilename)
      .BindText("source", WorkItemSourceName(Info.Source))
      .BindText("source_path", Info.SourcePath)
      .BindText("image_hash", BytesSha256Hex(Info.Image))
      .Execute();
  // Raised only after the insert succeeded; a failing Execute raises before this line.
  ++FSeq;
  TSqliteStatement RowId(Connection(), "SELECT last_insert_rowid()");
  RowId.Step();
  // The 64-bit row id is narrowed to 32 bits.
  return static_cast<int32_t>(RowId.GetInt(0));
}

void TSQLiteModel::InsertDocWithoutImage(const TFaxInfo& Info) {
  TGuard Guard(FLock);
  TSqliteStatement Insert(
      Connection(),
      "INSERT INTO faxes (name, notes, scanner_status, scanner_message, uplink_status, "
      "uplink_message, "
      "todoids, todojson, krollimageid, caller_number, fax_number, fax_date, page_count, "
      "page_text, "
      "document_id, filename, source_filename, state, retry_count) VALUES (:name, :notes, "
      ":scanner_status, "
      ":scanner_message, :uplink_status, :uplink_message, :todoids, :todojson, :krollimageid, "
      ":caller_number, :fax_number, :fax_date, :page_count, :page_text, :document_id, :filename, "
      ":source_filename, :state, :retry_count)");
  BindChangeableColumns(Insert, Info);
  // deleted is not bound and stays NULL, which every undeleted filter here also accepts;
  // created_date, image, hash, source and source path stay NULL too.
  Insert.BindText("fax_date", DateTimeWithMillis(Info.FaxDate))
      .BindText("document_id", Info.GetDocumentID())
      .BindText("filename", Info.Filename)
      .BindText("source_filename", Info.SourceFilename)
      .Execute();
  ++FSeq;
}

TFaxInfoList TSQLiteModel::GetDocList(int32_t OffsetStart, int32_t OffsetEnd,
                                      const std::string& SortOrder, const std::string& SearchTerm) {
  TGuard Guard(FLock);
  // Both bounds must be given and in order: (20, 50) gives LIMIT 30 OFFSET 20, rows 20 to 49,
  // while (-1, 0) or (50, 20) returns every match.
  const bool Paged = OffsetStart >= 0 && OffsetEnd > OffsetStart;
  std::string Sql = std::string("select ") + kListColumns +
                    " from faxes where (deleted is null or deleted = 0)" +
                    BuildSearchClause(SearchTerm) + " order by " + SanitizeSortOrder(SortOrder);
  if (Paged) Sql += " LIMIT :limit OFFSET :offset";
  TSqliteStatement Query(Connection(), Sql);
  BindSearchPattern(Query, SearchTerm);
  if (Paged) {
    // The difference is taken in 64 bits, so wide bounds cannot overflow int32.
    Query.BindInt("limit", static_cast<int64_t>(OffsetEnd) - OffsetStart)
        .BindInt("offset", OffsetStart);
  }
  // List form: no images are read.
  return ReadFaxInfoList(Query, false);
}

int32_t TSQLiteModel::GetDocCount(const std::string& SearchTerm) {
  TGuard Guard(FLock);
  TSqliteStatement Query(Connection(),
                         "SELECT COUNT(*) FROM faxes WHERE (deleted IS NULL OR deleted = 0)" +
                             BuildSearchClause(SearchTerm));
  BindSearchPattern(Query, SearchTerm);
  // An empty result reads as 0.
  return Query.Step() ? static_cast<int32_t>(Query.GetInt(0)) : 0;
}

std::unique_ptr<TFaxInfo> TSQLiteModel::GetDocByDocumentID(const std::string& DocumentID) {
  TGuard Guard(FLock);
  // limit 1 without an order: with duplicate document ids, which row comes back is up to SQLite.
  TSqliteStatement Query(Connection(), std::string("select ") + kFullColumns +
                                           " from faxes where (deleted is null or deleted = 0) and "
                                           "document_id = :document_id limit 1");
  Query.BindText("document_id", DocumentID);
  if (!Query.Step()) return nullptr;
  return ReadFaxInfo(Query, true);
}

TFaxInfoList TSQLiteModel::GetInProgressDocs() {
  TGuard Guard(FLock);
  // Ordered by id, so the oldest comes first; a None row is taken only from the three cloud
  // sources named here.
  TSqliteStatement Query(Connection(), std::string("select ") + kFullColumns +
                                           " from faxes where (deleted is null or deleted = 0) "
                                           "and (state in ('Queued', 'OCR', 'Uplink') or "
                                           "(state = 'None' and source in ('SRFax', 'EFax', "
                                           "'RingCentral'))) order by id");
  return ReadFaxInfoList(Query, true);
}

namespace {

// The newest undeleted document made from the file at SourcePath with that image hash (a
// row stored without a source path matches by file name).
constexpr const char* kBySourceFileWhere =
    " from faxes where (deleted is null or deleted = 0) "
    "and image_hash = :image_hash and (source_path = :source_path "
    "or ((source_path is null or source_path = '') and filename = :filename)) "
    "order by id desc limit 1";

void BindSourceFile(TSqliteStatement& Query, const std::string& SourcePath,
                    const std::string& ImageHash) {
  Query.BindText("image_hash", ImageHash)
      .BindText("source_path", SourcePath)
      .BindText("filename", FileNamePart(SourcePath));
}

}  // namespace

std::string TSQLiteModel::GetDocStateBySourceFile(const std::string& SourcePath,
                                                  const std::string& ImageHash) {
  // Empty inputs answer "" without taking the lock or querying.
  if (SourcePath.empty() || ImageHash.empty()) return {};
  TGuard Guard(FLock);
  // The same WHERE as GetDocBySourceFile, so both calls pick the same row.
  TSqliteStatement Query(Connection(), std::string("select state") + kBySourceFileWhere);
  BindSourceFile(Query, SourcePath, ImageHash);
  return Query.Step() ? TrimmedText(Query, "state") : std::string();
}

bool TSQLiteModel::IsSourceFileStored(TWorkItemSource Source, const std::string& SourceFilename) {
  if (SourceFilename.empty()) return false;
  TGuard Guard(FLock);
  // No deleted filter: a fax once stored and later deleted still counts as stored.
  TSqliteStatement Query(Connection(),
                         "select 1 from faxes where source_filename = :source_filename "
                         "and source = :source limit 1");
  Query.BindText("source_filename", SourceFilename).BindText("source", WorkItemSourceName(Source));
  return Query.Step();
}

std::unique_ptr<TFaxInfo> TSQLiteModel::GetStoredNewFax(TWorkItemSource Source,
                                                        const std::string& SourceFilename) {
  if (SourceFilename.empty()) return nullptr;
  TGuard Guard(FLock);
  // Newest first, so the latest None row wins when several exist.
  TSqliteStatement Query(Connection(), std::string("select ") + kFullColumns +
                                           " from faxes where (deleted is null or deleted = 0) "
                                           "and source_filename = :source_filename and source = "
                                           ":source and state = 'None' order by id desc limit 1");
  Query.BindText("source_filename", SourceFilename).BindText("source", WorkItemSourceName(Source));
  if (!Query.Step()) return nullptr;
  return ReadFaxInfo(Query, true);
}

std::unique_ptr<TFaxInfo> TSQLiteModel::GetDocBySourceFile(const std::string& SourcePath,
                                                           const std::string& ImageHash) {
  if (SourcePath.empty() || ImageHash.empty()) return nullptr;
  TGuard Guard(FLock);
  TSqliteStatement Query(Connection(),
                         std::string("select ") + kFullColumns + kBySourceFileWhere);
  BindSourceFile(Query, SourcePath, ImageHash);
  if (!Query.Step()) return nullptr;
  return ReadFaxInfo(Query, true);
}

void TSQLiteModel::UpdateDoc(const TFaxInfo& Info) {
  TGuard Guard(FLock);
  // Matches by document id alone, so every row sharing the id (the index allows duplicates) gets
  // the same values.
  TSqliteStatement Update(
      Connection(),
      "UPDATE faxes SET name = :name, notes = :notes, scanner_status = :scanner_status, "
      "scanner_message = :scanner_message, uplink_status = :uplink_status, uplink_message = "
      ":uplink_message, "
      "todoids = :todoids, todojson = :todojson, krollimageid = :krollimageid, "
      "caller_number = :caller_number, fax_number = :fax_number, fax_date = :fax_date, "
      "page_count = :page_count, page_text = :page_text, state = :state, retry_count = "
      ":retry_count, uplink_inflight = :uplink_inflight "
      "WHERE document_id = :document_id");
  BindChangeableColumns(Update, Info);
  // uplink_inflight is written from the item, so a caller whose item has UplinkInFlight false
  // clears the mark SetUplinkInFlight set.
  Update.BindText("fax_date", DateTimeWithMillis(Info.FaxDate))
      .BindInt("uplink_inflight", Info.UplinkInFlight ? 1 : 0)
      .BindText("document_id", Info.GetDocumentID())
      .Execute();
  ++FSeq;
}

void TSQLiteModel::SetUplinkInFlight(const std::string& DocumentID) {
  // An empty id returns before any query, so rows with an empty document id are never marked.
  if (DocumentID.empty()) return;
  TGuard Guard(FLock);
  TSqliteStatement Update(Connection(),
                          "UPDATE faxes SET uplink_inflight = 1 WHERE document_id = :document_id");
  Update.BindText("document_id", DocumentID).Execute();
  ++FSeq;
}

void TSQLiteModel::SetKrollImageId(const std::string& DocumentID, int32_t ImageId) {
  if (DocumentID.empty()) return;
  TGuard Guard(FLock);
  TSqliteStatement Update(Connection(),
                          "UPDATE faxes SET krollimageid = :krollimageid "
                          "WHERE document_id = :document_id");
  Update.BindInt("krollimageid", ImageId).BindText("document_id", DocumentID).Execute();
  ++FSeq;
}

void TSQLiteModel::DeleteDoc(const TFaxInfo& Info) {
  TGuard Guard(FLock);
  const std::string DocumentID = Info.GetDocumentID();
  // A soft delete: the row and its image stay, and every query filtering on deleted skips it.
  TSqliteStatement MarkDeleted(Connection(),
                               "UPDATE faxes SET deleted = 1 WHERE document_id = :document_id");
  MarkDeleted.BindText("document_id", DocumentID).Execute();
  // The history is removed outright, under the same lock, in a second statement.
  TSqliteStatement DeleteLogs(Connection(),
                              "DELETE FROM document_logs WHERE document_id = :document_id");
  DeleteLogs.BindText("document_id", DocumentID).Execute();
  ++FSeq;
}

TBytes TSQLiteModel::GetDocImage(const std::string& DocumentID) {
  TGuard Guard(FLock);
  // No deleted filter: a deleted document's image is still returned.
  TSqliteStatement Query(Connection(),
                         "SELECT fax_image FROM faxes WHERE document_id = :document_id");
  Query.BindText("document_id", DocumentID);
  // No row gives an empty byte array.
  return Query.Step() ? Query.GetBlob("fax_image") : TBytes();
}

TBytes TSQLiteModel::GetDocThumbnail(const std::string& DocumentID) {
  TGuard Guard(FLock);
  TSqliteStatement Query(Connection(),
                         "SELECT thumbnail FROM faxes WHERE document_id = :document_id");
  Query.BindText("document_id", DocumentID);
  return Query.Step() ? Query.GetBlob("thumbnail") : TBytes();
}

void TSQLiteModel::SetDocThumbnail(const std::string& DocumentID, const TBytes& Thumbnail) {
  if (DocumentID.empty()) return;
  TGuard Guard(FLock);
  TSqliteStatement Update(
      Connection(), "UPDATE faxes SET thumbnail = :thumbnail WHERE document_id = :document_id");
  Update.BindBlob("thumbnail", Thumbnail).BindText("document_id", DocumentID).Execute();
}

// ---- prompts ----

std::string TSQLiteModel::GetPrompt(const std::string& PromptType) {
  TGuard Guard(FLock);
  TSqliteStatement Query(Connection(),
                         "SELECT prompt_text FROM prompts WHERE prompt_type = :prompt_type");
  Query.BindText("prompt_type", PromptType);
  return Query.Step() ? Query.GetText("prompt_text") : std::string();
}

void TSQLiteModel::SavePromptToDB(const std::string& PromptType, const std::string& PromptText) {
  TGuard Guard(FLock);
  // INSERT OR REPLACE on the prompt_type key keeps one row per prompt type and refreshes
  // updated_date.
  TSqliteStatement Save(Connection(),
                        "INSERT OR REPLACE INTO prompts (prompt_type, prompt_text, updated_date) "
                        "VALUES (:prompt_type, :prompt_text, :updated_date)");
  Save.BindText("prompt_type", PromptType)
      .BindText("prompt_text", PromptText)
      .BindText("updated_date", NowText())
      .Execute();
}

std::string TSQLiteModel::GetPromptDefaultHash(const std::string& PromptType) {
  TGuard Guard(FLock);
  TSqliteStatement Query(
      Connection(), "SELECT default_hash FROM prompt_defaults WHERE prompt_type = :prompt_type");
  Query.BindText("prompt_type", PromptType);
  return Query.Step() ? Query.GetText("default_hash") : std::string();
}

void TSQLiteModel::SetPromptDefaultHash(const std::string& PromptType, const std::string& Hash) {
  TGuard Guard(FLock);
  // The same replace on prompt_type as SavePromptToDB, refreshing applied_date.
  TSqliteStatement Save(
      Connection(),
      "INSERT OR REPLACE INTO prompt_defaults (prompt_type, default_hash, applied_date) "
      "VALUES (:prompt_type, :default_hash, :applied_date)");
  Save.BindText("prompt_type", PromptType)
      .BindText("default_hash", Hash)
      .BindText("applied_date", NowText())
      .Execute();
}

// ---- batches ----

void TSQLiteModel::BeginBatch() {
  // Locked without a guard: the lock stays held after return until EndBatch gives it back, and the
  // same thread can still call any operation because FLock is re-entrant.
  FLock.lock();
  try {
    // Connection() raises when not connected; that failure is also undone by the unlock below.
    FBatch = std::make_unique<TSqliteTransaction>(Connection());
  } catch (...) {
    FLock.unlock();
    throw;
  }
}

void TSQLiteModel::CommitBatch() { EndBatch(true); }

void TSQLiteModel::RollbackBatch() { EndBatch(false); }

void TSQLiteModel::EndBatch(bool Commit) {
  TGuard Guard(FLock);
  // Checked before the release object exists, so ending a batch that was never begun gives back
  // only the guard's own take.
  if (!FBatch) throw EDatabaseError("No batch is open");
  // Moved out first: even when Commit or Rollback raises, FBatch is already empty, and the next
  // EndBatch reports that no batch is open.
  std::unique_ptr<TSqliteTransaction> Batch = std::move(FBatch);
  // Gives back the take of BeginBatch on every way out, failures included.
  struct TBatchRelease {
    std::recursive_mutex& Lock;
    // Destroyed before Guard and Batch, so the lock drops to its level from before BeginBatch
    // while Guard still holds it for the transaction's destruction.
    ~TBatchRelease() { Lock.unlock(); }
  } Release{FLock};
  if (Commit) {
    Batch->Commit();
  } else {
    Batch->Rollback();
  }
}

// ---- document histories and the change counter ----

void TSQLiteModel::InsertDocLog(const std::string& DocumentID, const std::string& Message) {
  if (DocumentID.empty()) return;
  TGuard Guard(FLock);
  TSqliteStatement Insert(
      Connection(),
      "INSERT INTO document_logs (document_id, ts, message) VALUES (:document_id, :ts, :message)");
  Insert.BindText("document_id", DocumentID)
      .BindText("ts", NowText())
      .BindText("message", Message)
      .Execute();
}

TDocLogList TSQLiteModel::GetDocLogs(const std::string& DocumentID, int32_t AfterId) {
  TGuard Guard(FLock);
  TSqliteStatement Query(
      Connection(),
      "SELECT id, ts, message FROM document_logs WHERE document_id = :document_id "
      "AND id > :after_id ORDER BY id");
  // AfterId 0 returns every line, since AUTOINCREMENT ids start at 1; the last id a caller has
  // seen returns only newer lines.
  Query.BindText("document_id", DocumentID).BindInt("after_id", AfterId);
  TDocLogList Lines;
  while (Query.Step()) {
    Lines.push_back(TDocLogEntry{static_cast<int32_t>(Query.GetInt("id")), Query.GetText("ts"),
                                 Query.GetText("message")});
  }
  return Lines;
}

void TSQLiteModel::DeleteDocLogs(const std::string& DocumentID) {
  TGuard Guard(FLock);
  TSqliteStatement Delete(Connection(),
                          "DELETE FROM document_logs WHERE document_id = :document_id");
  Delete.BindText("document_id", DocumentID).Execute();
}

int32_t TSQLiteModel::GetSeq() {
  // Read under FLock, the same lock every increment is made under.
  TGuard Guard(FLock);
  return FSeq;
}

}  // namespace orv
