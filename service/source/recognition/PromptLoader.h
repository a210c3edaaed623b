#pragma once
// Where the shipped prompt files are found.

#include <string>

namespace orv {

// The configured prompt folder ([classifier] prompt_dir, already resolved); thread-safe.
void SetPromptDir(const std::string& Path);
std::string GetPromptDir();

}  // namespace orv
