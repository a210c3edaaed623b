/*
 * Loads, keeps and rewrites the service's INI configuration. TIniFile parses text into ordered
 * sections and entries, answers case-insensitive typed reads, and saves through a temporary file
 * that is renamed over the target. LocateConfiguration resets the loader's modules to built-in
 * values and picks the file in the working folder or else beside the executable. LoadConfiguration
 * then feeds each section to the other modules' setters, encrypting plaintext secrets in the file
 * as it goes. Values owned here live in one lock-guarded state record; each writer rereads the
 * file under a separate write lock, changes its part and saves, so no TIniFile is kept between
 * calls.
 */
#include "core/IniUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <iterator>

#include "api/ViewerBackend.h"
#include "controlplane/ControlPlane.h"
#include "core/CryptoUtils.h"
#include "core/LogMask.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/Notifier.h"
#include "intake/EFaxSource.h"
#include "intake/RingCentralSource.h"
#include "intake/SRFaxSource.h"
#include "kroll/KrollBackend.h"
#include "kroll/KrollBackendHttp.h"
#include "kroll/ReconcileQueue.h"
#include "kroll/link/KrollConn.h"
#include "platform/ProgramData.h"
#include "recognition/ImageMagickPreprocessor.h"
#include "recognition/InferenceQueue.h"
#include "recognition/LlamaHealthMonitor.h"
#include "recognition/LlamaServerManager.h"
#include "recognition/PharmacyOverrides.h"
#include "recognition/PromptLoader.h"
#include "recognition/RxClassifier.h"
#include "recognition/TavikBackend.h"
#include "recognition/TavikClient.h"
#include "recognition/TesseractOCR.h"

namespace orv {

namespace {

// Built-in values that apply when neither the file nor the environment sets them.
constexpr const char* kBuiltInDatabaseKey = "k7orv2x9q";
// Admin password used when the file sets none; IsBuiltInAdminPassword compares against it, and
// ReadSensitiveValue leaves a value equal to it unencrypted.
constexpr const char* kBuiltInAdminPassword = "orvan";
constexpr const char* kFileName = "orvanta.ini";
// The kinds whose versions are kept as [control_plane] applied_<kind>; LoadAppliedVersions reads
// exactly these, so a kind outside this list is not restored on the next load.
constexpr const char* kAppliedKinds[] = {"prompts", "classifier", "config", "site"};

// Values owned by this module rather than by another module's setter; every field is read and
// written under Lock, and the accessors return copies.
struct TIniState {
  std::mutex Lock;
  std::string ConfigFolder;
  std::string ConfigFilePath;
  // An empty optional until LocateConfiguration starts a report; before that, AddReport drops its
  // lines and LogConfigSummary logs nothing.
  std::optional<std::vector<std::string>> Report;
  std::string SqliteDatabase;
  std::string AdminPassword = kBuiltInAdminPassword;
  std::string AccessCode;
  std::string TlsCaFile;
  TImageSourceSettings ImageSource;
  std::vector<std::string> InferenceNodes;
  std::string GatewayUrl;
  std::vector<std::string> GatewayNodes;
  // Which list GatewayNodes came from: "control_plane", "inference", or empty when neither gave a
  // node.
  std::string GatewayNodesSource;
  std::string PreferredNode;
  // Pairs of lowercase kind and version text, in kAppliedKinds order after a load; an empty
  // version is never kept.
  std::vector<std::pair<std::string, std::string>> AppliedVersions;
};

TIniState& State() {
  // Allocated once and never deleted, so calls made while statics are being destroyed still find
  // it.
  static TIniState* Instance = new TIniState;  // lives to process end
  return *Instance;
}

// Serializes the writers' reread-change-save of the file so that two writers never lose each
// other's change; the save inside LoadConfiguration does not take it.
std::mutex GConfigWriteLock;
// Guards only GProxyApiKeys, separately from the state lock.
std::mutex GProxyKeysLock;
std::vector<std::string> GProxyApiKeys;

std::string Trim(std::string_view Text) { return std::string(TrimBlanks(Text)); }

// Case-insensitive membership test, used to drop repeated nodes.
bool ContainsText(const std::vector<std::string>& List, std::string_view Text) {
  return std::any_of(List.begin(), List.end(),
                     [&](const std::string& Item) { return SameTextIgnoringCase(Item, Text); });
}

// Console lines of the loader go to standard output only, never to the service log.
void Print(const std::string& Line) {
  std::fwrite(Line.data(), 1, Line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A line is kept only while a report exists, that is, after LocateConfiguration has started one.
void AddReport(const std::string& Line) {
  std::lock_guard Lock(State().Lock);
  if (State().Report) State().Report->push_back(Line);
}

// False for a missing path, a folder or any error, so a directory is never taken for a file.
bool FileExists(const std::string& Path) {
  std::error_code Error;
  return std::filesystem::is_regular_file(Path, Error);
}

// Expects Low <= High; e.g. Clamp(700, 50, 600) gives 600.
int Clamp(int Value, int Low, int High) { return std::min(std::max(Value, Low), High); }

// A decimal that is not above 0 becomes 0; 1 or more becomes 1.
double ClampUnit(double Value) {
  // The negated test also sends NaN to 0, because every comparison with NaN is false; e.g. 0.45
  // stays 0.45.
  if (!(Value > 0)) return 0;
  return Value >= 1 ? 1 : Value;
}

// Where the writers save: in the loaded file's folder, which ends in '/'. With no file loaded, it
// is the working folder, or "./" if that cannot be read.
std::string WriterPath() {
  const std::string Folder = ConfigFolder();
  if (!Folder.empty()) return Folder + kFileName;
  std::error_code Error;
  const std::filesystem::path Working = std::filesystem::current_path(Error);
  return Error ? std::string("./") + kFileName : (Working / kFileName).string();
}

// Puts the settings of the modules that the loader fills back to their built-in state, so a key
// missing from the next file cannot keep a value from an earlier load. The other setters run
// before the state lock is taken.
void ApplyCompiledDefaults() {
  SetUplinkSettings({});
  SetRelaySettings({});
  SetKrollLinkSettings({});
  SetReconcileSettings({});
  SetSRFaxSettings({});
  SetViewerWebSettings({});
  SetLogDebug(false);
  SetLogConfiguredPath("");
  SetEFaxSettings({});
  SetRingCentralSettings({});
  SetRingCentralCursor({});
  SetTavikClientSettings({});
  SetTavikBackendSettings({});
  SetBackendUrl("");
  SetBackendKey("");
  SetInferenceApiKeyDerived(false);
  SetInferenceUrlConfigured(false);
  SetHealthCheckSettings({});
  SetLlamaServerConfig({});
  SetClassifierSettings({});
  SetPromptDir("");
  SetControlPlaneEnabledFlag(false);
  SetControlPlaneSettings({});
  SetPharmacyOverridesEnabled(true);
  SetTesseractSettings({});
  SetImageMagickSettings({});
  SetInferenceProxySettings({});
  SetNotificationSettings({});
  SetProxyApiKeys({});
  std::lock_guard Lock(State().Lock);
  TIniState& S = State();
  // Clearing ConfigFolder makes writers fall back to the working folder until a file is loaded;
  // ConfigFilePath and TlsCaFile are not reset here.
  S.ConfigFolder.clear();
  S.SqliteDatabase.clear();
  S.AdminPassword = kBuiltInAdminPassword;
  S.AccessCode.clear();
  S.ImageSource = {};
  S.InferenceNodes.clear();
  S.GatewayUrl.clear();
  S.GatewayNodes.clear();
  S.GatewayNodesSource.clear();
  S.PreferredNode.clear();
  S.AppliedVersions.clear();
}

std::vector<std::string> SplitNodes(std::string_view Text) {
  std::vector<std::string> Nodes;
  size_t Start = 0;
  // The <= bound lets the piece after the last separator be read; empty text yields an empty list.
  while (Start <= Text.size()) {
    size_t End = Text.find_first_of(",;", Start);
    if (End == std::string_view::npos) End = Text.size();
    const std::string Node = NormalizeNodeUrl(Text.substr(Start, End - Start));
    if (!Node.empty() && !ContainsText(Nodes, Node)) Nodes.push_back(Node);
    Start = End + 1;
  }
  return Nodes;
}

// ToText writes values verbatim, so a CR or LF would end the entry early and the rest would be
// parsed as further lines, even as a new section.
void CheckNoLineBreak(std::string_view Section, std::string_view Key, std::string_view Value) {
  if (Value.find_first_of("\r\n") != std::string_view::npos) {
    throw EConfigError(Format("Configuration value [%s].%s contains a line break", Section, Key));
  }
}

}  // namespace

// ---- TIniFile ----

TIniFile TIniFile::FromText(std::string_view Text) {
  // Drops a UTF-8 byte order mark so that the first section header is still recognized.
  if (Text.substr(0, 3) == "\xEF\xBB\xBF") Text.remove_prefix(3);
  TIniFile Ini;
  TSection* Current = nullptr;
  size_t Start = 0;
  // Lines before the first header, blank lines and lines starting with ';' are not kept, so ToText
  // does not write them back.
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos) End = Text.size();
    const std::string Line = Trim(Text.substr(Start, End - Start));
    Start = End + 1;
    if (Line.empty() || Line.front() == ';') continue;
    if (Line.front() == '[' && Line.back() == ']') {
      const std::string Name = Trim(std::string_view(Line).substr(1, Line.size() - 2));
      const bool Repeated = Ini.SectionExists(Name);
      // A header whose name already exists (ignoring case) leaves Current null, so every line
      // under it is skipped and the first section of that name wins. Current points at the last
      // element, and the next emplace_back reassigns it.
      Current = Repeated ? nullptr : &Ini.FSections.emplace_back(TSection{Name, {}});
      continue;
    }
    if (!Current) continue;
    const size_t Equals = Line.find('=');
    if (Equals == std::string::npos) {
      // A line without '=' is kept as a bare entry; reads never find it, but it is written back as
      // it was.
      Current->Entries.push_back({Line, "", false});
    } else {
      // Splits at the first '=', so the value may itself contain '='; key and value are both
      // trimmed.
      Current->Entries.push_back(
          {Trim(std::string_view(Line).substr(0, Equals)), Trim(std::string_view(Line).substr(Equals + 1)), true});
    }
  }
  return Ini;
}

TIniFile TIniFile::FromFile(const std::string& Path) {
  std::error_code Error;
  // A missing file reads as empty, so every read returns its default. A path that exists but is
  // not a regular file, or cannot be opened, throws.
  if (!std::filesystem::exists(Path, Error)) return TIniFile();
  std::ifstream File(Path, std::ios::binary);
  if (!File.is_open() || !std::filesystem::is_regular_file(Path, Error)) {
    throw EConfigError(Format("Cannot read configuration file \"%s\"", Path));
  }
  const std::string Text((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  // Only a hard stream error fails here; reaching end of file is the normal stop.
  if (File.bad()) throw EConfigError(Format("Cannot read configuration file \"%s\"", Path));
  return FromText(Text);
}

bool TIniFile::SectionExists(std::string_view Section) const {
  return std::any_of(FSections.begin(), FSections.end(), [&](const TSection& Item) {
    return SameTextIgnoringCase(Item.Name, Section);
  });
}

// Section and key match ignoring case. Returns the first valued entry of the first matching
// section; bare entries never match.
const TIniFile::TEntry* TIniFile::Find(std::string_view Section, std::string_view Key) const {
  for (const TSection& Item : FSections) {
    if (!SameTextIgnoringCase(Item.Name, Section)) continue;
    for (const TEntry& Entry : Item.Entries) {
      if (Entry.HasValue && SameTextIgnoringCase(Entry.Key, Key)) return &Entry;
    }
    return nullptr;
  }
  return nullptr;
}

bool TIniFile::ValueExists(std::string_view Section, std::string_view Key) const {
  return Find(Section, Key) != nullptr;
}

// The stored text is returned even when it is empty ("key="); Default applies only when the key is
// absent.
std::string TIniFile::ReadString(std::string_view Section, std::string_view Key, std::string_view Default) const {
  const TEntry* Entry = Find(Section, Key);
  return Entry ? Entry->Value : std::string(Default);
}

// Accepts an optional sign, then decimal, "0x"/"0X" hex or "$" hex; e.g. "-0x1F" gives -31 and
// "$FF" gives 255. Trailing text, no digits, or a result outside 32-bit int gives Default.
int TIniFile::ReadInteger(std::string_view Section, std::string_view Key, int Default) const {
  const TEntry* Entry = Find(Section, Key);
  if (!Entry) return Default;
  std::string_view Text = Entry->Value;
  bool Negative = false;
  if (!Text.empty() && (Text.front() == '-' || Text.front() == '+')) {
    Negative = Text.front() == '-';
    Text.remove_prefix(1);
  }
  int Base = 10;
  // Needs a digit after "0x": "0x" alone is parsed as decimal "0" with "x" left over, and so
  // returns Default.
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Text.remove_prefix(2);
  } else if (!Text.empty() && Text.front() == '$') {
    Base = 16;
    Text.remove_prefix(1);
  }
  long long Value = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, Base);
  if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size()) return Default;
  if (Negative) Value = -Value;
  // The range check comes after negation, so -2147483648 is accepted while 2147483648 is not.
  if (Value < INT32_MIN || Value > INT32_MAX) return Default;
  return static_cast<int>(Value);
}

