#pragma once
// The chat-completions client of recognition and its [inference] request settings.

namespace orv {

// [inference] request settings; read and replaced as whole snapshots (thread-safe).
struct TTavikClientSettings {
  int MaxTokens = 32768;
  int TimeoutMs = 300000;
};
TTavikClientSettings GetTavikClientSettings();
void SetTavikClientSettings(const TTavikClientSettings& Settings);

}  // namespace orv
