#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "core/MiscUtils.h"
#include "store/DbSqlite.h"
#include "store/DbStartup.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

using namespace std::chrono_literals;
using test::TLogCapture;
using TSeconds = std::chrono::duration<double>;

const std::string kKey = "s3cretk3y";
const std::string kTryLine = "Database held by another program at start-up: ";

// A test's database with one document in progress, and the store that starts on it.
class DbStartupTest : public ::testing::Test {
 protected:
  DbStartupTest() {
    TSQLiteModel Seed(Path(), kKey);
    Seed.InitConnection();
    TFaxInfo Doc;
    Doc.SetName("held.pdf");
    Doc.SetDocumentID("D-held");
    Doc.Image = TBytes{'%', 'P', 'D', 'F'};
    Doc.State = TFaxState::Uplink;
    Seed.InsertDoc(Doc);
  }
  std::string Path() const { return FDir.File("orvanta.db"); }
  std::set<std::string> Files() const {
    std::set<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(FDir.Path()))
      Names.insert(Entry.path().filename().string());
    return Names;
  }
  std::string Integrity() {
    TSqliteConnection Db(Path(), kKey);
    TSqliteStatement Check(Db, "PRAGMA integrity_check");
    return Check.Step() ? Check.GetText(0) : "<no row>";
  }

  test::TTempDir FDir;
  TLogCapture FLog;
};

}  // namespace

using DbStartup = DbStartupTest;

// Only a failure that another connection's lock caused is tried again, told by its SQLite
// code (extended codes included) and never by its message; every other failure raises at
// once, without a line of its own.
TEST_F(DbStartup, LockFailuresAreTriedAgainByTheirCodeAndOthersRaiseAtOnce) {
  struct TCase {
    const char* What;
    std::function<void()> Fail;
    bool TriedAgain;
  };
  const TCase Cases[] = {
      {"busy", [] { throw ESqliteError(SQLITE_BUSY, "database is locked"); }, true},
      {"locked", [] { throw ESqliteError(SQLITE_LOCKED, "database table is locked"); }, true},
      {"busy, extended code",
       [] { throw ESqliteError(SQLITE_BUSY_SNAPSHOT, "database is locked"); }, true},
      {"busy, other message", [] { throw ESqliteError(SQLITE_BUSY, "held elsewhere"); }, true},
      {"not a database, locked message",
       [] { throw ESqliteError(SQLITE_NOTADB, "database is locked"); }, false},
      {"I/O error", [] { throw ESqliteError(SQLITE_IOERR, "disk I/O error"); }, false},
      {"store's own error", [] { throw EDatabaseError("Database is not connected"); }, false},
      {"no SQLite error", [] { throw std::runtime_error("database is locked"); }, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TLogCapture Log;
    TEvent Stop(true);
    int Calls = 0;
    // Fails twice, then succeeds.
    auto Step = [&] {
      if (++Calls <= 2) Case.Fail();
    };
    if (Case.TriedAgain) {
      EXPECT_TRUE(RunDbStartStep("the step", Step, &Stop, {50ms, 60s}));
      EXPECT_EQ(Calls, 3);
      EXPECT_EQ(Log.CountContaining(kTryLine), 2u) << Log.Text();
      EXPECT_EQ(Log.CountContaining(kTryLine + "the step failed ("), 2u) << Log.Text();
      EXPECT_EQ(Log.CountContaining("), try 1 - trying again in 1 s"), 1u) << Log.Text();
      EXPECT_EQ(Log.CountContaining("), try 2 - trying again in 1 s"), 1u) << Log.Text();
    } else {
      EXPECT_ANY_THROW(RunDbStartStep("the step", Step, &Stop, {50ms, 60s}));
      EXPECT_EQ(Calls, 1);
      EXPECT_EQ(Log.CountContaining(kTryLine), 0u) << Log.Text();
    }
  }
}

// A lock that never ends fails the step once the limit is reached: one line a try, the
// last saying it gives up, and the lock's own error raised.
TEST_F(DbStartup, ALockPastTheLimitRaisesItsErrorAfterOneLineATry) {
  int Calls = 0;
  auto Step = [&] {
    ++Calls;
    throw ESqliteError(SQLITE_BUSY, "database is locked");
  };
  TEvent Stop(true);
  const auto Start = std::chrono::steady_clock::now();
  try {
    RunDbStartStep("opening the database", Step, &Stop, {100ms, 1s});
    ADD_FAILURE() << "the step succeeded";
  } catch (const ESqliteError& Error) {
    EXPECT_EQ(Error.Code(), SQLITE_BUSY);
  }
  const double Took = TSeconds(std::chrono::steady_clock::now() - Start).count();
  EXPECT_GE(Took, 0.8);
  EXPECT_LT(Took, 30.0);
  EXPECT_GE(Calls, 2);
  EXPECT_LE(Calls, 11);
  EXPECT_EQ(FLog.CountContaining(kTryLine + "opening the database failed (database is locked)"),
            static_cast<size_t>(Calls))
      << FLog.Text();
  EXPECT_EQ(FLog.CountContaining(" - trying again in 1 s"), static_cast<size_t>(Calls - 1));
  EXPECT_NE(FLog.Lines().back().find(", try " + std::to_string(Calls) + " - giving up after "),
            std::string::npos)
      << FLog.Text();
}

// Another program holds the file as the store starts, for longer than a statement waits:
// a reader in an open read transaction (the schema steps cannot write) or BEGIN EXCLUSIVE
// (the key probe cannot read). The start-up tries again until the lock ends, then
// succeeds; it never takes the lock for an unencrypted file, and the file keeps its
// document, whole.
TEST_F(DbStartup, StoreStartUpWaitsOutAnotherProgramsLockAndNeverMigrates) {
  for (const test::THoldKind Kind : {test::THoldKind::Reader, test::THoldKind::Exclusive}) {
    SCOPED_TRACE(Kind == test::THoldKind::Reader ? "reader" : "exclusive");
    TLogCapture Log;
    test::TDatabaseHold Hold(Path(), kKey, Kind);
    const auto Start = std::chrono::steady_clock::now();
    // Longer than one statement's busy wait, so that at least one try meets the lock.
    const auto HoldFor = std::chrono::milliseconds(TSqliteConnection::kBusyTimeoutMs) + 2s;
    auto Releaser = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(HoldFor);
      Hold.Release();
    });
    TSQLiteModel Model(Path(), kKey);
    TEvent Stop(true);
    EXPECT_TRUE(
        RunDbStartStep("opening the database", [&] { Model.InitConnection(); }, &Stop, {1s, 120s}));
    Releaser.get();
    EXPECT_GE(std::chrono::steady_clock::now() - Start, HoldFor - 100ms);

    EXPECT_GE(Log.CountContaining(
                  kTryLine + "opening the database failed (database is locked), try 1 - trying "
                             "again in 1 s"),
              1u)
        << Log.Text();
    EXPECT_EQ(Log.CountContaining("igrat"), 0u) << Log.Text();
    EXPECT_EQ(Log.Lines().back(), "Database schema verified") << Log.Text();
    EXPECT_EQ(Model.GetDocCount(""), 1);
    ASSERT_NE(Model.GetDocByDocumentID("D-held"), nullptr);
    EXPECT_EQ(Model.GetDocImage("D-held"), (TBytes{'%', 'P', 'D', 'F'}));
    EXPECT_EQ(Integrity(), "ok");
    EXPECT_EQ(Files(), std::set<std::string>{"orvanta.db"});
  }
}

