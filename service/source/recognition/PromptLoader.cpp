/*
 * Locates and reads the shipped prompt files and serves the two recognition prompts from the
 * store. The configured folder is held under a mutex. ResolvePromptDir tries it and then three
 * fallbacks in order, and FindPromptFile and PromptFilePath build their paths from the result.
 * ReadShippedPromptFile prefers the encrypted ".rxp" twin, decrypting it and checking that it is
 * UTF-8; otherwise it reads the plain file through ReadPromptFileText, which caps the size and
 * strips a byte-order mark. The prompt getters fall back to built-in defaults when no store is
 * published or the stored text is empty.
 */
#include "recognition/PromptLoader.h"

#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/CryptoUtils.h"
#include "core/IniUtils.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "platform/ProgramData.h"
#include "recognition/TavikClassPrompts.h"
#include "store/DbProxy.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Guards GPromptDir alone, and each getter returns a copy made under the lock.
std::mutex GLock;
std::string GPromptDir;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The error_code overloads turn permission and lookup failures into false rather than exceptions.
bool IsFolder(const std::string& Path) {
  std::error_code Ignored;
  return !Path.empty() && fs::is_directory(Path, Ignored);
}

bool IsFile(const std::string& Path) {
  std::error_code Ignored;
  return !Path.empty() && fs::is_regular_file(Path, Ignored);
}

// Returns an empty string both when no store is published and when the key has no stored text, and
// callers treat both as absent.
std::string StoredPrompt(const std::string& Key) {
  TDatabaseModel* Model = DatabaseModel();
  return Model ? Model->GetPrompt(Key) : std::string();
}

}  // namespace

std::string ReadPromptFileText(const std::string& Path) {
  std::error_code Error;
  // The size cap applies only when the size can be read. When it cannot, ReadFileBytes reports the
  // failure as a read error.
  const auto Size = fs::file_size(Path, Error);
  if (!Error && Size > kMaxPromptFileBytes)
    throw EPromptError(Format("Prompt file %s is larger than %d bytes", Path,
                              static_cast<int>(kMaxPromptFileBytes)));
  TBytes Bytes;
  try {
    Bytes = ReadFileBytes(Path);
  } catch (const std::exception& Failure) {
    throw EPromptError(Format("Cannot read prompt file %s: %s", Path, Failure.what()));
  }
  std::string_view Text(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
  // Only a mark at the very start is dropped: a file made of the three mark bytes and then "Hi"
  // gives "Hi", while a mark later in the text stays.
  if (Text.substr(0, kUtf8Bom.size()) == kUtf8Bom) Text.remove_prefix(kUtf8Bom.size());
  return std::string(Text);
}

void SetPromptDir(const std::string& Path) {
  std::lock_guard Lock(GLock);
  GPromptDir = Path;
}

std::string GetPromptDir() {
  std::lock_guard Lock(GLock);
  return GPromptDir;
}

std::string ResolvePromptDir() {
  std::error_code Error;
  const fs::path Working = fs::current_path(Error);
  // An empty configured folder fails IsFolder and falls through. When the working folder cannot be
  // read, its two candidates are left out.
  std::vector<std::string> Candidates = {GetPromptDir(),
                                         (fs::path(ExecutableFolder()) / "prompts").string()};
  if (!Error) {
    Candidates.push_back((Working / "service" / "prompts").string());
    Candidates.push_back((Working / "prompts").string());
  }
  for (const std::string& Folder : Candidates)
    if (IsFolder(Folder)) return Folder;
  return {};
}

std::string PromptFilePath(const std::string& Name) {
  const std::string Folder = ResolvePromptDir();
  return Folder.empty() ? std::string() : (fs::path(Folder) / Name).string();
}

std::string RxpTwinPath(const std::string& Path) {
  return fs::path(Path).replace_extension(".rxp").string();
}

bool PromptFileExists(const std::string& Path) {
  // The empty-path guard keeps an empty Path from testing a bare ".rxp" in the working folder.
  return IsFile(Path) || (!Path.empty() && IsFile(RxpTwinPath(Path)));
}

std::string FindPromptFile(const std::string& Name) {
  // Returns the ".txt" path even when only its twin exists, and ReadShippedPromptFile then reads
  // the twin.
  if (const std::string InPromptDir = PromptFilePath(Name);
      !InPromptDir.empty() && PromptFileExists(InPromptDir))
    return InPromptDir;
  if (const std::string Folder = ConfigFolder(); !Folder.empty()) {
    const std::string Beside = (fs::path(Folder) / Name).string();
    if (PromptFileExists(Beside)) return Beside;
  }
  return {};
}

bool ReadShippedPromptFile(const std::string& Path, std::string& Text) {
  if (Path.empty()) return false;
  if (const std::string Twin = RxpTwinPath(Path); IsFile(Twin)) {
    const std::string Encrypted = ReadPromptFileText(Twin);
    std::string Decrypted;
    try {
      // Blanks around the encrypted value, such as a trailing newline, are trimmed before
      // decrypting.
      Decrypted = DecryptValue(TrimBlanks(Encrypted));
    } catch (const std::exception& Failure) {
      throw EPromptError(Format("Cannot decrypt prompt file %s: %s", Twin, Failure.what()));
    }
    // Under another key the padding check alone passes about once in 256, leaving bytes
    // that are no text; a prompt is sent inside JSON, which is UTF-8.
    if (!IsUtf8(Decrypted))
      throw EPromptError(
          Format("Cannot decrypt prompt file %s: the decrypted text is not valid UTF-8", Twin));
    Text = std::move(Decrypted);
    return true;
  }
  // Reached only when there is no twin, so a plain file that sits beside a twin is never read.
  if (!IsFile(Path)) return false;
  Text = ReadPromptFileText(Path);
  return true;
}

std::string GetVisionPrompt() {
  std::string Stored = StoredPrompt("vision");
  return Stored.empty() ? DefaultVisionPrompt() : Stored;
}

std::string GetStructuringPrompt(const std::string& OcrText) {
  const std::string Stored = StoredPrompt("structuring");
  if (Stored.empty()) return DefaultStructuringPrompt(OcrText);
  static constexpr std::string_view kPlaceholder = "{ocr_text}";
  std::string Out;
  size_t From = 0;
  // The search runs over Stored, not Out, so a placeholder inside OcrText stays as it is. Example:
  // "A{ocr_text}B{ocr_text}" with OcrText "x" gives "AxBx".
  for (size_t At = Stored.find(kPlaceholder); At != std::string::npos;
       At = Stored.find(kPlaceholder, From)) {
    Out.append(Stored, From, At - From);
    Out += OcrText;
    From = At + kPlaceholder.size();
  }
  Out.append(Stored, From, std::string::npos);
  return Out;
}

}  // namespace orv
