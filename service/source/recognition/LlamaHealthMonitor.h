#pragma once
// The model-server health monitor: a thread that asks the recognition endpoint's /health
// at a fixed interval and keeps the last result in one shared snapshot. It only
// observes and logs transitions; it never starts, stops or restarts a server.

#include <string>

#include "platform/DateTime.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace orv {

// [inference] health-check settings; read and replaced as whole snapshots (thread-safe).
struct THealthCheckSettings {
  // 0 = no monitor.
  int IntervalMs = 10000;
  // 500..60000.
  int TimeoutMs = 2000;
};
THealthCheckSettings GetHealthCheckSettings();
void SetHealthCheckSettings(const THealthCheckSettings& Settings);

struct TLlamaHealthSnapshot {
  // A monitor exists.
  bool Configured = false;
  // The last check got status 200.
  bool Reachable = false;
  // UTC; the zero time point (TDateTime{}) before the first check / success.
  TDateTime LastCheckAt{};
  TDateTime LastSuccessAt{};
  // The last failure's text; empty after a success.
  std::string LastError;
  int ConsecutiveFailures = 0;
  // The endpoint of the last check (or of the monitor's creation).
  std::string Url;
  // "remote" or "local" (see HealthMode).
  std::string Mode;
};

// A copy of the shared snapshot, taken under its lock. Outlives monitors: a freed
// monitor leaves the last values with Configured false. Thread-safe.
TLlamaHealthSnapshot GetHealthSnapshot();

// "remote" when [inference] url was configured, else "local" (the local server's URL).
std::string HealthMode();

// "yyyy-mm-ddThh:nn:ssZ" of Value as it is (already UTC); empty for the zero time.
std::string FormatHealthTimestamp(TDateTime Value);

// The monitor thread. Each check reads the endpoint URL and key anew, GETs URL + "/health"
// (no doubled "/") with the bearer key, TimeoutMs for making the connection and TimeoutMs
// again for the answer once connected. The first check comes one interval after the
// start. Ends on the service's shutdown event or when the object goes.
class TLlamaHealthMonitor : public TThread {
 public:
  // Resets the snapshot (Configured, nothing checked yet) and starts the thread. Raises
  // std::invalid_argument without a shutdown event.
  TLlamaHealthMonitor(TEvent* ShutdownEvent, int IntervalMs, int TimeoutMs);
  // Stops and joins the thread; the snapshot keeps its values with Configured false.
  ~TLlamaHealthMonitor() override;

 protected:
  void Execute() override;

 private:
  void DoCheck();

  TEvent* const FShutdownEvent;
  TEvent FStopEvent{true};
  const int FIntervalMs;
  const int FTimeoutMs;
};

}  // namespace orv
