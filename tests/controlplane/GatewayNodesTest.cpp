#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ControlPlaneFixture.h"
#include "core/MiscUtils.h"
#include "platform/Event.h"
#include "recognition/TavikBackend.h"

// In namespace test, so that the suite's name does not hide the node-list function.
namespace orv::test {

namespace {

class GatewayNodes : public TControlPlaneFixture {
 protected:
  bool Download(const std::string& Node, const std::string& Sha256, int64_t Size,
                std::string& Bytes, std::string& Error, const THttpAbort& Abort = {}) {
    return DownloadArtifact(Node, "gw-key-1", Sha256, Size, Bytes, Error, Abort);
  }
};

}  // namespace

// ---- Node choice ----

TEST_F(GatewayNodes, PreferredIndexFollowsTheStoreIdentity) {
  EXPECT_EQ(PreferredNodeIndex("4165550100", "S3CR3T", 2), 1u);
  EXPECT_EQ(PreferredNodeIndex("4165550100", "S3CR3T", 3), 2u);
  EXPECT_EQ(PreferredNodeIndex("4165550100", "S3CR3T", 4), 3u);
  EXPECT_EQ(PreferredNodeIndex("4165550100", "S3CR3T", 1), 0u);
  for (size_t Count = 1; Count <= 9; ++Count)
    EXPECT_LT(PreferredNodeIndex("9055550199", "other", Count), Count);
}

TEST_F(GatewayNodes, FirstSelectionPicksAndSavesThePreferredNode) {
  const std::vector<std::string> Nodes = {"https://gw-a.example", "https://gw-b.example/",
                                          "https://GW-A.example//", "https://gw-c.example"};
  Configure(Nodes);
  ASSERT_EQ(orv::GatewayNodes().size(), 3u);
  const std::string Picked = SelectGatewayNode();
  EXPECT_EQ(Picked, "https://gw-c.example");  // index 2 of 3
  EXPECT_EQ(PreferredNode(), Picked);
  EXPECT_TRUE(FLog.Has("Control plane: preferred gateway node set to https://gw-c.example"));
  EXPECT_NE(ReadTextFile(FWork.File("orvanta.ini")).find("preferred_node=https://gw-c.example"),
            std::string::npos);
  EXPECT_EQ(SelectGatewayNode(), Picked);
  EXPECT_EQ(FLog.CountContaining("preferred gateway node set"), 1u);
}

TEST_F(GatewayNodes, FailOverUsesTheFirstHealthyNodeAndAllFailedStartsAgain) {
  Configure({"https://a.example", "https://b.example", "https://c.example"},
            "preferred_node = https://b.example\n");
  EXPECT_EQ(SelectGatewayNode(), "https://b.example");
  DropGatewayNode("https://B.example", "HTTP error 500");
  EXPECT_TRUE(FLog.Has(
      "Control plane: node https://B.example dropped from the candidate set (HTTP error 500)"));
  EXPECT_EQ(SelectGatewayNode(), "https://a.example");
  DropGatewayNode("https://a.example", "down");
  EXPECT_EQ(SelectGatewayNode(), "https://c.example");
  DropGatewayNode("https://a.example", "again");
  EXPECT_EQ(FLog.CountContaining("dropped from the candidate set"), 2u);
  RestoreGatewayNode("https://a.example");
  EXPECT_TRUE(FLog.Has("Control plane: node https://a.example is answering again"));
  EXPECT_EQ(SelectGatewayNode(), "https://a.example");
  DropGatewayNode("https://a.example", "down");
  DropGatewayNode("https://c.example", "down");
  EXPECT_EQ(SelectGatewayNode(), "https://b.example");  // every node failed: the set is emptied
  for (const TGatewayNodeView& View : GatewayNodeViews()) EXPECT_TRUE(View.Healthy) << View.Url;
  RestoreGatewayNode("https://c.example");
  EXPECT_EQ(FLog.CountContaining("is answering again"), 1u);
}

TEST_F(GatewayNodes, SelectionIsNotedOnlyWhenTheNodeChanges) {
  Configure({"https://a.example", "https://b.example"});
  TDateTime Clock = std::chrono::system_clock::from_time_t(1700000000);
  SetControlPlaneClock([&] { return Clock; });
  TDateTime Since{};
  EXPECT_EQ(SelectedGatewayNode(Since), "");
  EXPECT_EQ(Since, TDateTime{});
  NoteSelectedNode("https://a.example");
  Clock += std::chrono::minutes(5);
  NoteSelectedNode("https://a.example");
  EXPECT_EQ(SelectedGatewayNode(Since), "https://a.example");
  EXPECT_EQ(Since, std::chrono::system_clock::from_time_t(1700000000));
  NoteSelectedNode("https://b.example");
  SelectedGatewayNode(Since);
  EXPECT_EQ(Since, Clock);
  ResetGatewayNodes();
  EXPECT_EQ(SelectedGatewayNode(Since), "");
}

TEST_F(GatewayNodes, KeyComesFromTheControlPlaneElseAConfiguredInferenceKey) {
  Configure({"https://a.example"});
  std::string Key, Source;
  GetControlPlaneApiKey(Key, Source);
  EXPECT_EQ(Key, "gw-key-1");
  EXPECT_EQ(Source, "control_plane");
  EXPECT_EQ(GatewayHeaders(Key), (THttpFields{{"Authorization", "Bearer gw-key-1"}}));

  Configure({"https://a.example"}, "", "");
  SetBackendKey("llm-key");
  SetInferenceApiKeyDerived(false);
  GetControlPlaneApiKey(Key, Source);
  EXPECT_EQ(Key, "llm-key");
  EXPECT_EQ(Source, "inference");
  SetInferenceApiKeyDerived(true);
  GetControlPlaneApiKey(Key, Source);
  EXPECT_EQ(Key, "");
  EXPECT_EQ(Source, "");
}

TEST_F(GatewayNodes, OnlyHttpsOrLoopbackHttpAddressesAreUsed) {
  const struct {
    const char* Url;
    bool Accepted;
  } Cases[] = {{"https://gw.example", true},    {"HTTPS://gw.example:8443", true},
               {"http://127.0.0.1:8080", true}, {"http://localhost", true},
               {"http://[::1]:9000", true},     {"http://gw.example", false},
               {"http://10.0.0.5:8080", false}, {"ftp://gw.example", false},
               {"gw.example", false},           {"", false}};
  for (const auto& Case : Cases) {
    if (Case.Accepted) {
      EXPECT_NO_THROW(CheckGatewayUrl(Case.Url)) << Case.Url;
    } else {
      EXPECT_THROW(CheckGatewayUrl(Case.Url), std::runtime_error) << Case.Url;
    }
  }
}

// ---- Artifact download ----

TEST_F(GatewayNodes, ArtifactArrivesWithTheBearerKeyAndItsHashChecked) {
  ConfigureLiveNodes();
  const std::string Bytes(70000, 'x');
  const std::string Hash = FGateway.Offer("config", "v1", Bytes);
  std::string Got, Error;
  ASSERT_TRUE(Download(FGateway.NodeUrl(1), Hash, static_cast<int64_t>(Bytes.size()), Got, Error))
      << Error;
  EXPECT_EQ(Got, Bytes);
  // The hash in the address may come in upper case; the check ignores case, and an
  // undeclared size skips only the size comparison.
  std::string Upper = Hash;
  for (char& C : Upper) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  ASSERT_TRUE(Download(FGateway.NodeUrl(1), Upper, 0, Got, Error)) << Error;
  const auto Requests = FGateway.RequestsTo("/api/v1/artifact/");
  ASSERT_EQ(Requests.size(), 2u);
  EXPECT_EQ(Requests[0].Path, "/api/v1/artifact/" + Hash);
  EXPECT_EQ(Requests[0].Authorization, "Bearer gw-key-1");
  EXPECT_EQ(Requests[0].Node, 1);
}

TEST_F(GatewayNodes, ArtifactFailuresAreNamedAndLeaveNoBytes) {
  ConfigureLiveNodes();
  const std::string Good = FGateway.Offer("prompts", "v1", "prompt bytes");
  const std::string Longer =
      FGateway.Offer("config", "v1", "config bytes", "", TArtifactMode::ExtraByte);
  const std::string Changed =
      FGateway.Offer("site", "v1", "site bytes", "", TArtifactMode::WrongBytes);
  const std::string Missing(64, 'e');
  const struct {
    std::string Node;
    std::string Hash;
    int64_t Size;
    std::string Error;
  } Cases[] = {
      {FGateway.NodeUrl(0), Good, 268435457,
       "the manifest declares " + Good + " as 268435457 bytes, past the 268435456 byte limit"},
      {FGateway.NodeUrl(0), Longer, 12,
       "artifact " + Longer + " is 13 bytes, the manifest says 12"},
      {FGateway.NodeUrl(0), Changed, 0,
       "artifact hash mismatch: expected " + Changed + ", got " + Sha256Hex(")ite bytes")},
      {FGateway.NodeUrl(0), Missing, 10, "downloading " + Missing + " returned HTTP 404"},
      {FGateway.NodeUrl(0), Good, 5, "artifact " + Good + " is 12 bytes, the manifest says 5"},
  };
  for (const auto& Case : Cases) {
    std::string Bytes = "stale", Error;
    EXPECT_FALSE(Download(Case.Node, Case.Hash, Case.Size, Bytes, Error));
    EXPECT_EQ(Error, Case.Error);
    EXPECT_EQ(Bytes, "");
  }
  // The declared size past the limit asked nothing of the gateway.
  EXPECT_EQ(FGateway.RequestsTo("/api/v1/artifact/").size(), 4u);

  std::string Bytes, Error;
  EXPECT_FALSE(Download(FGateway.ClosedNodeUrl(), Good, 12, Bytes, Error));
  EXPECT_TRUE(Error.starts_with("downloading " + Good + " failed: ")) << Error;
  EXPECT_FALSE(Download("http://gw.example", Good, 12, Bytes, Error));
  EXPECT_TRUE(Error.starts_with("downloading " + Good +
                                " failed: the gateway address http://gw.example is refused"))
      << Error;
}

TEST_F(GatewayNodes, ArtifactUpToTheLimitIsAcceptedAndPastItAbandoned) {
  ConfigureLiveNodes();
  const std::string Hash = FGateway.Offer(
      "classifier", "v1", std::string(static_cast<size_t>(kArtifactLimitBytes), 'L'));
  std::string Bytes, Error;
  ASSERT_TRUE(Download(FGateway.NodeUrl(0), Hash, kArtifactLimitBytes, Bytes, Error)) << Error;
  EXPECT_EQ(Bytes.size(), static_cast<size_t>(kArtifactLimitBytes));
  Bytes = std::string();
  // One byte more than the limit, not declared: the transfer is abandoned.
  const std::string Over =
      FGateway.Offer("classifier", "v2", std::string(static_cast<size_t>(kArtifactLimitBytes), 'L'),
                     "", TArtifactMode::ExtraByte);
  EXPECT_FALSE(Download(FGateway.NodeUrl(0), Over, 0, Bytes, Error));
  EXPECT_EQ(Error, "artifact " + Over + " went past the 268435456 byte limit and was abandoned");
  EXPECT_EQ(Bytes, "");
}

TEST_F(GatewayNodes, StopEventAbandonsASlowDownloadAtOnce) {
  ConfigureLiveNodes();
  const std::string Hash =
      FGateway.Offer("config", "v1", std::string(4000, 's'), "", TArtifactMode::Slow);
  TEvent Stop(true);
  std::thread Stopper([&] {
    FGateway.WaitFor([](const auto& Requests) { return !Requests.empty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Stop.Set();
  });
  std::string Bytes, Error;
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Download(FGateway.NodeUrl(0), Hash, 4000, Bytes, Error, {&Stop}));
  const auto Took = std::chrono::steady_clock::now() - Start;
  Stopper.join();
  EXPECT_LT(Took, std::chrono::seconds(2));
  EXPECT_TRUE(Error.starts_with("downloading " + Hash + " failed: ")) << Error;
}

}  // namespace orv::test
