#pragma once
// Assembly of the recognition result: the JSON document made from the model's answer
// (or, when every page was dropped, from the class verdict alone), with the recognition
// metadata appended. Stateless; safe on any thread.
//
// Replacing a key removes its pair and appends the new one, so a result ends with
// document_class (when set), scan_id, page_count and ocr_elapsed_ms.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "recognition/TavikClassifier.h"

namespace orv {

// The result from the model's text. Raises "OCR response is not valid JSON: %s" (with
// the first 500 characters of Answer) or "OCR response is not a JSON object", and lets
// post-processing errors through. OcrText, when not empty, replaces ocr_text.
nlohmann::ordered_json BuildScanResult(const std::string& Answer, const TRxClassifyResult& PromptClass,
                                       int PageCount, int64_t ElapsedMs, const std::string& ScanId,
                                       const std::string& OcrText);

// Message for the service log: a "not valid JSON" message has its quote of the answer,
// which may name the patient, replaced by the quote's length in characters; any other
// message is returned as it is. The stored report keeps the whole message.
std::string WithoutAnswerQuote(const std::string& Message);

// The result of a scan whose pages were all dropped as non-prescription pages.
nlohmann::ordered_json BuildSkippedScanResult(const TRxClassifyResult& NonRxClass, int PageCount,
                                              int64_t ElapsedMs, const std::string& ScanId);

// What follows the last "</think>" (any letter case); the text itself when there is none.
std::string StripThinkSection(const std::string& Text);

// The first balanced JSON object of the stripped text; the whole stripped text when it
// holds no "{" or the object never closes.
std::string ExtractJsonObject(const std::string& Text);

// Replaces document_class with {id, description, confidence} when ClassInfo.Success.
void SetDocumentClass(nlohmann::ordered_json& Result, const TRxClassifyResult& ClassInfo);

// Replaces prescription_date, patient, doctor, drugs and prescriptions with empty values.
void BlankExtractionFields(nlohmann::ordered_json& Result);

}  // namespace orv
