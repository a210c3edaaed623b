/*
 * Serves "/admin/config/get" and "/admin/config/set" from one table of rows, each pairing a name
 * with a getter and an optional setter, and changes the administration password. Get calls every
 * getter in table order. Set parses the body, tests a certificate and key sent together, then
 * under GSetLock runs the setter of each known member in the order the request lists them. Most
 * setters validate their value, write it to the configuration file, apply it to the live settings
 * and log, or record a refusal in the shared TSetContext; refused or unknown members never stop
 * the others, and the answer lists every refusal.
 */
#include "api/AdminConfig.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/AdminApi.h"
#include "api/AdminBody.h"
#include "api/AdminControlRoutes.h"
#include "api/AdminLogins.h"
#include "api/CertManager.h"
#include "api/ViewerBackend.h"
#include "core/AsyncHttp.h"
#include "core/IniUtils.h"
#include "core/JsonText.h"
#include "core/LogMask.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "kroll/KrollBackend.h"
#include "kroll/KrollBackendHttp.h"
#include "kroll/ReconcilePoller.h"
#include "kroll/ReconcileQueue.h"
#include "kroll/link/KrollConn.h"
#include "recognition/ImageMagickPreprocessor.h"
#include "recognition/InferenceQueue.h"
#include "recognition/LlamaServerManager.h"
#include "recognition/PharmacyOverrides.h"
#include "recognition/RxClassifier.h"
#include "recognition/TavikBackend.h"
#include "recognition/TavikClient.h"
#include "recognition/TesseractOCR.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// Set requests run one at a time, so that two of them never interleave the read and
// replace of one settings snapshot.
std::mutex GSetLock;

// Per-request state handed to every setter: the refusals collected so far, the requester, and the
// verdict on a certificate and key sent together.
struct TSetContext : TAdminRefusals {
  explicit TSetContext(const TConfigRequester& Requester) : From(Requester) {}
  // A reference: the context must not outlive the TConfigRequester it was made from, which
  // SetAdminConfig holds for the whole call.
  const TConfigRequester& From;
  // Set when cert_file and key_file both come, not empty, in one request and the pair does
  // not load together.
  std::optional<std::string> PairProblem;
};

using TGetter = std::function<TJson()>;
using TSetter = std::function<void(const TJson& Value, TSetContext& Context)>;

// One named setting; Key is both the member name in the get answer and the member name a set
// request must use.
struct TConfigRow {
  const char* Key;
  TGetter Get;
  // SetAdminConfig skips rows without a setter, so sending e.g. "access_code_set" is silently
  // ignored.
  TSetter Set;  // empty: shown only
};

// Used only for log lines; the file itself gets "yes" or "no".
const char* TrueFalse(bool Value) { return Value ? "True" : "False"; }

// A decimal number written with a point; nothing for anything else.
std::optional<double> DecimalOf(const TJson& Value) {
  // Any JSON number is taken as it is; the range is left to the caller.
  if (Value.is_number()) return Value.get<double>();
  if (!Value.is_string()) return std::nullopt;
  const std::string_view Text = TrimBlanks(Value.get_ref<const std::string&>());
  double Number = 0;
  // from_chars must consume the whole trimmed text: "0.75" reads, while "0,75", "+0.5" and "0.5x"
  // do not; "inf" parses but isfinite turns it away.
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Number);
  if (Error != std::errc() || End != Text.data() + Text.size() || !std::isfinite(Number))
    return std::nullopt;
  return Number;
}

std::string DecimalText(double Value) {
  // %.6f always prints a point, so the trimming of zeros stops there: 0.35 gives "0.350000" then
  // "0.35", and 1.0 gives "1.000000", "1." and then "1".
  std::string Text = Format("%.6f", Value);
  while (Text.back() == '0') Text.pop_back();
  if (Text.back() == '.') Text.pop_back();
  return Text;
}

// True when Path, made absolute, lies in Folder or below it (symbolic links of the
// existing parts followed).
bool IsInsideFolder(const std::string& Path, const std::string& Folder) {
  namespace fs = std::filesystem;
  // Error is shared by both calls; a failure in either makes the answer false, so an unresolvable
  // path never counts as inside.
  std::error_code Error;
  const fs::path Inner = fs::weakly_canonical(fs::absolute(Path, Error), Error);
  if (Error) return false;
  const fs::path Outer = fs::weakly_canonical(fs::absolute(Folder, Error), Error);
  if (Error) return false;
  // Walks the folder's components alongside the path's: "/srv/web" against "/srv/web/logs/a.log"
  // matches "/", "srv" and "web" and gives true, while against "/srv/webx/a.log" the third step
  // fails. The folder itself also counts as inside.
  auto OuterIt = Outer.begin();
  auto InnerIt = Inner.begin();
  for (; OuterIt != Outer.end(); ++OuterIt, ++InnerIt) {
    if (OuterIt->empty()) continue;  // the trailing separator of a folder
    // A path with fewer components than the folder runs out first and is not inside it.
    if (InnerIt == Inner.end() || *InnerIt != *OuterIt) return false;
  }
  return true;
}

// A URL row's new value: the stored URL when Sent is it as get showed it (password
// masked); nothing, refused, when a masked password comes with another address.
std::optional<std::string> UnmaskedUrl(const char* Key, const std::string& Sent,
                                       const std::string& Stored, TSetContext& Context) {
  // Get shows URLs with the password masked; when that exact masked text comes back, the stored
  // URL with its real password is kept, so saving the form without touching the field loses
  // nothing.
  if (Sent != Stored && Sent == MaskUrlPassword(Stored)) return Stored;
  // Any other URL that carries the masked password would store the mask as the password, so it is
  // refused.
  if (Sent != Stored && HoldsMaskedUrlPassword(Sent)) {
    Context.Refuse(Key, kMaskedUrlPasswordRefusal);
    return std::nullopt;
  }
  // Sent equal to Stored also lands here and yields the same text.
  return Sent;
}

