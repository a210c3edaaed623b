/*
 * Keeps each stored prompt in step with its shipped file or a pushed text by comparing hashes of
 * normalised text against a per-key baseline. A process-wide atomic mode decides what SeedPrompt
 * does. The command path sets that mode around SeedPrompts and SeedClassPrompts and reads the two
 * check flags afterwards, while a normal start runs the same calls in Seed mode. Adopt writes a
 * text and its baseline together, which is how a local edit is later told apart from an adopted
 * default. InstallPushedPrompt applies the same baseline rule to pushed texts.
 */
#include "recognition/PromptSync.h"

#include <atomic>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "recognition/TavikClassPrompts.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

// The flags only go from false to true between calls to ClearPromptCheckFlags.
std::atomic<TReconcileMode> GMode{TReconcileMode::Seed};
std::atomic<bool> GDiffers{false};
std::atomic<bool> GMissing{false};

// Raises rather than returning null, so every operation below fails with EPromptError before
// touching anything when no store is published.
TDatabaseModel& Store() {
  TDatabaseModel* Model = DatabaseModel();
  if (!Model) throw EPromptError("The database is not open");
  return *Model;
}

// Stores Text and makes its hash the baseline.
void Adopt(TDatabaseModel& Model, const std::string& Key, const std::string& Text) {
  // Text and baseline are set together, so the hash of the stored text equals its baseline, which
  // marks it as not locally edited.
  Model.SavePromptToDB(Key, Text);
  Model.SetPromptDefaultHash(Key, PromptTextHash(Text));
}

}  // namespace

void SetReconcileMode(TReconcileMode Mode) { GMode = Mode; }
TReconcileMode ReconcileMode() { return GMode; }

void ClearPromptCheckFlags() {
  GDiffers = false;
  GMissing = false;
}
bool PromptsDiffer() { return GDiffers; }
bool PromptsMissing() { return GMissing; }

std::string NormalizePromptText(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    // Example: "a\r\r\nb \n" gives "a\n\nb". The lone CR becomes LF, the CR LF pair becomes one
    // LF, and the trailing blank and LF are trimmed; leading blanks are kept.
    if (Text[Index] == '\r') {
      if (Index + 1 < Text.size() && Text[Index + 1] == '\n') ++Index;
      Out += '\n';
    } else {
      Out += Text[Index];
    }
  }
  while (!Out.empty() && static_cast<unsigned char>(Out.back()) <= 0x20) Out.pop_back();
  return Out;
}

std::string PromptTextHash(std::string_view Text) {
  const std::string Normal = NormalizePromptText(Text);
  return Sha256Hex(Normal);
}

void SeedPrompt(const std::string& Key, const std::string& ShippedFile,
                const std::string& BuiltInDefault) {
  TDatabaseModel& Model = Store();
  // Read before the shipped file, so the catch below can tell whether a stored copy exists.
  const std::string Stored = Model.GetPrompt(Key);
  std::string Shipped;
  bool HasShipped = false;
  try {
    HasShipped = ReadShippedPromptFile(ShippedFile, Shipped);
  } catch (const EPromptError& Error) {
    // At a start the stored prompt serves on: a damaged file, or one encrypted under another
    // key, must not stop the service. A prompt with no stored copy, and the prompt
    // commands, still fail on it.
    if (ReconcileMode() != TReconcileMode::Seed || Stored.empty()) throw;
    LogFmt("ERROR: %s; keeping the stored %s prompt", Error.what(), Key);
    return;
  }
  switch (ReconcileMode()) {
    case TReconcileMode::Seed:
      // Seed never touches a key that already has text, so a local edit survives every start.
      if (!Stored.empty()) return;
      if (HasShipped) {
        Adopt(Model, Key, Shipped);
        LogFmt("Seeded %s prompt from shipped default", Key);
      } else if (!BuiltInDefault.empty()) {
        Adopt(Model, Key, BuiltInDefault);
        LogFmt("Seeded built-in default for %s prompt", Key);
      }
      return;
    case TReconcileMode::Check:
      // A key without a shipped file is never flagged, whatever is stored.
      if (!HasShipped) return;
      if (Stored.empty())
        GMissing = true;
      else if (PromptTextHash(Shipped) != PromptTextHash(Stored))
        GDiffers = true;
      return;
    case TReconcileMode::Apply:
      // The shipped text replaces any stored text, local edits included. The built-in default only
      // fills an empty key, and without a log line.
      if (HasShipped) {
        Adopt(Model, Key, Shipped);
        LogFmt("Applied shipped default for %s prompt", Key);
      } else if (Stored.empty() && !BuiltInDefault.empty()) {
        Adopt(Model, Key, BuiltInDefault);
      }
      return;
    case TReconcileMode::Keep:
      if (!HasShipped) return;
      // The stored text stays and only the baseline moves, so the text now counts as a local edit
      // unless it matches the shipped one.
      if (!Stored.empty()) {
        Model.SetPromptDefaultHash(Key, PromptTextHash(Shipped));
        LogFmt("Kept local %s prompt; baseline advanced to shipped default", Key);
      } else {
        Adopt(Model, Key, Shipped);
        LogFmt("Seeded new %s prompt from shipped default", Key);
      }
      return;
  }
}

