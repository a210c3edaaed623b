#pragma once
// Recovery of patient and prescriber fields that the model left out or got wrong, read
// from its own transcription ("ocr_text") in the layouts that given kinds of forms always
// use. Each step changes the result root in place, only where its objects exist and the
// transcription holds its anchor label, and never raises. Pure apart from one log line
// per step that changed something (names masked unless debug lines are on).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// A labelled summary: 'Patient: SMITH, JOHN, DOB ..., HCN: ..., Address: ..., Phone: ...'.
void RecoverLabelledSummaryPatient(nlohmann::ordered_json& Root);
// The block after "Name & Full Residential Address of Patient:" (or "... and ...").
void RecoverResidentialBlockPatient(nlohmann::ordered_json& Root);
// The prescriber block above an OSCAR "Pract. No." line (class 1).
void RecoverOscarPrescriber(nlohmann::ordered_json& Root);
// The upper-case patient line above the first drug (class 1).
void RecoverClass1Patient(nlohmann::ordered_json& Root);
// The patient block after "rx for:" (class 11).
void RecoverRxForPatient(nlohmann::ordered_json& Root);

// Helpers of the steps, public for their tests.

// The value after the earliest of Labels (case ignored) up to the earliest of Stops after
// it, trimmed of blanks, "#" and ":" in front and ",", ".", ":", ";" behind.
std::string ExtractAfterLabel(std::string_view Text, const std::vector<std::string_view>& Labels,
                              const std::vector<std::string_view>& Stops);
// A name line cut before "/", before ", #" (or " #") and before a number that follows a blank.
std::string CleanNameLine(std::string_view S);
// (first, last) of 'LAST, FIRST', 'LAST, FIRST, TITLE' or 'First Last'.
std::pair<std::string, std::string> SplitPersonName(std::string_view S);
// The first two adjacent upper-case words (no digits, not a province code, "TEL" or
// "HEALTH") joined by a blank, with a short third word joined on when a number follows it.
std::string FindUpperCaseNamePair(std::string_view S);
bool LooksLikePostalCode(std::string_view S);
std::string FormatPostalCode(std::string_view S);
std::string FormatPhoneNumber(std::string_view S);
// Street, city, province and postal code from 'street, city, PROV POSTAL'.
void SetPatientAddress(nlohmann::ordered_json& Patient, const std::string& Address);

}  // namespace orv