// ---- Row makers ----

// A plain text setting: file key, live value, log line with the value.
TSetter TextSetter(const char* Key, const char* Section, const char* FileKey,
                   std::function<void(const std::string&)> Apply, const char* LogLine) {
  // Captures everything by value, since the setter lives in the static table long after the maker
  // returns.
  return [=](const TJson& Value, TSetContext& Context) {
    const auto Text = CheckedText(Key, Value, Context);
    // A refused value has already been recorded by CheckedText; the file and the live setting stay
    // as they were.
    if (!Text) return;
    // The file is written before the live value changes, and both happen before the log line.
    WriteConfigValue(Section, FileKey, *Text);
    Apply(*Text);
    LogFmt(LogLine, *Text);
  };
}

// An integer setting: a value that is not an integer keeps the current one; Limit
// adjusts it; a port outside 1..65535 is refused, and so is an HTTPS port equal to the HTTP
// port (the HTTPS listener could not be bound at the next start).
enum class TIntegerRule { Plain, AtLeastOne, Port, HttpsPort };

TSetter IntegerSetter(const char* Key, const char* Section, const char* FileKey, TIntegerRule Rule,
                      std::function<void(int)> Apply, const char* LogLine) {
  return [=](const TJson& Value, TSetContext& Context) {
    // A value that is not an integer within int range returns here without a refusal, so it adds
    // nothing to the answer.
    std::optional<int> Number = IntegerOf(Value);
    if (!Number) return;
    // AtLeastOne lifts 0 or a negative number to 1 instead of refusing it:
    // "reconcile_interval_minutes": 0 stores 1.
    if (Rule == TIntegerRule::AtLeastOne && *Number < 1) Number = 1;
    const bool IsPort = Rule == TIntegerRule::Port || Rule == TIntegerRule::HttpsPort;
    // Port and HttpsPort share this range check: 0 or 70000 is refused.
    if (IsPort && (*Number < 1 || *Number > 65535)) {
      Context.Refuse(Key, "a port must be from 1 to 65535");
      return;
    }
    // Compared with the HTTP port in the live settings; no row here changes that port.
    if (Rule == TIntegerRule::HttpsPort && *Number == GetViewerWebSettings().Port) {
      Context.Refuse(Key, Format("%d is [viewer_web] port, which serves HTTP; HTTPS needs a port "
                                 "of its own",
                                 *Number));
      return;
    }
    WriteConfigValue(Section, FileKey, std::to_string(*Number));
    Apply(*Number);
    LogFmt(LogLine, *Number);
  };
}

TSetter BoolSetter(const char* Section, const char* FileKey, std::function<void(bool)> Apply,
                   const char* LogLine) {
  return [=](const TJson& Value, TSetContext&) {
    // Anything but JSON true or "true" in any letter case turns the setting off: "yes", 1 and null
    // all give off.
    const bool On = IsTrueValue(Value);
    WriteConfigValue(Section, FileKey, On ? "yes" : "no");
    Apply(On);
    LogFmt(LogLine, TrueFalse(On));
  };
}

// A secret: a masked value keeps the stored one; any other replaces it (the empty text
// too). Applied gets the new value.
TSetter SecretSetter(const char* Key, const char* Section, const char* FileKey,
                     std::function<void(const std::string&)> Apply, const char* UpdatedLine,
                     const char* ClearedLine) {
  return [=](const TJson& Value, TSetContext& Context) {
    const auto Text = CheckedText(Key, Value, Context);
    if (!Text) return;
    // Get shows secrets through MaskSecret, whose text begins with "*" when not empty; that text
    // sent back means the user left the field alone.
    if (IsMaskedValue(*Text)) {
      LogFmt("Admin: %s unchanged (masked value submitted)", Key);
      return;
    }
    WriteConfigValue(Section, FileKey, *Text);
    Apply(*Text);
    // With no ClearedLine, as for scode, clearing logs the same line as an update.
    Log(Text->empty() && ClearedLine != nullptr ? ClearedLine : UpdatedLine);
  };
}

// A program the service runs: never changed over HTTP.
TSetter ProgramPathSetter(const char* Key, std::function<std::string()> Current) {
  return [=](const TJson& Value, TSetContext&) {
    // Nothing is written, applied or refused; a different path only leaves a log line saying where
    // to set it.
    if (TextOf(Value) != Current())
      LogFmt("Admin: %s not changed: set it in orvanta.ini on the server", Key);
  };
}

// ---- Rows with their own rules ----

// While the derived model-server key is in use, a new store identity derives it anew.
void RederiveInferenceKey() {
  // A key the administrator set explicitly is left alone; only the key derived from store
  // telephone and scode follows them.
  if (!InferenceApiKeyDerived()) return;
  // Called after the new telephone or scode is already in the live settings, so this derives from
  // the new values.
  const TUplinkSettings Uplink = GetUplinkSettings();
  const std::string Key = DeriveInferenceApiKey(Uplink.StoreTelephone, Uplink.SCode);
  SetBackendKey(Key);
  LogFmt("Admin: derived LLM stats key updated to %s", MaskSecret(Key));
}

