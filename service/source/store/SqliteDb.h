#pragma once
// A thin RAII layer over the SQLCipher build of SQLite: a connection (keyed or plain), a
// prepared statement whose values go in only as named parameters (":name") and whose
// results are read by column name, and a transaction that rolls back unless committed.
//
// Threads: a connection, its statements and its transactions belong to one thread at a
// time; whoever shares a connection serialises its use (the store does so under its lock).
// Every failure raises ESqliteError with the library's message; nothing here logs.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/MiscUtils.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orv {

class ESqliteError : public std::runtime_error {
 public:
  ESqliteError(int Code, const std::string& Message) : std::runtime_error(Message), FCode(Code) {}
  // The SQLite result code (SQLITE_NOTADB, SQLITE_BUSY ...); 0 for misuse of this layer.
  int Code() const noexcept { return FCode; }
  // True when another connection's lock stopped the work (SQLITE_BUSY or SQLITE_LOCKED,
  // also as an extended code): the same work can succeed once that lock ends.
  bool IsLockConflict() const noexcept;

 private:
  int FCode;
};

class TSqliteConnection {
 public:
  // How long a statement waits for another connection's lock (another process reading or
  // writing the file) before it fails with SQLITE_BUSY, "database is locked". Whoever
  // shares the connection waits behind it meanwhile.
  static constexpr int kBusyTimeoutMs = 5000;

  // Opens Path for reading and writing, creating an empty file when it is missing (owner
  // read and write only, 0600, as its journal files then are too). With a Key, the
  // connection is keyed with the key's UTF-8 bytes right after opening (the file is then
  // read and written encrypted); without one it is a plain SQLite file. Nothing is read
  // yet: a wrong key or an unreadable file shows at the first statement. Every statement
  // on the connection waits up to kBusyTimeoutMs for a lock held elsewhere.
  TSqliteConnection(const std::string& Path, const std::optional<std::string>& Key);
  ~TSqliteConnection();
  TSqliteConnection(const TSqliteConnection&) = delete;
  TSqliteConnection& operator=(const TSqliteConnection&) = delete;

  // Runs one statement without parameters and drops any rows it gives.
  void Execute(std::string_view Sql);

  int64_t LastInsertRowId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int Changes() const;
  // True while a transaction is open (auto-commit suspended).
  bool InTransaction() const;

  sqlite3* Handle() const noexcept { return FDb; }

 private:
  sqlite3* FDb = nullptr;
};

class TSqliteStatement {
 public:
  // Prepares one statement; raises on a syntax error or an unknown table or column.
  TSqliteStatement(TSqliteConnection& Connection, std::string_view Sql);
  ~TSqliteStatement();
  TSqliteStatement(const TSqliteStatement&) = delete;
  TSqliteStatement& operator=(const TSqliteStatement&) = delete;

  // Named parameters, given without the colon. Binding a name the statement does not
  // have raises. Text is bound as UTF-8; a blob as its bytes (an empty array as an empty
  // blob, not NULL).
  TSqliteStatement& BindInt(std::string_view Name, int64_t Value);
  TSqliteStatement& BindText(std::string_view Name, std::string_view Value);
  TSqliteStatement& BindBlob(std::string_view Name, const TBytes& Value);
  TSqliteStatement& BindNull(std::string_view Name);

  // Moves to the next row: true when one is ready, false when the statement is done.
  bool Step();
  // Runs the statement to its end, dropping any rows.
  void Execute();
  // Makes the statement runnable again; the bound values stay.
  void Reset();

  // Columns of the current row, by name (case-insensitive, as SQLite names them).
  // An unknown name raises. NULL reads as 0, "" or an empty array.
  bool IsNull(std::string_view Column) const;
  int64_t GetInt(std::string_view Column) const;
  std::string GetText(std::string_view Column) const;
  TBytes GetBlob(std::string_view Column) const;
  // The same by position (0-based).
  int64_t GetInt(int Index) const;
  std::string GetText(int Index) const;

 private:
  int ParameterIndex(std::string_view Name) const;
  int ColumnIndex(std::string_view Column) const;
  void Check(int Result) const;

  sqlite3* FDb;
  sqlite3_stmt* FStmt = nullptr;
};

// Column of Query's current row as text, blanks at either end dropped (TrimBlanks).
std::string TrimmedText(const TSqliteStatement& Query, std::string_view Column);

// Now as the store writes its date-time columns: "yyyy-mm-dd hh:nn:ss", local time.
std::string NowText();

// A transaction from construction to Commit or Rollback; one still open when the object
// goes is rolled back (errors of that rollback are dropped). It holds the file's write lock
// from construction (other connections may still read until the commit).
class TSqliteTransaction {
 public:
  explicit TSqliteTransaction(TSqliteConnection& Connection);
  ~TSqliteTransaction();
  TSqliteTransaction(const TSqliteTransaction&) = delete;
  TSqliteTransaction& operator=(const TSqliteTransaction&) = delete;

  // Commits. When the commit fails the transaction is rolled back, so that the
  // connection never stays inside a transaction nobody will end, and the commit's error
  // is raised.
  void Commit();
  // Rolls back; raises when the rollback fails.
  void Rollback();

 private:
  TSqliteConnection& FConnection;
  bool FOpen = true;
};

}  // namespace orv
