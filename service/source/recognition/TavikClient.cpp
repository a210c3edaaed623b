/*
 * Turns a prompt and page images into a chat-completions request, queues it on the shared
 * inference queue, and hands the caller's handler a TTavikResponse built from the finished
 * request. One settings record is read as a snapshot each time a body is built and each time a
 * request is queued. An answer body has its invalid UTF-8 replaced, then is checked in order for
 * an error object, a choices array, and the first choice's message content.
 */
#include "recognition/TavikClient.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/JsonText.h"
#include "core/MiscUtils.h"
#include "core/SettingsRecord.h"
#include "recognition/InferenceQueue.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

TSettingsRecord<TTavikClientSettings> GSettings;

// Elapsed milliseconds, halves rounded up.
int64_t ElapsedMsBetween(TDateTime Start, TDateTime End) {
  const auto Micros = std::chrono::duration_cast<std::chrono::microseconds>(End - Start).count();
  // Rounds to the nearest millisecond: 1499 µs gives (1499+500)/1000 = 1, and 1500 µs gives 2. A
  // zero or negative span gives 0.
  return Micros > 0 ? (Micros + 500) / 1000 : 0;
}

// The text of a JSON value: a string's content, empty for null, else its JSON text.
std::string TextOf(const TJson& Value) {
  if (Value.is_string()) return Value.get<std::string>();
  if (Value.is_null()) return {};
  // Numbers, booleans, arrays and objects come back as compact JSON text, with invalid UTF-8
  // replaced rather than raising.
  return Value.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

void FinishRequest(const TTavikHandler& Handler, TInferenceRequest& Request) {
  TTavikResponse Response;
  // ElapsedMs and the queue's error text are set even on failure. Success is set only when the
  // request is done and its body parses. A parse failure replaces the queue's error text with the
  // exception text.
  Response.ElapsedMs = ElapsedMsBetween(Request.StartTime(), Request.EndTime());
  Response.ErrorMessage = Request.ErrorMessage();
  if (Request.Status() == TInferenceRequestStatus::irsDone) {
    try {
      Response.Content = ParseChatResponse(Request.ResponseBody());
      Response.Success = true;
    } catch (const std::exception& Error) {
      Response.ErrorMessage = Error.what();
    }
  }
  Handler(Response);
}

}  // namespace

TTavikClientSettings GetTavikClientSettings() {
  return GSettings.Get();
}

void SetTavikClientSettings(const TTavikClientSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateTavikClientSettings(const std::function<void(TTavikClientSettings&)>& Change) {
  GSettings.Update(Change);
}

std::string ReplaceInvalidUtf8(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  size_t Pos = 0;
  while (Pos < Text.size()) {
    // A length of 0 marks an invalid sequence. Only one byte is then skipped, so each bad byte
    // gets its own U+FFFD: "A\xFF\xFEB" becomes A, two replacement characters, then B.
    const size_t Length = Utf8CharLength(Text, Pos);
    if (Length > 0) {
      Out.append(Text, Pos, Length);
      Pos += Length;
    } else {
      Out += "\xEF\xBF\xBD";
      ++Pos;
    }
  }
  return Out;
}

std::string BuildChatRequest(const std::string& Prompt, const std::vector<std::string>& ImageUrls) {
  TJson Content = TJson::array();
  Content.push_back({{"type", "text"}, {"text", Prompt}});
  for (const std::string& Url : ImageUrls)
    Content.push_back({{"type", "image_url"}, {"image_url", {{"url", Url}}}});
  TJson Message;
  Message["role"] = "user";
  Message["content"] = std::move(Content);
  TJson Body;
  Body["max_tokens"] = GetTavikClientSettings().MaxTokens;
  Body["messages"] = TJson::array({std::move(Message)});
  return Body.dump(-1, ' ', true, TJson::error_handler_t::replace);
}

std::string ParseChatResponse(const std::string& Body) {
  const TJson Root = ParseJsonText(ReplaceInvalidUtf8(Body));
  if (Root.is_discarded() || !Root.is_object())
    throw std::runtime_error("Invalid JSON response: expected object");
  const auto Error = Root.find("error");
  // Only an "error" object counts as a failure. An error given as a string or number is ignored,
  // and the choices check decides.
  if (Error != Root.end() && Error->is_object()) {
    const auto Message = Error->find("message");
    if (Message != Error->end()) throw std::runtime_error("API error: " + TextOf(*Message));
    throw std::runtime_error("API error: Unknown error");
  }
  const auto Choices = Root.find("choices");
  if (Choices == Root.end() || !Choices->is_array())
    throw std::runtime_error("Invalid response: missing choices");
  if (Choices->empty()) throw std::runtime_error("Invalid response: empty choices array");
  const TJson& First = Choices->front();
  // A first choice that is not an object raises the JSON library's type error.
  if (!First.is_object()) (void)First.at("message");
  const auto Message = First.find("message");
  if (Message == First.end() || !Message->is_object())
    throw std::runtime_error("Invalid response: missing message in choice");
  const auto Text = Message->find("content");
  // A missing content gives an empty string, as does a null one (through TextOf).
  return Text == Message->end() ? std::string() : TextOf(*Text);
}

void EnqueueLLMRequest(const std::string& Prompt, const std::vector<std::string>& ImageFiles,
                       TTavikHandler Handler, const std::string& DocumentID) {
  try {
    std::vector<std::string> ImageUrls;
    ImageUrls.reserve(ImageFiles.size());
    // The images are converted before the queue is checked, so a file that cannot be read fails
    // even when the queue is up.
    for (const std::string& File : ImageFiles) ImageUrls.push_back(ImageFileToDataUri(File));
    const std::string Body = BuildChatRequest(Prompt, ImageUrls);
    const std::shared_ptr<TInferenceQueue> Queue = GetInferenceQueue();
    if (!Queue) throw std::runtime_error("Inference queue is not running");
    // The handler is captured by value, so it outlives this call until the queue finishes the
    // request.
    Queue->Enqueue(Body, "internal", GetTavikClientSettings().TimeoutMs,
                   [Handler](TInferenceRequest& Request) { FinishRequest(Handler, Request); },
                   DocumentID);
  } catch (const std::exception& Error) {
    TTavikResponse Failed;
    Failed.ErrorMessage = Error.what();
    // A failure here has Success false and ElapsedMs 0, because no request was ever queued.
    Handler(Failed);
  }
}

}  // namespace orv
