#pragma once
// Where the shipped prompt files are found and how they are read, and the two recognition
// prompts ("vision" and "structuring") as the store holds them. Shipped files are plain
// ".txt" files or their encrypted ".rxp" twins (the whole text as one "ENC:" value,
// written with a UTF-8 byte-order mark); a twin wins over its plain file. Safe on any
// thread; store, file and decryption errors pass to the caller.

#include <stdexcept>
#include <string>

namespace orv {

class EPromptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A shipped prompt file larger than this is refused rather than read into memory.
inline constexpr size_t kMaxPromptFileBytes = 4 * 1024 * 1024;

// The configured prompt folder ([classifier] prompt_dir, already resolved).
void SetPromptDir(const std::string& Path);
std::string GetPromptDir();

// The first existing folder of: the configured one; "prompts" beside the executable;
// "service/prompts" and then "prompts" in the working folder. Empty when none exists.
std::string ResolvePromptDir();
// Name in the resolved prompt folder (whether or not the file exists); empty without one.
std::string PromptFilePath(const std::string& Name);
// Path with its extension replaced by ".rxp".
std::string RxpTwinPath(const std::string& Path);
// Path or its ".rxp" twin exists.
bool PromptFileExists(const std::string& Path);
// Name in the resolved prompt folder when it or its twin is there, else in the folder of
// the loaded configuration file when it or its twin is there, else empty.
std::string FindPromptFile(const std::string& Name);
// The whole file as text, a leading byte-order mark dropped. Raises EPromptError for a
// file that is unreadable or larger than kMaxPromptFileBytes.
std::string ReadPromptFileText(const std::string& Path);
// Text = the decrypted twin of Path when it exists, else the content of Path (a leading
// byte-order mark dropped in both). False for an empty path or when neither exists.
// Raises EPromptError for a twin that does not decrypt or whose text is not UTF-8, and for
// a file that is too large or unreadable.
bool ReadShippedPromptFile(const std::string& Path, std::string& Text);

// The stored "vision" prompt, else the generic vision prompt.
std::string GetVisionPrompt();
// The stored "structuring" prompt with every "{ocr_text}" (exactly so) replaced by
// OcrText, else the generic structuring prompt around OcrText.
std::string GetStructuringPrompt(const std::string& OcrText);

}  // namespace orv
