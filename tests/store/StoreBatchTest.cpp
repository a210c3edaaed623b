/*
 * Tests TStoreBatch, which groups the published store's writes from its thread into one
 * transaction, committed by Commit or when the batch is destroyed. LinesSeenOutside opens a second
 * connection to show what has reached the file, while the model's own reads inside the batch
 * already see uncommitted lines. A batch nested on the same thread joins the outer one, and writes
 * from other threads wait until the batch ends. A failed commit is logged under the batch's label
 * and its writes are dropped.
 */
#include "store/StoreBatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "core/Logging.h"
#include "store/DbSqlite.h"
#include "store/DocLogger.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

const std::string kKey = "batch-key";

// Each test starts and ends without a published store.
class StoreBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { PublishDatabaseModel(nullptr); }
  void TearDown() override { PublishDatabaseModel(nullptr); }
  std::string Path() const { return FDir.File("batch.db"); }
  TSQLiteModel& Publish() { return test::PublishSqliteStore(Path(), kKey); }
  // History lines of DOC as another connection (another process) sees them.
  int64_t LinesSeenOutside() {
    TSqliteConnection Db(Path(), kKey);
    // A fresh connection counts only history lines that have been committed.
    TSqliteStatement Count(Db, "SELECT count(*) AS n FROM document_logs WHERE document_id = 'DOC'");
    Count.Step();
    return Count.GetInt("n");
  }
  test::TTempDir FDir;
};

}  // namespace

using StoreBatch = StoreBatchTest;

TEST_F(StoreBatch, WritesInsideReachTheFileTogetherAtTheCommit) {
  TSQLiteModel& Model = Publish();
  TFaxInfo Doc;
  Doc.SetDocumentID("DOC");
  Doc.SetName("fax.pdf");
  Doc.Image = TBytes{'%', 'P', 'D', 'F'};
  Doc.RowID = Model.InsertDoc(Doc);
  {
    TStoreBatch Batch("doc DOC test");
    DocLog("DOC", "first line");
    Doc.State = TFaxState::OCR;
    Model.UpdateDoc(Doc);
    DocLog("DOC", "second line");
    EXPECT_EQ(LinesSeenOutside(), 0);
    EXPECT_EQ(Model.GetDocLogs("DOC", 0).size(), 2u);  // the batch's own thread sees them
    Batch.Commit();
    EXPECT_EQ(LinesSeenOutside(), 2);
    // After Commit the batch no longer holds writes back, so this line commits on its own and
    // shows at once.
    DocLog("DOC", "after the commit: on its own");
    EXPECT_EQ(LinesSeenOutside(), 3);
  }
  EXPECT_EQ(LinesSeenOutside(), 3);
  const auto Stored = Model.GetDocByDocumentID("DOC");
  ASSERT_TRUE(Stored);
  EXPECT_EQ(Stored->State, TFaxState::OCR);
}

TEST_F(StoreBatch, EndsWithACommitWhenItGoesOutOfScope) {
  Publish();
  {
    TStoreBatch Batch("scope test");
    DocLog("DOC", "kept");
    EXPECT_EQ(LinesSeenOutside(), 0);
  }
  EXPECT_EQ(LinesSeenOutside(), 1);
}

TEST_F(StoreBatch, ABatchInsideAnotherOnOneThreadJoinsIt) {
  Publish();
  TStoreBatch Outer("outer");
  DocLog("DOC", "outer line");
  {
    TStoreBatch Inner("inner");
    DocLog("DOC", "inner line");
    // The inner Commit makes nothing visible, because the outer batch owns the transaction.
    Inner.Commit();
  }
  EXPECT_EQ(LinesSeenOutside(), 0);
  Outer.Commit();
  EXPECT_EQ(LinesSeenOutside(), 2);
}

TEST_F(StoreBatch, AnotherThreadsWriteWaitsForTheCommit) {
  TSQLiteModel& Model = Publish();
  std::thread Other;
  {
    TStoreBatch Batch("ordering test");
    DocLog("DOC", "A");
    Other = std::thread([] { DocLog("DOC", "B"); });
    // The pause lets thread B start and block. C is written later yet lands before B, which shows
    // that B's write waited for the batch to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DocLog("DOC", "C");
  }
  Other.join();
  const auto Lines = Model.GetDocLogs("DOC", 0);
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_EQ(Lines[0].Message, "A");
  EXPECT_EQ(Lines[1].Message, "C");
  EXPECT_EQ(Lines[2].Message, "B");
}

TEST_F(StoreBatch, WithoutAStoreTheWritesAreSkippedAsBefore) {
  // With no published store the batch has nothing to hold, so DocLog skips the line and Commit
  // does nothing.
  TStoreBatch Batch("no store");
  DocLog("DOC", "nowhere to go");
  EXPECT_NO_THROW(Batch.Commit());
  TSQLiteModel& Model = Publish();
  EXPECT_TRUE(Model.GetDocLogs("DOC", 0).empty());
}

TEST_F(StoreBatch, AFailedCommitIsLoggedAndReleasesTheStore) {
  TSQLiteModel& Model = Publish();
  test::TLogCapture Log;
  {
    // A reader in another connection holds the file: the commit cannot take it.
    TSqliteConnection Reader(Path(), kKey);
    Reader.Execute("BEGIN");
    TSqliteStatement Read(Reader, "SELECT count(*) AS n FROM document_logs");
    Read.Step();
    TStoreBatch Batch("doc DOC blocked");
    DocLog("DOC", "lost with the failed commit");
    // Commit reports its failure through the log, with the batch's label, and does not throw.
    EXPECT_NO_THROW(Batch.Commit());
  }
  EXPECT_EQ(Log.CountContaining("Store writes of doc DOC blocked could not be committed: "), 1u);
  // The store is free again, for this thread and any other.
  std::thread([] { DocLog("DOC", "from another thread"); }).join();
  const auto Lines = Model.GetDocLogs("DOC", 0);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0].Message, "from another thread");
}

}  // namespace orv
