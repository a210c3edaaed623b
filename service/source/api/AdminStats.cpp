/*
 * Builds the "/admin/stats" answer by gathering each statistics module's figures into one ordered
 * JSON object. GetAdminStatsJson fills the service block itself, takes the three queue blocks from
 * QueuesJson, and parses the JSON text that the object, activity, memory and disk modules return,
 * so that each is embedded as an object rather than as a quoted string.
 */
#include "api/AdminStats.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/ActivityTracker.h"
#include "core/AppVersion.h"
#include "core/InferenceSettings.h"
#include "core/IniUtils.h"
#include "core/JsonText.h"
#include "core/ObjectStats.h"
#include "core/SystemStats.h"
#include "intake/WorkerQueue.h"
#include "kroll/UplinkQueue.h"
#include "platform/DateTime.h"
#include "recognition/InferenceQueue.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

TJson Fragment(const std::string& Text) { return ParseJsonText(Text); }

// Each queue getter may return nothing when that queue has not been made; its block then keeps the
// zeros set here, under the same keys as a live queue, so readers always find them.
TJson QueuesJson() {
  TJson Worker = {{"total", 0}, {"ready", 0}, {"max_size", 0}};
  if (const auto Queue = GetIntakeQueue())
    Worker = {{"total", Queue->GetTotalCount()},
              {"ready", Queue->GetQueueSize()},
              {"max_size", Queue->MaxQueueSize()}};
  TJson Uplink = {{"total", 0}, {"ready", 0}, {"max_size", 0}};
  if (const auto Queue = GetUplinkQueue())
    Uplink = {{"total", Queue->GetTotalCount()},
              {"ready", Queue->GetQueueSize()},
              {"max_size", Queue->MaxQueueSize()}};
  // The inference queue reports active and queued counts separately where the other two queues
  // report a single ready count.
  TJson Inference = {{"total", 0}, {"active", 0}, {"queued", 0}, {"max_size", 0}};
  if (const auto Queue = GetInferenceQueue())
    Inference = {{"total", Queue->GetTotalCount()},
                 {"active", Queue->GetActiveCount()},
                 {"queued", Queue->GetQueuedCount()},
                 {"max_size", Queue->GetMaxQueueSize()}};
  return {{"worker", Worker}, {"uplink", Uplink}, {"inference", Inference}};
}

}  // namespace

std::string GetAdminStatsJson() {
  // One time point feeds both the local and the UTC field, so the two show the same instant.
  const TDateTime Now = std::chrono::system_clock::now();
  const TJson Service = {
      {"version", GetAppVersion()},
      {"process_started_at", FormatStatsTimestamp(GetProcessStartUtc())},
      {"service_started_at", FormatStatsTimestamp(GetServiceStartUtc())},
      {"uptime_seconds", GetServiceUptimeSeconds()},
      {"server_time_local", FormatDateTime("yyyy-mm-ddThh:nn:ss", Now)},
      {"server_time_utc", FormatStatsTimestamp(Now)},
      {"timezone_offset_minutes", GetUtcOffsetMinutes()},
  };
  // Each target pairs the label shown in the answer with the path whose disk is measured.
  const std::vector<TDiskTarget> Disks = {
      TDiskTarget::Make("database", SqliteDatabase()),
      TDiskTarget::Make("OCR temp", GetTavikBackendSettings().TempDirectory),
      TDiskTarget::Make("install/logs", ConfigFolder()),
      TDiskTarget::Make("watch folder", GetImageSourceSettings().Entry),
  };
  const TJson Stats = {
      {"service", Service},
      {"objects", Fragment(ObjectStatsJSON())},
      {"queues", QueuesJson()},
      {"activity", Fragment(ActivityJSON())},
      {"memory", Fragment(MemoryStatsJson())},
      {"disks", Fragment(DisksJson(Disks))},
  };
  return ToAsciiJson(Stats);
}

}  // namespace orv
