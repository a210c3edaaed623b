#pragma once
// The service's private folder for temporary files, which page preparation, thumbnails,
// mail files, the worker and the control plane all write into. Safe on any thread.

#include <string>

namespace orv {

// The service's private folder for temporary files (pages, PDFs, mail bodies and
// attachments): "orvanta-<uid>" inside [inference] temp_directory, else inside the
// system's temporary folder, ending in "/". Made and checked on every call (owner-only,
// never a link: see PrivateTempFolder); a temp_directory that is missing is made first,
// with its missing parents, in the default mode. Raises std::system_error naming the
// path when a folder cannot be made.
std::string ServiceTempFolder();
// At service start: removes what a previous run left in ServiceTempFolder (only there,
// never elsewhere in temp_directory) and logs it; a folder that cannot be made is logged
// as an error naming it (the service runs on). Never raises.
void ClearServiceTempFolder();

}  // namespace orv
