#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <filesystem>
#include <utility>

#include "TestSupport.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {
const std::optional<std::string> kKey = std::string("test-key1");

std::string FileHeader(const std::string& Path) { return test::ReadTextFile(Path).substr(0, 15); }

int64_t CountRows(TSqliteConnection& Db, const std::string& Table) {
  TSqliteStatement Query(Db, "SELECT count(*) FROM " + Table);
  Query.Step();
  return Query.GetInt(0);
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
  EXPECT_NE(FileHeader(Path), "SQLite format 3");
  EXPECT_EQ(test::ReadTextFile(Path).find("patient name"), std::string::npos);

  {
    TSqliteConnection Db(Path, kKey);
    EXPECT_EQ(CountRows(Db, "t"), 1);
  }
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
  test::TUmaskScope Umask(022);
  // WAL keeps its -wal file while the connection is open; PERSIST keeps the -journal.
  const std::pair<const char*, const char*> Cases[] = {{"WAL", "-wal"}, {"PERSIST", "-journal"}};
  for (const auto& [Mode, Suffix] : Cases) {
    SCOPED_TRACE(Mode);
    const std::string Path = Dir.File(std::string("journal-") + Mode + ".db");
    TSqliteConnection Db(Path, kKey);
    EXPECT_EQ(test::FileMode(Path), 0600);
    Db.Execute(std::string("PRAGMA journal_mode=") + Mode);
    Db.Execute("CREATE TABLE t (v text)");
    Db.Execute("INSERT INTO t (v) VALUES ('prescription')");
    EXPECT_EQ(test::FileMode(Path + Suffix), 0600);
    EXPECT_EQ(test::FileMode(Path), 0600);
  }
  // The in-memory database makes no file.
  {
    TSqliteConnection Memory(":memory:", std::nullopt);
    Memory.Execute("CREATE TABLE t (v text)");
  }
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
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
  const std::string Hostile = "x'); DROP TABLE t; --\r\n\xC3\xA9";
  const TBytes Bytes{0, 1, 2, 0xFF, 0};
  TSqliteStatement Insert(Db, "INSERT INTO t (s, n, b) VALUES (:s, :n, :b)");
  Insert.BindText("s", Hostile).BindInt("n", int64_t{1} << 40).BindBlob("b", Bytes).Execute();
  EXPECT_EQ(Db.LastInsertRowId(), 1);
  EXPECT_EQ(Db.Changes(), 1);
  Insert.Reset();
  Insert.BindNull("s").BindInt("n", -5).BindBlob("b", TBytes{}).Execute();
  EXPECT_EQ(Db.LastInsertRowId(), 2);

  TSqliteStatement Query(Db, "SELECT s, n, b, b IS NULL AS b_null FROM t ORDER BY id");
  ASSERT_TRUE(Query.Step());
  EXPECT_EQ(Query.GetText("s"), Hostile);
  EXPECT_EQ(Query.GetInt("N"), int64_t{1} << 40);
  EXPECT_EQ(Query.GetBlob("b"), Bytes);
  ASSERT_TRUE(Query.Step());
  EXPECT_TRUE(Query.IsNull("s"));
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
  EXPECT_THROW(TSqliteStatement(Db, "SELEC v FROM t"), ESqliteError);
  EXPECT_THROW(TSqliteStatement(Db, "SELECT missing FROM t"), ESqliteError);
  EXPECT_THROW(TSqliteStatement(Db, "SELECT 1; DROP TABLE t"), ESqliteError);
  TSqliteStatement Insert(Db, "INSERT INTO t (v) VALUES (:v)");
  EXPECT_THROW(Insert.BindText("w", "x"), ESqliteError);
  TSqliteStatement Query(Db, "SELECT v FROM t");
  EXPECT_FALSE(Query.Step());
  Db.Execute("INSERT INTO t (v) VALUES ('a')");
  Query.Reset();
  ASSERT_TRUE(Query.Step());
  EXPECT_THROW(Query.GetText("w"), ESqliteError);
  EXPECT_EQ(CountRows(Db, "t"), 1);
}

TEST(SqliteDb, TransactionKeepsOnlyWhatIsCommitted) {
  test::TTempDir Dir;
  TSqliteConnection Db(Dir.File("tx.db"), kKey);
  Db.Execute("CREATE TABLE t (v text)");
  {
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
  Reader.Execute("BEGIN");
  TSqliteStatement Reading(Reader, "SELECT v FROM t");
  ASSERT_TRUE(Reading.Step());

  TSqliteTransaction Tx(Db);
  Db.Execute("INSERT INTO t (v) VALUES ('b')");
  try {
    Tx.Commit();
    ADD_FAILURE() << "commit succeeded under a reader's lock";
  } catch (const ESqliteError& Error) {
    EXPECT_EQ(Error.Code(), SQLITE_BUSY) << Error.what();
  }
  EXPECT_FALSE(Db.InTransaction());
  Reading.Reset();
  Reader.Execute("COMMIT");
  EXPECT_EQ(CountRows(Db, "t"), 1);
  Db.Execute("INSERT INTO t (v) VALUES ('c')");
  EXPECT_EQ(CountRows(Reader, "t"), 2) << "later statements commit on their own again";
}

}  // namespace orv
