#pragma once
// The pharmacy's own override rules applied to recognition results.

#include <nlohmann/json.hpp>
#include <string>

namespace orv {

// [pharmacy_overrides] enabled (thread-safe).
bool PharmacyOverridesEnabled();
void SetPharmacyOverridesEnabled(bool Enabled);

// Applies every enabled rule of the published store, in priority and id order, to the
// patient, the prescriber or each drug of Root; each change is recorded as a hit under
// ScanId and the changed object is tagged with the rule ("override_rule_id",
// "override_rule_text", and "kroll_id" / "kroll_display" when the rule has them; never
// "kroll_id" on a drug). Nothing happens when the setting is off, Root is no object or no
// store is published. A rule that fails is logged and skipped; an error of the store
// while the rules are read reaches the caller.
void ApplyPharmacyOverrides(nlohmann::ordered_json& Root, const std::string& ScanId);

// Whether Value matches MatchValue under MatchType ("equals", "starts_with",
// "normalized_equals", "regex"; anything else is contains). Case is folded for A-Z only.
// A regular expression is run on bytes (no UTF mode) with match and depth limits; one that
// does not compile matches nothing, and one that hits a limit matches nothing and is
// logged once with RuleId.
bool MatchOverrideValue(const std::string& Value, const std::string& MatchType,
                        const std::string& MatchValue, int RuleId = 0);

// The value of Target that a rule's match field names: the key after the field's last
// "." when that has a value, else the values of every "+", ",", "&" or blank separated
// part joined by blanks.
std::string MatchFieldValue(const nlohmann::ordered_json& Target, const std::string& MatchField);

// Lower-cased letters and digits, each run of other characters between them one blank.
std::string NormalizeForMatch(const std::string& S);

}  // namespace orv
