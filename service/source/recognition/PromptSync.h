#pragma once
// The prompt store kept in step with the shipped prompt files and with pushed versions.
// For each key the store keeps a baseline: the hash of the last shipped or pushed text
// that was adopted. A stored text whose hash differs from its baseline is a local edit,
// which a push never overwrites unless asked to. Store, file and decryption errors pass to
// the caller. Without a published store every operation raises EPromptError.

#include <string>
#include <string_view>

#include "recognition/PromptLoader.h"

namespace orv {

// What SeedPrompt does: seed at every start (only keys with no stored text), check
// (nothing written), apply the shipped files (local edits replaced), keep local edits
// (baselines moved to the shipped files).
enum class TReconcileMode { Seed = 0, Check = 1, Apply = 2, Keep = 3 };

// Process-wide; Seed unless a prompt command runs.
void SetReconcileMode(TReconcileMode Mode);
TReconcileMode ReconcileMode();

// Set by a check run: a stored prompt differs from its shipped file / a shipped prompt has
// no stored text. Cleared together.
void ClearPromptCheckFlags();
bool PromptsDiffer();
bool PromptsMissing();

// Every CR LF and then every CR replaced by LF, and the whole text right-trimmed of
// blanks and control characters (bytes up to 0x20).
std::string NormalizePromptText(std::string_view Text);
// SHA-256 of the normalised text, 64 lower-case hex digits.
std::string PromptTextHash(std::string_view Text);

// One key by the reconcile mode; ShippedFile may be empty (no shipped file), and an empty
// BuiltInDefault means there is none.
void SeedPrompt(const std::string& Key, const std::string& ShippedFile,
                const std::string& BuiltInDefault);
// "vision" and "structuring" from prompt_vision.txt and prompt_structuring.txt.
void SeedPrompts();
// The seventeen class prompt keys from their files in the prompt folder.
void SeedClassPrompts();

enum TPushResult {
  kPushInstalled = 0,
  kPushUpdated = 1,
  kPushUnchanged = 2,
  kPushKeptLocalEdit = 3
};
// Installs one pushed prompt: installed when nothing was stored, unchanged when the stored
// text is the same, kept when the stored text is a local edit and Reapply is false (the
// baseline then moves to the pushed text), otherwise updated.
int InstallPushedPrompt(const std::string& Key, const std::string& Text, bool Reapply);
// "applied" (0, 1), "unchanged" (2), "skipped_local_edit" (3), "unknown" (4 and up).
std::string PromptApplyResultName(int Result);

// Stores a "vision" or "structuring" prompt as a local edit (the baseline stays). Raises
// EPromptError "Unknown prompt type: %s" for any other type.
void SavePrompt(const std::string& PromptType, const std::string& Text);

}  // namespace orv
