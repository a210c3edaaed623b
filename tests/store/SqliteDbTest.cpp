/*
 * Exercises the SQLite wrapper, where TSqliteConnection opens a file under an optional key and
 * TSqliteStatement prepares one statement. Its named parameters and result columns are bound and
 * read by name, and TSqliteTransaction opens a transaction that is rolled back unless Commit is
 * called. The tests check encryption at rest, owner-only file modes, and round-tripping of values.
 * They also check that errors come as ESqliteError carrying the SQLite result code, and how the
 * busy timeout treats a lock held by a second connection. HoldLock runs that second connection on
 * its own thread, so the test thread can time its own statement against the lock.
 */
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "TestSupport.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {
const std::optional<std::string> kKey = std::string("test-key1");

// An unencrypted SQLite file starts with the header text "SQLite format 3" followed by a NUL.
// Comparing only the first 15 characters leaves the NUL out.
std::string FileHeader(const std::string& Path) { return test::ReadTextFile(Path).substr(0, 15); }

// Table is pasted into the SQL text, so only fixed table names from the tests themselves are
// passed here.
int64_t CountRows(TSqliteConnection& Db, const std::string& Table) {
  TSqliteStatement Query(Db, "SELECT count(*) FROM " + Table);
  Query.Step();
  return Query.GetInt(0);
}

using TSeconds = std::chrono::duration<double>;

// Another connection to Path (another process, as far as SQLite can tell) takes a lock with
// Begin and keeps it for HoldFor; Locked is ready once the lock is held.
std::future<void> HoldLock(const std::string& Path, const std::string& Begin,
                           std::chrono::milliseconds HoldFor, std::promise<void>& Locked) {
  // Locked is captured by reference, so the caller's promise must stay alive until the returned
  // future has been waited on. The test loop does this with Holder.get().
  return std::async(std::launch::async, [Path, Begin, HoldFor, &Locked] {
    TSqliteConnection Holder(Path, kKey);
    Holder.Execute(Begin);
    // The holder's row is the second one counted in each case's RowsAfter.
    Holder.Execute("INSERT INTO t (v) VALUES ('holder')");
    // The promise is fulfilled only after BEGIN and the insert, so the test starts its timer once
    // the lock is surely held.
    Locked.set_value();
    std::this_thread::sleep_for(HoldFor);
    Holder.Execute("COMMIT");
  });
}
}  // namespace

TEST(SqliteDb, KeyedFileIsEncryptedAndOpensOnlyUnderItsKey) {
  test::TTempDir Dir;
  const std::string Path = Dir.File("keyed.db");
  {
    TSqliteConnection Db(Path, kKey);
    Db.Execute("CREATE TABLE t (v text)");
    TSqliteStatement Insert(Db, "INSERT INTO t (v) VALUES (:v)");
    Insert.BindText("v", "patient name in the clear").Execute();
  }
  // Under a key, neither the plain header nor the cleartext value appears anywhere in the file's
  // bytes.
  EXPECT_NE(FileHeader(Path), "SQLite format 3");
  EXPECT_EQ(test::ReadTextFile(Path).find("patient name"), std::string::npos);

  {
    TSqliteConnection Db(Path, kKey);
    EXPECT_EQ(CountRows(Db, "t"), 1);
  }
  // The constructor sits outside the try, so opening with no key or a wrong key succeeds. The
  // failure comes at the first read, with SQLITE_NOTADB.
  for (const auto& Key : {std::optional<std::string>(), std::optional<std::string>("other-key")}) {
    TSqliteConnection Db(Path, Key);
    try {
      Db.Execute("SELECT count(*) FROM sqlite_master");
      ADD_FAILURE() << "read without the right key";
    } catch (const ESqliteError& Error) {
      EXPECT_EQ(Error.Code(), SQLITE_NOTADB) << Error.what();
    }
  }
}

