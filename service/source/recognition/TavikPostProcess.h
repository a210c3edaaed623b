#pragma once
// Repairs of the recognition result before it is stored and handed on.

#include <nlohmann/json.hpp>
#include <string>

#include "recognition/TavikClassifier.h"

namespace orv {

// Repairs Root in place for the document's prompt class; ScanId is recorded with each
// override change. Before anything else it removes the Kroll ids and the override tag
// ("override_rule_id", "kroll_id", "patid", "docid", "mixid", "workorderid" and their
// other spellings) that the model wrote on the patient, the prescriber and each drug, so
// that only a pharmacy override rule can make the Kroll side skip its lookups. Then, in
// this order: the older answer shape rebuilt, account-like Rx numbers set to null, bare
// doses completed from the transcription, OD written QD on solid forms, the patient and
// prescriber recovery for the class (ClassRecovery.h), and the pharmacy overrides. Never
// raises on missing or malformed data; an error of the store while the override rules
// are read reaches the caller.
void PostProcessOcrJson(nlohmann::ordered_json& Root, const TRxClassifyResult& ClassInfo,
                        const std::string& ScanId);

}  // namespace orv
