/*
 * Tests the control-plane event log of TSQLiteModel. Events are written with AddControlPlaneEvent
 * and read back from GetControlPlaneHistoryJson as the text {"events": [...]}, newest first. Every
 * test opens its own fresh database file in a temporary directory and calls InitConnection before
 * any other call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

class DbSqliteControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FModel = std::make_unique<TSQLiteModel>(FDir.File("orvanta.db"), "s3cretk3y");
    FModel->InitConnection();
  }
  // Fixed node, kind, 64-character digest and size, so events differ only in version and details.
  void Add(const std::string& Version, const std::string& Details = {}) {
    FModel->AddControlPlaneEvent("https://gw1.example", "prompts", Version, std::string(64, 'a'),
                                 "notes", "applied", "", Details, 1234);
  }
  // Parsed as ordered_json so member order in the returned text can be checked.
  TJson History(int32_t Limit) { return TJson::parse(FModel->GetControlPlaneHistoryJson(Limit)); }
  std::vector<int64_t> Ids(const TJson& History) {
    std::vector<int64_t> Result;
    for (const auto& Event : History["events"]) Result.push_back(Event["id"].get<int64_t>());
    return Result;
  }

  test::TTempDir FDir;
  test::TLogCapture FLog;
  std::unique_ptr<TSQLiteModel> FModel;
};

}  // namespace

using DbSqliteControlPlane = DbSqliteControlPlaneTest;

TEST_F(DbSqliteControlPlane, EventReadsBackWithEveryMemberInOrder) {
  FModel->AddControlPlaneEvent("https://gw1.example", "config", "v7", std::string(64, 'b'),
                               "caf\xC3\xA9 notes", "failed", "it broke", R"({"items":[1,2]})",
                               5000000000LL);
  const std::string Text = FModel->GetControlPlaneHistoryJson(10);
  EXPECT_NE(Text.find("caf\\u00E9"), std::string::npos) << Text;
  const TJson Event = TJson::parse(Text)["events"].at(0);
  std::vector<std::string> Names;
  for (const auto& Item : Event.items()) Names.push_back(Item.key());
  EXPECT_EQ(Names,
            (std::vector<std::string>{"id", "created_at", "node", "kind", "version", "sha256",
                                      "size", "notes", "result", "error", "details"}));
  EXPECT_EQ(Event["id"], 1);
  // 19 characters is the length of a "YYYY-MM-DD HH:MM:SS" timestamp.
  EXPECT_EQ(Event["created_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(Event["node"], "https://gw1.example");
  EXPECT_EQ(Event["kind"], "config");
  EXPECT_EQ(Event["version"], "v7");
  // 5000000000 is beyond the 32-bit range, so the size must round-trip as a 64-bit value.
  EXPECT_EQ(Event["size"], 5000000000LL);
  EXPECT_EQ(Event["result"], "failed");
  EXPECT_EQ(Event["error"], "it broke");
  // Valid JSON details come back as an embedded JSON value, not as a string.
  EXPECT_EQ(Event["details"], TJson::parse(R"({"items":[1,2]})"));
}

TEST_F(DbSqliteControlPlane, DetailsAreNullWhenEmptyOrNotJson) {
  Add("v1", "");
  Add("v2", "{not json");
  Add("v3", "[\"ok\"]");
  const TJson Events = History(10)["events"];
  ASSERT_EQ(Events.size(), 3u);
  // Newest first, so v3 is index 0. Its array details are kept, while the empty text of v1 and the
  // unparsable text of v2 both read as null.
  EXPECT_EQ(Events[0]["details"], TJson::parse("[\"ok\"]"));
  EXPECT_TRUE(Events[1]["details"].is_null());
  EXPECT_TRUE(Events[2]["details"].is_null());
}

TEST_F(DbSqliteControlPlane, HistoryKeepsTheNewest500AndClampsTheLimit) {
  for (int Index = 1; Index <= 501; ++Index) Add("v" + std::to_string(Index));
  // 501 events are written but at most 500 are listed: ids 501 down to 2, with the oldest event
  // left out.
  const std::vector<int64_t> All = Ids(History(500));
  ASSERT_EQ(All.size(), 500u);
  EXPECT_EQ(All.front(), 501);
  EXPECT_EQ(All.back(), 2);
  const struct {
    int32_t Limit;
    size_t Expected;
  } Cases[] = {{0, 500}, {-5, 500}, {1000, 500}, {3, 3}, {1, 1}};
  for (const auto& Case : Cases) {
    const std::vector<int64_t> Listed = Ids(History(Case.Limit));
    EXPECT_EQ(Listed.size(), Case.Expected) << "limit " << Case.Limit;
    EXPECT_EQ(Listed.front(), 501) << "limit " << Case.Limit;
  }
  EXPECT_EQ(Ids(History(3)), (std::vector<int64_t>{501, 500, 499}));
}

TEST_F(DbSqliteControlPlane, EmptyHistoryIsAnEmptyEventList) {
  // An empty table yields exactly this compact text, not an error or an empty string.
  EXPECT_EQ(FModel->GetControlPlaneHistoryJson(200), R"({"events":[]})");
}

}  // namespace orv
