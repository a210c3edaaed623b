#pragma once
// Repairs of the recognition result before it is stored and handed on.

#include <nlohmann/json.hpp>
#include <string>

#include "recognition/TavikClassifier.h"

namespace orv {

// Repairs Root in place for the document's prompt class; ScanId is recorded with each
// override change. Never raises on missing or malformed data.
void PostProcessOcrJson(nlohmann::ordered_json& Root, const TRxClassifyResult& ClassInfo,
                        const std::string& ScanId);

}  // namespace orv
