#pragma once
// Where the shipped prompt files are found, and the recognition prompts.

#include <string>

namespace orv {

// The configured prompt folder ([classifier] prompt_dir, already resolved); thread-safe.
void SetPromptDir(const std::string& Path);
std::string GetPromptDir();

// The prompt of the vision mode, and of the Tesseract mode's structuring request around
// OcrText. Until the prompt store holds "vision" and "structuring" prompts these are the
// generic class prompts. Safe on any thread; store errors pass to the caller.
std::string GetVisionPrompt();
std::string GetStructuringPrompt(const std::string& OcrText);

}  // namespace orv
