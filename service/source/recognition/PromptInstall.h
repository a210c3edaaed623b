#pragma once
// Prompt maintenance from the command line, run before the service starts and ending the
// process: --encrypt-prompts [folder], --prompts-check, --prompts-apply, --prompts-keep
// (letter case ignored). Exit codes: 0 done (check: the store matches every shipped
// file), 1 a stored prompt differs from its shipped file, 2 a shipped prompt is missing
// from the store, 3 an error (printed as "ERROR: <message>").

#include <optional>
#include <string>
#include <vector>

#include "recognition/PromptSync.h"

namespace orv {

// When the first argument is one of the prompt switches: turns the log's console echo
// off, runs the command and ends the process with its exit code. Otherwise returns at once.
void HandlePromptCommandLine(int ArgC, char** ArgV);

// The exit code of the command that Args (the arguments after the program name) name;
// nullopt when the first one is not a prompt switch. Errors become "ERROR: ..." and 3.
std::optional<int> RunPromptCommand(const std::vector<std::string>& Args);

// One line on standard output; output errors are ignored.
void ConsoleLine(const std::string& Text);
// True when the store is open or could be opened and published; false, with the error
// printed, when no [sqlite] database is configured. Store errors raise.
bool OpenPromptDatabase();
// Seeds every prompt in Mode (check flags cleared first); the mode is Seed again after.
void ReconcilePrompts(TReconcileMode Mode);
// Deletes the "*.rxp" files directly in the resolved prompt folder; one that cannot be
// deleted is only warned about.
void DeleteRxpFiles();

int EncryptPromptFiles(const std::string& Folder);
int CheckPrompts();
int ApplyShippedPrompts();
int KeepLocalPrompts();

}  // namespace orv