double TIniFile::ReadFloat(std::string_view Section, std::string_view Key, double Default) const {
  const TEntry* Entry = Find(Section, Key);
  if (!Entry) return Default;
  std::string_view Text = Entry->Value;
  // from_chars does not accept a leading '+', so it is removed here; the decimal point is always
  // '.', whatever the locale.
  if (!Text.empty() && Text.front() == '+') Text.remove_prefix(1);
  double Value = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  // from_chars also parses "inf" and "nan", so the finiteness test sends those to Default as well.
  if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size() || !std::isfinite(Value)) {
    return Default;
  }
  return Value;
}

// Default goes through the same test, so callers pass "Yes" or "No" as text. Only yes, true or on
// (in any case) count as true; "1" is false.
bool TIniFile::ReadBool(std::string_view Section, std::string_view Key, std::string_view Default) const {
  const std::string Value = LowerAscii(ReadString(Section, Key, Default));
  return Value == "yes" || Value == "true" || Value == "on";
}

// Changes the first valued entry in place, so its position is kept. Otherwise it appends to the
// section, creating the section at the end if needed. Only this object changes; SaveToFile writes
// it.
void TIniFile::WriteString(std::string_view Section, std::string_view Key, std::string_view Value) {
  auto Found = std::find_if(FSections.begin(), FSections.end(), [&](const TSection& Item) {
    return SameTextIgnoringCase(Item.Name, Section);
  });
  TSection& Target = Found != FSections.end() ? *Found : FSections.emplace_back(TSection{std::string(Section), {}});
  for (TEntry& Entry : Target.Entries) {
    if (Entry.HasValue && SameTextIgnoringCase(Entry.Key, Key)) {
      Entry.Value = Value;
      return;
    }
  }
  Target.Entries.push_back({std::string(Key), std::string(Value), true});
}