TEST(SqliteDb, NewFileAndItsJournalsAreOwnerOnly) {
  test::TTempDir Dir;
  // Umask 022 alone would leave new files at 0644. Expecting 0600 shows the connection sets
  // owner-only mode itself.
  test::TUmaskScope Umask(022);
  // WAL keeps its -wal file while the connection is open; PERSIST keeps the -journal.
  const std::pair<const char*, const char*> Cases[] = {{"WAL", "-wal"}, {"PERSIST", "-journal"}};
  for (const auto& [Mode, Suffix] : Cases) {
    SCOPED_TRACE(Mode);
    const std::string Path = Dir.File(std::string("journal-") + Mode + ".db");
    TSqliteConnection Db(Path, kKey);
    // The main file is checked once before any journal mode is set, and again after the writes
    // have created the -wal or -journal file.
    EXPECT_EQ(test::FileMode(Path), 0600);
    Db.Execute(std::string("PRAGMA journal_mode=") + Mode);
    Db.Execute("CREATE TABLE t (v text)");
    Db.Execute("INSERT INTO t (v) VALUES ('prescription')");
    EXPECT_EQ(test::FileMode(Path + Suffix), 0600);
    EXPECT_EQ(test::FileMode(Path), 0600);
  }
  // The in-memory database makes no file.
  {
    // ":memory:" names no file, and the check below confirms that no file of that name appears in
    // the working directory.
    TSqliteConnection Memory(":memory:", std::nullopt);
    Memory.Execute("CREATE TABLE t (v text)");
  }
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
  // The parent directory does not exist, so the constructor throws instead of leaving a connection
  // that cannot be used.
  EXPECT_THROW(TSqliteConnection(Dir.File("missing/x.db"), kKey), ESqliteError);
}

TEST(SqliteDb, PlainFileHasTheSqliteHeader) {
  test::TTempDir Dir;
  const std::string Path = Dir.File("plain.db");
  {
    TSqliteConnection Db(Path, std::nullopt);
    Db.Execute("CREATE TABLE t (v text)");
  }
  EXPECT_EQ(FileHeader(Path), "SQLite format 3");
}

TEST(SqliteDb, ValuesGoInAsParametersAndComeBackUnchanged) {
  test::TTempDir Dir;
  TSqliteConnection Db(Dir.File("values.db"), kKey);
  Db.Execute("CREATE TABLE t (id integer PRIMARY KEY AUTOINCREMENT, s text, n integer, b blob)");
  // The text mixes a quote, a statement separator, a comment marker, CR LF and two non-ASCII
  // bytes. Bound as a parameter, it must come back byte for byte, and the table must survive.
  const std::string Hostile = "x'); DROP TABLE t; --\r\n\xC3\xA9";
  const TBytes Bytes{0, 1, 2, 0xFF, 0};
  TSqliteStatement Insert(Db, "INSERT INTO t (s, n, b) VALUES (:s, :n, :b)");
  // 1 << 40 is 1099511627776, beyond 32 bits, so any narrowing would show as a wrong value. The
  // blob starts and ends with a zero byte, which a NUL-terminated copy would cut.
  Insert.BindText("s", Hostile).BindInt("n", int64_t{1} << 40).BindBlob("b", Bytes).Execute();
  EXPECT_EQ(Db.LastInsertRowId(), 1);
  EXPECT_EQ(Db.Changes(), 1);
  // Reset lets the prepared insert run again with new bindings. The second row gets rowid 2
  // because AUTOINCREMENT counts from 1.
  Insert.Reset();
  Insert.BindNull("s").BindInt("n", -5).BindBlob("b", TBytes{}).Execute();
  EXPECT_EQ(Db.LastInsertRowId(), 2);

  TSqliteStatement Query(Db, "SELECT s, n, b, b IS NULL AS b_null FROM t ORDER BY id");
  ASSERT_TRUE(Query.Step());
  EXPECT_EQ(Query.GetText("s"), Hostile);
  // "N" in upper case still finds column n, so lookup of a column by name ignores case.
  EXPECT_EQ(Query.GetInt("N"), int64_t{1} << 40);
  EXPECT_EQ(Query.GetBlob("b"), Bytes);
  ASSERT_TRUE(Query.Step());
  EXPECT_TRUE(Query.IsNull("s"));
  // GetText on a NULL column returns an empty string, so only IsNull tells NULL apart from "".
  EXPECT_EQ(Query.GetText("s"), "");
  EXPECT_EQ(Query.GetInt("n"), -5);
  EXPECT_EQ(Query.GetBlob("b"), TBytes{});
  EXPECT_EQ(Query.GetInt("b_null"), 0) << "an empty array is an empty blob, not NULL";
  EXPECT_FALSE(Query.Step());
}

