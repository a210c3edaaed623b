#include "recognition/TavikPostProcess.h"

namespace orv {

// The repairs and the pharmacy overrides come with their own work; until then the
// result passes through unchanged.
void PostProcessOcrJson(nlohmann::ordered_json&, const TRxClassifyResult&, const std::string&) {}

}  // namespace orv
