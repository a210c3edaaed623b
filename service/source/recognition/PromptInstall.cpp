/*
 * Runs the prompt maintenance commands that the process can be started with before the service
 * itself. HandlePromptCommandLine picks out a leading prompt switch, and RunPromptCommand
 * dispatches it and turns any exception into "ERROR: ..." and code 3; the process then ends with
 * that code. The database commands open and publish the store and run the PromptSync seeding under
 * a temporary reconcile mode. A check run then reads the flags that seeding set, while apply and
 * keep delete the encrypted twins. Encrypting writes a ".rxp" twin beside each ".txt" file.
 */
#include "recognition/PromptInstall.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/CryptoUtils.h"
#include "core/IniUtils.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "store/DbSqlite.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Expects an already lower-cased argument, so "--Prompts-Check" matches once the caller has
// lowered it.
bool IsPromptSwitch(const std::string& Lowered) {
  return Lowered == "--encrypt-prompts" || Lowered == "--prompts-check" ||
         Lowered == "--prompts-apply" || Lowered == "--prompts-keep";
}

// The regular files directly in Folder whose extension is Extension, sorted by name.
std::vector<fs::path> FilesWithExtension(const std::string& Folder, const std::string& Extension) {
  // The throwing directory_iterator constructor is used, so an unreadable folder raises and
  // reaches the handler in RunPromptCommand.
  std::vector<fs::path> Files;
  for (const fs::directory_entry& Entry : fs::directory_iterator(Folder))
    if (Entry.is_regular_file() && Entry.path().extension() == Extension)
      Files.push_back(Entry.path());
  std::sort(Files.begin(), Files.end());
  return Files;
}

// The byte-order mark goes first, and ReadPromptFileText drops it again when the twin is read. The
// stream state is tested after the flush, so a failed write raises EPromptError.
void WriteTwin(const fs::path& Path, const std::string& Encrypted) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << "\xEF\xBB\xBF" << Encrypted;
  Out.flush();
  if (!Out) throw EPromptError(Format("Cannot write %s", Path.string()));
}

}  // namespace

void ConsoleLine(const std::string& Text) {
  std::fwrite(Text.data(), 1, Text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool OpenPromptDatabase() {
  if (DatabaseModel()) return true;
  const std::string Path = SqliteDatabase();
  if (Path.empty()) {
    ConsoleLine("ERROR: no [sqlite] database configured; cannot reconcile prompts.");
    return false;
  }
  // Ownership passes to the published store, and Opened keeps only a raw pointer for
  // InitConnection, whose errors raise to the caller.
  auto Model = std::make_unique<TSQLiteModel>(Path, DatabaseKey());
  TSQLiteModel* Opened = Model.get();
  PublishDatabaseModel(std::move(Model));
  Opened->InitConnection();
  return true;
}

void ReconcilePrompts(TReconcileMode Mode) {
  struct TModeScope {
    explicit TModeScope(TReconcileMode Mode) { SetReconcileMode(Mode); }
    ~TModeScope() { SetReconcileMode(TReconcileMode::Seed); }
  };
  // The flags are cleared before the mode changes. The scope object puts the mode back to Seed on
  // return and also when SeedPrompts or SeedClassPrompts raise.
  ClearPromptCheckFlags();
  TModeScope Scope(Mode);
  SeedPrompts();
  SeedClassPrompts();
}

void DeleteRxpFiles() {
  const std::string Folder = ResolvePromptDir();
  if (Folder.empty()) return;
  for (const fs::path& Twin : FilesWithExtension(Folder, ".rxp")) {
    std::error_code Error;
    // remove returns false with no error for a file that is already gone, and that case is not
    // warned about.
    if (!fs::remove(Twin, Error) && Error)
      ConsoleLine("WARNING: could not delete " + Twin.string() + ": " + Error.message());
  }
}

int EncryptPromptFiles(const std::string& Folder) {
  std::error_code Error;
  // The error_code overload makes a missing or unreadable folder report false here instead of
  // raising.
  if (Folder.empty() || !fs::is_directory(Folder, Error)) {
    ConsoleLine("ERROR: prompt directory not found: " + Folder);
    return 3;
  }
  int Count = 0;
  // A failed read, encryption or write raises out of the loop, so the count line is printed only
  // when every file was encrypted.
  for (const fs::path& Plain : FilesWithExtension(Folder, ".txt")) {
    const fs::path Twin = fs::path(Plain).replace_extension(".rxp");
    WriteTwin(Twin, EncryptValue(ReadPromptFileText(Plain.string())));
    ConsoleLine("Encrypted " + Plain.filename().string() + " -> " + Twin.filename().string());
    ++Count;
  }
  ConsoleLine(Format("Encrypted %d prompt file(s) in %s", Count, Folder));
  return 0;
}

int CheckPrompts() {
  if (!OpenPromptDatabase()) return 3;
  ReconcilePrompts(TReconcileMode::Check);
  // Differences outrank missing prompts, so a run that finds both returns 1.
  if (PromptsDiffer()) return 1;
  if (PromptsMissing()) return 2;
  return 0;
}

int ApplyShippedPrompts() {
  if (!OpenPromptDatabase()) return 3;
  ReconcilePrompts(TReconcileMode::Apply);
  // Once reconciled, the twins are removed, so later reads of these prompts use the plain ".txt"
  // files when present.
  DeleteRxpFiles();
  ConsoleLine("Prompt defaults applied to database.");
  return 0;
}

int KeepLocalPrompts() {
  if (!OpenPromptDatabase()) return 3;
  ReconcilePrompts(TReconcileMode::Keep);
  DeleteRxpFiles();
  ConsoleLine("Kept existing database prompts; new defaults seeded where missing.");
  return 0;
}

std::optional<int> RunPromptCommand(const std::vector<std::string>& Args) {
  if (Args.empty()) return std::nullopt;
  const std::string Switch = LowerAscii(Args[0]);
  if (!IsPromptSwitch(Switch)) return std::nullopt;
  try {
    if (Switch == "--encrypt-prompts")
      return EncryptPromptFiles(Args.size() > 1 ? Args[1] : ResolvePromptDir());
    if (Switch == "--prompts-check") return CheckPrompts();
    if (Switch == "--prompts-apply") return ApplyShippedPrompts();
    return KeepLocalPrompts();
  } catch (const std::exception& Error) {
    ConsoleLine(std::string("ERROR: ") + Error.what());
    return 3;
  }
}

void HandlePromptCommandLine(int ArgC, char** ArgV) {
  // Skips the program name, and with ArgC 0 the range is empty. Example: ArgV {"svc",
  // "--prompts-check"} gives Args {"--prompts-check"}.
  const std::vector<std::string> Args(ArgV + std::min(ArgC, 1), ArgV + ArgC);
  if (Args.empty() || !IsPromptSwitch(LowerAscii(Args[0]))) return;
  // The log file is not open yet; its lines would otherwise reach the console.
  SetLogEcho(false);
  // The switch was already checked, so value_or(0) never applies. _Exit skips destructors and
  // atexit handlers, which is why the log is closed and every stream flushed first.
  const int Code = RunPromptCommand(Args).value_or(0);
  CloseLogFile();
  std::fflush(nullptr);
  std::_Exit(Code);
}

}  // namespace orv