// A stop while the start-up waits for another program's lock ends the waiting at once:
// nothing is tried again, the model stays not connected and the file untouched.
TEST_F(DbStartup, AStopDuringTheWaitEndsItPromptly) {
  const std::string Before = test::ReadTextFile(Path());
  test::TDatabaseHold Hold(Path(), kKey, test::THoldKind::Exclusive);
  TSQLiteModel Model(Path(), kKey);
  TEvent Stop(true);
  int Tries = 0;
  auto Starting = std::async(std::launch::async, [&] {
    return RunDbStartStep("opening the database",
                          [&] {
                            ++Tries;
                            Model.InitConnection();
                          },
                          &Stop, {60s, 600s});
  });
  ASSERT_TRUE(test::WaitUntil([&] { return FLog.CountContaining(kTryLine) == 1; }, 60s))
      << FLog.Text();
  const auto Stopped = std::chrono::steady_clock::now();
  Stop.Set();
  ASSERT_EQ(Starting.wait_for(10s), std::future_status::ready) << "still waiting after the stop";
  EXPECT_LT(std::chrono::steady_clock::now() - Stopped, 2s);
  EXPECT_FALSE(Starting.get());
  EXPECT_EQ(Tries, 1);
  EXPECT_TRUE(
      FLog.Has("Shutdown requested while waiting for the database held by another "
               "program: opening the database abandoned"))
      << FLog.Text();
  EXPECT_EQ(FLog.CountContaining("igrat"), 0u) << FLog.Text();
  EXPECT_THROW(Model.GetDocCount(""), EDatabaseError);
  Hold.Release();
  EXPECT_EQ(test::ReadTextFile(Path()), Before);
  EXPECT_EQ(Files(), std::set<std::string>{"orvanta.db"});
}

}  // namespace orv