void TIniFile::WriteInteger(std::string_view Section, std::string_view Key, int Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(std::string_view Section, std::string_view Key, bool Value) {
  // Writes "yes" or "no", which ReadBool reads back.
  WriteString(Section, Key, Value ? "yes" : "no");
}

// Lets SaveToFile decide whether the new file keeps the old file's permissions.
bool TIniFile::HoldsEncryptedValue() const {
  for (const TSection& Item : FSections) {
    for (const TEntry& Entry : Item.Entries) {
      if (Entry.HasValue && IsEncryptedValue(Entry.Value)) return true;
    }
  }
  return false;
}

// Each section is followed by one blank line; entries keep their order and their key text as
// stored.
std::string TIniFile::ToText() const {
  std::string Text;
  for (const TSection& Item : FSections) {
    Text += "[" + Item.Name + "]\n";
    for (const TEntry& Entry : Item.Entries) {
      Text += Entry.HasValue ? Entry.Key + "=" + Entry.Value + "\n" : Entry.Key + "\n";
    }
    Text += "\n";
  }
  return Text;
}

void TIniFile::SaveToFile(const std::string& Path) const {
  const std::string Text = ToText();
  // The temporary file sits beside the target, so the final rename swaps it in within one file
  // system, and a reader sees either the old text or the new text, never a part of it.
  std::string Temp = Path + ".XXXXXX";
  const int Fd = mkstemp(Temp.data());
  if (Fd < 0) {
    throw EConfigError(Format("Cannot save configuration file \"%s\": %s", Path, std::strerror(errno)));
  }
  // A file with "ENC:" values stays owner-only whatever the old one allowed (the key that
  // opens them is shared); any other keeps the old file's permissions, else owner-only.
  struct stat Old {};
  if (!HoldsEncryptedValue() && stat(Path.c_str(), &Old) == 0) fchmod(Fd, Old.st_mode & 07777);
  const char* Data = Text.data();
  size_t Left = Text.size();
  int Failure = 0;
  // write may store fewer bytes than asked or be interrupted; the loop resumes after partial
  // writes, retries on EINTR and stops at the first other error.
  while (Left > 0 && !Failure) {
    const ssize_t Done = write(Fd, Data, Left);
    if (Done < 0) {
      if (errno != EINTR) Failure = errno;
      continue;
    }
    Data += Done;
    Left -= static_cast<size_t>(Done);
  }
  // Data is flushed to disk before the rename, so the target name only ever points at fully
  // written data.
  if (!Failure && fsync(Fd) != 0) Failure = errno;
  if (close(Fd) != 0 && !Failure) Failure = errno;
  if (!Failure && rename(Temp.c_str(), Path.c_str()) != 0) Failure = errno;
  // Any failure removes the temporary file and leaves the target as it was.
  if (Failure) {
    unlink(Temp.c_str());
    throw EConfigError(Format("Cannot save configuration file \"%s\": %s", Path, std::strerror(Failure)));
  }
}

// ---- Module state ----

std::vector<std::string> ConfigReportLines() {
  // Empty when no location pass has run.
  std::lock_guard Lock(State().Lock);
  return State().Report.value_or(std::vector<std::string>());
}

std::string ConfigFolder() {
  std::lock_guard Lock(State().Lock);
  return State().ConfigFolder;
}

std::string ConfigFilePath() {
  std::lock_guard Lock(State().Lock);
  return State().ConfigFilePath;
}

std::string ConfigWriterPath() { return WriterPath(); }

// A non-empty ORVANTA_DB_KEY wins; otherwise the built-in key is used.
std::string DatabaseKey() {
  const char* Env = std::getenv("ORVANTA_DB_KEY");
  return Env && *Env ? Env : kBuiltInDatabaseKey;
}

void LogBuiltInKeyWarnings() {
  const char* DbKey = std::getenv("ORVANTA_DB_KEY");
  if (!DbKey || !*DbKey)
    Log("WARNING: ORVANTA_DB_KEY is not set: the database is encrypted with the built-in key that "
        "every installation shares; a site must set its own key in ORVANTA_DB_KEY");
  if (UsesBuiltInKey())
    Log("WARNING: ORVANTA_ENC_KEY is not set: \"ENC:\" values are encrypted with the built-in "
        "key that every installation shares; a site must set its own key in ORVANTA_ENC_KEY");
}

std::string SqliteDatabase() {
  std::lock_guard Lock(State().Lock);
  return State().SqliteDatabase;
}

void SetSqliteDatabase(const std::string& Path) {
  std::lock_guard Lock(State().Lock);
  State().SqliteDatabase = Path;
}

std::string AdminPassword() {
  std::lock_guard Lock(State().Lock);
  return State().AdminPassword;
}

void SetAdminPassword(const std::string& Password) {
  std::lock_guard Lock(State().Lock);
  State().AdminPassword = Password;
}

// True only for the exact built-in text; case matters.
bool IsBuiltInAdminPassword(std::string_view Password) { return Password == kBuiltInAdminPassword; }

std::string AccessCode() {
  std::lock_guard Lock(State().Lock);
  return State().AccessCode;
}

void SetAccessCode(const std::string& Code) {
  std::lock_guard Lock(State().Lock);
  State().AccessCode = Code;
}

std::string TlsCaFile() {
  std::lock_guard Lock(State().Lock);
  return State().TlsCaFile;
}

void SetTlsCaFile(const std::string& Path) {
  std::lock_guard Lock(State().Lock);
  State().TlsCaFile = Path;
}

TImageSourceSettings GetImageSourceSettings() {
  std::lock_guard Lock(State().Lock);
  return State().ImageSource;
}

void SetImageSourceSettings(const TImageSourceSettings& Settings) {
  std::lock_guard Lock(State().Lock);
  State().ImageSource = Settings;
}

// Returns a copy, so the caller iterates without holding the lock.
std::vector<std::string> GetProxyApiKeys() {
  std::lock_guard Lock(GProxyKeysLock);
  return GProxyApiKeys;
}

void SetProxyApiKeys(const std::vector<std::string>& Keys) {
  std::lock_guard Lock(GProxyKeysLock);
  GProxyApiKeys = Keys;
}

// ---- Helpers of loading ----

bool IsSensitiveKey(std::string_view Section, std::string_view Key) {
  // Section and key are matched against this fixed list, ignoring case; WriteConfigValue encrypts
  // any non-empty value for a listed pair.
  static const std::pair<const char*, const char*> kPairs[] = {
      {"inference", "api_key"},       {"admin", "password"},           {"access", "code"},
      {"srfax", "access_pwd"},        {"efax", "api_key"},             {"ringcentral", "client_secret"},
      {"ringcentral", "jwt_token"},   {"notifications", "smtp_password"}, {"inference_proxy", "api_keys"},
      {"control_plane", "api_key"},   {"kroll", "scode"},              {"kroll", "auth_value"},
      {"kroll", "password"},
      // The pass phrase of the server's TLS key is a secret like the others.
      {"viewer_web", "key_password"}};
  return std::any_of(std::begin(kPairs), std::end(kPairs), [&](const auto& Pair) {
    return SameTextIgnoringCase(Section, Pair.first) && SameTextIgnoringCase(Key, Pair.second);
  });
}

// Returns the plaintext while moving the file toward encrypted storage. An encrypted value is
// decrypted; a plaintext one is encrypted into Ini, and Changed is set so that LoadConfiguration
// saves the file at the end.
std::string ReadSensitiveValue(TIniFile& Ini, std::string_view Section, std::string_view Key,
                               std::string_view Default, bool& Changed) {
  const std::string Value = Ini.ReadString(Section, Key, Default);
  // Empty values and values equal to Default stay in plaintext in the file and set no change; e.g.
  // an admin password left at the built-in default is never encrypted.
  if (Value.empty() || Value == Default) return Value;
  if (IsEncryptedValue(Value)) {
    try {
      // A value that cannot be decrypted is used as empty, and the file keeps the encrypted text.
      return DecryptValue(Value);
    } catch (const std::exception& Error) {
      Print(Format("WARNING: Failed to decrypt [%s].%s: %s \xE2\x80\x94 treating as empty", Section, Key, Error.what()));
      return {};
    }
  }
  try {
    Ini.WriteString(Section, Key, EncryptValue(Value));
    Changed = true;
    Print(Format("Encrypted sensitive config value [%s].%s", Section, Key));
  } catch (const std::exception& Error) {
    // If encryption fails, the plaintext is still used and stays in the file.
    Print(Format("WARNING: Failed to encrypt [%s].%s: %s", Section, Key, Error.what()));
  }
  return Value;
}

// An absolute path is returned unchecked. A relative one is tried beside the executable, then in
// the working folder, and the first existing file wins. A relative path found in neither place
// gives empty text, so callers see it as unset.
std::string ResolveConfigPath(std::string_view Path) {
  const std::string Value = Trim(Path);
  if (Value.empty() || Value.front() == '/') return Value;
  const std::string BesideExe = ExecutableFolder() + Value;
  if (FileExists(BesideExe)) return BesideExe;
  std::error_code Error;
  const std::filesystem::path Working = std::filesystem::current_path(Error);
  if (!Error && FileExists((Working / Value).string())) return (Working / Value).string();
  return {};
}

// The trimmed telephone, a hyphen, then the hex SHA-256 of the code's bytes; e.g. " 12345 " gives
// "12345-" followed by the hash digits. Empty inputs still give a result.
std::string DeriveInferenceApiKey(std::string_view StoreTelephone, std::string_view SCode) {
  const TBytes Code(SCode.begin(), SCode.end());
  return Trim(StoreTelephone) + "-" + BytesSha256Hex(Code);
}

// ---- Locating and loading ----

void LocateConfiguration() {
  std::error_code Error;
  const std::filesystem::path Working = std::filesystem::current_path(Error);
  // If the working folder cannot be read, "." is used in its place.
  LocateConfiguration(Error ? std::string(".") : Working.string(), ExecutableFolder());
}

void LocateConfiguration(const std::string& WorkingDir, const std::string& ExeDir) {
  // Every pass starts from built-in values and a fresh report, so a second call does not mix
  // files.
  ApplyCompiledDefaults();
  {
    std::lock_guard Lock(State().Lock);
    State().Report.emplace();
  }
  AddReport(Format("Config: working dir  = \"%s\"", WorkingDir));
  AddReport(Format("Config: executable dir = \"%s\"", ExeDir));

  const std::string WorkingFile = (std::filesystem::path(WorkingDir) / kFileName).string();
  std::string ExeFolder = ExeDir;
  // Adds a '/' when ExeDir does not end in one, so the file name can be appended.
  if (!ExeFolder.empty() && ExeFolder.back() != '/') ExeFolder += '/';
  const std::string ExeFile = ExeFolder + kFileName;
  struct TCandidate {
    const std::string& Path;
    const char* Found;
    const char* Missing;
  };
  const TCandidate Candidates[] = {
      {WorkingFile, "Config: found working-dir file, loading ", "Config: no working-dir file at "},
      {ExeFile, "Config: found executable-dir file, loading ", "Config: no executable-dir file at "}};
  // The working-folder file is tried first, and only the first existing file is loaded.
  // ConfigFilePath is set before each test, so with no file it ends as the executable-folder path.
  // ConfigFolder then stays empty, and SaveRingCentralCursor and SaveNotificationSettings do
  // nothing.
  for (const TCandidate& Candidate : Candidates) {
    {
      std::lock_guard Lock(State().Lock);
      State().ConfigFilePath = Candidate.Path;
    }
    if (FileExists(Candidate.Path)) {
      Print("Loading configuration file from " + Candidate.Path);
      AddReport(Candidate.Found + Candidate.Path);
      LoadConfiguration(Candidate.Path);
      return;
    }
    Print("There is no configuration file at " + Candidate.Path);
    // Only the last candidate's miss notes that compiled defaults remain in force.
    AddReport(Candidate.Missing + Candidate.Path + (&Candidate == &Candidates[1] ? " - using compiled defaults" : ""));
  }
}

// Reads the file's sections into the modules' setters, with each value placed after the values it
// depends on. The derived API key needs the [kroll] telephone and code, context_size and the proxy
// time-out default to client values read earlier, and the status prints test settings that are
// already stored.
void LoadConfiguration(const std::string& Path) {
  bool Changed = false;
  {
    std::lock_guard Lock(State().Lock);
    std::error_code Error;
    const std::filesystem::path Absolute = std::filesystem::absolute(Path, Error);
    // ConfigFolder always ends in '/' so that WriterPath can append the file name; if absolute()
    // fails, the path is used as given.
    std::string Folder = (Error ? std::filesystem::path(Path) : Absolute).parent_path().string();
    if (Folder.empty() || Folder.back() != '/') Folder += '/';
    State().ConfigFolder = Folder;
  }
  // A file that is missing by now reads as empty, leaving every value at its default.
  TIniFile Ini = TIniFile::FromFile(Path);

  // [kroll]
  TUplinkSettings Uplink;
  TRelaySettings Relay;
  TKrollLinkSettings Link;
  // Built-in link values serve as defaults, so the file need only name what differs; a password
  // equal to the built-in one stays in plaintext.
  const TKrollLinkSettings BuiltInLink;
  Uplink.RxType = Ini.ReadString("kroll", "rxtype", "");
  Uplink.StoreTelephone = Ini.ReadString("kroll", "storetelephone", "");
  Uplink.SCode = ReadSensitiveValue(Ini, "kroll", "scode", "", Changed);
  Relay.Url = Ini.ReadString("kroll", "url", "");
  Relay.LookupUrl = Ini.ReadString("kroll", "lookup_url", "");
  Relay.AuthHeader = Ini.ReadString("kroll", "auth_header", "X-Pellwire-Key");
  Relay.AuthValue = ReadSensitiveValue(Ini, "kroll", "auth_value", "", Changed);
  Link.Host = Ini.ReadString("kroll", "host", "");
  Link.Port = Ini.ReadInteger("kroll", "port", 38332);
  Link.KrollCode = Ini.ReadString("kroll", "krollcode", "");
  Link.PemFile = Ini.ReadString("kroll", "pemfile", BuiltInLink.PemFile);
  Link.PrivateKey = Ini.ReadString("kroll", "privatekey", BuiltInLink.PrivateKey);
  Link.PublicCert = Ini.ReadString("kroll", "publiccert", BuiltInLink.PublicCert);
  Link.Password = ReadSensitiveValue(Ini, "kroll", "password", BuiltInLink.Password, Changed);
  Link.CertsDir = Ini.ReadString("kroll", "certs_dir", "");
  Link.TlsSecurityLevel = Ini.ReadInteger("kroll", "tls_security_level", 1);
  Link.TimeoutMs = Ini.ReadInteger("kroll", "timeout_ms", 300000);
  Link.LookupPatient = Ini.ReadBool("kroll", "lookup_patient", "Yes");
  Link.LookupDoctor = Ini.ReadBool("kroll", "lookup_doctor", "Yes");
  Link.LookupDrug = Ini.ReadBool("kroll", "lookup_drug", "Yes");
  Link.AddAdt = Ini.ReadBool("kroll", "add_adt", "Yes");
  Link.UnknownPatientId = Ini.ReadInteger("kroll", "unknown_patient_id", 0);
  Link.LogVerbose = Ini.ReadBool("kroll", "log_verbose", "No");
  SetRelaySettings(Relay);
  SetKrollLinkSettings(Link);
  // Auto is replaced by ResolveAutoUplinkMode's result before storing; the relay and link settings
  // are stored just before this.
  Uplink.UplinkMode = ParseUplinkMode(Ini.ReadString("kroll", "uplink_mode", ""), TUplinkMode::Auto);
  if (Uplink.UplinkMode == TUplinkMode::Auto) Uplink.UplinkMode = ResolveAutoUplinkMode();
  SetUplinkSettings(Uplink);

  AddReport(Format("Config: loaded orvanta.ini from \"%s\"", Path));
  auto TrueFalse = [](bool Value) { return Value ? "True" : "False"; };
  AddReport(Format("Config: [kroll] section present=%s, url key present=%s, host key present=%s",
                   TrueFalse(Ini.SectionExists("kroll")), TrueFalse(Ini.ValueExists("kroll", "url")),
                   TrueFalse(Ini.ValueExists("kroll", "host"))));
  AddReport(Format("Config: [kroll] uplink_mode = \"%s\" (requested \"%s\")", UplinkModeName(Uplink.UplinkMode),
                   Ini.ReadString("kroll", "uplink_mode", "")));
  // The URL is masked so that a password in it stays out of the report.
  AddReport(Format("Config: resolved [kroll] url = \"%s\"", MaskUrlPassword(Relay.Url)));
  AddReport(Format("Config: resolved [kroll] host = \"%s\"", Link.Host));

  // [reconcile], [sqlite], [srfax], [viewer_web], [log], [efax], [ringcentral], [image_source]
  TReconcileSettings Reconcile;
  Reconcile.Enabled = Ini.ReadBool("reconcile", "enabled", "Yes");
  // Both values are at least 1; e.g. interval_minutes=0 becomes 1, and a negative window becomes
  // 1.
  Reconcile.IntervalMinutes = std::max(1, Ini.ReadInteger("reconcile", "interval_minutes", 60));
  Reconcile.WindowDays = std::max(1, Ini.ReadInteger("reconcile", "window_days", 14));
  SetReconcileSettings(Reconcile);

  SetSqliteDatabase(Ini.ReadString("sqlite", "database", ""));

  TSRFaxSettings SRFax;
  SRFax.AccessId = Ini.ReadString("srfax", "access_id", "");
  SRFax.AccessPwd = ReadSensitiveValue(Ini, "srfax", "access_pwd", "", Changed);
  SRFax.Url = Ini.ReadString("srfax", "url", "");
  SRFax.Enabled = Ini.ReadBool("srfax", "enabled", "Yes");
  SetSRFaxSettings(SRFax);

  TViewerWebSettings Viewer;
  Viewer.Root = Ini.ReadString("viewer_web", "root", "");
  Viewer.Port = Ini.ReadInteger("viewer_web", "port", 8082);
  Viewer.Verbose = Ini.ReadBool("viewer_web", "verbose", "No");
  Viewer.Tls = Ini.ReadBool("viewer_web", "tls", "No");
  Viewer.HttpsPort = Ini.ReadInteger("viewer_web", "https_port", 8443);
  Viewer.CertFile = Ini.ReadString("viewer_web", "cert_file", "");
  Viewer.KeyFile = Ini.ReadString("viewer_web", "key_file", "");
  Viewer.KeyPassword = ReadSensitiveValue(Ini, "viewer_web", "key_password", "", Changed);
  // Origins are compared as browsers send them: no trailing "/".
  Viewer.CorsOrigins = SplitNodes(Ini.ReadString("viewer_web", "cors_origins", ""));
  SetViewerWebSettings(Viewer);

  SetLogDebug(Ini.ReadBool("log", "verbose", "No"));
  SetLogConfiguredPath(Ini.ReadString("log", "path", ""));

  TEFaxSettings EFax;
  EFax.UserId = Ini.ReadString("efax", "user_id", "");
  EFax.AppId = Ini.ReadString("efax", "app_id", "");
  EFax.ApiKey = ReadSensitiveValue(Ini, "efax", "api_key", "", Changed);
  EFax.Phone = Ini.ReadString("efax", "phone", "");
  EFax.Enabled = Ini.ReadBool("efax", "enabled", "Yes");
  SetEFaxSettings(EFax);

  TRingCentralSettings RingCentral;
  RingCentral.ServerUrl = Ini.ReadString("ringcentral", "server_url", kRingCentralDefaultServerUrl);
  RingCentral.ClientId = Ini.ReadString("ringcentral", "client_id", "");
  RingCentral.ClientSecret = ReadSensitiveValue(Ini, "ringcentral", "client_secret", "", Changed);
  RingCentral.JwtToken = ReadSensitiveValue(Ini, "ringcentral", "jwt_token", "", Changed);
  RingCentral.PollIntervalMs = Ini.ReadInteger("ringcentral", "poll_interval_ms", 0);
  RingCentral.Enabled = Ini.ReadBool("ringcentral", "enabled", "Yes");
  RingCentral.ReadStatus = Ini.ReadString("ringcentral", "read_status", "Unread");
  TDateTime Cursor{};
  // A missing or unreadable last_fax_date starts from InitialRingCentralCursor and is written
  // back, which marks the file for saving.
  if (!TryParseIsoUtcDate(Ini.ReadString("ringcentral", "last_fax_date", ""), Cursor)) {
    Cursor = InitialRingCentralCursor();
    Ini.WriteString("ringcentral", "last_fax_date", FormatIsoUtcDate(Cursor));
    Changed = true;
  }
  SetRingCentralCursor(Cursor);
  DeriveRingCentralAddresses(RingCentral);
  SetRingCentralSettings(RingCentral);

  TImageSourceSettings ImageSource;
  ImageSource.Entry = Ini.ReadString("image_source", "entry", "");
  ImageSource.Processing = Ini.ReadString("image_source", "processing", "");
  ImageSource.Finished = Ini.ReadString("image_source", "finished", "");
  SetImageSourceSettings(ImageSource);

  // [inference]
  TTavikClientSettings Client;
  // The default is the in-memory value, which ApplyCompiledDefaults has just reset, so it equals
  // the compiled default.
  Client.MaxTokens = Ini.ReadInteger("inference", "max_tokens", GetTavikClientSettings().MaxTokens);
  // The HTTP layer reads a time-out of 0 as none at all: a silent model server would hold
  // its document for good.
  Client.TimeoutMs = Ini.ReadInteger("inference", "timeout", TTavikClientSettings().TimeoutMs);
  if (Client.TimeoutMs <= 0) Client.TimeoutMs = TTavikClientSettings().TimeoutMs;
  SetTavikClientSettings(Client);
  SetBackendKey(ReadSensitiveValue(Ini, "inference", "api_key", "", Changed));
  // With no api_key, the key is derived from the [kroll] telephone and code read above and is
  // flagged as derived.
  if (GetBackendKey().empty()) {
    SetInferenceApiKeyDerived(true);
    SetBackendKey(DeriveInferenceApiKey(Uplink.StoreTelephone, Uplink.SCode));
  } else {
    SetInferenceApiKeyDerived(false);
  }
  TTavikBackendSettings Backend;
  Backend.TempDirectory = Ini.ReadString("inference", "temp_directory", "");
  // E.g. pdf_dpi=1200 gives 600, and 20 gives 50.
  Backend.PdfDpi = Clamp(Ini.ReadInteger("inference", "pdf_dpi", 200), 50, 600);
  // No page at all would leave every fax unread: 0 or less means the default.
  Backend.MaxPages = Ini.ReadInteger("inference", "max_pages", TTavikBackendSettings().MaxPages);
  if (Backend.MaxPages < 1) Backend.MaxPages = TTavikBackendSettings().MaxPages;
  Backend.MaxDrugs = Ini.ReadInteger("inference", "max_drugs", TTavikBackendSettings().MaxDrugs);
  if (Backend.MaxDrugs < 1) Backend.MaxDrugs = TTavikBackendSettings().MaxDrugs;
  THealthCheckSettings Health;
  // A negative interval becomes 0; the time-out is kept within 500..60000 ms.
  Health.IntervalMs = std::max(0, Ini.ReadInteger("inference", "health_check_interval_ms", 10000));
  Health.TimeoutMs = Clamp(Ini.ReadInteger("inference", "health_check_timeout_ms", 2000), 500, 60000);
  SetHealthCheckSettings(Health);
  TLlamaServerConfig Server;
  Server.LlamaCppDir = Ini.ReadString("inference", "inference_dir", "inference");
  Server.ModelPath = Ini.ReadString("inference", "model", TLlamaServerConfig().ModelPath);
  Server.MMProjPath = Ini.ReadString("inference", "mmproj", TLlamaServerConfig().MMProjPath);
  Server.Host = Ini.ReadString("inference", "host", "127.0.0.1");
  Server.Port = Ini.ReadInteger("inference", "port", 8080);
  // The context size defaults to the max_tokens value read above, not to a fixed number.
  Server.ContextSize = Ini.ReadInteger("inference", "context_size", Client.MaxTokens);
  Server.Threads = Ini.ReadInteger("inference", "threads", 8);
  Server.GpuLayers = Ini.ReadInteger("inference", "gpu_layers", 0);
  Server.StartupTimeout = Ini.ReadInteger("inference", "startup_timeout", 150000);
  // At least one slot; e.g. 0 becomes 1.
  Server.ParallelSlots = std::max(1, Ini.ReadInteger("inference", "parallel_slots", 1));
  Print(Format("Local inference parallel slots: %d", Server.ParallelSlots));
  Server.AutoStart = Ini.ReadBool("inference", "auto_start", "No");
  SetLlamaServerConfig(Server);
  // With no url, the local server's address is used and the URL is marked as not configured, which
  // keeps an explicit address apart from the fallback.
  const std::string Url = Ini.ReadString("inference", "url", "");
  SetInferenceUrlConfigured(!Url.empty());
  SetBackendUrl(Url.empty() ? LlamaServerLocalUrl() : Url);
  // Stored exactly as written; only "tesseract_llm" is tested below.
  Backend.OcrMode = Ini.ReadString("inference", "ocr_mode", "llm_vision");
  SetTavikBackendSettings(Backend);

  // [classifier]
  TClassifierSettings Classifier;
  Classifier.Enabled = Ini.ReadBool("classifier", "enabled", "Yes");
  // These paths go through ResolveConfigPath, so a relative one not found beside the executable or
  // in the working folder becomes empty.
  Classifier.Templates = ResolveConfigPath(Ini.ReadString("classifier", "templates", ""));
  Classifier.Bundle = ResolveConfigPath(Ini.ReadString("classifier", "bundle", ""));
  Classifier.BundleKey = Ini.ReadString("classifier", "bundle_key", "");
  // All three thresholds are kept within 0..1; e.g. 1.3 becomes 1 and -0.1 becomes 0.
  Classifier.MinConfidence = ClampUnit(Ini.ReadFloat("classifier", "min_confidence", 0.45));
  Classifier.Class12MinConfidence = ClampUnit(Ini.ReadFloat("classifier", "class12_min_confidence", 0.65));
  Classifier.Class12MinMargin = ClampUnit(Ini.ReadFloat("classifier", "class12_min_margin", 0.05));
  Classifier.OscarMarkerForceClass1 = Ini.ReadBool("classifier", "oscar_marker_force_class1", "Yes");
  SetClassifierSettings(Classifier);
  SetPromptDir(ResolveConfigPath(Ini.ReadString("classifier", "prompt_dir", "")));

  // Node lists, [control_plane], applied versions
  LoadGatewayNodes(Ini);
  SetControlPlaneEnabledFlag(Ini.ReadBool("control_plane", "enabled", "No"));
  TControlPlaneSettings ControlPlane;
  ControlPlane.ApiKey = ReadSensitiveValue(Ini, "control_plane", "api_key", "", Changed);
  ControlPlane.PollIntervalMinutes = Clamp(Ini.ReadInteger("control_plane", "poll_interval_minutes", 15), 1, 1440);
  // Stored lowercased and trimmed; the default names the same four kinds as kAppliedKinds.
  ControlPlane.AutoApply = LowerAscii(Trim(Ini.ReadString("control_plane", "auto_apply", "prompts,classifier,config,site")));
  ControlPlane.PublicKey = ResolveConfigPath(Ini.ReadString("control_plane", "public_key", ""));
  // A public_key that is unset or not found falls back to vexa_pub.pem beside the executable.
  if (ControlPlane.PublicKey.empty()) ControlPlane.PublicKey = ExecutableFolder() + "vexa_pub.pem";
  SetControlPlaneSettings(ControlPlane);
  LoadAppliedVersions(Ini);

  // [pharmacy_overrides], [tesseract]
  SetPharmacyOverridesEnabled(Ini.ReadBool("pharmacy_overrides", "enabled", "Yes"));
  TTesseractSettings Tesseract;
  Tesseract.Path = Ini.ReadString("tesseract", "path", "");
  Tesseract.Lang = Ini.ReadString("tesseract", "lang", "eng");
  SetTesseractSettings(Tesseract);

  if (Server.AutoStart) {
    Print("llama-server auto-start enabled, will start on service startup");
  } else if (BackendConfigured()) {
    Print("llama.cpp OCR backend enabled at: " + MaskUrlPassword(GetBackendUrl()));
  }
  Print("OCR mode: " + Backend.OcrMode);
  // ClassifierEnabled reads what SetClassifierSettings just stored; the middle branch covers an
  // enabled classifier whose files were not found.
  if (ClassifierEnabled()) {
    Print("Rx classifier enabled");
  } else if (Classifier.Enabled) {
    Print("WARNING: Rx classifier configured but executable/template bundle or directory were not found");
  } else {
    Print("Rx classifier disabled");
  }
  if (Backend.OcrMode == "tesseract_llm") {
    if (TesseractConfigured()) {
      Print("Tesseract OCR enabled: " + Tesseract.Path + " (lang=" + Tesseract.Lang + ")");
    } else {
      Print("WARNING: ocr_mode=tesseract_llm but [tesseract] path is not set - OCR will fail; set path in orvanta.ini");
    }
  }

  // [imagemagick]
  TImageMagickSettings ImageMagick;
  ImageMagick.Enabled = Ini.ReadBool("imagemagick", "enabled", "No");
  ImageMagick.Path = Ini.ReadString("imagemagick", "path", "magick");
  ImageMagick.Params = Ini.ReadString("imagemagick", "params", TImageMagickSettings().Params);
  SetImageMagickSettings(ImageMagick);
  if (ImageMagick.Enabled) Print("ImageMagick preprocessing enabled, path: " + ImageMagick.Path);

  // [admin], [access]
  SetAdminPassword(ReadSensitiveValue(Ini, "admin", "password", kBuiltInAdminPassword, Changed));
  SetAccessCode(ReadSensitiveValue(Ini, "access", "code", "", Changed));

  // [inference_proxy]
  TInferenceProxySettings Proxy;
  Proxy.Enabled = Ini.ReadBool("inference_proxy", "enabled", "No");
  // Defaults to the client time-out, which has already been forced above 0.
  Proxy.TimeoutMs = Ini.ReadInteger("inference_proxy", "timeout", Client.TimeoutMs);
  Proxy.MaxQueueSize = Ini.ReadInteger("inference_proxy", "max_queue_size", 100);
  Proxy.ParallelSlots = Ini.ReadInteger("inference_proxy", "parallel_slots", 1);
  // run_capacity defaults to parallel_slots and is at least 1.
  Proxy.RunCapacity = std::max(1, Ini.ReadInteger("inference_proxy", "run_capacity", Proxy.ParallelSlots));
  SetInferenceProxySettings(Proxy);
  std::vector<std::string> ProxyKeys;
  const std::string KeyList = ReadSensitiveValue(Ini, "inference_proxy", "api_keys", "", Changed);
  // Splits on commas only, trims each key and skips empty ones but keeps repeats; e.g. "a, ,b,"
  // gives ["a", "b"].
  for (size_t Start = 0; Start <= KeyList.size();) {
    size_t End = KeyList.find(',', Start);
    if (End == std::string::npos) End = KeyList.size();
    std::string Entry = Trim(std::string_view(KeyList).substr(Start, End - Start));
    if (!Entry.empty()) ProxyKeys.push_back(std::move(Entry));
    Start = End + 1;
  }
  SetProxyApiKeys(ProxyKeys);
  if (Proxy.Enabled) {
    Print(Format("Inference proxy enabled, %d API key(s), max queue: %d", ProxyKeys.size(), Proxy.MaxQueueSize));
  }

  // [tls]
  SetTlsCaFile(Trim(Ini.ReadString("tls", "ca_file", "")));

  // [notifications]
  TNotificationSettings Notify;
  Notify.Enabled = Ini.ReadBool("notifications", "enabled", "No");
  Notify.OnUplinkFailure = Ini.ReadBool("notifications", "on_uplink_failure", "Yes");
  Notify.OnException = Ini.ReadBool("notifications", "on_exception", "Yes");
  Notify.MailsendPath = Ini.ReadString("notifications", "mailsend_path", TNotificationSettings().MailsendPath);
  Notify.SmtpHost = Ini.ReadString("notifications", "smtp_host", "");
  Notify.SmtpPort = Ini.ReadInteger("notifications", "smtp_port", 587);
  Notify.SmtpTls = LowerAscii(Ini.ReadString("notifications", "smtp_tls", "starttls"));
  Notify.SmtpUser = Ini.ReadString("notifications", "smtp_user", "");
  Notify.SmtpPassword = ReadSensitiveValue(Ini, "notifications", "smtp_password", "", Changed);
  Notify.From = Ini.ReadString("notifications", "from", "");
  Notify.FromName = Ini.ReadString("notifications", "from_name", "Orvanta");
  Notify.Recipients = Ini.ReadString("notifications", "recipients", "");
  Notify.CooldownSec = std::max(0, Ini.ReadInteger("notifications", "cooldown_sec", 300));
  Notify.AttachSource = Ini.ReadBool("notifications", "attach_source", "No");
  SetNotificationSettings(Notify);
  if (NotificationsConfigured()) {
    Print(Format("Failure notifications enabled (smtp %s:%d, recipients: %s)", Notify.SmtpHost, Notify.SmtpPort,
                 Notify.Recipients));
  } else if (Notify.Enabled) {
    Print("WARNING: notifications enabled but smtp_host/from/recipients incomplete");
  }

  // Changed is set only when a secret was encrypted into Ini or a new cursor was written, so the
  // saved text is the read file plus those edits.
  if (Changed) {
    // The settings in memory are complete either way; a file that cannot be saved keeps
    // its old text and the service still starts.
    try {
      Ini.SaveToFile(Path);
      Print("Sensitive config values encrypted in INI file");
    } catch (const EConfigError& Error) {
      Print(Format("WARNING: %s", Error.what()));
    }
  }
}

void LogConfigSummary() {
  // Copies the report under the lock and logs it after the lock is released.
  const std::optional<std::vector<std::string>> Report = [] {
    std::lock_guard Lock(State().Lock);
    return State().Report;
  }();
  // Nothing is logged before LocateConfiguration has run.
  if (!Report) return;
  for (const std::string& Line : *Report) Log(Line);
  LogFmt("Config: effective uplink transport = %s -> %s", UplinkModeName(GetUplinkSettings().UplinkMode),
         DescribeUplinkBackend());
}

// ---- Writers ----

void WriteConfigValue(std::string_view Section, std::string_view Key, std::string_view Value) {
  // The value is rejected before any encryption or file access, so a bad value leaves the file
  // untouched.
  CheckNoLineBreak(Section, Key, Value);
  // A sensitive non-empty value is stored encrypted, and an empty one is stored empty. Only the
  // file changes, not the settings in memory.
  const std::string Stored = IsSensitiveKey(Section, Key) && !Value.empty() ? EncryptValue(Value) : std::string(Value);
  std::lock_guard Lock(GConfigWriteLock);
  const std::string Path = WriterPath();
  // The file is reread under the write lock, so changes made by other writers since loading are
  // kept.
  TIniFile Ini = TIniFile::FromFile(Path);
  Ini.WriteString(Section, Key, Stored);
  Ini.SaveToFile(Path);
}

void SaveRingCentralCursor(TDateTime Cursor) {
  // Does nothing unless a configuration file was loaded.
  if (ConfigFolder().empty()) return;
  std::lock_guard Lock(GConfigWriteLock);
  const std::string Path = WriterPath();
  TIniFile Ini = TIniFile::FromFile(Path);
  Ini.WriteString("ringcentral", "last_fax_date", FormatIsoUtcDate(Cursor));
  Ini.SaveToFile(Path);
}

namespace {

// Writes the [inference_proxy] section with Keys as the key list. Callers hold the
// configuration write lock.
void SaveProxySectionLocked(const std::vector<std::string>& Keys) {
  // Every field except the keys comes from the in-memory proxy settings, so those must be set
  // before saving.
  const TInferenceProxySettings Proxy = GetInferenceProxySettings();
  const std::string Path = WriterPath();
  TIniFile Ini = TIniFile::FromFile(Path);
  Ini.WriteBool("inference_proxy", "enabled", Proxy.Enabled);
  Ini.WriteInteger("inference_proxy", "max_queue_size", Proxy.MaxQueueSize);
  Ini.WriteInteger("inference_proxy", "timeout", Proxy.TimeoutMs);
  Ini.WriteInteger("inference_proxy", "run_capacity", Proxy.RunCapacity);
  std::string Joined;
  for (const std::string& Entry : Keys) Joined += (Joined.empty() ? "" : ",") + Entry;
  CheckNoLineBreak("inference_proxy", "api_keys", Joined);
  // The joined list is encrypted as one value, matching how LoadConfiguration decrypts api_keys
  // before splitting it on commas.
  Ini.WriteString("inference_proxy", "api_keys", Joined.empty() ? std::string() : EncryptValue(Joined));
  Ini.SaveToFile(Path);
}

}  // namespace

void SaveInferenceProxySettings() {
  std::lock_guard Lock(GConfigWriteLock);
  SaveProxySectionLocked(GetProxyApiKeys());
}

// Edit works on a copy and returns false to abandon it. The file is saved before memory is
// updated, so a failed save throws with the old keys still in force. Edit runs under the write
// lock and must not call a writer that takes it.
bool EditProxyApiKeys(const std::function<bool(std::vector<std::string>& Keys)>& Edit) {
  std::lock_guard Lock(GConfigWriteLock);
  std::vector<std::string> Keys = GetProxyApiKeys();
  if (!Edit(Keys)) return false;
  SaveProxySectionLocked(Keys);
  SetProxyApiKeys(Keys);
  return true;
}

// Writes the whole [notifications] section from the in-memory settings; nothing happens unless a
// configuration file was loaded.
void SaveNotificationSettings() {
  if (ConfigFolder().empty()) return;
  const TNotificationSettings Notify = GetNotificationSettings();
  const std::pair<const char*, const std::string*> Texts[] = {
      {"mailsend_path", &Notify.MailsendPath}, {"smtp_host", &Notify.SmtpHost}, {"smtp_tls", &Notify.SmtpTls},
      {"smtp_user", &Notify.SmtpUser},         {"smtp_password", &Notify.SmtpPassword}, {"from", &Notify.From},
      {"from_name", &Notify.FromName},         {"recipients", &Notify.Recipients}};
  // All text fields are checked before the lock is taken and the file is read, so a bad field
  // leaves the file as it was.
  for (const auto& [Key, Value] : Texts) CheckNoLineBreak("notifications", Key, *Value);
  std::lock_guard Lock(GConfigWriteLock);
  const std::string Path = WriterPath();
  TIniFile Ini = TIniFile::FromFile(Path);
  const char* Section = "notifications";
  Ini.WriteBool(Section, "enabled", Notify.Enabled);
  Ini.WriteBool(Section, "on_uplink_failure", Notify.OnUplinkFailure);
  Ini.WriteBool(Section, "on_exception", Notify.OnException);
  Ini.WriteString(Section, "mailsend_path", Notify.MailsendPath);
  Ini.WriteString(Section, "smtp_host", Notify.SmtpHost);
  Ini.WriteInteger(Section, "smtp_port", Notify.SmtpPort);
  Ini.WriteString(Section, "smtp_tls", Notify.SmtpTls);
  Ini.WriteString(Section, "smtp_user", Notify.SmtpUser);
  // The SMTP password is stored encrypted; an empty one stays empty.
  Ini.WriteString(Section, "smtp_password", Notify.SmtpPassword.empty() ? std::string() : EncryptValue(Notify.SmtpPassword));
  Ini.WriteString(Section, "from", Notify.From);
  Ini.WriteString(Section, "from_name", Notify.FromName);
  Ini.WriteString(Section, "recipients", Notify.Recipients);
  Ini.WriteInteger(Section, "cooldown_sec", Notify.CooldownSec);
  Ini.WriteBool(Section, "attach_source", Notify.AttachSource);
  Ini.SaveToFile(Path);
}

// ---- Node lists and applied versions ----

std::string NormalizeNodeUrl(std::string_view Url) {
  std::string Node = Trim(Url);
  while (!Node.empty() && Node.back() == '/') Node.pop_back();
  return Node;
}

// Inference nodes come from [inference] nodes, or else its url. Gateway nodes come from
// [control_plane] url, or else copy the inference list, and Source records which, staying empty
// when neither gives a node.
void LoadGatewayNodes(const TIniFile& Ini) {
  std::string InferenceText = Trim(Ini.ReadString("inference", "nodes", ""));
  if (InferenceText.empty()) InferenceText = Trim(Ini.ReadString("inference", "url", ""));
  std::vector<std::string> Inference = SplitNodes(InferenceText);
  const std::string Url = Trim(Ini.ReadString("control_plane", "url", ""));
  std::vector<std::string> Gateway;
  std::string Source;
  if (!Url.empty()) {
    Gateway = SplitNodes(Url);
    Source = "control_plane";
  } else {
    Gateway = Inference;
    Source = Gateway.empty() ? "" : "inference";
  }
  // [control_plane] preferred_node wins over the [inference] one; a preferred node that is not
  // among the gateway nodes (ignoring case) is dropped.
  std::string Preferred = NormalizeNodeUrl(
      Ini.ReadString("control_plane", "preferred_node", Ini.ReadString("inference", "preferred_node", "")));
  if (!Preferred.empty() && !ContainsText(Gateway, Preferred)) Preferred.clear();

  std::lock_guard Lock(State().Lock);
  TIniState& S = State();
  S.InferenceNodes = std::move(Inference);
  // GatewayUrl keeps the trimmed text as written, separators included, not the split list.
  S.GatewayUrl = Url;
  S.GatewayNodes = std::move(Gateway);
  S.GatewayNodesSource = std::move(Source);
  S.PreferredNode = std::move(Preferred);
}

// Rereads the file at WriterPath, so node edits written since loading take effect; no other
// settings are reloaded.
void ReloadGatewayNodes() { LoadGatewayNodes(TIniFile::FromFile(WriterPath())); }

std::vector<std::string> InferenceNodes() {
  std::lock_guard Lock(State().Lock);
  return State().InferenceNodes;
}

std::string GatewayUrl() {
  std::lock_guard Lock(State().Lock);
  return State().GatewayUrl;
}

std::vector<std::string> GatewayNodes() {
  std::lock_guard Lock(State().Lock);
  return State().GatewayNodes;
}

std::string GatewayNodesSource() {
  std::lock_guard Lock(State().Lock);
  return State().GatewayNodesSource;
}

std::string PreferredNode() {
  std::lock_guard Lock(State().Lock);
  return State().PreferredNode;
}

void SetPreferredNode(std::string_view Node) {
  // Unlike at load, the node is not checked against the gateway nodes; a node missing from them is
  // dropped on the next LoadGatewayNodes.
  const std::string Normalized = NormalizeNodeUrl(Node);
  CheckNoLineBreak("control_plane", "preferred_node", Normalized);
  {
    std::lock_guard Lock(State().Lock);
    // Memory changes before the file, so if the write throws, the new value stays in memory.
    State().PreferredNode = Normalized;
  }
  WriteConfigValue("control_plane", "preferred_node", Normalized);
}

void LoadAppliedVersions(const TIniFile& Ini) {
  std::vector<std::pair<std::string, std::string>> Versions;
  // Empty versions are skipped, so a key written empty reads as absent.
  for (const char* Kind : kAppliedKinds) {
    std::string Version = Trim(Ini.ReadString("control_plane", std::string("applied_") + Kind, ""));
    if (!Version.empty()) Versions.emplace_back(Kind, std::move(Version));
  }
  std::lock_guard Lock(State().Lock);
  State().AppliedVersions = std::move(Versions);
}

// The kind matches ignoring case; an unknown kind gives empty text.
std::string GetAppliedVersion(std::string_view Kind) {
  std::lock_guard Lock(State().Lock);
  for (const auto& [Name, Version] : State().AppliedVersions) {
    if (SameTextIgnoringCase(Name, Kind)) return Version;
  }
  return {};
}

void SetAppliedVersion(std::string_view Kind, std::string_view Version) {
  // Kinds are stored lowercased, so the exact comparison below also finds entries loaded from
  // kAppliedKinds.
  const std::string Name = LowerAscii(Kind);
  CheckNoLineBreak("control_plane", "applied_" + Name, Version);
  {
    std::lock_guard Lock(State().Lock);
    auto& Versions = State().AppliedVersions;
    auto Found = std::find_if(Versions.begin(), Versions.end(), [&](const auto& Item) { return Item.first == Name; });
    // An empty version removes the entry in memory and writes an empty value to the file, which
    // LoadAppliedVersions treats as absent.
    if (Version.empty()) {
      if (Found != Versions.end()) Versions.erase(Found);
    } else if (Found != Versions.end()) {
      Found->second = Version;
    } else {
      Versions.emplace_back(Name, Version);
    }
  }
  WriteConfigValue("control_plane", "applied_" + Name, Version);
}

}  // namespace orv
