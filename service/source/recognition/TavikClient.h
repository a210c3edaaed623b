#pragma once
// The chat-completions client of recognition and its [inference] request settings.
//
// Builds the OpenAI-style request from a prompt and page images, queues it in the
// service's inference queue and turns the finished request into a TTavikResponse.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orv {

// [inference] request settings; read and replaced as whole snapshots (thread-safe).
struct TTavikClientSettings {
  int MaxTokens = 32768;
  int TimeoutMs = 300000;
};
TTavikClientSettings GetTavikClientSettings();
void SetTavikClientSettings(const TTavikClientSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateTavikClientSettings(const std::function<void(TTavikClientSettings&)>& Change);

// One chat-completions outcome.
struct TTavikResponse {
  bool Success = false;
  // The model's message text.
  std::string Content;
  std::string ErrorMessage;
  // From the request's launch to its end.
  int64_t ElapsedMs = 0;
};

using TTavikHandler = std::function<void(const TTavikResponse&)>;

// The request body: max_tokens and one user message holding the prompt and then one
// image_url part per image, written as plain ASCII (every non-ASCII and control
// character escaped).
std::string BuildChatRequest(const std::string& Prompt, const std::vector<std::string>& ImageUrls);

// The model's text from an answer body; raises with the failure's text ("API error: %s",
// "Invalid JSON response: expected object", "Invalid response: ..."). Bytes that are not
// valid UTF-8 are replaced before the answer is read.
std::string ParseChatResponse(const std::string& Body);

// Builds the data URIs and the body and queues the request with the source "internal",
// the [inference] timeout and DocumentID. Never raises: a failure before the request is
// queued calls Handler at once on the calling thread. Otherwise Handler runs once, on the
// HTTP completion thread for an answer or HTTP failure, or on the inference dispatcher
// thread when the post could not be launched.
void EnqueueLLMRequest(const std::string& Prompt, const std::vector<std::string>& ImageFiles,
                       TTavikHandler Handler, const std::string& DocumentID);

// Text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(const std::string& Text);

}  // namespace orv