TEST(SqliteDb, MistakesRaise) {
  test::TTempDir Dir;
  TSqliteConnection Db(Dir.File("errors.db"), kKey);
  Db.Execute("CREATE TABLE t (v text)");
  // A syntax error, an unknown column and a second statement after the first all fail while the
  // statement is being prepared, not at Step.
  EXPECT_THROW(TSqliteStatement(Db, "SELEC v FROM t"), ESqliteError);
  EXPECT_THROW(TSqliteStatement(Db, "SELECT missing FROM t"), ESqliteError);
  EXPECT_THROW(TSqliteStatement(Db, "SELECT 1; DROP TABLE t"), ESqliteError);
  TSqliteStatement Insert(Db, "INSERT INTO t (v) VALUES (:v)");
  // Binding a parameter name the statement lacks throws, just as reading a result column it lacks
  // does further down.
  EXPECT_THROW(Insert.BindText("w", "x"), ESqliteError);
  TSqliteStatement Query(Db, "SELECT v FROM t");
  EXPECT_FALSE(Query.Step());
  Db.Execute("INSERT INTO t (v) VALUES ('a')");
  // The query already ran to its end once. Reset lets it run again and see the row inserted since.
  Query.Reset();
  ASSERT_TRUE(Query.Step());
  EXPECT_THROW(Query.GetText("w"), ESqliteError);
  // One row is left, so the rejected DROP TABLE never ran.
  EXPECT_EQ(CountRows(Db, "t"), 1);
}

TEST(SqliteDb, TransactionKeepsOnlyWhatIsCommitted) {
  test::TTempDir Dir;
  TSqliteConnection Db(Dir.File("tx.db"), kKey);
  Db.Execute("CREATE TABLE t (v text)");
  {
    // Leaving scope without Commit rolls back, as Rollback does; only Commit keeps the row.
    TSqliteTransaction Tx(Db);
    Db.Execute("INSERT INTO t (v) VALUES ('dropped with the object')");
    EXPECT_TRUE(Db.InTransaction());
  }
  EXPECT_FALSE(Db.InTransaction());
  EXPECT_EQ(CountRows(Db, "t"), 0);
  {
    TSqliteTransaction Tx(Db);
    Db.Execute("INSERT INTO t (v) VALUES ('rolled back')");
    Tx.Rollback();
  }
  EXPECT_EQ(CountRows(Db, "t"), 0);
  {
    TSqliteTransaction Tx(Db);
    Db.Execute("INSERT INTO t (v) VALUES ('kept')");
    Tx.Commit();
  }
  EXPECT_EQ(CountRows(Db, "t"), 1);
}

TEST(SqliteDb, FailedCommitLeavesNoOpenTransaction) {
  test::TTempDir Dir;
  const std::string Path = Dir.File("busy.db");
  TSqliteConnection Db(Path, kKey);
  Db.Execute("CREATE TABLE t (v text)");
  Db.Execute("INSERT INTO t (v) VALUES ('a')");

  // A reader in another connection holds a shared lock, so the commit cannot write.
  TSqliteConnection Reader(Path, kKey);
  // BEGIN plus a SELECT stepped to its first row holds a shared lock until Reading is reset and
  // the reader commits.
  Reader.Execute("BEGIN");
  TSqliteStatement Reading(Reader, "SELECT v FROM t");
  ASSERT_TRUE(Reading.Step());

  TSqliteTransaction Tx(Db);
  Db.Execute("INSERT INTO t (v) VALUES ('b')");
  try {
    // The commit needs the file for writing, which the reader's lock prevents, so after the busy
    // wait it throws SQLITE_BUSY. The connection must still end up outside any transaction.
    Tx.Commit();
    ADD_FAILURE() << "commit succeeded under a reader's lock";
  } catch (const ESqliteError& Error) {
    EXPECT_EQ(Error.Code(), SQLITE_BUSY) << Error.what();
  }
  EXPECT_FALSE(Db.InTransaction());
  Reading.Reset();
  Reader.Execute("COMMIT");
  // A count of 1 shows that row 'b' went away with the failed commit.
  EXPECT_EQ(CountRows(Db, "t"), 1);
  Db.Execute("INSERT INTO t (v) VALUES ('c')");
  // Reader is a separate connection and already sees 'c', so that insert committed at once on its
  // own.
  EXPECT_EQ(CountRows(Reader, "t"), 2) << "later statements commit on their own again";
}

