#include "store/SqliteDb.h"

#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/DateTime.h"
#include "platform/PrivateFiles.h"

namespace orv {

namespace {
[[noreturn]] void Raise(sqlite3* Db, int Code) {
  throw ESqliteError(Code, Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Code));
}

// A path SQLite opens as a file of that name: not the in-memory or temporary database,
// nor a "file:" URI.
bool IsFilePath(const std::string& Path) {
  return !Path.empty() && Path != ":memory:" && Path.rfind("file:", 0) != 0;
}
}  // namespace

bool ESqliteError::IsLockConflict() const noexcept {
  const int Primary = FCode & 0xFF;
  return Primary == SQLITE_BUSY || Primary == SQLITE_LOCKED;
}

// ---- TSqliteConnection ----

TSqliteConnection::TSqliteConnection(const std::string& Path,
                                     const std::optional<std::string>& Key) {
  // SQLite would create the file by the umask; its journals take the file's mode.
  if (IsFilePath(Path)) {
    try {
      CreatePrivateFile(Path);
    } catch (const std::system_error& Error) {
      throw ESqliteError(SQLITE_CANTOPEN, Error.what());
    }
  }
  const int Result =
      sqlite3_open_v2(Path.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (Result != SQLITE_OK) {
    const std::string Message = FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(Result);
    sqlite3_close(FDb);
    FDb = nullptr;
    throw ESqliteError(Result, Message);
  }
  // Before the key and the first statement: keying and the start-up's schema steps meet
  // another process's lock as every later statement does.
  sqlite3_busy_timeout(FDb, kBusyTimeoutMs);
  if (Key) {
    const int KeyResult = sqlite3_key(FDb, Key->data(), static_cast<int>(Key->size()));
    if (KeyResult != SQLITE_OK) {
      const std::string Message = sqlite3_errmsg(FDb);
      sqlite3_close(FDb);
      FDb = nullptr;
      throw ESqliteError(KeyResult, Message);
    }
  }
}

TSqliteConnection::~TSqliteConnection() {
  // sqlite3_close_v2 defers the close until any statement left behind is finalized.
  sqlite3_close_v2(FDb);
}

void TSqliteConnection::Execute(std::string_view Sql) {
  TSqliteStatement Statement(*this, Sql);
  Statement.Execute();
}

int64_t TSqliteConnection::LastInsertRowId() const { return sqlite3_last_insert_rowid(FDb); }

int TSqliteConnection::Changes() const { return sqlite3_changes(FDb); }

bool TSqliteConnection::InTransaction() const { return sqlite3_get_autocommit(FDb) == 0; }

// ---- TSqliteStatement ----

TSqliteStatement::TSqliteStatement(TSqliteConnection& Connection, std::string_view Sql)
    : FDb(Connection.Handle()) {
  const char* Tail = nullptr;
  const int Result =
      sqlite3_prepare_v2(FDb, Sql.data(), static_cast<int>(Sql.size()), &FStmt, &Tail);
  if (Result != SQLITE_OK) Raise(FDb, Result);
  if (!FStmt) throw ESqliteError(0, "Empty SQL statement");
  // A second statement after the first would be silently ignored by prepare.
  for (; Tail && Tail < Sql.data() + Sql.size(); ++Tail) {
    if (*Tail != ' ' && *Tail != '\t' && *Tail != '\r' && *Tail != '\n' && *Tail != ';') {
      sqlite3_finalize(FStmt);
      throw ESqliteError(0, "More than one SQL statement in one query");
    }
  }
}

TSqliteStatement::~TSqliteStatement() { sqlite3_finalize(FStmt); }

void TSqliteStatement::Check(int Result) const {
  if (Result != SQLITE_OK) Raise(FDb, Result);
}

int TSqliteStatement::ParameterIndex(std::string_view Name) const {
  std::string Key(1, ':');
  Key.append(Name);
  const int Index = sqlite3_bind_parameter_index(FStmt, Key.c_str());
  if (Index == 0) throw ESqliteError(0, "Unknown SQL parameter " + Key);
  return Index;
}

int TSqliteStatement::ColumnIndex(std::string_view Column) const {
  const int Count = sqlite3_column_count(FStmt);
  for (int Index = 0; Index < Count; ++Index) {
    const char* Name = sqlite3_column_name(FStmt, Index);
    if (Name && std::strlen(Name) == Column.size() &&
        sqlite3_strnicmp(Name, Column.data(), static_cast<int>(Column.size())) == 0) {
      return Index;
    }
  }
  throw ESqliteError(0, "Unknown result column " + std::string(Column));
}

TSqliteStatement& TSqliteStatement::BindInt(std::string_view Name, int64_t Value) {
  Check(sqlite3_bind_int64(FStmt, ParameterIndex(Name), Value));
  return *this;
}

TSqliteStatement& TSqliteStatement::BindText(std::string_view Name, std::string_view Value) {
  Check(sqlite3_bind_text64(FStmt, ParameterIndex(Name), Value.data(), Value.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

TSqliteStatement& TSqliteStatement::BindBlob(std::string_view Name, const TBytes& Value) {
  static const uint8_t kEmpty = 0;
  Check(sqlite3_bind_blob64(FStmt, ParameterIndex(Name), Value.empty() ? &kEmpty : Value.data(),
                            Value.size(), SQLITE_TRANSIENT));
  return *this;
}

TSqliteStatement& TSqliteStatement::BindNull(std::string_view Name) {
  Check(sqlite3_bind_null(FStmt, ParameterIndex(Name)));
  return *this;
}

bool TSqliteStatement::Step() {
  const int Result = sqlite3_step(FStmt);
  if (Result == SQLITE_ROW) return true;
  if (Result == SQLITE_DONE) return false;
  // The step's own code is the primary one; reset releases the statement's locks.
  const std::string Message = sqlite3_errmsg(FDb);
  sqlite3_reset(FStmt);
  throw ESqliteError(Result, Message);
}

void TSqliteStatement::Execute() {
  while (Step()) {
  }
}

void TSqliteStatement::Reset() { sqlite3_reset(FStmt); }

bool TSqliteStatement::IsNull(std::string_view Column) const {
  return sqlite3_column_type(FStmt, ColumnIndex(Column)) == SQLITE_NULL;
}

int64_t TSqliteStatement::GetInt(std::string_view Column) const {
  return GetInt(ColumnIndex(Column));
}

std::string TSqliteStatement::GetText(std::string_view Column) const {
  return GetText(ColumnIndex(Column));
}

TBytes TSqliteStatement::GetBlob(std::string_view Column) const {
  const int Index = ColumnIndex(Column);
  const auto* Data = static_cast<const uint8_t*>(sqlite3_column_blob(FStmt, Index));
  const int Size = sqlite3_column_bytes(FStmt, Index);
  if (!Data || Size <= 0) return {};
  return TBytes(Data, Data + Size);
}

int64_t TSqliteStatement::GetInt(int Index) const { return sqlite3_column_int64(FStmt, Index); }

std::string TSqliteStatement::GetText(int Index) const {
  const auto* Text = reinterpret_cast<const char*>(sqlite3_column_text(FStmt, Index));
  const int Size = sqlite3_column_bytes(FStmt, Index);
  if (!Text || Size <= 0) return {};
  return std::string(Text, static_cast<size_t>(Size));
}

// ---- TSqliteTransaction ----

TSqliteTransaction::TSqliteTransaction(TSqliteConnection& Connection) : FConnection(Connection) {
  // Takes the write lock at once, waiting for it as any statement does: a transaction that
  // read first could not wait for another writer when it came to write.
  FConnection.Execute("BEGIN IMMEDIATE");
}

TSqliteTransaction::~TSqliteTransaction() {
  if (!FOpen) return;
  try {
    Rollback();
  } catch (...) {
    // Nothing more can be done here; SQLite ends the transaction with the connection.
  }
}

void TSqliteTransaction::Commit() {
  FOpen = false;
  try {
    FConnection.Execute("COMMIT");
  } catch (...) {
    if (FConnection.InTransaction()) {
      try {
        FConnection.Execute("ROLLBACK");
      } catch (...) {
        // The commit's error is the one the caller needs.
      }
    }
    throw;
  }
}

void TSqliteTransaction::Rollback() {
  FOpen = false;
  // SQLite may have rolled back already after an I/O or full-disk error.
  if (FConnection.InTransaction()) FConnection.Execute("ROLLBACK");
}

std::string TrimmedText(const TSqliteStatement& Query, std::string_view Column) {
  return std::string(TrimBlanks(Query.GetText(Column)));
}

std::string NowText() { return FormatLocalDateTime(std::chrono::system_clock::now()); }

}  // namespace orv
