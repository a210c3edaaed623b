#pragma once
// The administration routes of the pharmacy override rule editor: list, read, save,
// inactivate and delete rules, the rules that fired on a document, suggested rules, and
// the Kroll look-ups that find the patient, prescriber or drug a rule points to.
//
// Each operation takes the request body and returns the JSON answer (status 200, a
// refusal as {"error": ...}). A body that is JSON but not an object, a store failure or a
// Kroll failure raises (the dispatcher answers 500). Store data in answers is written in
// the ASCII-only JSON form. Any thread; each Kroll look-up makes and frees its own client.

#include <string>

namespace orv {

class TNameValueList;

// "/admin/overrides/list": {"include_inactive": Boolean (default true)} -> {"rules": [...]}.
std::string AdminOverridesList(const std::string& Body);
// "/admin/overrides/get": {"id"} -> {"rule": {...}}.
std::string AdminOverridesGet(const std::string& Body);
// "/admin/overrides/save": {"rule": {...}} or the rule itself -> {"id"}.
std::string AdminOverridesSave(const std::string& Body);
// "/admin/overrides/inactivate": {"id", "reason"} -> {}.
std::string AdminOverridesInactivate(const std::string& Body);
// "/admin/overrides/delete": {"id"} -> {"deleted"} (with "message" when refused).
std::string AdminOverridesDelete(const std::string& Body);
// "/admin/overrides/hits": {"document_id"} or {"DocumentID"} -> {"hits": [...]}.
std::string AdminOverridesHits(const std::string& Body);
// "/admin/overrides/suggestions": {"min_evidence" (default 2)} -> the store's object.
std::string AdminOverridesSuggestions(const std::string& Body);

// "/admin/overrides/kroll/search": {"target_type": patient|doctor|drug|sig, "query"
// (else "match_value")} -> {"results": [candidate, ...], "found_count"[, "message"]}.
std::string SearchKrollForOverride(const std::string& Body);
// "/admin/overrides/kroll/interchangeables": {"drgid" (else "kroll_id", else "id")} ->
// {"results": [drug candidate, ...], "found_count"[, "message"]}.
std::string SearchKrollInterchangeablesForOverride(const std::string& Body);

// The display text of a Kroll candidate of TargetType ("patient", "doctor", "drug")
// from its row values (names compared ignoring case): "ANNA LEE DOB 1980-02-03 (PatId
// 77)", "Mary Jones 4165550100 (DocId 41)", "AMOXIL 250 MG CAP DIN 02241234 (DrgId 9)".
// Empty for any other type.
std::string KrollCandidateDisplay(const std::string& TargetType, const TNameValueList& Row);

}  // namespace orv
