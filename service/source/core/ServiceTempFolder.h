#pragma once
// The service's private folder for temporary files, which page preparation, thumbnails,
// mail files, the worker and the control plane all write into. Safe on any thread.

#include <string>

namespace orv {

// The service's private folder for temporary files (pages, PDFs, mail bodies and
// attachments): "orvanta-<uid>" inside [inference] temp_directory, else inside the
// system's temporary folder, ending in "/". Made and checked on every call (owner-only,
// never a link: see PrivateTempFolder). Raises std::system_error when it cannot be made.
std::string ServiceTempFolder();
// At service start: removes what a previous run left in ServiceTempFolder (only there,
// never elsewhere in temp_directory) and logs it. Never raises.
void ClearServiceTempFolder();

}  // namespace orv
