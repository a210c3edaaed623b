/*
 * Checks the JSON returned by /admin/stats: its sections, the keys in each section and their
 * order, and the formats of its values. The first test reaches the route through the dispatcher
 * after a login, before any queue has been published, so every queue count is zero. The second
 * publishes intake, uplink and inference queues and reads GetAdminStatsJson directly, so the
 * counts follow those queues. TearDown unpublishes the queues and the database path, because the
 * stats read them from process-wide state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "api/AdminApi.h"
#include "api/AdminStats.h"
#include "core/DataModel.h"
#include "core/IniUtils.h"
#include "intake/WorkerQueue.h"
#include "kroll/UplinkQueue.h"
#include "recognition/InferenceQueue.h"

namespace orv {
namespace {

using nlohmann::ordered_json;

// Returns the keys in stored order, since ordered_json keeps insertion order; the key-order checks
// rely on this.
std::vector<std::string> KeysOf(const ordered_json& Object) {
  std::vector<std::string> Keys;
  for (const auto& Item : Object.items()) Keys.push_back(Item.key());
  return Keys;
}

class AdminStats : public ::testing::Test {
 protected:
  void TearDown() override {
    ClearIntakeQueue();
    ClearUplinkQueue();
    SetInferenceQueue(nullptr);
    SetSqliteDatabase("");
  }
};

TEST_F(AdminStats, ShapeBeforeTheQueuesExist) {
  test::TTempDir Dir;
  // The database file lies inside Dir, which is why the first disk entry's role names the
  // database.
  SetSqliteDatabase(Dir.File("orvanta.db"));
  ResetAdminAccess();
  SetAdminPassword("Admin-Pass-1");
  const std::string Token =
      nlohmann::json::parse(AdminLogin(R"({"password":"Admin-Pass-1"})", "127.0.0.1"))
          .value("token", "");
  const TAdminAnswer Answer = HandleAdminRequest("/admin/stats", "", Token, "", "127.0.0.1");
  ResetAdminAccess();
  ASSERT_EQ(Answer.Status, 200);
  const ordered_json Stats = ordered_json::parse(Answer.Response);

  EXPECT_EQ(KeysOf(Stats), (std::vector<std::string>{"service", "objects", "queues", "activity",
                                                     "memory", "disks"}));
  const ordered_json& Service = Stats["service"];
  EXPECT_EQ(KeysOf(Service),
            (std::vector<std::string>{"version", "process_started_at", "service_started_at",
                                      "uptime_seconds", "server_time_local", "server_time_utc",
                                      "timezone_offset_minutes"}));
  EXPECT_EQ(Service["version"], "0.9.0");
  for (const char* Time :
       {"process_started_at", "service_started_at", "server_time_local", "server_time_utc"}) {
    const std::string Text = Service[Time];
    // Each timestamp has the 19-character form YYYY-MM-DDTHH:MM:SS, with 'T' at index 10.
    ASSERT_EQ(Text.size(), 19u) << Time;
    EXPECT_EQ(Text[10], 'T') << Time;
  }
  EXPECT_TRUE(Service["uptime_seconds"].is_number_integer());

  ASSERT_EQ(Stats["objects"].size(), 4u);
  EXPECT_EQ(Stats["objects"][0]["name"], "TFaxInfo");
  EXPECT_EQ(KeysOf(Stats["objects"][0]),
            (std::vector<std::string>{"name", "created", "destroyed", "live"}));

  // No queue has been published yet, so every count and max_size reads zero.
  EXPECT_EQ(Stats["queues"],
            ordered_json::parse(R"({"worker":{"total":0,"ready":0,"max_size":0},)"
                                R"("uplink":{"total":0,"ready":0,"max_size":0},)"
                                R"("inference":{"total":0,"active":0,"queued":0,"max_size":0}})"));
  EXPECT_EQ(KeysOf(Stats["activity"]), (std::vector<std::string>{"scanning", "uplink"}));
  EXPECT_EQ(KeysOf(Stats["memory"]), (std::vector<std::string>{"process", "host", "heap"}));
  EXPECT_GT(Stats["memory"]["process"]["working_set"].get<int64_t>(), 0);

  ASSERT_FALSE(Stats["disks"].empty());
  const ordered_json& Disk = Stats["disks"][0];
  EXPECT_EQ(KeysOf(Disk), (std::vector<std::string>{"path", "role", "free", "total"}));
  EXPECT_NE(Disk["role"].get<std::string>().find("database"), std::string::npos);
  EXPECT_GT(Disk["total"].get<int64_t>(), 0);
}

TEST_F(AdminStats, QueueCountsComeFromThePublishedQueues) {
  // The two items are enqueued before the queue is published, so the stats show total 2 and ready
  // 2. The max_size of each queue equals the first constructor argument: 1000, 50 and 70.
  auto Intake = std::make_shared<TWorkerQueue>(1000);
  for (const char* Id : {"D1", "D2"}) {
    auto Item = std::make_unique<TFaxInfo>();
    Item->SetDocumentID(Id);
    ASSERT_TRUE(Intake->EnqueueItem(Item));
  }
  SetIntakeQueue(Intake);
  SetUplinkQueue(std::make_shared<TUplinkQueue>(50, 1, 5, 60, nullptr));
  SetInferenceQueue(std::make_shared<TInferenceQueue>(70, 1, nullptr));
  const ordered_json Queues = ordered_json::parse(GetAdminStatsJson())["queues"];
  EXPECT_EQ(Queues,
            ordered_json::parse(R"({"worker":{"total":2,"ready":2,"max_size":1000},)"
                                R"("uplink":{"total":0,"ready":0,"max_size":50},)"
                                R"("inference":{"total":0,"active":0,"queued":0,"max_size":70}})"));
}

}  // namespace
}  // namespace orv