void SetLlamaApiKey(const TJson& Value, TSetContext& Context) {
  const auto Text = CheckedText("llama_api_key", Value, Context);
  if (!Text) return;
  if (IsMaskedValue(*Text)) {
    Log("Admin: llama_api_key unchanged (masked value submitted)");
    return;
  }
  WriteConfigValue("inference", "api_key", *Text);
  // A non-empty key replaces the derived one and ends re-derivation when the store identity
  // changes.
  if (!Text->empty()) {
    SetBackendKey(*Text);
    SetInferenceApiKeyDerived(false);
    Log("Admin: llama_api_key updated");
    return;
  }
  // The empty text is written to the file, and the live key becomes the one derived from the
  // current store telephone and scode.
  const TUplinkSettings Uplink = GetUplinkSettings();
  const std::string Derived = DeriveInferenceApiKey(Uplink.StoreTelephone, Uplink.SCode);
  SetInferenceApiKeyDerived(true);
  SetBackendKey(Derived);
  LogFmt("Admin: llama_api_key cleared \xE2\x80\x94 using derived stats key %s",
         MaskSecret(Derived));
}

// The model server's address. While [control_plane] url is empty the gateway nodes come
// from it at the next start (with the control-plane key sent to them), so only this
// machine may change it then; plain http to another host would carry page images and the
// key in clear, so only this machine may choose that either.
void SetLlamaUrl(const TJson& Value, TSetContext& Context) {
  auto Text = CheckedText("llama_url", Value, Context);
  // The live URL before the change, used both to recognise a masked password sent back and for the
  // "was" log line.
  const std::string Previous = GetBackendUrl();
  if (Text) Text = UnmaskedUrl("llama_url", *Text, Previous, Context);
  if (!Text) return;
  // This machine may set any URL; from another machine an unchanged value (blanks aside) passes,
  // and a changed one only past both checks below.
  if (!Context.From.ThisMachine && TrimBlanks(*Text) != TrimBlanks(Previous)) {
    // An empty gateway URL means the model-server address decides the gateway, so only this
    // machine may change it then.
    if (TrimBlanks(GatewayUrl()).empty()) {
      Context.Refuse("llama_url", kGatewayUrlOnServerOnly,
                     Format("Admin: llama_url change from %s refused: it gives the gateway "
                            "address, which only the server itself may change",
                            Context.From.Address));
      return;
    }
    // A non-empty host from PlainHttpRemoteHost refuses the change and is named in both the answer
    // and the log.
    if (const std::string Host = PlainHttpRemoteHost(*Text); !Host.empty()) {
      Context.Refuse("llama_url",
                     Format("plain http to %s is accepted only from the server itself", Host),
                     Format("Admin: llama_url change from %s to plain http to %s refused: only "
                            "on the server itself",
                            Context.From.Address, Host));
      return;
    }
  }
  WriteConfigValue("inference", "url", *Text);
  SetBackendUrl(*Text);
  // An empty URL marks the model server as not configured.
  SetInferenceUrlConfigured(!Text->empty());
  LogFmt("Admin: llama_url set to %s", MaskUrlPassword(*Text));
  LogFmt("Admin: llama_url was %s", Previous.empty() ? std::string("(none)")
                                                     : MaskUrlPassword(Previous));
  // Runs for every accepted URL, this machine's included.
  WarnIfPlainHttpModelUrl(*Text);
}

void SetUplinkMode(const TJson& Value, TSetContext& Context) {
  const auto Text = CheckedText("uplink_mode", Value, Context);
  if (!Text) return;
  // Parsing with two different fallbacks tells a known name from an unknown one: "bogus" gives
  // Direct and then Pellwire, which differ, while "auto" gives Auto both times.
  const TUplinkMode Parsed = ParseUplinkMode(*Text, TUplinkMode::Direct);
  if (Parsed != ParseUplinkMode(*Text, TUplinkMode::Pellwire)) {
    LogFmt("Admin: uplink_mode \"%s\" not recognised (expected direct|pellwire|auto); unchanged",
           *Text);
    return;
  }
  // The file keeps the canonical name, "auto" included, so the next start resolves it again.
  WriteConfigValue("kroll", "uplink_mode", UplinkModeName(Parsed));
  // The live setting gets the mode Auto resolves to, so the uplink code works with a concrete
  // backend.
  const TUplinkMode InEffect = Parsed == TUplinkMode::Auto ? ResolveAutoUplinkMode() : Parsed;
  UpdateUplinkSettings([&](auto& S) { S.UplinkMode = InEffect; });
  LogFmt("Admin: uplink_mode set to %s (%s)", UplinkModeName(InEffect), DescribeUplinkBackend());
}

void SetImageMagickParams(const TJson& Value, TSetContext& Context) {
  const auto Text = CheckedText("imagemagick_params", Value, Context);
  if (!Text) return;
  std::string Error;
  // CheckImageMagickParams fills Error with the reason, which becomes the refusal text as it
  // stands.
  if (!CheckImageMagickParams(*Text, Error)) {
    Context.Refuse("imagemagick_params", Error);
    return;
  }
  WriteConfigValue("imagemagick", "params", *Text);
  UpdateImageMagickSettings([&](auto& S) { S.Params = *Text; });
  Log("Admin: imagemagick_params updated");
}

// The same file or folder, both made absolute (symbolic links of the existing parts
// followed).
bool SamePath(const std::string& A, const std::string& B) {
  namespace fs = std::filesystem;
  std::error_code Error;
  // As in IsInsideFolder, a failure on either path answers false, so an unresolvable path never
  // equals another.
  const fs::path First = fs::weakly_canonical(fs::absolute(A, Error), Error);
  if (Error) return false;
  const fs::path Second = fs::weakly_canonical(fs::absolute(B, Error), Error);
  return !Error && First == Second;
}

