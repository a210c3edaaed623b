/*
 * Tests for the background monitor that periodically asks the model backend's health route and
 * publishes a snapshot readable through GetHealthSnapshot. The fixture saves and restores the
 * backend URL, key and configured flag, points the backend at a fake model server, and captures
 * log lines. The monitor is held by pointer so a test can stop it with reset before reading the
 * log. Tests cover which transitions are logged, the failure texts, how the time-out applies to
 * connecting and answering, fresh reads of URL and key for every check, and the snapshot's life
 * across monitors.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "fakes/DelayingRelay.h"
#include "fakes/FakeHttpsServer.h"
#include "fakes/FakeModelServer.h"
#include "recognition/LlamaHealthMonitor.h"
#include "recognition/TavikBackend.h"

namespace orv {

namespace {

using namespace std::chrono_literals;

class LlamaHealthMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    // These settings are global, so they are restored in TearDown.
    Saved = {GetBackendUrl(), GetBackendKey(), InferenceUrlConfigured()};
    Model.Start();
    SetBackendUrl(Model.Url());
    SetBackendKey("");
    SetInferenceUrlConfigured(false);
  }
  void TearDown() override {
    // The monitor stops first, so its thread no longer reads the settings being restored.
    Monitor.reset();
    SetBackendUrl(Saved.Url);
    SetBackendKey(Saved.Key);
    SetInferenceUrlConfigured(Saved.Configured);
  }
  void StartMonitor(int IntervalMs, int TimeoutMs = 10000) {
    Monitor = std::make_unique<TLlamaHealthMonitor>(&Shutdown, IntervalMs, TimeoutMs);
  }
  std::vector<std::string> HealthLines() const {
    std::vector<std::string> Lines;
    for (const std::string& Line : Log.Lines())
      if (Line.rfind("LLM health: ", 0) == 0) Lines.push_back(Line);
    return Lines;
  }
  bool WaitForFirstCheck() {
    // A check has completed once LastCheckAt is no longer the zero time.
    return test::WaitUntil([] { return GetHealthSnapshot().LastCheckAt != TDateTime{}; });
  }

  struct {
    std::string Url, Key;
    bool Configured;
  } Saved;
  test::TLogCapture Log;
  test::TFakeModelServer Model;
  TEvent Shutdown{true};
  std::unique_ptr<TLlamaHealthMonitor> Monitor;
};

}  // namespace

// Six health replies are queued: up, up, down three times, up. Only the first up, the first down
// and the recovery are logged, and the recovery counts the three failures. Waiting for nine checks
// runs past the queue; later checks get the server's default answer, which the final snapshot
// shows as reachable.
TEST_F(LlamaHealthMonitor, OnlyTransitionsAreLoggedWithTheFailureCountOnRecovery) {
  SetBackendKey("k1");
  for (int Status : {200, 200, 503, 503, 503, 200}) Model.PushHealthStatus(Status);
  StartMonitor(50);
  ASSERT_TRUE(test::WaitUntil([&] { return Model.HealthChecks() >= 9; })) << Log.Text();
  Monitor.reset();
  // The URL ends with "/": were the route asked as "//health", no check would succeed.
  const std::string Url = Model.Url();
  EXPECT_EQ(HealthLines(),
            (std::vector<std::string>{
                "LLM health: LLM backend reachable at " + Url,
                "LLM health: LLM backend unreachable at " + Url + ": HTTP 503",
                "LLM health: LLM backend reachable again at " + Url + " (after 3 failed check(s))",
            }));
  // Every check sent the key as a bearer token.
  for (const std::string& Authorization : Model.HealthAuthorizations())
    EXPECT_EQ(Authorization, "Bearer k1");
  const TLlamaHealthSnapshot Snap = GetHealthSnapshot();
  EXPECT_TRUE(Snap.Reachable);
  EXPECT_EQ(Snap.ConsecutiveFailures, 0);
  EXPECT_EQ(Snap.LastError, "");
  // After a success, the last success time equals the last check time.
  EXPECT_EQ(Snap.LastSuccessAt, Snap.LastCheckAt);
}

// A first check that fails has no earlier state to change from, so nothing is logged, yet one
// failure is counted. Mode is local while the inference URL is not marked configured.
TEST_F(LlamaHealthMonitor, FirstCheckFailingLogsNothingAndCountsOne) {
  Model.SetHealthStatus(503);
  StartMonitor(1000);
  ASSERT_TRUE(WaitForFirstCheck());
  const TLlamaHealthSnapshot Snap = GetHealthSnapshot();
  EXPECT_TRUE(Snap.Configured);
  EXPECT_FALSE(Snap.Reachable);
  EXPECT_EQ(Snap.ConsecutiveFailures, 1);
  EXPECT_EQ(Snap.LastError, "HTTP 503");
  EXPECT_EQ(Snap.LastSuccessAt, TDateTime{});
  EXPECT_EQ(Snap.Url, Model.Url());
  EXPECT_EQ(Snap.Mode, "local");
  EXPECT_TRUE(HealthLines().empty()) << Log.Text();
  // No key, no Authorization header.
  EXPECT_EQ(Model.HealthAuthorizations(), std::vector<std::string>{""});
}

// An empty URL fails with its own text. A closed port fails with the HTTP library's text, so only
// that some text is present is checked.
TEST_F(LlamaHealthMonitor, FailureTextsNameWhatWentWrong) {
  const std::string ClosedUrl = "http://127.0.0.1:" + std::to_string(test::FreeTcpPort());
  struct {
    std::string Url;
    int Status;
    std::string Error;  // empty: any text (the library's own)
  } Cases[] = {
      {"", 200, "LLM backend URL is empty"},
      {Model.Url(), 503, "HTTP 503"},
      {Model.Url(), 404, "HTTP 404"},
      {ClosedUrl, 200, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Url + " " + std::to_string(Case.Status));
    SetBackendUrl(Case.Url);
    Model.SetHealthStatus(Case.Status);
    StartMonitor(50);
    ASSERT_TRUE(WaitForFirstCheck());
    const TLlamaHealthSnapshot Snap = GetHealthSnapshot();
    Monitor.reset();
    EXPECT_FALSE(Snap.Reachable);
    if (Case.Error.empty())
      EXPECT_FALSE(Snap.LastError.empty());
    else
      EXPECT_EQ(Snap.LastError, Case.Error);
  }
}

TEST_F(LlamaHealthMonitor, ConnectionAndAnswerEachGetTheWholeTimeOut) {
  // Through the relay the TLS handshake takes 1200 ms; the answer takes 1200 ms more. Each
  // is within the 2000 ms time-out, the two together are not.
  test::TTrustTestRoot Trust;
  struct {
    int AnswerDelayMs;
    bool Reachable;
  } Cases[] = {{1200, true}, {4500, false}};
  // Each case builds its own server and relay, so a slow answer from one case cannot reach the
  // next.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.AnswerDelayMs);
    test::TFakeHttpsServer Server([&](const test::TFakeHttpRequest&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(Case.AnswerDelayMs));
      return test::TFakeHttpReply::Json(200, R"({"status":"ok"})");
    });
    test::TDelayingRelay Relay(Server.Port(), 1200ms);
    SetBackendUrl("https://127.0.0.1:" + std::to_string(Relay.Port()));
    StartMonitor(50, 2000);
    ASSERT_TRUE(test::WaitUntil([] { return GetHealthSnapshot().LastCheckAt != TDateTime{}; }, 15s));
    const TLlamaHealthSnapshot Snap = GetHealthSnapshot();
    Monitor.reset();
    EXPECT_EQ(Snap.Reachable, Case.Reachable) << Snap.LastError;
    if (!Case.Reachable) {
      // The message counts the limit from the moment of connecting, not from the start of the
      // check.
      EXPECT_EQ(Snap.LastError, "No response within 2000 ms of connecting");
    }
  }
}

// The endpoint moves to a closed port and back, which gives three lines. The unreachable line ends
// with the library's error, so only its prefix and that something follows are checked. The
// recovery count must be at least 2, since the test waited for two failures and more may pass
// before recovery is seen.
TEST_F(LlamaHealthMonitor, EndpointMovingToAClosedPortAndBackIsReportedEachWay) {
  const std::string ClosedUrl = "http://127.0.0.1:" + std::to_string(test::FreeTcpPort()) + "/v1";
  StartMonitor(50);
  ASSERT_TRUE(test::WaitUntil([] { return GetHealthSnapshot().Reachable; }));
  // The URL and key are read anew for every check.
  SetBackendUrl(ClosedUrl);
  ASSERT_TRUE(test::WaitUntil([] { return GetHealthSnapshot().ConsecutiveFailures >= 2; }));
  EXPECT_EQ(GetHealthSnapshot().Url, ClosedUrl);
  SetBackendUrl(Model.Url());
  ASSERT_TRUE(test::WaitUntil([] { return GetHealthSnapshot().Reachable; }));
  Monitor.reset();
  const std::vector<std::string> Lines = HealthLines();
  ASSERT_EQ(Lines.size(), 3u) << Log.Text();
  EXPECT_EQ(Lines[0], "LLM health: LLM backend reachable at " + Model.Url());
  EXPECT_EQ(Lines[1].rfind("LLM health: LLM backend unreachable at " + ClosedUrl + ": ", 0), 0u)
      << Lines[1];
  EXPECT_GT(Lines[1].size(), ("LLM health: LLM backend unreachable at " + ClosedUrl + ": ").size());
  EXPECT_TRUE(std::regex_match(
      Lines[2], std::regex("LLM health: LLM backend reachable again at " + Model.Url() +
                           R"( \(after ([2-9]|\d\d+) failed check\(s\)\))")))
      << Lines[2];
}

// Configured and Mode follow SetInferenceUrlConfigured when the monitor starts. Once it is
// destroyed, the snapshot is still readable and Configured reads false, while Reachable and
// LastSuccessAt keep their last values. A new monitor resets the snapshot at construction, before
// its first check.
TEST_F(LlamaHealthMonitor, SnapshotOutlivesTheMonitorAndANewMonitorResetsIt) {
  SetInferenceUrlConfigured(true);
  StartMonitor(50);
  EXPECT_TRUE(GetHealthSnapshot().Configured);
  EXPECT_EQ(GetHealthSnapshot().Mode, "remote");
  ASSERT_TRUE(test::WaitUntil([] { return GetHealthSnapshot().Reachable; }));
  Monitor.reset();
  TLlamaHealthSnapshot Snap = GetHealthSnapshot();
  EXPECT_FALSE(Snap.Configured);
  EXPECT_TRUE(Snap.Reachable);
  EXPECT_NE(Snap.LastSuccessAt, TDateTime{});

  // A first check only one interval after the start: meanwhile the snapshot is fresh.
  StartMonitor(60000);
  Snap = GetHealthSnapshot();
  EXPECT_TRUE(Snap.Configured);
  EXPECT_FALSE(Snap.Reachable);
  EXPECT_EQ(Snap.LastCheckAt, TDateTime{});
  EXPECT_EQ(Snap.LastSuccessAt, TDateTime{});
  EXPECT_EQ(Snap.ConsecutiveFailures, 0);
  EXPECT_EQ(Snap.Url, Model.Url());
}

// With the event set at once and a 60 s interval, no check ever runs. The thread still logs a
// start line with its settings and a stop line, and Finished turns true.
TEST_F(LlamaHealthMonitor, ShutdownEventEndsTheThreadWithItsLines) {
  StartMonitor(60000, 1500);
  Shutdown.Set();
  ASSERT_TRUE(test::WaitUntil([&] { return Monitor->Finished(); }, 5s));
  EXPECT_TRUE(Log.Has("LlamaHealthMonitor started (interval=60000 ms, timeout=1500 ms, url=" +
                      Model.Url() + ", mode=local)"))
      << Log.Text();
  EXPECT_TRUE(Log.Has("LlamaHealthMonitor stopped"));
  EXPECT_EQ(Model.HealthChecks(), 0);
}

// A null shutdown event is refused with invalid_argument.
TEST_F(LlamaHealthMonitor, NoShutdownEventIsRefused) {
  try {
    TLlamaHealthMonitor Refused(nullptr, 1000, 1000);
    FAIL() << "created";
  } catch (const std::invalid_argument& Error) {
    EXPECT_STREQ(Error.what(), "ShutdownEvent handle cannot be 0");
  }
}

// The zero time formats as empty text. Other times print in UTC to the second with a trailing Z;
// milliseconds are dropped, so 999 ms stays at :59.
TEST_F(LlamaHealthMonitor, FormatsUtcWithSecondsAndZAndZeroAsEmpty) {
  EXPECT_EQ(FormatHealthTimestamp(TDateTime{}), "");
  struct {
    int Year, Month, Day, Hour, Minute, Second, Millis;
    const char* Text;
  } Cases[] = {
      {2026, 3, 5, 7, 8, 9, 0, "2026-03-05T07:08:09Z"},
      {2026, 12, 31, 23, 59, 59, 999, "2026-12-31T23:59:59Z"},
  };
  for (const auto& Case : Cases) {
    const auto Time = EncodeDateTime(Case.Year, Case.Month, Case.Day, Case.Hour, Case.Minute,
                                     Case.Second, Case.Millis, true);
    ASSERT_TRUE(Time);
    EXPECT_EQ(FormatHealthTimestamp(*Time), Case.Text);
  }
}

}  // namespace orv