// A lock held elsewhere for less than the busy wait delays a statement; it does not fail it.
TEST(SqliteDb, StatementsWaitForAnotherConnectionsShortLock) {
  struct TCase {
    const char* What;
    const char* HolderBegin;
    std::function<void(TSqliteConnection&)> Work;
    int64_t RowsAfter;  // the first row, the holder's and the work's own
  };
  const TCase Cases[] = {
      {"write under a writer", "BEGIN IMMEDIATE",
       [](TSqliteConnection& Db) { Db.Execute("INSERT INTO t (v) VALUES ('mine')"); }, 3},
      {"write under an exclusive lock", "BEGIN EXCLUSIVE",
       [](TSqliteConnection& Db) { Db.Execute("INSERT INTO t (v) VALUES ('mine')"); }, 3},
      {"read under an exclusive lock", "BEGIN EXCLUSIVE",
       [](TSqliteConnection& Db) { EXPECT_EQ(CountRows(Db, "t"), 2); }, 2},
      // A transaction that reads before it writes must not meet the writer half-way.
      {"transaction that reads, then writes, under a writer", "BEGIN IMMEDIATE",
       [](TSqliteConnection& Db) {
         // The timing check below needs this whole transaction, its read and its write, to wait
         // for the holder instead of failing part-way.
         TSqliteTransaction Tx(Db);
         CountRows(Db, "t");
         Db.Execute("INSERT INTO t (v) VALUES ('mine')");
         Tx.Commit();
       },
       3},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    test::TTempDir Dir;
    const std::string Path = Dir.File("shared.db");
    TSqliteConnection Db(Path, kKey);
    Db.Execute("CREATE TABLE t (v text)");
    Db.Execute("INSERT INTO t (v) VALUES ('first')");

    std::promise<void> Locked;
    auto Holder = HoldLock(Path, Case.HolderBegin, std::chrono::milliseconds(1500), Locked);
    Locked.get_future().wait();
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(Case.Work(Db));
    // Waiting at least 1.0 s of the holder's 1.5 s shows the work was blocked. The 0.5 s margin
    // covers the time between set_value and the timer's start.
    EXPECT_GE(TSeconds(std::chrono::steady_clock::now() - Start).count(), 1.0)
        << "the statement went ahead under the other connection's lock";
    // get() rethrows anything the holder thread threw, and makes sure its COMMIT has run before
    // rows are counted.
    Holder.get();
    // In the read case RowsAfter is 2, and the work itself also expected 2, so the read ran only
    // after the holder had committed its row.
    EXPECT_EQ(CountRows(Db, "t"), Case.RowsAfter);
  }
}

// A lock held for longer than the busy wait fails the statement with SQLITE_BUSY, after
// the wait and not at once.
TEST(SqliteDb, StatementFailsBusyOnceTheWaitIsOver) {
  test::TTempDir Dir;
  const std::string Path = Dir.File("held.db");
  TSqliteConnection Db(Path, kKey);
  Db.Execute("CREATE TABLE t (v text)");

  TSqliteConnection Holder(Path, kKey);
  // The holder keeps this lock until after the insert has given up, so the insert can only time
  // out.
  Holder.Execute("BEGIN EXCLUSIVE");
  const auto Start = std::chrono::steady_clock::now();
  try {
    Db.Execute("INSERT INTO t (v) VALUES ('late')");
    ADD_FAILURE() << "wrote under another connection's exclusive lock";
  } catch (const ESqliteError& Error) {
    EXPECT_EQ(Error.Code(), SQLITE_BUSY) << Error.what();
  }
  const double Waited = TSeconds(std::chrono::steady_clock::now() - Start).count();
  // kBusyTimeoutMs is in milliseconds, hence the division by 1000. The 0.5 s allows for timer
  // slack, and the 60 s bound catches a wait that never ends.
  EXPECT_GE(Waited, TSqliteConnection::kBusyTimeoutMs / 1000.0 - 0.5);
  EXPECT_LT(Waited, 60.0);
  Holder.Execute("ROLLBACK");
  // After ROLLBACK the lock is gone and the insert succeeds. The count of 1 shows the failed
  // 'late' insert left nothing behind.
  Db.Execute("INSERT INTO t (v) VALUES ('now')");
  EXPECT_EQ(CountRows(Db, "t"), 1);
}

}  // namespace orv
