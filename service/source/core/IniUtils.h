#pragma once
// The configuration file orvanta.ini: its reader and writer, the loader that fills every
// module's settings at process start (with the report the worker later logs), the
// writers that change the file at run time, and the few settings kept here.
//
// Threads: LocateConfiguration/LoadConfiguration run once on the main thread before any
// service thread exists. Every other routine is thread-safe; the writers serialise on
// one configuration write lock, taken before the proxy-key lock.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"

namespace orv {

class EConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole INI text in memory. Lines are trimmed; empty lines and ";" lines are
// skipped; "[name]" opens a section; "key = value" adds a key (blanks around the first
// "=" dropped); a line without "=" is a key without a value. Section and key names match
// without regard to case. Lines before the first section, and under a repeated section
// header, are ignored. Saving writes every section, its lines in order, then a blank
// line: comments and blank lines read are not written back.
class TIniFile {
 public:
  static TIniFile FromText(std::string_view Text);
  // The file at Path; an empty one when it does not exist. Raises EConfigError when it
  // exists but cannot be read.
  static TIniFile FromFile(const std::string& Path);

  bool SectionExists(std::string_view Section) const;
  bool ValueExists(std::string_view Section, std::string_view Key) const;

  std::string ReadString(std::string_view Section, std::string_view Key, std::string_view Default) const;
  // Decimal, or hexadecimal after "0x" (any case) or "$"; Default when it does not parse.
  int ReadInteger(std::string_view Section, std::string_view Key, int Default) const;
  // A decimal number with "."; Default when it does not parse.
  double ReadFloat(std::string_view Section, std::string_view Key, double Default) const;
  // True exactly when the upper-cased value is "YES", "TRUE" or "ON".
  bool ReadBool(std::string_view Section, std::string_view Key, std::string_view Default) const;

  // Replaces the key's value, or appends the key to its section (a missing section is
  // added at the end).
  void WriteString(std::string_view Section, std::string_view Key, std::string_view Value);
  void WriteInteger(std::string_view Section, std::string_view Key, int Value);
  // "yes" or "no".
  void WriteBool(std::string_view Section, std::string_view Key, bool Value);

  std::string ToText() const;
  // Writes the text to a temporary file beside Path and renames it over Path, so Path
  // holds either the old or the new text whatever happens. The new file is owner read and
  // write only (0600) when it holds an "ENC:" value or Path did not exist; otherwise it
  // keeps the old file's permissions. Raises EConfigError.
  void SaveToFile(const std::string& Path) const;

