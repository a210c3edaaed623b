/*
 * Tests that DocLog formats printf-style arguments into one history line of a document in the
 * published SQLite store, and that it throws nothing and writes nothing when it fails. The
 * failures covered are no store, an empty document id, wrong or missing arguments, and a store
 * whose connection was never opened. Each test publishes its own keyed store in a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/Logging.h"
#include "store/DbSqlite.h"
#include "store/DocLogger.h"

namespace orv {

namespace {
// Each test starts and ends without a published store.
class DocLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PublishDatabaseModel(nullptr);
    SetLogEcho(false);
  }
  void TearDown() override {
    PublishDatabaseModel(nullptr);
    SetLogEcho(true);
  }
  TSQLiteModel& PublishConnected() {
    return test::PublishSqliteStore(FDir.File("doclog.db"), "doclog-key");
  }
  test::TTempDir FDir;
};
}  // namespace

using DocLogger = DocLoggerTest;

TEST_F(DocLogger, FormatsTheLineIntoTheDocumentsHistory) {
  TSQLiteModel& Model = PublishConnected();
  EXPECT_EQ(DatabaseModel(), &Model);
  DocLog("DOC", "OCR attempt %d of %d: %s", 2, 5, std::string("timeout"));
  DocLog("DOC", "plain line");
  auto Lines = Model.GetDocLogs("DOC", 0);
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[0].Message, "OCR attempt 2 of 5: timeout");
  EXPECT_EQ(Lines[1].Message, "plain line");
}

TEST_F(DocLogger, NeverRaisesAndWritesNothingWhenItCannot) {
  DocLog("DOC", "no store published yet %d", 1);

  TSQLiteModel& Model = PublishConnected();
  DocLog("", "empty document id");
  // A std::string given for %d, and a format that asks for two strings with only one given, must
  // each drop the line instead of storing a half-formatted message.
  DocLog("DOC", "%d", std::string("argument of the wrong kind"));
  DocLog("DOC", "%s %s", "missing argument");
  EXPECT_TRUE(Model.GetDocLogs("DOC", 0).empty());
  EXPECT_TRUE(Model.GetDocLogs("", 0).empty());

  // A database error: a store whose connection was never opened.
  PublishDatabaseModel(std::make_unique<TSQLiteModel>(FDir.File("never-opened.db"), "k"));
  EXPECT_NO_THROW(DocLog("DOC", "lost %s", "quietly"));
}

}  // namespace orv
