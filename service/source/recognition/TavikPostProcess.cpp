#include "recognition/TavikPostProcess.h"

#include <array>
#include <string_view>

#include "core/Logging.h"
#include "recognition/PharmacyOverrides.h"

namespace orv {

namespace {

// Every name under which the Kroll mapping takes a Kroll id off a patient, prescriber or
// drug, and the override tag that lets it. Only a pharmacy override rule may supply
// them: an id written by the model (or read off the fax) would skip every Kroll lookup.
constexpr std::array<std::string_view, 11> kKrollIdFields = {
    "override_rule_id", "kroll_id", "patid",       "patient_id",   "docid",        "doctorid",
    "doctor_id",        "mixid",    "mix_id",      "workorderid", "work_order_id"};

void StripKrollIds(nlohmann::ordered_json& Object, const std::string& Where) {
  if (!Object.is_object()) return;
  std::string Removed;
  for (std::string_view Field : kKrollIdFields) {
    if (Object.erase(std::string(Field)) > 0) Removed += (Removed.empty() ? "" : ", ") + std::string(Field);
  }
  if (!Removed.empty()) LogFmt("Post-processed removed model-supplied Kroll id fields from %s: %s", Where, Removed);
}

// The patient, the prescriber (both shapes) and each drug (both arrays), where the
// mapping reads ids.
void StripModelKrollIds(nlohmann::ordered_json& Root) {
  for (const char* Name : {"patient", "doctor", "prescriber"}) {
    if (auto Found = Root.find(Name); Found != Root.end()) StripKrollIds(*Found, Name);
  }
  for (const char* Name : {"drugs", "prescriptions"}) {
    auto Found = Root.find(Name);
    if (Found == Root.end() || !Found->is_array()) continue;
    for (size_t Index = 0; Index < Found->size(); ++Index) {
      StripKrollIds((*Found)[Index], std::string(Name) + "[" + std::to_string(Index) + "]");
    }
  }
}

}  // namespace

// The model's Kroll ids are removed first so that only an override rule can set one; the
// pharmacy's overrides run last, on the repaired result.
void PostProcessOcrJson(nlohmann::ordered_json& Root, const TRxClassifyResult&, const std::string& ScanId) {
  if (!Root.is_object()) return;
  StripModelKrollIds(Root);
  ApplyPharmacyOverrides(Root, ScanId);
}

}  // namespace orv