 private:
  struct TEntry {
    std::string Key;
    std::string Value;
    bool HasValue = true;
  };
  struct TSection {
    std::string Name;
    std::vector<TEntry> Entries;
  };
  const TEntry* Find(std::string_view Section, std::string_view Key) const;
  bool HoldsEncryptedValue() const;
  std::vector<TSection> FSections;
};

// ---- Loading ----

// Finds orvanta.ini in the working folder, else beside the executable, and loads it;
// without one every setting keeps its compiled default. Starts a new report.
void LocateConfiguration();
// The same with the two folders given.
void LocateConfiguration(const std::string& WorkingDir, const std::string& ExeDir);
// Reads the file into every setting (missing keys take their read defaults), encrypts
// plain sensitive values and fills a missing RingCentral cursor, then saves the file
// once when either happened (a failed save is a console warning). Raises EConfigError
// when the file cannot be read.
void LoadConfiguration(const std::string& Path);
// Writes the buffered report and the effective uplink transport to the service log.
// Nothing when no report was started.
void LogConfigSummary();
// The buffered report lines.
std::vector<std::string> ConfigReportLines();

// Folder of the loaded file with a trailing "/"; empty when none was loaded.
std::string ConfigFolder();
// The last path the locator tried.
std::string ConfigFilePath();
// The file the writers below write: orvanta.ini in ConfigFolder, or in the working folder
// when no file was loaded.
std::string ConfigWriterPath();

// Reads a sensitive value: an "ENC:" value is decrypted (empty, with a console warning,
// when that fails); a plain value other than the default is returned and replaced in
// Ini by its "ENC:" form, setting Changed.
std::string ReadSensitiveValue(TIniFile& Ini, std::string_view Section, std::string_view Key,
                               std::string_view Default, bool& Changed);
// One of the pairs whose values are stored encrypted; letter case ignored.
bool IsSensitiveKey(std::string_view Section, std::string_view Key);
// Trimmed; empty or rooted is returned as is; a relative path becomes the existing file
// beside the executable, else in the working folder, else the empty text.
std::string ResolveConfigPath(std::string_view Path);
// The model-server key derived from the store's identity (never stored).
std::string DeriveInferenceApiKey(std::string_view StoreTelephone, std::string_view SCode);

// ---- Settings kept here ----

// The database key: ORVANTA_DB_KEY when set, else the built-in key.
std::string DatabaseKey();
// Logs a warning for each of ORVANTA_DB_KEY and ORVANTA_ENC_KEY that is unset or empty:
// the built-in key that every copy of the service shares is then in use.
void LogBuiltInKeyWarnings();
// [sqlite] database.
std::string SqliteDatabase();
void SetSqliteDatabase(const std::string& Path);
// [admin] password.
std::string AdminPassword();
void SetAdminPassword(const std::string& Password);
// True when Password is the built-in administration password every copy ships with.
bool IsBuiltInAdminPassword(std::string_view Password);
// [access] code; empty = no access gate.
std::string AccessCode();
void SetAccessCode(const std::string& Code);
// [tls] ca_file: the CA bundle every outgoing TLS client trusts; empty = the system store.
std::string TlsCaFile();
void SetTlsCaFile(const std::string& Path);

// [image_source] folders; read and replaced as a whole.
struct TImageSourceSettings {
  std::string Entry;
  std::string Processing;
  std::string Finished;
};
TImageSourceSettings GetImageSourceSettings();
void SetImageSourceSettings(const TImageSourceSettings& Settings);

// The inference-proxy key list: "key=label" entries in order (the proxy-key lock).
std::vector<std::string> GetProxyApiKeys();
void SetProxyApiKeys(const std::vector<std::string>& Keys);

// ---- Writers (each holds the configuration write lock for read, change and save) ----

// Writes one value into orvanta.ini in ConfigFolder (the working folder when no file was
// loaded), encrypted first when the pair is sensitive and the value not empty. Raises
// EConfigError, before anything is written, for a value holding a line break; raises
// when the file cannot be read or saved, or the value cannot be encrypted.
void WriteConfigValue(std::string_view Section, std::string_view Key, std::string_view Value);
// [ringcentral] last_fax_date; nothing when no file was loaded.
void SaveRingCentralCursor(TDateTime Cursor);
// The live [inference_proxy] values and the encrypted key list.
void SaveInferenceProxySettings();
// One change of the proxy key list: Edit gets a copy of the list; when it returns true the
// file is saved with the changed list and then the list in memory replaced. Editors run one
// at a time, so no change is lost between two. Raises what the save raises (the list in
// memory then stays as it was).
bool EditProxyApiKeys(const std::function<bool(std::vector<std::string>& Keys)>& Edit);
// The whole [notifications] section from the live settings; nothing when no file was loaded.
void SaveNotificationSettings();

// ---- Control-plane node lists and applied versions ----

// Trimmed, every trailing "/" removed.
std::string NormalizeNodeUrl(std::string_view Url);
void LoadGatewayNodes(const TIniFile& Ini);
// Reads orvanta.ini from ConfigFolder afresh and rebuilds the node lists.
void ReloadGatewayNodes();
std::vector<std::string> InferenceNodes();
std::string GatewayUrl();
std::vector<std::string> GatewayNodes();
// "control_plane", "inference" or empty.
std::string GatewayNodesSource();
std::string PreferredNode();
// Normalises Node, makes it the preferred node and writes [control_plane] preferred_node.
void SetPreferredNode(std::string_view Node);

void LoadAppliedVersions(const TIniFile& Ini);
// The version applied last for a bundle kind (letter case ignored); empty when none.
std::string GetAppliedVersion(std::string_view Kind);
// Stores the version (empty removes it) and writes [control_plane] applied_<kind>.
void SetAppliedVersion(std::string_view Kind, std::string_view Version);

}  // namespace orv
