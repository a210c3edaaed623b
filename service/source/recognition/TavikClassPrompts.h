#pragma once
// The twelve document classes' prompt names and the class prompts: the vision prompt of a
// class is built from stored blocks (the store's prompt table) with built-in defaults,
// and the structuring prompt wraps OCR text around it. Nothing is cached: every build
// reads the blocks and the class names anew, so an edit applies to the next scan. Safe on
// any thread; store errors pass to the caller. Without a published store every block is
// its built-in default.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv {

class EClassPromptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The prompt name of a class ("Class %d" for an id outside 1..12).
std::string DefaultClassName(int Id);
// Twelve lines "%d=%s", each ended by CR LF.
std::string DefaultClassNamesText();
// The "N=name" lines of a class-name list (the stored "class_names" block, a template
// folder's class_descriptions.txt): lines empty or opening with '#' or ';' skipped, both
// sides trimmed (TrimBlanks); N a decimal number above 0 that fits an int and the name not
// empty, else the line is skipped. A later line wins.
std::map<int, std::string> ParseClassNameLines(const std::string& Text);
// Dictionary = the ids above 0 named by the stored "class_names" block (later lines win).
void LoadClassNames(std::map<int, std::string>& Dictionary);
// DefaultClassName, unless the stored "class_names" block names the id.
std::string GetDocumentClassName(int Id);
// Every "{class_id}" and then every "{class_name}", in any letter case, filled in.
std::string ApplyClassPlaceholders(const std::string& Text, int Id);
// The lines joined with CR LF, no final line break.
std::string JoinPromptLines(const std::vector<std::string>& Lines);
// The stored text of Key, or Default when none or empty.
std::string GetPromptOrDefault(const std::string& Key, const std::string& Default);

// Base rules, class rules, schema and final checks, separated by empty lines. Id 0 is the
// generic prompt.
std::string BuildClassVisionPrompt(int Id);
// The OCR text between its markers, followed by BuildClassVisionPrompt(Id).
std::string BuildClassStructuringPrompt(int Id, const std::string& OcrText);
std::string DefaultVisionPrompt(int Id = 0);
std::string DefaultStructuringPrompt(const std::string& OcrText, int Id = 0);

// The seventeen class prompt keys: class_base_rules, class_schema, class_final_checks,
// class_default, class_names and class_rules_1 .. class_rules_12 (written exactly so).
bool IsClassPromptKey(const std::string& Key);
// The built-in default of a class prompt key; empty for class_rules_N and other keys.
std::string GetClassPromptDefault(const std::string& Key);
// The stored text, else the built-in default. Raises EClassPromptError
// "Unknown class prompt key: %s" for any other key.
std::string GetClassPrompt(const std::string& Key);
// Stores Text under a class prompt key (same error for other keys). The shipped-default
// baseline is left as it is, so the text counts as a local edit.
void SaveClassPrompt(const std::string& Key, const std::string& Text);

}  // namespace orv
