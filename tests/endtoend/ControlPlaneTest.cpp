// The service binary with the control plane switched on against a fake gateway whose
// preferred node is down: it polls, falls over to a live node, reports its site state,
// records the outcome in its history, and stops promptly.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "fakes/FakeGateway.h"
#include "fakes/TestCertificates.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

const std::string kDbKey = "e2e-control-plane-key";

class EndToEndControlPlane : public ::testing::Test {
 protected:
  std::string LogText() { return test::ReadTextFile(Dir.File("service.log")); }
  bool LogHas(const std::string& Text,
              std::chrono::milliseconds Timeout = std::chrono::seconds(15)) {
    return test::WaitUntil([&] { return LogText().find(Text) != std::string::npos; }, Timeout);
  }

  test::TTempDir Dir;
  test::TFakeGateway Gateway{2};
};

}  // namespace

TEST_F(EndToEndControlPlane, PollsFailsOverReportsRecordsAndStopsPromptly) {
  const std::string Hash = Gateway.Offer("config", "c-5", "config bundle", "night settings");
  test::WriteTextFile(
      Dir.File("orvanta.ini"),
      "[viewer_web]\nport=" + std::to_string(test::FreeTcpPort()) +
          "\n[reconcile]\nenabled=No\n[log]\npath=" + Dir.File("service.log") +
          "\n[sqlite]\ndatabase=" + Dir.File("orvanta.db") +
          "\n[tls]\nca_file=" + test::SharedTestCertificates().RootCert +
          "\n[kroll]\nstoretelephone=4165550100\nscode=S3CR3T\n" +
          "[control_plane]\nenabled=yes\npoll_interval_minutes=1\napi_key=site-key-77\nurl=" +
          Gateway.ClosedNodeUrl() + "," + Gateway.NodeUrl(0) + "," + Gateway.NodeUrl(1) +
          "\npreferred_node=" + Gateway.ClosedNodeUrl() + "\n");
  // The site's 1-minute interval stands; the test seam makes it 2 s.
  test::TServiceProcess Service(Dir.Path().string(), {},
                                {"ProgramData=" + Dir.Path().string(), "ORVANTA_DB_KEY=" + kDbKey,
                                 "ORVANTA_TEST_POLL_INTERVAL_MS=2000"});
  ASSERT_TRUE(LogHas(
      "Control plane monitor started (interval=1 min, auto_apply=prompts,classifier,config,site, "
      "nodes=3)"))
      << LogText();
  EXPECT_TRUE(LogHas("Control plane: polling every 2000 ms for a test"));

  // The first poll comes 1.6 to 2.4 s after the start and finds the preferred node down; the
  // next one, as long again later, uses the first live node.
  ASSERT_TRUE(
      LogHas("Control plane: node " + Gateway.ClosedNodeUrl() + " dropped from the candidate set"))
      << LogText();
  EXPECT_TRUE(LogHas("Control plane: poll of " + Gateway.ClosedNodeUrl() +
                     " failed: the manifest poll failed: "));
  ASSERT_TRUE(Gateway.WaitFor(
      [](const auto& Requests) {
        for (const auto& Request : Requests)
          if (Request.Path == "/api/v1/site/report") return true;
        return false;
      },
      std::chrono::seconds(15)))
      << LogText();
  // Later polls may report again; the first report is the live node's.
  const auto Reports = Gateway.SiteReports();
  ASSERT_GE(Reports.size(), 1u);
  EXPECT_EQ(Reports[0]["selected_node"], Gateway.NodeUrl(0));
  EXPECT_EQ(Reports[0]["nodes"][0]["healthy"], false);
  EXPECT_EQ(Reports[0]["bundles"][2]["kind"], "config");
  EXPECT_EQ(Reports[0]["bundles"][2]["available"], "c-5");
  for (const auto& Request : Gateway.Requests())
    EXPECT_EQ(Request.Authorization, "Bearer site-key-77");
  EXPECT_TRUE(LogHas("Control plane: fetching config bundle c-5 from " + Gateway.NodeUrl(0)));
  // The key never reaches the log.
  EXPECT_EQ(LogText().find("site-key-77"), std::string::npos);

  const auto Stopping = std::chrono::steady_clock::now();
  Service.Signal(SIGTERM);
  EXPECT_EQ(Service.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - Stopping, std::chrono::seconds(10));
  EXPECT_TRUE(LogHas("Control plane monitor stopped"));

  TSQLiteModel Store(Dir.File("orvanta.db"), kDbKey);
  Store.InitConnection();
  const auto Events = nlohmann::json::parse(Store.GetControlPlaneHistoryJson(10))["events"];
  ASSERT_EQ(Events.size(), 1u) << Events.dump();
  EXPECT_EQ(Events[0]["kind"], "config");
  EXPECT_EQ(Events[0]["version"], "c-5");
  EXPECT_EQ(Events[0]["sha256"], Hash);
  EXPECT_EQ(Events[0]["node"], Gateway.NodeUrl(0));
  // The bytes offered are no bundle: refused, nothing applied.
  EXPECT_EQ(Events[0]["result"], "refused");
  EXPECT_EQ(Events[0]["error"], "the bundle is not a readable archive: Not a zip archive");
}

}  // namespace orv
