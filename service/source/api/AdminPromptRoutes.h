#pragma once
// The administration routes of the people who tune recognition: the prompt catalogue,
// reading and changing a prompt, and the OCR re-run, which recognises a stored document
// once more with the current prompts and settings and answers a comparison of the stored
// result with the new one (the stored document is not changed).
//
// Each operation takes the request body and returns the JSON answer (status 200, a
// refusal as {"error": ...}). A body that is JSON but not an object, an unknown prompt
// key and a recognition that cannot be started raise (the dispatcher answers 500). Any
// thread; the prompt routes keep no state.

#include <functional>
#include <string>

namespace orv {

// "/admin/prompts/list": {"prompts": [{"key", "label", "group", "filename"}, ...]}.
std::string AdminPromptsList(const std::string& Body);
// "/admin/prompts/get": {"key"} -> {"text"}; without a key (or without a JSON object)
// {"vision", "structuring"} (the structuring template with its "{ocr_text}" in place).
std::string AdminPromptsGet(const std::string& Body);
// "/admin/prompts/set": {"key" (else "type"), "text"} -> {}.
std::string AdminPromptsSet(const std::string& Body);

// The shortest and longest wait for one re-run attempt's answer, in milliseconds. The
// longest keeps one request from holding a server thread without end.
inline constexpr int kOcrRerunMinWaitMs = 30000;
inline constexpr int kOcrRerunMaxWaitMs = 600000;

// "/admin/ocr/rerun": {"document_id" (else "DocumentID"), "timeout_ms", "max_diffs"} ->
// {"document_id", "name", "filename", "error", "old_parse_ok", "new_parse_ok",
// "diff_count", "diffs", "old_json" | "old_raw", "new_json" | "new_raw"}. timeout_ms
// (default [inference] timeout + 60000) is held between kOcrRerunMinWaitMs and
// kOcrRerunMaxWaitMs; an answer "not valid JSON" is asked for again, up to 3 attempts.
// Blocks the calling thread for up to three waits.
std::string HandleOcrRerun(const std::string& Body);

// Tests: how long one attempt really waits for the given timeout_ms. Empty restores the
// plain wait.
void SetOcrRerunWaitForTest(std::function<int(int TimeoutMs)> WaitMs);

}  // namespace orv
