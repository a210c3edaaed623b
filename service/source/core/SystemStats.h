#pragma once
// Start times of the process and of the service.

#include "platform/DateTime.h"

namespace orv {

// Records the service start time (UTC) and tick count.
void MarkServiceStart();
// The recorded service start; the epoch until MarkServiceStart ran.
TDateTime ServiceStartTimeUtc();

}  // namespace orv
