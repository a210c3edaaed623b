// What the control plane does with a bundle once its bytes have arrived and passed the size
// and hash checks. This build carries no bundle reader yet: every bundle is recorded as not
// applied, and nothing changes on the site.

#include "controlplane/ControlPlane.h"

namespace orv {

namespace {

const char* const kNotAvailable = "bundle handling is not available yet";

}  // namespace

TBundleOutcome HandleDownloadedBundle(const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&) {
  TBundleOutcome Outcome;
  Outcome.Error = kNotAvailable;
  return Outcome;
}

void ReapplyPrompts(const std::string& Node, const std::string& Kind, const std::string& Version,
                    const std::string& Sha256, const std::string&, const std::string& Notes,
                    int64_t Size) {
  UpdateBundleState(Kind, Version, Notes, "failed", kNotAvailable, true);
  RecordControlPlaneEvent(Node, Kind, Version, Sha256, Size, Notes, "failed", kNotAvailable, "",
                          true);
}

}  // namespace orv
