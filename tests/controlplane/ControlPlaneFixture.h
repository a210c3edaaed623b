#pragma once
// A site configured against the fake gateway: orvanta.ini in a temporary folder naming
// the gateway's nodes, a bearer key, the test root as [tls] ca_file and the store whose
// telephone and security code decide the preferred node; a published store for history.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "controlplane/ControlPlane.h"
#include "controlplane/GatewayNodes.h"
#include "core/IniUtils.h"
#include "fakes/FakeGateway.h"
#include "fakes/TestCertificates.h"
#include "store/DbSqlite.h"

namespace orv::test {

class TControlPlaneFixture : public ::testing::Test {
 protected:
  TControlPlaneFixture() : FGateway(3) {}

  void TearDown() override { SetControlPlaneClock({}); }

  // Loads orvanta.ini made of the common settings, Nodes as [control_plane] url and
  // Extra lines appended to [control_plane].
  void Configure(const std::vector<std::string>& Nodes, const std::string& Extra = "",
                 const std::string& Key = "gw-key-1") {
    std::string Url;
    for (const std::string& Node : Nodes) Url += (Url.empty() ? "" : ",") + Node;
    WriteTextFile(FWork.File("orvanta.ini"),
                  "[tls]\nca_file = " + SharedTestCertificates().RootCert +
                      "\n[kroll]\nstoretelephone = 4165550100\nscode = S3CR3T\n"
                      "[sqlite]\ndatabase = " +
                      FWork.File("orvanta.db") +
                      "\n[control_plane]\nenabled = yes\npoll_interval_minutes = 1\nurl = " + Url +
                      "\napi_key = " + Key + "\n" + Extra);
    ::testing::internal::CaptureStdout();
    LocateConfiguration(FWork.Path().string(), FExe.Path().string() + "/");
    ::testing::internal::GetCapturedStdout();
    ResetGatewayNodes();
  }
  // The gateway's three live nodes, the first of them preferred.
  void ConfigureLiveNodes(const std::string& Extra = "") {
    Configure({FGateway.NodeUrl(0), FGateway.NodeUrl(1), FGateway.NodeUrl(2)},
              "preferred_node = " + FGateway.NodeUrl(0) + "\n" + Extra);
  }
  TSQLiteModel& Store() {
    if (!FStore) FStore = &PublishSqliteStore(FWork.File("orvanta.db"), "s3cretk3y");
    return *FStore;
  }
  nlohmann::ordered_json History() {
    return nlohmann::ordered_json::parse(Store().GetControlPlaneHistoryJson(500))["events"];
  }

  TTempDir FWork;
  TTempDir FExe;
  TLogCapture FLog;
  TFakeGateway FGateway;
  TSQLiteModel* FStore = nullptr;
};

}  // namespace orv::test
