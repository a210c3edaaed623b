#pragma once
// Prompt maintenance from the command line (--encrypt-prompts, --prompts-check,
// --prompts-apply, --prompts-keep).

namespace orv {

// When the first argument is one of the prompt switches, runs it and ends the process
// with its exit code; otherwise returns at once.
void HandlePromptCommandLine(int ArgC, char** ArgV);

}  // namespace orv