// Why the service must not write its log to Path; empty when it may. The log appends to
// whatever the path names at the next start, so files the service lives on are refused,
// and so is an existing file that is not a service log.
std::string LogPathProblem(const std::string& Path) {
  namespace fs = std::filesystem;
  // The web root is served to every browser: a log there would be readable by anyone.
  if (const std::string Root = GetViewerWebSettings().Root;
      !Root.empty() && IsInsideFolder(Path, Root))
    return "the log must not be inside the viewer's web root";
  // Compared as resolved paths, so a relative form or a link naming the configuration file is
  // caught too.
  if (SamePath(Path, ConfigWriterPath())) return "the log must not be the configuration file";
  if (const std::string Database = SqliteDatabase(); !TrimBlanks(Database).empty()) {
    // SQLite keeps its write-ahead log, shared memory and rollback journal beside the database
    // under these suffixes, so each is refused as well.
    for (const char* Suffix : {"", "-wal", "-shm", "-journal"})
      if (SamePath(Path, Database + Suffix)) return "the log must not be the database file";
    std::error_code Error;
    // The folder holding the database file; a log path naming that folder itself is refused.
    const fs::path Folder = fs::absolute(Database, Error).parent_path();
    if (!Error && SamePath(Path, Folder.string()))
      return "the log must not be the database's folder";
  }
  const TImageSourceSettings Folders = GetImageSourceSettings();
  for (const auto& [Name, Folder] : {std::pair{"entry", Folders.Entry},
                                     std::pair{"processing", Folders.Processing},
                                     std::pair{"finished", Folders.Finished}}) {
    // A blank image folder setting is skipped; a path inside a set one is refused with the
    // folder's name.
    if (!TrimBlanks(Folder).empty() && IsInsideFolder(Path, Folder))
      return Format("the log must not be inside the %s folder", Name);
  }
  std::error_code Error;
  const fs::file_status Status = fs::status(Path, Error);
  // A path that does not exist yet, or whose status cannot be read, is accepted without reading
  // anything.
  if (Error || !fs::exists(Status)) return {};
  if (!fs::is_regular_file(Status)) return "the log path names something that is not a file";
  std::ifstream In(Path, std::ios::binary);
  // At most 256 bytes are read; an empty file is accepted, otherwise the text up to the first
  // newline, or all of it when none comes, must be a log entry line.
  std::string First(256, '\0');
  In.read(First.data(), static_cast<std::streamsize>(First.size()));
  First.resize(static_cast<size_t>(In.gcount()));
  if (First.empty()) return {};
  if (!IsLogEntryLine(First.substr(0, First.find('\n'))))
    return "the file exists and is not a service log (its first line is not a log line)";
  return {};
}

void SetLogPath(const TJson& Value, TSetContext& Context) {
  const auto Text = CheckedText("log_path", Value, Context);
  if (!Text) return;
  // An empty path skips every check and is stored as it is.
  if (const std::string Problem = Text->empty() ? std::string() : LogPathProblem(*Text);
      !Problem.empty()) {
    Context.Refuse("log_path", Problem);
    return;
  }
  WriteConfigValue("log", "path", *Text);
  SetLogConfiguredPath(*Text);
  LogFmt("Admin: log_path set to %s (takes effect on next restart)", *Text);
}

// cert_file and key_file: empty lets the server make or reuse its own pair; a file must
// load as the server loads it, so that a restart keeps an HTTPS listener. When both come
// in one request they must also belong together.
TSetter ServerPairFileSetter(const char* Key, bool Certificate, const char* LogLine) {
  // Empty text skips the file checks and is stored, so the server makes or reuses its own pair.
  return [=](const TJson& Value, TSetContext& Context) {
    const auto Text = CheckedText(Key, Value, Context);
    if (!Text) return;
    if (!Text->empty()) {
      const std::string Password = GetViewerWebSettings().KeyPassword;
      // The key file is tested with the key password already in the live settings; no row here
      // changes that password.
      std::string Problem = Certificate ? CertificateFileProblem(*Text)
                                        : PrivateKeyFileProblem(*Text, Password);
      // The pair verdict is given only when the file passes alone, so each member shows one
      // reason, and a pair that fails only together refuses both cert_file and key_file.
      if (Problem.empty() && Context.PairProblem) Problem = *Context.PairProblem;
      if (!Problem.empty()) {
        Context.Refuse(Key, Problem);
        return;
      }
    }
    WriteConfigValue("viewer_web", Key, *Text);
    // The ternary picks which of the two fields receives the text.
    UpdateViewerWebSettings([&](auto& S) {
      (Certificate ? S.CertFile : S.KeyFile) = *Text;
    });
    LogFmt(LogLine, *Text);
  };
}

void SetClass12MinConfidence(const TJson& Value, TSetContext&) {
  std::optional<double> Number = DecimalOf(Value);
  if (!Number) return;
  // Clamped to 0..1 rather than refused: 1.7 stores "1" and -0.2 stores "0".
  const double Limited = std::min(1.0, std::max(0.0, *Number));
  WriteConfigValue("classifier", "class12_min_confidence", DecimalText(Limited));
  UpdateClassifierSettings([&](auto& S) { S.Class12MinConfidence = Limited; });
  LogFmt("Admin: class12_min_confidence set to %.3f", Limited);
}

