// The site report the control plane posts to the gateway after each cycle.

#include <sys/utsname.h>

#include <fstream>
#include <mutex>

#include "controlplane/ControlPlane.h"
#include "controlplane/GatewayNodes.h"
#include "core/AppVersion.h"
#include "core/IniUtils.h"
#include "core/Logging.h"
#include "core/SystemStats.h"
#include "intake/WorkerQueue.h"
#include "recognition/LlamaHealthMonitor.h"

namespace orv {

namespace {

using TOrderedJson = nlohmann::ordered_json;

// The distribution's name from /etc/os-release, then the kernel's, on one line.
std::string OperatingSystemText() {
  // Takes the first PRETTY_NAME line and joins it with the kernel name and release: for example
  // PRETTY_NAME="Example 1" and kernel Linux 6.1 give "Example 1 (Linux 6.1)". A missing file
  // leaves only the kernel text; when uname also fails the result is empty.
  std::string Pretty;
  std::ifstream Release("/etc/os-release");
  for (std::string Line; std::getline(Release, Line);) {
    if (!Line.starts_with("PRETTY_NAME=")) continue;
    Pretty = Line.substr(12);
    // Quotes are stripped only when the value has at least two characters and starts and ends with
    // the same quote mark, so a lone quote stays as it is.
    if (Pretty.size() >= 2 && (Pretty.front() == '"' || Pretty.front() == '\'') &&
        Pretty.back() == Pretty.front())
      Pretty = Pretty.substr(1, Pretty.size() - 2);
    break;
  }
  std::string Kernel;
  struct utsname Names {};
  if (uname(&Names) == 0) Kernel = std::string(Names.sysname) + " " + Names.release;
  std::string Text = Pretty.empty()   ? Kernel
                     : Kernel.empty() ? Pretty
                                      : Pretty + " (" + Kernel + ")";
  // Line breaks become spaces so the value stays on one line.
  for (char& C : Text) {
    if (C == '\r' || C == '\n') C = ' ';
  }
  return Text;
}

std::string MachineName() {
  struct utsname Names {};
  return uname(&Names) == 0 ? std::string(Names.nodename) : std::string();
}

}  // namespace

// Names longer than 15 characters give an empty string, and BuildSiteReport then leaves "hostname"
// out: a 16-character name is not reported at all.
std::string ShortHostName(const std::string& Name) {
  return Name.size() <= 15 ? Name : std::string();
}

// One entry per item result, with "error" only when the item has error text. A bundle whose last
// result is "failed" with no item results gets one entry with an empty key, so a failure that
// happened before any item ran still appears in the list.
TOrderedJson BundleApplyResultsJson(const TBundleState& Bundle) {
  TOrderedJson Items = TOrderedJson::array();
  for (const TApplyResultItem& Item : Bundle.ApplyResults) {
    TOrderedJson Entry = {{"kind", Item.Kind}, {"key", Item.Key}, {"status", Item.Status}};
    if (!Item.ErrorText.empty()) Entry["error"] = Item.ErrorText;
    Items.push_back(std::move(Entry));
  }
  if (Bundle.ApplyResults.empty() && Bundle.LastResult == "failed") {
    TOrderedJson Entry = {{"kind", Bundle.Kind}, {"key", ""}, {"status", "failed"}};
    if (!Bundle.LastError.empty()) Entry["error"] = Bundle.LastError;
    Items.push_back(std::move(Entry));
  }
  return Items;
}

// The bundle lists and apply results all come from one control-plane snapshot taken at the start,
// while applied versions are read separately per kind. Ordered JSON keeps keys in insertion order.
TOrderedJson BuildSiteReport(const std::string& Node) {
  const TControlPlaneSnapshot Snap = GetControlPlaneSnapshot();
  const TLlamaHealthSnapshot Health = GetHealthSnapshot();
  TOrderedJson Report = TOrderedJson::object();
  Report["service_version"] = GetAppVersion();
  TOrderedJson Applied = TOrderedJson::object();
  // Kinds with no applied version are left out of "applied".
  for (const char* Kind : kBundleKinds) {
    const std::string Version = GetAppliedVersion(Kind);
    if (!Version.empty()) Applied[Kind] = Version;
  }
  Report["applied"] = std::move(Applied);
  TOrderedJson ApplyResults = TOrderedJson::array();
  for (const TBundleState& Bundle : Snap.Bundles) {
    for (auto& Item : BundleApplyResultsJson(Bundle)) ApplyResults.push_back(std::move(Item));
  }
  Report["apply_results"] = std::move(ApplyResults);
  TOrderedJson Host = TOrderedJson::object();
  Host["os"] = OperatingSystemText();
  if (const std::string Name = ShortHostName(MachineName()); !Name.empty()) Host["hostname"] = Name;
  Host["uptime_seconds"] = GetServiceUptimeSeconds();
  Host["llm_health_monitor"] = Health.Configured ? "on" : "off";
  Report["host"] = std::move(Host);
  const std::shared_ptr<TWorkerQueue> Intake = GetIntakeQueue();
  // Reports 0 when there is no intake queue.
  Report["queue_depth"] = Intake ? Intake->GetQueueSize() : 0;
  Report["llm_reachable"] = Health.Reachable;
  Report["selected_node"] = Node;
  TDateTime Since{};
  // Only the time is used; "selected_since" is omitted while it is still the zero time, that is,
  // before any node was noted.
  SelectedGatewayNode(Since);
  if (Since != TDateTime{}) Report["selected_since"] = FormatUtcTimestamp(Since);
  TOrderedJson Nodes = TOrderedJson::array();
  for (const TGatewayNodeView& View : GatewayNodeViews()) {
    // load_pct, in_flight and queue_depth are always 0; "active" marks the node this report goes
    // to, compared as exact text.
    Nodes.push_back({{"url", View.Url},
                     {"healthy", View.Healthy},
                     {"load_pct", 0},
                     {"in_flight", 0},
                     {"queue_depth", 0},
                     {"preferred", View.Preferred},
                     {"active", View.Url == Node}});
  }
  Report["nodes"] = std::move(Nodes);
  TOrderedJson Bundles = TOrderedJson::array();
  for (const TBundleState& Bundle : Snap.Bundles) {
    Bundles.push_back({{"kind", Bundle.Kind},
                       {"applied", Bundle.AppliedVersion},
                       {"available", Bundle.AvailableVersion},
                       {"result", Bundle.LastResult},
                       {"error", Bundle.LastError},
                       {"notes", Bundle.Notes}});
  }
  Report["bundles"] = std::move(Bundles);
  return Report;
}

// Returns without building anything once any abort event is set. Building and sending sit in
// separate try blocks so the log tells a build failure from a delivery failure; neither escapes to
// the caller.
void SendSiteReport(const std::string& Node, const std::vector<const TEvent*>& Abort) {
  for (const TEvent* Event : Abort) {
    if (Event->IsSet()) return;
  }
  TOrderedJson Report;
  try {
    Report = BuildSiteReport(Node);
  } catch (const std::exception& Error) {
    LogFmt("Control plane: the site report could not be built: %s", Error.what());
    return;
  }
  try {
    // A refused address throws inside the try and is only logged.
    CheckGatewayUrl(Node);
    std::string Key, Source;
    GetControlPlaneApiKey(Key, Source);
    int StatusCode = 0;
    HttpPostJson(Node + "/api/v1/site/report", GatewayHeaders(Key), Report, StatusCode, Abort);
  } catch (const std::exception& Error) {
    LogFmt("Control plane: the site report to %s was not delivered: %s", Node, Error.what());
  }
}

}  // namespace orv
