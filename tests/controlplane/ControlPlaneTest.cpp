/*
 * Tests the control-plane poll cycle against a fake gateway of three nodes. First come the helper
 * rules: jittered waits, hash and timestamp checks, auto-apply kinds and host names. Then single
 * cycles run synchronously on a monitor whose thread never starts, and finally the monitor thread
 * is started, woken and stopped. A cycle polls the manifest path on one node, fetches artifacts by
 * their sha256 under the artifact path, and posts a site report. The tests check the gateway's
 * recorded requests, the process-wide snapshot, the history JSON in the published store, and the
 * log. SetUp publishes the store before each test so history can be written.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "ControlPlaneFixture.h"
#include "core/AppVersion.h"
#include "platform/Event.h"

namespace orv::test {

namespace {

using TJson = nlohmann::ordered_json;

// These are the request paths the fake gateway records; an artifact request appends the artifact's
// sha256 to the artifact prefix.
const std::string kManifestPath = "/api/v1/site/manifest";
const std::string kArtifactPath = "/api/v1/artifact/";
const std::string kReportPath = "/api/v1/site/report";
// What becomes of bytes offered as a bundle that are no zip archive.
const std::string kNotAnArchive = "the bundle is not a readable archive: Not a zip archive";

class ControlPlane : public TControlPlaneFixture {
 protected:
  // Store() publishes the SQLite store once per fixture, before any cycle writes history into it.
  void SetUp() override { Store(); }
  // A test that ended early must not leave a monitor waiting on this test's events.
  void TearDown() override {
    StopControlPlane();
    TControlPlaneFixture::TearDown();
  }
  // Runs cycles on the test's thread, against a monitor whose thread never starts.
  void RunCycles(int Count = 1) {
    // Each call builds a new monitor. The once-per-version recording in KindOutsideAutoApply must
    // therefore hold across two separate monitors.
    TConfigMonitor Monitor(&FShutdown, {.StartThread = false, .Random = {}});
    for (int Index = 0; Index < Count; ++Index) Monitor.RunCycle();
    // The state is read from the global snapshot after the last cycle, not from the monitor.
    FLastState = GetControlPlaneSnapshot().State;
  }
  // Returns a pointer into Snap's vector, valid only while Snap lives, or nullptr when the kind is
  // absent. Callers dereference it unchecked.
  const TBundleState* Bundle(const TControlPlaneSnapshot& Snap, const std::string& Kind) {
    for (const TBundleState& Entry : Snap.Bundles) {
      if (Entry.Kind == Kind) return &Entry;
    }
    return nullptr;
  }
  // Each event is flattened to "kind:version:result". Compared lists show history newest first.
  std::vector<std::string> Results(const TJson& Events) {
    std::vector<std::string> List;
    for (const auto& Event : Events)
      List.push_back(Event["kind"].get<std::string>() + ":" + Event["version"].get<std::string>() +
                     ":" + Event["result"].get<std::string>());
    return List;
  }

  TEvent FShutdown{true};
  std::string FLastState;
};

}  // namespace

// ---- Helpers of the cycle ----

TEST_F(ControlPlane, WaitIsJitteredAFifthEitherSideOfTheInterval) {
  // Fixed builds a draw that records the count it is asked for and returns a set value. With 60000
  // ms a fifth is 12000, so the range is 48000 to 72000 inclusive: 24001 values. Draw 0 gives the
  // low end and draw 24000 the high end. With 900000 the range is 720000 to 1080000, reached by
  // draws 0 and 360000.
  uint32_t AskedCount = 0;
  const auto Fixed = [&](uint32_t Draw) {
    return [&AskedCount, Draw](uint32_t Count) {
      AskedCount = Count;
      return Draw;
    };
  };
  EXPECT_EQ(JitteredWaitMs(60000, Fixed(0)), 48000u);
  EXPECT_EQ(AskedCount, 24001u);
  EXPECT_EQ(JitteredWaitMs(60000, Fixed(24000)), 72000u);
  EXPECT_EQ(JitteredWaitMs(900000, Fixed(0)), 720000u);
  EXPECT_EQ(JitteredWaitMs(900000, Fixed(360000)), 1080000u);
  // The seeded generator makes the 2000 draws repeatable. The checks require every wait to stay in
  // range and the spread to come within 2000 ms of both ends.
  std::mt19937 Generator(7);
  const TRandomDraw Uniform = [&](uint32_t Count) {
    return std::uniform_int_distribution<uint32_t>(0, Count - 1)(Generator);
  };
  uint32_t Lowest = UINT32_MAX, Highest = 0;
  for (int Draw = 0; Draw < 2000; ++Draw) {
    const uint32_t Wait = JitteredWaitMs(60000, Uniform);
    Lowest = std::min(Lowest, Wait);
    Highest = std::max(Highest, Wait);
  }
  EXPECT_GE(Lowest, 48000u);
  EXPECT_LE(Highest, 72000u);
  EXPECT_LT(Lowest, 50000u);
  EXPECT_GT(Highest, 70000u);
}

// A canonical hash is exactly 64 lower-case hex characters. Upper case, 63 or 65 characters, a
// non-hex 'g' and the empty string are all rejected.
TEST_F(ControlPlane, HashTimestampAndKindRules) {
  const struct {
    std::string Text;
    bool Canonical;
  } Hashes[] = {{std::string(64, 'a'), true},
                {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
                {std::string(64, 'A'), false},
                {std::string(63, 'a'), false},
                {std::string(65, 'a'), false},
                {std::string(63, 'a') + "g", false},
                {"", false}};
  for (const auto& Case : Hashes)
    EXPECT_EQ(IsCanonicalSha256(Case.Text), Case.Canonical) << Case.Text;

  // A default TDateTime formats as empty. Unix time 1700000005 formats in UTC with a trailing Z.
  EXPECT_EQ(FormatUtcTimestamp(TDateTime{}), "");
  EXPECT_EQ(FormatUtcTimestamp(std::chrono::system_clock::from_time_t(1700000005)),
            "2023-11-14T22:13:25Z");

  ConfigureLiveNodes("auto_apply = Prompts, Config\n");
  // Matching ignores case, since "Prompts" in the ini matches "prompts". It compares whole
  // entries, so "prompt" does not match.
  EXPECT_TRUE(IsAutoApplyKind("prompts"));
  EXPECT_FALSE(IsAutoApplyKind("config"));  // blanks around commas are kept
  EXPECT_FALSE(IsAutoApplyKind("classifier"));
  EXPECT_FALSE(IsAutoApplyKind("prompt"));
  // The site kind counts as carrying prompts and config does not.
  EXPECT_TRUE(IsPromptBearingKind("site"));
  EXPECT_FALSE(IsPromptBearingKind("config"));
}

// ---- One poll cycle ----

TEST_F(ControlPlane, NothingNewPollsWithTheAppliedListAndReports) {
  // The applied versions travel in the manifest query as a URL-encoded list: %3A is ':' and %2C is
  // ','. The offered p-7 equals the applied one, so nothing is fetched and the dummy sha256 and
  // size are never used.
  ConfigureLiveNodes("applied_prompts = p-7\napplied_config = c-2\n");
  FGateway.SetEntry("prompts",
                    {{"version", "p-7"}, {"sha256", std::string(64, 'a')}, {"size", 10}});
  RunCycles();
  EXPECT_EQ(FLastState, "idle");
  const auto Manifests = FGateway.RequestsTo(kManifestPath);
  ASSERT_EQ(Manifests.size(), 1u);
  // The first poll goes to node 0, the preferred one, with the bearer key from the ini.
  EXPECT_EQ(Manifests[0].Node, 0);
  EXPECT_EQ(Manifests[0].Authorization, "Bearer gw-key-1");
  EXPECT_EQ(Manifests[0].Query,
            "service_version=" + GetAppVersion() + "&bundles=prompts%3Ap-7%2Cconfig%3Ac-2");
  EXPECT_TRUE(FGateway.RequestsTo(kArtifactPath).empty());
  // A report is sent even when nothing is new, and nothing goes into history.
  ASSERT_EQ(FGateway.SiteReports().size(), 1u);
  EXPECT_TRUE(History().empty());
  const TControlPlaneSnapshot Snap = GetControlPlaneSnapshot();
  EXPECT_EQ(Snap.Node, FGateway.NodeUrl(0));
  EXPECT_NE(Snap.LastSuccessAt, TDateTime{});
  EXPECT_EQ(Snap.LastSuccessAt, Snap.LastPollAt);
  // The snapshot has four bundle entries. Config, which the manifest does not list, has an empty
  // available version.
  ASSERT_EQ(Snap.Bundles.size(), 4u);
  EXPECT_EQ(Bundle(Snap, "prompts")->AvailableVersion, "p-7");
  EXPECT_EQ(Bundle(Snap, "prompts")->AppliedVersion, "p-7");
  EXPECT_EQ(Bundle(Snap, "config")->AvailableVersion, "");
}

TEST_F(ControlPlane, SiteReportCarriesTheSiteStateInItsOrder) {
  ConfigureLiveNodes("applied_config = c-2\n");
  // A fixed clock makes selected_since predictable. The offered bytes "new config" are not a zip
  // archive, so the apply fails with kNotAnArchive.
  TDateTime Clock = std::chrono::system_clock::from_time_t(1700000005);
  SetControlPlaneClock([&] { return Clock; });
  FGateway.Offer("config", "c-3", "new config", "tuned");
  RunCycles();
  const auto Reports = FGateway.RequestsTo(kReportPath);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Authorization, "Bearer gw-key-1");
  const TJson Report = TJson::parse(Reports[0].Body);
  std::vector<std::string> Members;
  // ordered_json keeps members in insertion order, so this list checks the order the report writes
  // them in.
  for (const auto& Item : Report.items()) Members.push_back(Item.key());
  EXPECT_EQ(Members, (std::vector<std::string>{
                         "service_version", "applied", "apply_results", "host", "queue_depth",
                         "llm_reachable", "selected_node", "selected_since", "nodes", "bundles"}));
  // "applied" lists only kinds that have a version; here that is config alone.
  EXPECT_EQ(Report["applied"], TJson::parse(R"({"config":"c-2"})"));
  EXPECT_EQ(Report["apply_results"],
            TJson::parse(R"([{"kind":"config","key":"","status":"failed","error":")" +
                         kNotAnArchive + R"("}])"));
  std::vector<std::string> HostMembers;
  for (const auto& Item : Report["host"].items()) HostMembers.push_back(Item.key());
  EXPECT_EQ(HostMembers.front(), "os");
  EXPECT_FALSE(Report["host"]["os"].get<std::string>().empty());
  EXPECT_TRUE(Report["host"]["uptime_seconds"].is_number());
  EXPECT_EQ(Report["host"]["llm_health_monitor"], "off");
  EXPECT_EQ(Report["queue_depth"], 0);
  EXPECT_EQ(Report["llm_reachable"], false);
  EXPECT_EQ(Report["selected_node"], FGateway.NodeUrl(0));
  EXPECT_EQ(Report["selected_since"], "2023-11-14T22:13:25Z");
  ASSERT_EQ(Report["nodes"].size(), 3u);
  // The bundle could not be handled, but the node delivered it: it stays a candidate.
  EXPECT_EQ(Report["nodes"][0],
            TJson::parse(R"({"url":")" + FGateway.NodeUrl(0) +
                         R"(","healthy":true,"load_pct":0,"in_flight":0,"queue_depth":0,)"
                         R"("preferred":true,"active":true})"));
  EXPECT_EQ(Report["nodes"][1]["healthy"], true);
  EXPECT_EQ(Report["nodes"][1]["preferred"], false);
  EXPECT_EQ(Report["nodes"][1]["active"], false);
  ASSERT_EQ(Report["bundles"].size(), 4u);
  // Config is the third entry of the bundle list, and it carries the failure and the notes from
  // the offer.
  EXPECT_EQ(Report["bundles"][2],
            TJson::parse(R"({"kind":"config","applied":"c-2","available":"c-3",)"
                         R"("result":"failed","error":")" +
                         kNotAnArchive +
                         R"(",)"
                         R"("notes":"tuned"})"));
  // A kind with no attempt reports an empty result.
  EXPECT_EQ(Report["bundles"][0]["result"], "");
}

TEST_F(ControlPlane, HostNameIsReportedOnlyWhenItFitsFifteenCharacters) {
  // A name is kept only if it has at most 15 characters: "exactly15chars." has 15, and
  // "sixteen-chars-xx" has 16 and gives an empty string.
  EXPECT_EQ(ShortHostName("pharmacy-01"), "pharmacy-01");
  EXPECT_EQ(ShortHostName("exactly15chars."), "exactly15chars.");
  EXPECT_EQ(ShortHostName("sixteen-chars-xx"), "");
}

TEST_F(ControlPlane, NewVersionIsFetchedCheckedAndRecordedOnceWhileItCannotBeApplied) {
  ConfigureLiveNodes("applied_prompts = p-1\n");
  // Offer returns the artifact's sha256. "prompt bundle bytes" is 19 bytes, as the log and history
  // expect.
  const std::string Hash =
      FGateway.Offer("prompts", "p-2", "prompt bundle bytes", "spring prompts");
  // Two cycles run, yet history holds one refused event. ASSERT_GE allows the artifact to be
  // fetched again on the second cycle.
  RunCycles(2);
  const auto Artifacts = FGateway.RequestsTo(kArtifactPath);
  ASSERT_GE(Artifacts.size(), 1u);
  EXPECT_EQ(Artifacts[0].Path, kArtifactPath + Hash);
  EXPECT_EQ(Artifacts[0].Authorization, "Bearer gw-key-1");
  EXPECT_TRUE(FLog.Has("Control plane: fetching prompts bundle p-2 from " + FGateway.NodeUrl(0)));
  EXPECT_TRUE(FLog.Has("Control plane: received prompts bundle p-2 from " + FGateway.NodeUrl(0) +
                       " (sha256 " + Hash + ", 19 bytes, notes: \"spring prompts\")"));
  EXPECT_TRUE(FLog.Has("Control plane: prompts p-2 was refused: " + kNotAnArchive));
  EXPECT_EQ(GetAppliedVersion("prompts"), "p-1");
  const TJson Events = History();
  ASSERT_EQ(Events.size(), 1u);
  EXPECT_EQ(Events[0]["result"], "refused");
  EXPECT_EQ(Events[0]["error"], kNotAnArchive);
  EXPECT_EQ(Events[0]["sha256"], Hash);
  EXPECT_EQ(Events[0]["size"], 19);
  EXPECT_EQ(Events[0]["notes"], "spring prompts");
  EXPECT_EQ(Events[0]["node"], FGateway.NodeUrl(0));
  const TControlPlaneSnapshot Snap = GetControlPlaneSnapshot();
  // The snapshot calls the result "failed" while history records "refused". The state stays idle,
  // so a refused bundle does not put the cycle into error.
  EXPECT_EQ(Bundle(Snap, "prompts")->LastResult, "failed");
  EXPECT_EQ(FLastState, "idle");
}

TEST_F(ControlPlane, KindOutsideAutoApplyWaitsAndIsRecordedOncePerVersion) {
  // classifier is not in auto_apply, so its offers are recorded as pending and never fetched.
  ConfigureLiveNodes("auto_apply = prompts,config\n");
  FGateway.Offer("classifier", "k-1", "classifier bytes", "new model");
  // k-1 is seen over two cycles of two different monitors, and k-2 over one more. There is one
  // event and one log line per version, listed newest first.
  RunCycles(2);
  FGateway.Offer("classifier", "k-2", "classifier bytes 2");
  RunCycles();
  EXPECT_TRUE(FGateway.RequestsTo(kArtifactPath).empty());
  EXPECT_EQ(Results(History()),
            (std::vector<std::string>{"classifier:k-2:pending", "classifier:k-1:pending"}));
  EXPECT_EQ(
      FLog.CountContaining(
          "Control plane: classifier k-1 is available (notes: \"new model\"); auto_apply does "
          "not cover this kind, waiting for an administrator"),
      1u);
  const TControlPlaneSnapshot Snap = GetControlPlaneSnapshot();
  EXPECT_EQ(Bundle(Snap, "classifier")->LastResult, "pending");
  EXPECT_EQ(Bundle(Snap, "classifier")->LastError, "waiting for an administrator to apply it");
}

TEST_F(ControlPlane, BadOffersAreRefusedOrFailWithoutApplyingAnything) {
  ConfigureLiveNodes();
  // An upper-case hash is refused before any fetch. 268435457 is one byte past the 268435456 limit
  // (2^28), so that offer fails without a fetch and node 0 leaves the candidate set. The
  // WrongBytes config is fetched and fails its hash check.
  FGateway.SetEntry("prompts",
                    {{"version", "p-9"}, {"sha256", std::string(64, 'A')}, {"size", 10}});
  FGateway.SetEntry("classifier",
                    {{"version", "k-9"}, {"sha256", std::string(64, 'b')}, {"size", 268435457}});
  const std::string Changed =
      FGateway.Offer("config", "c-9", "config bytes", "", TArtifactMode::WrongBytes);
  RunCycles();
  const TJson Events = History();
  // Newest first, the events show prompts, then classifier, then config handled in that order
  // within the one cycle.
  EXPECT_EQ(Results(Events), (std::vector<std::string>{"config:c-9:failed", "classifier:k-9:failed",
                                                       "prompts:p-9:refused"}));
  EXPECT_EQ(Events[2]["error"], "the manifest carries \"" + std::string(64, 'A') +
                                    "\", which is not a canonical sha256");
  EXPECT_EQ(Events[1]["error"], "the manifest declares " + std::string(64, 'b') +
                                    " as 268435457 bytes, past the 268435456 byte limit");
  EXPECT_TRUE(Events[0]["error"].get<std::string>().starts_with(
      "artifact hash mismatch: expected " + Changed));
  // Only the config artifact was asked for.
  const auto Artifacts = FGateway.RequestsTo(kArtifactPath);
  ASSERT_EQ(Artifacts.size(), 1u);
  EXPECT_EQ(Artifacts[0].Path, kArtifactPath + Changed);
  for (const char* Kind : kBundleKinds) EXPECT_EQ(GetAppliedVersion(Kind), "") << Kind;
  EXPECT_TRUE(FLog.Has("Control plane: node " + FGateway.NodeUrl(0) +
                       " dropped from the candidate set (the manifest "
                       "declares " +
                       std::string(64, 'b') +
                       " as 268435457 bytes, past the 268435456 byte limit)"));
}

TEST_F(ControlPlane, FailedPollsDropTheNodeAndTheNextCycleFailsOver) {
  // The preferred node is closed. Node 0 answers 500 and node 1 answers with something that is not
  // JSON.
  Configure({FGateway.ClosedNodeUrl(), FGateway.NodeUrl(0), FGateway.NodeUrl(1)},
            "preferred_node = " + FGateway.ClosedNodeUrl() + "\n");
  FGateway.SetNodeMode(0, TGatewayNodeMode::Error500);
  FGateway.SetNodeMode(1, TGatewayNodeMode::NotJson);
  // The control state lives as long as the process: compare with what earlier tests left.
  const TDateTime SuccessBefore = GetControlPlaneSnapshot().LastSuccessAt;
  TConfigMonitor Monitor(&FShutdown, {.StartThread = false, .Random = {}});
  // The closed node fails to connect. The state becomes error and the last success time keeps its
  // earlier value.
  Monitor.RunCycle();
  TControlPlaneSnapshot Snap = GetControlPlaneSnapshot();
  EXPECT_EQ(Snap.State, "error");
  EXPECT_EQ(Snap.Node, FGateway.ClosedNodeUrl());
  EXPECT_TRUE(Snap.LastError.starts_with("the manifest poll failed: ")) << Snap.LastError;
  EXPECT_EQ(Snap.LastSuccessAt, SuccessBefore);

  // The second cycle fails over to node 0.
  Monitor.RunCycle();
  Snap = GetControlPlaneSnapshot();
  EXPECT_EQ(Snap.Node, FGateway.NodeUrl(0));
  EXPECT_EQ(Snap.LastError, "the manifest poll failed: HTTP error 500");
  EXPECT_TRUE(FLog.Has("Control plane: poll of " + FGateway.NodeUrl(0) +
                       " failed: the manifest poll failed: HTTP error 500"));

  // Node 1's reply is not a manifest, so it is dropped as well.
  Monitor.RunCycle();
  Snap = GetControlPlaneSnapshot();
  EXPECT_EQ(Snap.Node, FGateway.NodeUrl(1));
  EXPECT_EQ(Snap.LastError, "the gateway did not return a manifest");
  EXPECT_TRUE(FLog.Has("Control plane: node " + FGateway.NodeUrl(1) +
                       " dropped from the candidate set (the manifest was not JSON)"));

  // Every node has failed: the failures are forgotten and the preferred node is tried again.
  FGateway.SetNodeMode(1, TGatewayNodeMode::Normal);
  // With every node failed, the preferred closed node is tried again, then node 0, and node 1, now
  // normal, succeeds on the third of these cycles.
  Monitor.RunCycle();
  EXPECT_EQ(GetControlPlaneSnapshot().Node, FGateway.ClosedNodeUrl());
  Monitor.RunCycle();
  EXPECT_EQ(GetControlPlaneSnapshot().Node, FGateway.NodeUrl(0));
  Monitor.RunCycle();
  Snap = GetControlPlaneSnapshot();
  EXPECT_EQ(Snap.Node, FGateway.NodeUrl(1));
  EXPECT_EQ(Snap.State, "idle");
  EXPECT_EQ(Snap.LastError, "");
  EXPECT_NE(Snap.LastSuccessAt, TDateTime{});
  EXPECT_TRUE(FLog.Has("Control plane: poll of " + FGateway.NodeUrl(1) + " succeeded again"));
  // Only the successful cycle sent a report. Its node list marks the two failed nodes down, the
  // preferred flag stays on the closed node, and node 1 is active.
  ASSERT_EQ(FGateway.SiteReports().size(), 1u);
  const TJson Report = FGateway.SiteReports()[0];
  EXPECT_EQ(Report["selected_node"], FGateway.NodeUrl(1));
  std::vector<std::string> Health;
  for (const auto& Node : Report["nodes"])
    Health.push_back(std::string(Node["healthy"] ? "up" : "down") +
                     (Node["preferred"] ? ",preferred" : "") + (Node["active"] ? ",active" : ""));
  EXPECT_EQ(Health, (std::vector<std::string>{"down,preferred", "down", "up,active"}));
  // The closed node's repeated failure text was logged once per change of text.
  EXPECT_EQ(FLog.CountContaining("Control plane: poll of " + FGateway.NodeUrl(0) + " failed"), 2u);
}

TEST_F(ControlPlane, PollsThatCannotStartEndWithTheirReason) {
  // An empty key is written as "api_key = ". The failure over two cycles is logged only once.
  Configure({FGateway.NodeUrl(0)}, "", "");
  RunCycles(2);
  EXPECT_EQ(FLastState, "error");
  EXPECT_EQ(GetControlPlaneSnapshot().LastError, "no control-plane API key is configured");
  EXPECT_EQ(FLog.CountContaining("failed: no control-plane API key is configured"), 1u);

  // With no nodes the poll log names an empty node, which leaves two blanks in the line.
  Configure({});
  RunCycles();
  EXPECT_EQ(GetControlPlaneSnapshot().LastError, "no gateway nodes are configured");
  EXPECT_TRUE(FLog.Has("Control plane: poll of  failed: no gateway nodes are configured"));

  // Plain http to a host other than this machine is refused before any connection. No
  // configuration in this test reaches the gateway, so it records no requests at all.
  Configure({"http://gw.example"});
  RunCycles();
  EXPECT_EQ(GetControlPlaneSnapshot().LastError,
            "the manifest poll failed: the gateway address http://gw.example is refused: only "
            "https is accepted, or "
            "plain http to this machine");
  EXPECT_TRUE(FLog.Has(
      "Control plane: node http://gw.example dropped from the candidate set (the gateway address "
      "http://gw.example is refused: only https is accepted, or plain http to this machine)"));
  EXPECT_TRUE(FGateway.Requests().empty());
}

TEST_F(ControlPlane, ManifestWithoutBundlesSendsNoReportButAnEmptyOneDoes) {
  ConfigureLiveNodes();
  const auto Available = [] {
    std::vector<std::string> Versions;
    for (const TBundleState& Entry : GetControlPlaneSnapshot().Bundles)
      Versions.push_back(Entry.AvailableVersion);
    return Versions;
  };
  // A manifest without a "bundles" member still counts as a poll, but it sends no report and
  // leaves the available versions as they were.
  FGateway.SetManifest({{"status", "ok"}});
  const std::vector<std::string> Before = Available();
  RunCycles();
  EXPECT_EQ(FLastState, "idle");
  EXPECT_EQ(FGateway.RequestsTo(kManifestPath).size(), 1u);
  EXPECT_TRUE(FGateway.SiteReports().empty());
  EXPECT_EQ(Available(), Before);

  // An empty "bundles" object is a real answer: a report is sent and every available version is
  // cleared.
  FGateway.SetManifest({{"bundles", TJson::object()}});
  RunCycles();
  ASSERT_EQ(FGateway.SiteReports().size(), 1u);
  const TControlPlaneSnapshot Snap = GetControlPlaneSnapshot();
  ASSERT_EQ(Snap.Bundles.size(), 4u);
  for (const TBundleState& Entry : Snap.Bundles)
    EXPECT_EQ(Entry.AvailableVersion, "") << Entry.Kind;
}

// ---- The monitor thread ----

TEST_F(ControlPlane, MonitorStartsWithTheServiceAndStopsWithIt) {
  ConfigureLiveNodes();
  StartControlPlane(&FShutdown);
  // The start line shows poll_interval_minutes as "1 min", an auto_apply of all four kinds when
  // the ini sets none, and three nodes.
  ASSERT_TRUE(WaitUntil([&] {
    return FLog.Has(
        "Control plane monitor started (interval=1 min, auto_apply="
        "prompts,classifier,config,site, nodes=3)");
  }));
  TControlPlaneSnapshot Snap = GetControlPlaneSnapshot();
  EXPECT_TRUE(Snap.Enabled);
  EXPECT_EQ(Snap.State, "idle");
  // No poll at thread start; a wake-up runs one at once.
  EXPECT_TRUE(FGateway.Requests().empty());
  {
    // StartControlPlaneMonitor is called under the start/stop lock while the monitor already runs.
    // With true it leads to a poll and then a site report.
    std::lock_guard Lock(ControlPlaneStartStopLock());
    std::string Error;
    EXPECT_TRUE(StartControlPlaneMonitor(true, Error)) << Error;
  }
  ASSERT_TRUE(FGateway.WaitFor([](const auto& Requests) {
    for (const auto& Request : Requests)
      if (Request.Path == kReportPath) return true;
    return false;
  }));
  // After the stop the snapshot is disabled. A new start is refused with the stopping error, and
  // no monitor is left.
  StopControlPlane();
  EXPECT_TRUE(FLog.Has("Control plane monitor stopped"));
  Snap = GetControlPlaneSnapshot();
  EXPECT_FALSE(Snap.Enabled);
  EXPECT_EQ(Snap.State, "disabled");
  // This lock is held until the end of the test body.
  std::lock_guard Lock(ControlPlaneStartStopLock());
  std::string Error;
  EXPECT_FALSE(StartControlPlaneMonitor(true, Error));
  EXPECT_EQ(Error, "the service is not running or is stopping");
  EXPECT_EQ(CurrentConfigMonitor(), nullptr);
}

TEST_F(ControlPlane, ShutdownEventEndsTheThread) {
  ConfigureLiveNodes();
  StartControlPlane(&FShutdown);
  ASSERT_NE(CurrentConfigMonitor(), nullptr);
  // Setting the shutdown event alone ends the thread. StopControlPlane is still called afterwards
  // to clear the monitor.
  FShutdown.Set();
  EXPECT_TRUE(WaitUntil([&] { return FLog.Has("Control plane monitor stopped"); }));
  StopControlPlane();
}

TEST_F(ControlPlane, MonitorIsNotStartedWhenDisabledOrWithoutNodes) {
  // Both the ini and the flag switch the plane off, so no monitor is created and the state is
  // disabled.
  Configure({FGateway.NodeUrl(0)}, "enabled = no\n");
  SetControlPlaneEnabledFlag(false);
  StartControlPlane(&FShutdown);
  EXPECT_EQ(CurrentConfigMonitor(), nullptr);
  EXPECT_EQ(GetControlPlaneSnapshot().State, "disabled");
  StopControlPlane();

  // With no address, start does not create a monitor and logs why.
  Configure({});
  StartControlPlane(&FShutdown);
  EXPECT_EQ(CurrentConfigMonitor(), nullptr);
  EXPECT_TRUE(FLog.Has(
      "Control plane enabled but not started: no gateway address is configured (control plane URL, "
      "or the LLM URL)"));
  StopControlPlane();
}

TEST_F(ControlPlane, SwitchedOffMonitorReportsDisabledAndDoesNotPoll) {
  ConfigureLiveNodes();
  StartControlPlane(&FShutdown);
  // The flag goes off before Wake, so the cycle that runs sees disabled and sends no request.
  SetControlPlaneEnabledFlag(false);
  CurrentConfigMonitor()->Wake();
  EXPECT_TRUE(WaitUntil([] { return GetControlPlaneSnapshot().State == "disabled"; }));
  EXPECT_TRUE(FGateway.Requests().empty());
  StopControlPlane();
}

TEST_F(ControlPlane, StopDuringASlowDownloadReturnsWithinASecond) {
  ConfigureLiveNodes();
  // The 2000-byte artifact is served slowly. The test waits for its request and sleeps 300 ms so
  // the transfer is under way when the stop begins.
  FGateway.Offer("config", "c-1", std::string(2000, 'z'), "", TArtifactMode::Slow);
  StartControlPlane(&FShutdown);
  CurrentConfigMonitor()->Wake();
  ASSERT_TRUE(FGateway.WaitFor([](const auto& Requests) {
    for (const auto& Request : Requests)
      if (Request.Path.starts_with(kArtifactPath)) return true;
    return false;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the transfer is under way
  const auto Start = std::chrono::steady_clock::now();
  StopControlPlane();
  // The stop must return in under a second, skip the site report and leave config unapplied.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(1));
  EXPECT_TRUE(FLog.Has("Control plane monitor stopped"));
  // The stop skipped the site report.
  EXPECT_TRUE(FGateway.SiteReports().empty());
  EXPECT_EQ(GetAppliedVersion("config"), "");
}

}  // namespace orv::test