void SetPharmacyOverrides(const TJson& Value, TSetContext&) {
  // Accepts JSON true and, in any letter case, "true", "yes" or "on"; anything else, 1 included,
  // turns overrides off.
  bool On = IsTrueValue(Value);
  if (Value.is_string()) {
    const std::string Lower = LowerAscii(Value.get_ref<const std::string&>());
    On = On || Lower == "yes" || Lower == "on";
  }
  WriteConfigValue("pharmacy_overrides", "enabled", On ? "yes" : "no");
  SetPharmacyOverridesEnabled(On);
  LogFmt("Admin: pharmacy_overrides_enabled set to %s", TrueFalse(On));
}

void SetUnknownPatientId(const TJson& Value, TSetContext&) {
  // Unlike the IntegerSetter rows this always writes: a non-integer or a negative number stores 0.
  const int Number = std::max(0, IntegerOf(Value).value_or(0));
  WriteConfigValue("kroll", "unknown_patient_id", std::to_string(Number));
  UpdateKrollLinkSettings([&](auto& S) { S.UnknownPatientId = Number; });
  LogFmt("Admin: kroll_unknown_patient_id set to %d (applies to next uplink)", Number);
}

void SetReconcileEnabled(const TJson& Value, TSetContext&) {
  const bool On = IsTrueValue(Value);
  // Stored before the poller is touched, so the file and the live setting change even when the
  // poller cannot be started.
  WriteConfigValue("reconcile", "enabled", On ? "yes" : "no");
  UpdateReconcileSettings([&](auto& S) { S.Enabled = On; });
  if (!On) {
    Log(StopReconcilePoller() ? "Admin: reconcile_enabled set to False (poller stopped)"
                              : "Admin: reconcile_enabled set to False (poller was not running)");
    return;
  }
  // Each start outcome gets its own log line; the answer to the request is the same for all of
  // them.
  switch (StartReconcilePoller()) {
    case TReconcileStart::Started:
      Log("Admin: reconcile_enabled set to True (poller started)");
      break;
    case TReconcileStart::AlreadyRunning:
      Log("Admin: reconcile_enabled set to True (poller already running)");
      break;
    case TReconcileStart::ShuttingDown:
      Log("Admin: reconcile_enabled set to True (service is shutting down; poller not started)");
      break;
    case TReconcileStart::Unavailable:
      Log("Admin: reconcile_enabled set to True (poller could not be made)");
      break;
  }
}

// Turns a member pointer into a BoolSetter for the live link settings; Field picks which flag
// changes, and the file section is always [kroll].
TSetter KrollBoolSetter(const char* FileKey, bool TKrollLinkSettings::*Field, const char* LogLine) {
  return BoolSetter(
      "kroll", FileKey,
      [Field](bool On) {
        UpdateKrollLinkSettings([&](auto& S) { S.*Field = On; });
      },
      LogLine);
}

// The same for text members; TextSetter refuses a value that holds a control character.
TSetter KrollTextSetter(const char* Key, const char* FileKey,
                        std::string TKrollLinkSettings::*Field, const char* LogLine) {
  return TextSetter(
      Key, "kroll", FileKey,
      [Field](const std::string& Text) {
        UpdateKrollLinkSettings([&](auto& S) { S.*Field = Text; });
      },
      LogLine);
}

TSetter RelayTextSetter(const char* Key, const char* FileKey, std::string TRelaySettings::*Field,
                        const char* LogLine, bool Url) {
  return [=](const TJson& Value, TSetContext& Context) {
    auto Text = CheckedText(Key, Value, Context);
    // Only URL rows are unmasked against the current relay value, and for them the log line masks
    // the password too.
    if (Text && Url) Text = UnmaskedUrl(Key, *Text, GetRelaySettings().*Field, Context);
    if (!Text) return;
    WriteConfigValue("kroll", FileKey, *Text);
    UpdateRelaySettings([&](auto& S) { S.*Field = *Text; });
    LogFmt(LogLine, Url ? MaskUrlPassword(*Text) : *Text);
  };
}

// ---- The table, in the order "/admin/config/get" answers ----

