#pragma once
// Start times, uptime, the local UTC offset, memory figures and disk space of the
// running service, as the statistics pages show them. The JSON routines return text
// fragments that callers paste into their own answers. Any thread may call anything:
// the start times are written once each (module start-up; MarkServiceStart) and only
// read afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"

namespace orv {

// A folder the statistics report the disk of, with the role it plays ("database").
struct TDiskTarget {
  std::string Role;
  std::string Path;
  static TDiskTarget Make(std::string ARole, std::string APath);
};

// Records the service start time (UTC, to the millisecond) and tick count. Called by
// the start handler.
void MarkServiceStart();
// The recorded service start; the zero time until MarkServiceStart ran.
TDateTime ServiceStartTimeUtc();

// Whole seconds since the service start, or since the process start when the service
// start was never marked.
int64_t GetServiceUptimeSeconds();
// When this module started (process start-up).
TDateTime GetProcessStartUtc();
// The service start, or the process start when the service start was never marked.
TDateTime GetServiceStartUtc();

// "yyyy-mm-ddThh:nn:ss" of Time in UTC, no zone suffix; "" for the zero time.
std::string FormatStatsTimestamp(TDateTime Time);

// Local time minus UTC now, in whole minutes (rounded half to even); 0 on failure.
int GetUtcOffsetMinutes();

// {"process":<ProcessMemoryJson>,"host":<HostMemoryJson>,"heap":<HeapMemoryJson>}
std::string MemoryStatsJson();
// {"working_set","peak_working_set","private_bytes","peak_private_bytes","handle_count"}
// in bytes (handles: open file descriptors); zeros where the figures cannot be read.
std::string ProcessMemoryJson();
// {"total_physical","avail_physical","load_percent","total_commit","avail_commit"};
// every value 0 when the figures cannot be read.
std::string HostMemoryJson();
// {"small_blocks","small_bytes","medium_blocks","medium_bytes","large_blocks",
// "large_bytes","total_bytes"} from the C library's allocator.
std::string HeapMemoryJson();

// [{"path":<mount point>,"role":<roles>,"free":n,"total":n}, ...]: one entry per file
// system holding a target's folder, in order of first appearance; roles of targets on
// the same file system are joined by ", ". Targets without a usable folder are left out.
std::string DisksJson(const std::vector<TDiskTarget>& Targets);
// The absolute, normalised form of Path when it is an existing folder, else its folder
// part; "" for a blank or invalid path.
std::string DiskFolderOf(const std::string& Path);
// Text made safe inside a JSON string: backslash and double quote escaped, control
// characters written as \u00XX.
std::string JsonEscapeText(std::string_view Text);

}  // namespace orv
