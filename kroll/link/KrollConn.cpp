/*
 * Configures and creates Kroll TLS client boxes and filters the link's log lines. Settings live in
 * a process-wide record and are read as whole copies through GetKrollLinkSettings.
 * EnsureKrollTlsReady runs OpenSSL set-up and an entry-point preflight once per process.
 * CreateKrollBox calls it, resolves and checks the certificate files and builds a box with host,
 * port and timeout taken from the settings. TKrollLogger passes each line through
 * KrollLogLineWanted and RewriteKrollLogLine, and the KrollLog* helpers mask patient values unless
 * LogVerbose is set.
 */
#include "kroll/link/KrollConn.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/LogMask.h"
#include "core/Logging.h"
#include "core/SettingsRecord.h"
#include "core/StrFormat.h"
#include "kroll/iocpengine/DnTlsBox.h"
#include "kroll/link/KrollBox.h"

namespace orv {

namespace {
// Every read returns a whole TKrollLinkSettings value, so CreateKrollBox and CheckKrollCertFiles
// each work from one snapshot.
TSettingsRecord<TKrollLinkSettings> GSettings;

// Double-checked set-up: GReady is read without the lock on the fast path, and the lock lets only
// one thread run the set-up.
std::mutex GReadyLock;
std::atomic<bool> GReady{false};

const char* const kSslLibrary = "libssl.so.3";
const char* const kCryptoLibrary = "libcrypto.so.3";

// Looked up with dlsym by the preflight; the success line counts both lists, 21 + 6 = 27 names.
const std::vector<std::string> kSslEntryPoints = {
    "TLS_method", "SSL_CTX_new", "SSL_CTX_free", "SSL_CTX_load_verify_locations",
    "SSL_CTX_set_info_callback", "SSL_CTX_set_default_passwd_cb",
    "SSL_CTX_set_default_passwd_cb_userdata", "SSL_CTX_use_certificate_file",
    "SSL_CTX_use_PrivateKey_file", "SSL_CTX_set_security_level", "SSL_new", "SSL_free",
    "SSL_set_bio", "SSL_set_verify", "SSL_connect", "SSL_accept", "SSL_read", "SSL_write",
    "SSL_shutdown", "SSL_get_error", "SSL_get_state"};
const std::vector<std::string> kCryptoEntryPoints = {"BIO_new", "BIO_s_mem", "BIO_read",
                                                     "BIO_write", "ERR_get_error",
                                                     "ERR_error_string"};

// Lines starting with any of these, ignoring case, are always kept, ahead of the line-break,
// length and drop rules.
const std::vector<std::string> kKeptPrefixes = {
    "Kroll patient API fallback found patid=",
    "Kroll patient API fallback no single match",
    "Kroll patient API fallback error",
    "Kroll patient API fallback skipped",
    "Kroll patient API PHN/clientid fallback skipped",
    "Kroll doctor API fallback found doctorid=",
    "Kroll doctor API fallback no single match",
    "Kroll doctor API fallback error",
    "Kroll doctor API fallback skipped",
    "Kroll doctor API fallback location narrowed",
    "KROLL DRUG FALLBACK todo start",
    "KROLL DRUG FALLBACK selected",
    "KROLL DRUG FALLBACK no active candidate",
    "KROLL DRUG FALLBACK skipped",
    "KROLL DRUG FALLBACK relaxed",
};

// Several entries are shorter prefixes of kept ones, such as "Kroll patient API fallback ".
// Because the kept list is checked first, "Kroll patient API fallback found patid=12" stays while
// "Kroll patient API fallback candidate x" is dropped.
const std::vector<std::string> kDroppedPrefixes = {
    "At Origin", "at comment", "at image", "at duration", "at doc license",
    "at external message", "beforeapi call", "before result", "after searchcriteria",
    "Entering InsertNewrx", "processing-", "Accepted", "check blank", "checkblank",
    "imageid=", "imageid b4 blockingconnect", "adding to stringlist", "files saved",
    "in else case", "before phone in getpatapi", "after phone in getpatapi", "in getapi",
    "in getpatapi", "in getpatallapi", "in getpallaoi", "getpatapi returns",
    "In Getrxbynumnew", "Searching-", "searching docid=", "searching imageid=", "result=1",
    "rxid=", "docs=", "docphones=", "docaddresses=", "drugid=", "Pricing lookup-",
    "final workflowid set to=", "In SearchADT", "externamlreference-", "Response<>nil",
    "response<>nil", "dynarr>0", "in insertadt", "adttype set to", "adtresponsetype=",
    "adt return", "adt id returned", "adt already exists", "todo comment ADTID blank",
    "rxnumber lookup start", "KROLL DRUG FALLBACK todo no selection",
    "Kroll patient API fallback ", "Kroll patient API PHN/clientid fallback ",
    "Kroll doctor API fallback ", "KROLL DRUG FALLBACK candidate", "KROLL DRUG FALLBACK search",
    "KROLL DRUG FALLBACK new best", "KROLL DRUG FALLBACK todo selected",
    "profile copyfrom candidate", "profile copyfrom search", "profile copyfrom new best",
};

struct TRewriteRow {
  const char* Prefix;
  const char* Replacement;
  // True appends the text after the prefix to Replacement; false replaces the whole line.
  bool KeepRest;
};

// The first matching row wins, so a longer prefix sits above a shorter one with the same start.
// Example: "rxnumber lookup found: 123" becomes "rx lookup: found 123".
const TRewriteRow kRewriteRows[] = {
    {"Kroll patient API fallback no single match", "patient lookup: no match", false},
    {"Kroll doctor API fallback no single match", "doctor lookup: no match", false},
    {"Kroll patient API PHN/clientid fallback ", "patient lookup (PHN): ", true},
    {"Kroll patient API PHN/clientid matched ", "patient lookup (PHN): matched ", true},
    {"Kroll patient API name+DOB fallback ", "patient lookup (name+DOB): ", true},
    {"Kroll patient API fallback ", "patient lookup: ", true},
    {"Kroll doctor API fallback ", "doctor lookup: ", true},
    {"KROLL DRUG FALLBACK todo start ", "drug lookup: ", true},
    {"KROLL DRUG FALLBACK no active candidate selected ",
     "drug lookup: no match, no active Kroll pack for ", true},
    {"KROLL DRUG FALLBACK selected ", "drug lookup: selected ", true},
    {"KROLL DRUG FALLBACK relaxed injectable strength match ",
     "drug lookup: relaxed injectable strength match ", true},
    {"KROLL DRUG FALLBACK skipped blank drug name", "drug lookup: skipped, blank drug name", false},
    {"rxnumber lookup found but ids not copied due to patient mismatch: ",
     "rx lookup: found, but ids NOT copied - patient mismatch: ", true},
    {"rxnumber lookup found: ", "rx lookup: found ", true},
    {"rxnumber lookup not found: ", "rx lookup: not found ", true},
    {"rxnumber ignored because it is invalid/too long/phone/fax: ",
     "rx lookup: ignored (invalid / too long / phone / fax) ", true},
    {"rxnumber patient name match rx=", "rx lookup: patient name match rx=", true},
    {"rxnumber patient mismatch rx=", "rx lookup: patient MISMATCH rx=", true},
    {"rxnumber patient match rx=", "rx lookup: patient match rx=", true},
    {"CopyFromRxNum ignored because it is invalid/too long/phone/fax: ",
     "profile copy: rx ignored (invalid / too long / phone / fax) ", true},
    {"CopyFromRxNum blocked by patient mismatch: ", "profile copy: blocked - patient mismatch ",
     true},
    {"CopyFromRxNum not found: ", "profile copy: rx not found ", true},
    {"CopyFromRxNum set to ", "profile copy: copying from rx ", true},
    {"profile copyfrom ", "profile copy: ", true},
    {"insertinto newrx numrxs=", "creating ToDo(s): count=", true},
    {"newrx todo doctor location blank", "todo doctor: no practice location on file", false},
    {"newrx todo doctor location DocAddressLoc=", "todo doctor: location ", true},
    {"newrx todo patient request ", "todo patient: ", true},
    {"newrx drug request ", "todo drug: ", true},
    {"Skipping PatId on new-rx todo because patient name source contains DOB/PHN text. Clean "
     "PatientName=",
     "todo patient: PatId skipped - name source contains DOB/PHN text; clean name=", true},
    {"todo comment ADTID not a Kroll id, suppressed ",
     "todo comment: ADT id ignored, not a Kroll id: ", true},
    {"todo comment ADTID ", "todo comment: ADT=", true},
    {"addtoadt ", "ADT: ", true},
    {"NotACCEPTEd", "todo REJECTED by Kroll, response type ", true},
};

// ASCII only and independent of the locale; other bytes compare unchanged.
char AsciiLower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

bool StartsWithNoCase(const std::string& Line, const std::string& Prefix) {
  if (Line.size() < Prefix.size()) return false;
  for (size_t I = 0; I < Prefix.size(); ++I) {
    // Example: "accepted x" matches the prefix "Accepted".
    if (AsciiLower(Line[I]) != AsciiLower(Prefix[I])) return false;
  }
  return true;
}

bool StartsWithAny(const std::string& Line, const std::vector<std::string>& Prefixes) {
  return std::any_of(Prefixes.begin(), Prefixes.end(),
                     [&](const std::string& Prefix) { return StartsWithNoCase(Line, Prefix); });
}

bool FileExists(const std::string& Path) {
  std::error_code Error;
  // The error_code form returns false for a missing or unreadable path instead of throwing.
  return std::filesystem::is_regular_file(Path, Error);
}

std::string WithTrailingDelimiter(const std::string& Folder) {
  // An empty folder stays empty, so the join that follows gives a relative path; "/etc/k" becomes
  // "/etc/k/".
  if (Folder.empty() || Folder.back() == '/') return Folder;
  return Folder + "/";
}

}  // namespace

TKrollLinkSettings GetKrollLinkSettings() {
  return GSettings.Get();
}

void SetKrollLinkSettings(const TKrollLinkSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateKrollLinkSettings(const std::function<void(TKrollLinkSettings&)>& Change) {
  GSettings.Update(Change);
}

namespace {

// Returns the missing names joined by ", ", for example "SSL_read, SSL_write". It returns "" when
// all were found and also when the library failed to load; Loaded tells these cases apart.
std::string CheckEntryPoints(const std::string& LibraryName, const std::vector<std::string>& Names,
                             bool& Loaded) {
  // Left loaded on purpose: the TLS code uses the library for the life of the process.
  void* Library = dlopen(LibraryName.c_str(), RTLD_NOW | RTLD_GLOBAL);
  Loaded = Library != nullptr;
  if (!Loaded) {
    LogFmt("Kroll: TLS preflight: %s failed to load (error %d)", LibraryName, errno);
    return "";
  }
  std::string Missing;
  for (const std::string& Name : Names) {
    if (dlsym(Library, Name.c_str()) != nullptr) continue;
    if (!Missing.empty()) Missing += ", ";
    Missing += Name;
  }
  return Missing;
}

}  // namespace

std::string CheckLibraryEntryPoints(const std::string& LibraryName,
                                    const std::vector<std::string>& Names) {
  bool Loaded = false;
  // Callers of this form cannot tell a library that failed to load from one with every name
  // present.
  return CheckEntryPoints(LibraryName, Names, Loaded);
}

void KrollTlsPreflight() {
  bool SslLoaded = false;
  bool CryptoLoaded = false;
  const std::string SslMissing = CheckEntryPoints(kSslLibrary, kSslEntryPoints, SslLoaded);
  const std::string CryptoMissing = CheckEntryPoints(kCryptoLibrary, kCryptoEntryPoints, CryptoLoaded);
  // A library that failed to load logs only its own line inside CheckEntryPoints; the OK line
  // needs both loaded and nothing missing.
  if (!SslMissing.empty() || !CryptoMissing.empty()) {
    if (!SslMissing.empty()) {
      LogFmt("Kroll: TLS preflight FAILED - libssl.so.3 is missing: %s", SslMissing);
    }
    if (!CryptoMissing.empty()) {
      LogFmt("Kroll: TLS preflight FAILED - libcrypto.so.3 is missing: %s", CryptoMissing);
    }
    Log("Kroll: calling a missing entry point crashes the worker - the direct link will not "
        "work until the import declaration is fixed");
  } else if (SslLoaded && CryptoLoaded) {
    LogFmt("Kroll: TLS preflight OK (%d entry points resolved)",
           static_cast<int>(kSslEntryPoints.size() + kCryptoEntryPoints.size()));
  }
}

void EnsureKrollTlsReady() {
  if (GReady.load()) return;
  std::lock_guard Lock(GReadyLock);
  if (GReady.load()) return;
  TDnTlsBox::InitOpenSSL();
  KrollTlsPreflight();
  // Set only after both steps return, so if InitOpenSSL throws, the next call tries again.
  GReady = true;
}

std::string DefaultKrollCertDir() {
  std::error_code Error;
  // Example: an executable at /opt/app/bin/worker gives /opt/app/bin/certs/. When the link cannot
  // be read the path is empty, and the result is the relative "certs/".
  const std::filesystem::path Exe = std::filesystem::read_symlink("/proc/self/exe", Error);
  return WithTrailingDelimiter(Exe.parent_path().string()) + "certs/";
}

std::string KrollCertDir() {
  const std::string Folder = GetKrollLinkSettings().CertsDir;
  return Folder.empty() ? DefaultKrollCertDir() : WithTrailingDelimiter(Folder);
}

// An empty name stays empty and an absolute one is kept; "root.pem" in "/etc/k" gives
// "/etc/k/root.pem".
std::string ResolveKrollCertPath(const std::string& Folder, const std::string& FileName) {
  if (FileName.empty()) return "";
  if (FileName.front() == '/') return FileName;
  return WithTrailingDelimiter(Folder) + FileName;
}

std::string CheckKrollCertFiles() {
  const TKrollLinkSettings Settings = GetKrollLinkSettings();
  const std::string Folder = KrollCertDir();
  // Pointers to the snapshot's strings, which outlive the loop.
  const std::pair<const char*, const std::string*> Files[] = {
      {"root cert", &Settings.PemFile},
      {"private key", &Settings.PrivateKey},
      {"public cert", &Settings.PublicCert},
  };
  std::string Problems;
  for (const auto& [Label, Name] : Files) {
    // An empty setting is not reported; problems are joined by "; ", such as "root cert not found:
    // /etc/k/r.pem; private key not found: /etc/k/k.pem".
    if (Name->empty()) continue;
    const std::string Path = ResolveKrollCertPath(Folder, *Name);
    if (FileExists(Path)) continue;
    if (!Problems.empty()) Problems += "; ";
    Problems += std::string(Label) + " not found: " + Path;
  }
  return Problems;
}

std::unique_ptr<TKrollBox> CreateKrollBox() {
  EnsureKrollTlsReady();
  const TKrollLinkSettings Settings = GetKrollLinkSettings();
  // Applied from the settings before the box is made.
  SetTlsSecurityLevel(Settings.TlsSecurityLevel);
  const std::string Folder = Settings.CertsDir.empty() ? DefaultKrollCertDir() : Settings.CertsDir;
  const std::string Root = ResolveKrollCertPath(Folder, Settings.PemFile);
  const std::string Key = ResolveKrollCertPath(Folder, Settings.PrivateKey);
  const std::string Cert = ResolveKrollCertPath(Folder, Settings.PublicCert);
  // Each configured file must exist, or the call throws naming its path; empty names pass through
  // to InstallCerts as empty strings.
  if (!Root.empty() && !FileExists(Root)) throw std::runtime_error(Format("Kroll root cert not found: %s", Root));
  if (!Key.empty() && !FileExists(Key)) throw std::runtime_error(Format("Kroll private key not found: %s", Key));
  if (!Cert.empty() && !FileExists(Cert)) throw std::runtime_error(Format("Kroll public cert not found: %s", Cert));
  auto Box = std::make_unique<TKrollBox>();
  Box->SetPackageName("PHARMACY");
  // The pass phrase goes to the TLS box only; it is never logged.
  Box->InstallCerts(Root, Key, Settings.Password, Cert);
  if (Settings.Host.find(':') != std::string::npos || Settings.Port < 1) {
    Box->SetHost(Settings.Host);
  } else {
    Box->SetHost(Format("%s:%d", Settings.Host, Settings.Port));
  }
  // Settings can only lower the box's timeout: 60000 is applied, while 600000 keeps the default of
  // 300000.
  if (Settings.TimeoutMs > 0 && Settings.TimeoutMs < Box->Timeout()) Box->SetTimeout(Settings.TimeoutMs);
  return Box;
}

bool KrollLogLineWanted(const std::string& Line) {
  // Verbose logging keeps everything. Otherwise kept prefixes win, then multi-line lines and lines
  // over 400 characters are dropped, then drop prefixes are applied.
  if (GetKrollLinkSettings().LogVerbose) return true;
  if (StartsWithAny(Line, kKeptPrefixes)) return true;
  if (Line.find_first_of("\r\n") != std::string::npos) return false;
  if (Line.size() > 400) return false;
  return !StartsWithAny(Line, kDroppedPrefixes);
}

std::string RewriteKrollLogLine(const std::string& Line) {
  for (const TRewriteRow& Row : kRewriteRows) {
    const std::string Prefix = Row.Prefix;
    // Matching ignores case, so a line starting "notaccepted" also matches the last row.
    if (!StartsWithNoCase(Line, Prefix)) continue;
    return Row.KeepRest ? Row.Replacement + Line.substr(Prefix.size()) : Row.Replacement;
  }
  return Line;
}

std::string KrollLogHealthNumber(std::string_view Value) {
  // Full values appear only in verbose mode; otherwise each is masked by its own helper.
  return GetKrollLinkSettings().LogVerbose ? std::string(Value) : MaskHealthNumber(Value);
}

std::string KrollLogName(std::string_view Value) {
  return GetKrollLinkSettings().LogVerbose ? std::string(Value) : NameInitials(Value);
}

std::string KrollLogBirthDate(std::string_view Value) {
  return GetKrollLinkSettings().LogVerbose ? std::string(Value) : MaskCharacters(Value);
}

void TKrollLogger::Log(const std::string& Msg) {
  // Lines are filtered first, then rewritten, and logged with a "Kroll: " prefix.
  if (KrollLogLineWanted(Msg)) LogFmt("Kroll: %s", RewriteKrollLogLine(Msg));
}

}  // namespace orv