const std::vector<TConfigRow>& ConfigRows() {
  // Built once, on first use, and shared by every later call; initialisation of a local static is
  // thread-safe in C++.
  static const std::vector<TConfigRow> Rows = {
      // Model server and recognition
      {"ocr_mode", [] { return TJson(GetTavikBackendSettings().OcrMode); },
       TextSetter(
           "ocr_mode", "inference", "ocr_mode",
           [](const std::string& Text) {
             // Any text without a control character is stored; it is not checked against known
             // modes.
             UpdateTavikBackendSettings([&](auto& S) { S.OcrMode = Text; });
           },
           "Admin: ocr_mode set to %s")},
      {"llama_url", [] { return TJson(MaskUrlPassword(GetBackendUrl())); }, SetLlamaUrl},
      {"llama_api_key",
       [] { return TJson(InferenceApiKeyDerived() ? std::string() : MaskSecret(GetBackendKey())); },
       SetLlamaApiKey},
      {"llama_api_key_set",
       [] { return TJson(!InferenceApiKeyDerived() && !GetBackendKey().empty()); }, nullptr},
      {"llama_api_key_derived", [] { return TJson(InferenceApiKeyDerived()); }, nullptr},
      {"llama_api_key_effective",
       [] { return TJson(InferenceApiKeyDerived() ? MaskSecret(GetBackendKey()) : std::string()); },
       nullptr},
      {"llama_max_tokens", [] { return TJson(GetTavikClientSettings().MaxTokens); },
       IntegerSetter(
           "llama_max_tokens", "inference", "max_tokens", TIntegerRule::Plain,
           [](int Number) {
             // Not bounded: any int, 0 or negative included, is stored and applied.
             UpdateTavikClientSettings([&](auto& S) { S.MaxTokens = Number; });
           },
           "Admin: llama_max_tokens set to %d")},
      {"llama_timeout", [] { return TJson(GetTavikClientSettings().TimeoutMs); },
       IntegerSetter(
           "llama_timeout", "inference", "timeout", TIntegerRule::Plain,
           [](int Number) {
             // As at load: the HTTP layer reads 0 as no time-out at all.
             UpdateTavikClientSettings([&](auto& S) {
                   // The file keeps the number sent, 0 included, while the live value takes the
                   // default for 0 or less.
                   S.TimeoutMs = Number > 0 ? Number : TTavikClientSettings().TimeoutMs;
                 });
           },
           "Admin: llama_timeout set to %d")},
      {"tesseract_path", [] { return TJson(GetTesseractSettings().Path); },
       ProgramPathSetter("tesseract_path", [] { return GetTesseractSettings().Path; })},
      {"tesseract_lang", [] { return TJson(GetTesseractSettings().Lang); },
       TextSetter(
           "tesseract_lang", "tesseract", "lang",
           [](const std::string& Text) {
             UpdateTesseractSettings([&](auto& S) { S.Lang = Text; });
           },
           "Admin: tesseract_lang set to %s")},
      {"imagemagick_enabled", [] { return TJson(GetImageMagickSettings().Enabled); },
       BoolSetter(
           "imagemagick", "enabled",
           [](bool On) {
             UpdateImageMagickSettings([&](auto& S) { S.Enabled = On; });
           },
           "Admin: imagemagick_enabled set to %s")},
      {"imagemagick_path", [] { return TJson(GetImageMagickSettings().Path); },
       ProgramPathSetter("imagemagick_path", [] { return GetImageMagickSettings().Path; })},
      {"imagemagick_params", [] { return TJson(GetImageMagickSettings().Params); },
       SetImageMagickParams},
      {"llama_local_autostart", [] { return TJson(GetLlamaServerConfig().AutoStart); }, nullptr},
      {"parallel_slots", [] { return TJson(GetLlamaServerConfig().ParallelSlots); },
       IntegerSetter(
           "parallel_slots", "inference", "parallel_slots", TIntegerRule::AtLeastOne,
           [](int Number) {
             // The live config changes at once, but the log line asks for a restart of both
             // servers before it applies.
             UpdateLlamaServerConfig([&](auto& S) { S.ParallelSlots = Number; });
           },
           "Admin: parallel_slots set to %d (restart llama-server + service to apply)")},
      {"proxy_run_capacity", [] { return TJson(GetInferenceProxySettings().RunCapacity); },
       nullptr},
      {"class12_min_confidence", [] { return TJson(GetClassifierSettings().Class12MinConfidence); },
       SetClass12MinConfidence},
      {"pharmacy_overrides_enabled", [] { return TJson(PharmacyOverridesEnabled()); },
       SetPharmacyOverrides},
      {"log_path", [] { return TJson(LogConfiguredPath()); }, SetLogPath},

      // Access and uplink
      {"access_code", [] { return TJson(MaskSecret(AccessCode())); },
       SecretSetter(
           "access_code", "access", "code",
           [](const std::string& Text) {
             // An empty code turns the viewer's entry gate off.
             SetAccessCode(Text);
             // Every viewer who logged in with the old code must log in again, whether the code
             // changed or was cleared.
             ClearAccessTokens();
           },
           "Admin: access_code updated", "Admin: access_code cleared (entry gate disabled)")},
      {"access_code_set", [] { return TJson(!AccessCode().empty()); }, nullptr},
      {"store_telephone", [] { return TJson(GetUplinkSettings().StoreTelephone); },
       TextSetter(
           "store_telephone", "kroll", "storetelephone",
           [](const std::string& Text) {
             // The telephone goes into the live settings first, so that RederiveInferenceKey reads
             // the new value.
             UpdateUplinkSettings([&](auto& S) { S.StoreTelephone = Text; });
             RederiveInferenceKey();
           },
           "Admin: store_telephone set to %s")},
      {"scode", [] { return TJson(MaskSecret(GetUplinkSettings().SCode)); },
       SecretSetter(
           "scode", "kroll", "scode",
           [](const std::string& Text) {
             // The same for scode; a masked value sent back returns before this and leaves the
             // derived key alone.
             UpdateUplinkSettings([&](auto& S) { S.SCode = Text; });
             RederiveInferenceKey();
           },
           "Admin: scode updated", nullptr)},
      {"scode_set", [] { return TJson(!GetUplinkSettings().SCode.empty()); }, nullptr},
      {"uplink_mode", [] { return TJson(UplinkModeName(GetUplinkSettings().UplinkMode)); },
       SetUplinkMode},
      {"uplink_target", [] { return TJson(DescribeUplinkBackend()); }, nullptr},

      // Kroll link and relay
      {"kroll_url", [] { return TJson(MaskUrlPassword(GetRelaySettings().Url)); },
       RelayTextSetter("kroll_url", "url", &TRelaySettings::Url, "Admin: kroll_url set to %s",
                       true)},
      {"kroll_lookup_url", [] { return TJson(MaskUrlPassword(GetRelaySettings().LookupUrl)); },
       RelayTextSetter("kroll_lookup_url", "lookup_url", &TRelaySettings::LookupUrl,
                       "Admin: kroll_lookup_url set to %s", true)},
      {"kroll_auth_header", [] { return TJson(GetRelaySettings().AuthHeader); },
       RelayTextSetter("kroll_auth_header", "auth_header", &TRelaySettings::AuthHeader,
                       "Admin: kroll_auth_header set to %s", false)},
      {"kroll_auth_value", [] { return TJson(MaskSecret(GetRelaySettings().AuthValue)); },
       SecretSetter(
           "kroll_auth_value", "kroll", "auth_value",
           [](const std::string& Text) {
             UpdateRelaySettings([&](auto& S) { S.AuthValue = Text; });
           },
           "Admin: kroll_auth_value updated",
           "Admin: kroll_auth_value cleared (no auth header sent)")},
      {"kroll_auth_value_set", [] { return TJson(!GetRelaySettings().AuthValue.empty()); },
       nullptr},
      {"kroll_host", [] { return TJson(GetKrollLinkSettings().Host); },
       KrollTextSetter("kroll_host", "host", &TKrollLinkSettings::Host,
                       "Admin: kroll_host set to %s")},
      {"kroll_port", [] { return TJson(GetKrollLinkSettings().Port); },
       IntegerSetter(
           "kroll_port", "kroll", "port", TIntegerRule::Port,
           [](int Number) {
             // The Port rule has already limited the value to 1..65535.
             UpdateKrollLinkSettings([&](auto& S) { S.Port = Number; });
           },
           "Admin: kroll_port set to %d")},
      {"kroll_code", [] { return TJson(GetKrollLinkSettings().KrollCode); },
       KrollTextSetter("kroll_code", "krollcode", &TKrollLinkSettings::KrollCode,
                       "Admin: kroll_code set to %s")},
      {"kroll_tls_security_level", [] { return TJson(GetKrollLinkSettings().TlsSecurityLevel); },
       IntegerSetter(
           "kroll_tls_security_level", "kroll", "tls_security_level", TIntegerRule::Plain,
           [](int Number) {
             // Any int is accepted and stored; its meaning is left to the link code.
             UpdateKrollLinkSettings([&](auto& S) { S.TlsSecurityLevel = Number; });
           },
           "Admin: kroll_tls_security_level set to %d (applies to the next connection)")},
      {"kroll_certs_dir", [] { return TJson(GetKrollLinkSettings().CertsDir); },
       [](const TJson& Value, TSetContext& Context) {
         // Written without a path check, unlike log_path; the log line shows both the value sent
         // and the directory KrollCertDir resolves.
         const auto Text = CheckedText("kroll_certs_dir", Value, Context);
         if (!Text) return;
         WriteConfigValue("kroll", "certs_dir", *Text);
         UpdateKrollLinkSettings([&](auto& S) { S.CertsDir = *Text; });
         LogFmt("Admin: kroll_certs_dir set to \"%s\" (effective: %s)", *Text, KrollCertDir());
       }},
      {"kroll_certs_dir_effective", [] { return TJson(KrollCertDir()); }, nullptr},
      {"kroll_pemfile", [] { return TJson(GetKrollLinkSettings().PemFile); },
       KrollTextSetter("kroll_pemfile", "pemfile", &TKrollLinkSettings::PemFile,
                       "Admin: kroll_pemfile set to %s")},
      {"kroll_privatekey", [] { return TJson(GetKrollLinkSettings().PrivateKey); },
       KrollTextSetter("kroll_privatekey", "privatekey", &TKrollLinkSettings::PrivateKey,
                       "Admin: kroll_privatekey set to %s")},
      {"kroll_publiccert", [] { return TJson(GetKrollLinkSettings().PublicCert); },
       KrollTextSetter("kroll_publiccert", "publiccert", &TKrollLinkSettings::PublicCert,
                       "Admin: kroll_publiccert set to %s")},
      {"kroll_password", [] { return TJson(MaskSecret(GetKrollLinkSettings().Password)); },
       SecretSetter(
           "kroll_password", "kroll", "password",
           [](const std::string& Text) {
             // Empty is allowed; the cleared line notes that the private key must then be
             // unencrypted.
             UpdateKrollLinkSettings([&](auto& S) { S.Password = Text; });
           },
           "Admin: kroll_password updated",
           "Admin: kroll_password cleared (private key must be unencrypted)")},
      {"kroll_password_set", [] { return TJson(!GetKrollLinkSettings().Password.empty()); },
       nullptr},
      {"kroll_certs_problem", [] { return TJson(CheckKrollCertFiles()); }, nullptr},
      {"kroll_lookup_patient", [] { return TJson(GetKrollLinkSettings().LookupPatient); },
       KrollBoolSetter("lookup_patient", &TKrollLinkSettings::LookupPatient,
                       "Admin: kroll_lookup_patient set to %s (applies to next uplink)")},
      {"kroll_lookup_doctor", [] { return TJson(GetKrollLinkSettings().LookupDoctor); },
       KrollBoolSetter("lookup_doctor", &TKrollLinkSettings::LookupDoctor,
                       "Admin: kroll_lookup_doctor set to %s (applies to next uplink)")},
      {"kroll_lookup_drug", [] { return TJson(GetKrollLinkSettings().LookupDrug); },
       KrollBoolSetter("lookup_drug", &TKrollLinkSettings::LookupDrug,
                       "Admin: kroll_lookup_drug set to %s (applies to next uplink)")},
      {"kroll_add_adt", [] { return TJson(GetKrollLinkSettings().AddAdt); },
       KrollBoolSetter("add_adt", &TKrollLinkSettings::AddAdt,
                       "Admin: kroll_add_adt set to %s (applies to next uplink)")},
      {"kroll_unknown_patient_id", [] { return TJson(GetKrollLinkSettings().UnknownPatientId); },
       SetUnknownPatientId},

      // Reconciliation and the viewer server
      {"reconcile_enabled", [] { return TJson(GetReconcileSettings().Enabled); },
       SetReconcileEnabled},
      {"reconcile_running", [] { return TJson(IsReconcilePollerRunning()); }, nullptr},
      {"reconcile_interval_minutes", [] { return TJson(GetReconcileSettings().IntervalMinutes); },
       IntegerSetter(
           "reconcile_interval_minutes", "reconcile", "interval_minutes", TIntegerRule::AtLeastOne,
           [](int Number) {
             // The AtLeastOne rule guarantees at least one minute here.
             UpdateReconcileSettings([&](auto& S) { S.IntervalMinutes = Number; });
           },
           "Admin: reconcile_interval_minutes set to %d (applies after the current wait)")},
      {"reconcile_window_days", [] { return TJson(GetReconcileSettings().WindowDays); },
       IntegerSetter(
           "reconcile_window_days", "reconcile", "window_days", TIntegerRule::AtLeastOne,
           [](int Number) {
             // The AtLeastOne rule guarantees at least one day here.
             UpdateReconcileSettings([&](auto& S) { S.WindowDays = Number; });
           },
           "Admin: reconcile_window_days set to %d (applies to the next pass)")},
      {"tls_enabled", [] { return TJson(GetViewerWebSettings().Tls); },
       BoolSetter(
           "viewer_web", "tls",
           [](bool On) {
             // Stored live at once, but as logged the listener follows only after a restart.
             UpdateViewerWebSettings([&](auto& S) { S.Tls = On; });
           },
           "Admin: tls_enabled set to %s (restart service to apply)")},
      {"https_port", [] { return TJson(GetViewerWebSettings().HttpsPort); },
       IntegerSetter(
           "https_port", "viewer_web", "https_port", TIntegerRule::HttpsPort,
           [](int Number) {
             // The HttpsPort rule has already refused a value equal to the HTTP port.
             UpdateViewerWebSettings([&](auto& S) { S.HttpsPort = Number; });
           },
           "Admin: https_port set to %d (restart service to apply)")},
      {"cert_file", [] { return TJson(GetViewerWebSettings().CertFile); },
       ServerPairFileSetter("cert_file", true,
                            "Admin: cert_file set to \"%s\" (restart service to apply)")},
      {"key_file", [] { return TJson(GetViewerWebSettings().KeyFile); },
       ServerPairFileSetter("key_file", false,
                            "Admin: key_file set to \"%s\" (restart service to apply)")},
  };
  return Rows;
}

}  // namespace

