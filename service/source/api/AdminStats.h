#pragma once
// "/admin/stats": one object about the process, its queues, its memory and its disks,
// built from the statistics the service keeps anyway. Each queue's counts are read under
// that queue's lock, one queue after another, so the object is no single snapshot. Any
// thread.

#include <string>

namespace orv {

// {"service", "objects", "queues", "activity", "memory", "disks"} in that order; a queue
// that does not exist (yet) counts zeros.
std::string GetAdminStatsJson();

}  // namespace orv
