// What the control plane does with a bundle once its bytes have arrived and passed the size
// and hash checks: the signature and the manifest are checked, then the plan is applied.

#include "controlplane/BundleApply.h"
#include "controlplane/BundleFormat.h"
#include "controlplane/ControlPlane.h"
#include "controlplane/GatewayNodes.h"
#include "core/Logging.h"
#include "core/StrFormat.h"

namespace orv {

// Parses the bundle with the reapply flag off; when ParseBundle fails, Refused is set, Error holds
// its reason and nothing is applied. Otherwise the plan's notes are copied out, the plan is logged
// and applied, and DetailsJson is built from the per-item results even when ApplyBundlePlan
// returns false, so the caller can report item outcomes whether Applied is true or false.
TBundleOutcome HandleDownloadedBundle(const std::string& Kind, const std::string& Version, const std::string& Node,
                                      const std::string& Bytes, const std::string& Signature,
                                      const std::vector<const TEvent*>& Abort) {
  TBundleOutcome Outcome;
  TBundlePlan Plan;
  if (!ParseBundle(Kind, Version, Node, Bytes, Signature, false, Plan, Outcome.Error, Abort)) {
    Outcome.Refused = true;
    return Outcome;
  }
  Outcome.Notes = Plan.Notes;
  LogFmt("Control plane: %s %s carries %s", Kind, Version, DescribeBundlePlan(Plan));
  Outcome.Applied = ApplyBundlePlan(Plan, false, Outcome.Items, Outcome.PromptOutcomes, Outcome.Error);
  Outcome.DetailsJson = ApplyResultsJson(Plan, Outcome.Items);
  return Outcome;
}

void ReapplyPrompts(const std::string& Node, const std::string& Kind, const std::string& Version,
                    const std::string& Sha256, const std::string& Signature, const std::string& Notes, int64_t Size,
                    const std::vector<const TEvent*>& Abort) {
  // Every exit below goes through Record; a non-empty error gets the "reapply prompts: " prefix so
  // these events read apart from ordinary applies, and an empty error stays empty.
  const auto Record = [&](const std::string& Result, const std::string& Error, const std::string& Details) {
    RecordControlPlaneEvent(Node, Kind, Version, Sha256, Size, Notes, Result,
                            Error.empty() ? Error : "reapply prompts: " + Error, Details, true);
  };
  // The state is set before any check, so even an early refusal is reported while it reads
  // "applying".
  SetControlPlaneState("applying");
  LogFmt("Control plane: reapplying prompts from %s bundle %s (requested by admin)", Kind, Version);
  // The hash is checked before any request is made because it becomes part of the artifact's
  // download path.
  if (!IsCanonicalSha256(Sha256)) {
    const std::string Error = Format("the manifest carries \"%s\", which is not a canonical sha256", Sha256);
    LogFmt("Control plane: prompt reapply from %s %s refused: %s", Kind, Version, Error);
    Record("failed", Error, "");
    return;
  }
  std::string Key, KeySource, Bytes, Error;
  GetControlPlaneApiKey(Key, KeySource);
  // Any download failure, including a size or hash mismatch, moves the node into the failed set,
  // so the next SelectGatewayNode picks another node.
  if (!DownloadArtifact(Node, Key, Sha256, Size, Bytes, Error, Abort)) {
    DropGatewayNode(Node, Error);
    LogFmt("Control plane: prompt reapply from %s %s failed: %s", Kind, Version, Error);
    Record("failed", Error, "");
    return;
  }
  TBundlePlan Plan;
  // Same parse as a fresh download, but with the reapply flag set.
  if (!ParseBundle(Kind, Version, Node, Bytes, Signature, true, Plan, Error, Abort)) {
    LogFmt("Control plane: prompt reapply from %s %s refused: %s", Kind, Version, Error);
    Record("refused", Error, "");
    return;
  }
  LogFmt("Control plane: %s %s carries %s", Kind, Version, DescribeBundlePlan(Plan));
  std::vector<TApplyResultItem> Items;
  std::string Outcomes;
  // Only a successful apply merges the item results into the bundle state for Kind and stores the
  // prompt outcomes; a failed one still sends its items in the event details but changes neither.
  if (ApplyBundlePlan(Plan, true, Items, Outcomes, Error)) {
    MergeBundleApplyResults(Kind, Items);
    SetPromptOutcomes(Outcomes);
    LogFmt("Control plane: reapplied prompts from %s %s (%s)", Kind, Version, Outcomes);
    Record("reapplied", "", ApplyResultsJson(Plan, Items));
  } else {
    LogFmt("Control plane: prompt reapply from %s %s failed: %s", Kind, Version, Error);
    Record("failed", Error, ApplyResultsJson(Plan, Items));
  }
}

}  // namespace orv