void SeedPrompts() {
  SeedPrompt("vision", FindPromptFile("prompt_vision.txt"), DefaultVisionPrompt());
  // The built-in structuring default is built around the literal placeholder, so the stored text
  // keeps "{ocr_text}" for GetStructuringPrompt to fill.
  SeedPrompt("structuring", FindPromptFile("prompt_structuring.txt"),
             DefaultStructuringPrompt("{ocr_text}"));
}

void SeedClassPrompts() {
  static const std::pair<const char*, const char*> kBlocks[] = {
      {"class_base_rules", "base_rules.txt"},
      {"class_schema", "schema.txt"},
      {"class_final_checks", "final_checks.txt"},
      {"class_default", "default.txt"},
      {"class_names", "class_names.txt"}};
  for (const auto& [Key, File] : kBlocks)
    SeedPrompt(Key, PromptFilePath(File), GetClassPromptDefault(Key));
  // The twelve rule keys have no built-in default, so in Seed mode a key with neither stored text
  // nor a file stays unstored.
  for (int Id = 1; Id <= 12; ++Id)
    SeedPrompt(Format("class_rules_%d", Id), PromptFilePath(Format("class%d.txt", Id)), "");
}

int InstallPushedPrompt(const std::string& Key, const std::string& Text, bool Reapply) {
  TDatabaseModel& Model = Store();
  const std::string Pushed = PromptTextHash(Text);
  const std::string Stored = Model.GetPrompt(Key);
  if (Stored.empty()) {
    Adopt(Model, Key, Text);
    LogFmt("Control plane: installed %s prompt", Key);
    return kPushInstalled;
  }
  const std::string StoredHash = PromptTextHash(Stored);
  // Hashes of normalised text are compared, so a push that differs only in line endings or
  // trailing blanks counts as unchanged and the stored text is not rewritten.
  if (StoredHash == Pushed) {
    Model.SetPromptDefaultHash(Key, Pushed);
    return kPushUnchanged;
  }
  // A key that never got a baseline has an empty one, which no hash equals.
  const bool Edited = Model.GetPromptDefaultHash(Key) != StoredHash;
  if (Edited && !Reapply) {
    Model.SetPromptDefaultHash(Key, Pushed);
    LogFmt("Control plane: kept locally edited %s prompt; baseline advanced", Key);
    return kPushKeptLocalEdit;
  }
  Adopt(Model, Key, Text);
  if (Edited)
    LogFmt("Control plane: replaced locally edited %s prompt (reapply requested by admin)", Key);
  else
    LogFmt("Control plane: updated %s prompt", Key);
  return kPushUpdated;
}

std::string PromptApplyResultName(int Result) {
  // Checked in this order, so 0 and 1 fall through to "applied".
  if (Result == kPushUnchanged) return "unchanged";
  if (Result == kPushKeptLocalEdit) return "skipped_local_edit";
  if (Result >= 4) return "unknown";
  return "applied";
}

void SavePrompt(const std::string& PromptType, const std::string& Text) {
  if (PromptType != "vision" && PromptType != "structuring")
    throw EPromptError(Format("Unknown prompt type: %s", PromptType));
  // Only the text is written and the baseline stays, so a saved text whose hash differs from it
  // counts as a local edit for later pushes.
  Store().SavePromptToDB(PromptType, Text);
  LogFmt("Saved %s prompt to database", PromptType);
}

}  // namespace orv
