#pragma once
// The SRFax fax source and its [srfax] settings.

#include <string>

namespace orv {

// [srfax] settings; read and replaced as whole snapshots (thread-safe). The compiled
// values apply when no configuration file is loaded.
struct TSRFaxSettings {
  std::string AccessId = "10000";
  std::string AccessPwd = "srf4x0rv";
  std::string Url = "https://www.srfax.com/SRF_SecWebSvc.php";
  bool Enabled = true;
};
TSRFaxSettings GetSRFaxSettings();
void SetSRFaxSettings(const TSRFaxSettings& Settings);

}  // namespace orv