// Every getter runs on each call, so the answer shows the live settings; secrets come out masked
// by their own getters.
std::string GetAdminConfigJson() {
  TJson Object = TJson::object();
  // ordered_json keeps insertion order, so members appear in table order.
  for (const TConfigRow& Row : ConfigRows()) Object[Row.Key] = Row.Get();
  return ToAsciiJson(Object);
}

std::string SetAdminConfig(const std::string& Body, const TConfigRequester& From) {
  TJson Request;
  // Non-JSON answers "Invalid JSON" here; JSON that is not an object raises and reaches the
  // dispatcher as a 500.
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  const std::vector<TConfigRow>& Rows = ConfigRows();
  TSetContext Context(From);
  // The pair is tested only when both members are non-empty strings in the same request; one sent
  // alone is checked by its own setter against its own file only.
  if (const auto Cert = Request.find("cert_file"), Key = Request.find("key_file");
      Cert != Request.end() && Key != Request.end() && Cert->is_string() && Key->is_string() &&
      !Cert->get_ref<const std::string&>().empty() && !Key->get_ref<const std::string&>().empty()) {
    // Done before GSetLock is taken, with the key password in the live settings.
    const std::string Problem =
        CertificatePairProblem(Cert->get<std::string>(), Key->get<std::string>(),
                               GetViewerWebSettings().KeyPassword);
    if (!Problem.empty()) Context.PairProblem = Problem;
  }
  // Held through every setter, so two set requests never interleave, and a password change waits
  // as well.
  std::lock_guard Guard(GSetLock);
  // Setters run in the order the request lists its members; a name matching no row, or a
  // shown-only row, is skipped without a refusal.
  for (const auto& [Name, Value] : Request.items()) {
    for (const TConfigRow& Row : Rows)
      if (Row.Set && Name == Row.Key) Row.Set(Value, Context);
  }
  // "{}" when everything was accepted or ignored; otherwise one error joining every refusal, with
  // the accepted members already applied.
  return Context.Answer();
}

