#pragma once
// Puts a checked bundle plan into effect on the running service, in a fixed order: the
// classifier template bundle (test-loaded before it replaces the installed file, the old
// one kept as ".bak" until the new one is in place), then every prompt in one store batch
// kept whole or not at all, then the settings one by one through the closed table of
// settings the gateway may push.
//
// Runs on the control-plane monitor thread; ParseBundle also calls CheckPushedSetting.

#include <string>
#include <vector>

#include "controlplane/BundleFormat.h"
#include "controlplane/ControlPlane.h"

namespace orv {

// Applies Plan. Items tell what was applied, unchanged, kept or failed; Outcomes is
// "key=status" per prompt joined by ","; false with Error at the first failure, after
// which nothing later in the order is tried. Reapply replaces locally edited prompts.
bool ApplyBundlePlan(const TBundlePlan& Plan, bool Reapply, std::vector<TApplyResultItem>& Items,
                     std::string& Outcomes, std::string& Error);

// Writes Bytes beside the installed template bundle as ".new", loads it as the live
// template set, then swaps it in (the previous file kept as ".bak" until then). On failure
// the live templates and the installed file stay as they were.
bool InstallClassifierBundle(const std::string& Bytes, std::string& Error);

// One pushed setting (section and key matched trimmed and without case) checked against
// its rule; unless CheckOnly, also set in the running service and written to orvanta.ini.
// OldValue is the running value before, in the form written to the file. False with the
// refusal text, nothing changed. Raises when the file cannot be written.
bool ApplyPushedSetting(const std::string& Section, const std::string& Key, const std::string& Value,
                        bool CheckOnly, std::string& OldValue, std::string& Error);
// ApplyPushedSetting applying; an exception becomes "%s.%s could not be persisted: %s".
bool ApplyAndPersistSetting(const std::string& Section, const std::string& Key, const std::string& Value,
                            std::string& OldValue, std::string& Error);
// ApplyPushedSetting checking only; an exception becomes "%s.%s could not be checked: %s".
bool CheckPushedSetting(const std::string& Section, const std::string& Key, const std::string& Value,
                        std::string& Error);

// The history details of one application: every prompt, setting and the classifier of the
// plan with its status ("not_reached" for what was never tried).
std::string ApplyResultsJson(const TBundlePlan& Plan, const std::vector<TApplyResultItem>& Items);
// The first item with Key; nullptr when none.
const TApplyResultItem* FindApplyResult(const std::vector<TApplyResultItem>& Items, const std::string& Key);

// Deletes Path when it exists; a failure is logged and swallowed.
void DeleteFileLogged(const std::string& Path);

}  // namespace orv