std::string ChangeAdminPassword(const std::string& Body, const std::string& CallerToken) {
  TJson Request;
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  // A missing "old" member reads as empty text, which matches only an empty current password.
  const std::string Old = MemberText(Request, "old");
  const std::string New = MemberText(Request, "new");
  // Checked before the lock and before the current password, so this answer comes even with a
  // wrong old password.
  if (New.empty()) return AdminErrorJson("New password is required");
  // Shares GSetLock with config sets, so the read, comparison and write of the password happen as
  // one step.
  std::lock_guard Guard(GSetLock);
  const std::string Current = AdminPassword();
  // The comparison takes the same time however much of the guess matches.
  if (!ConstantTimeEquals(Old, Current)) {
    Log("Admin: password change rejected (wrong current password)");
    return AdminErrorJson("Current password is incorrect");
  }
  // Reached only after the old password matched.
  if (New == Current) return AdminErrorJson("New password is the same as the current one");
  if (HoldsControlCharacter(New))
    return AdminErrorJson("The new password holds a control character");
  // The file first, then the live password, then the tokens.
  WriteConfigValue("admin", "password", New);
  SetAdminPassword(New);
  // Whoever logged in with the old password is logged out; the caller stays.
  KeepOnlyAdminToken(CallerToken);
  Log("Admin: password changed");
  return "{}";
}

}  // namespace orv
