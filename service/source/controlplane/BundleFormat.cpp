/*
 * Turns signed bundle bytes into a TBundlePlan without changing the running service. ParseBundle
 * opens the bytes as an in-memory zip through TBundleArchive and verifies manifest.json against
 * the detached signature with an external openssl, probed once for version 3. It then fills the
 * plan from the manifest's prompt_keys, its config document and its classifier reference or
 * member. Settings pass CheckPushedSetting during parsing, the same rule check the apply step
 * runs. The signing key is either a configured PEM file or a Base64 built-in key, which
 * ReplaceBuiltInPublicKey may swap under GKeyLock.
 */
#include "controlplane/BundleFormat.h"

#include <stdlib.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "api/CertManager.h"
#include "controlplane/BundleApply.h"
#include "controlplane/ControlPlane.h"
#include "controlplane/GatewayNodes.h"
#include "core/AppVersion.h"
#include "core/IniUtils.h"
#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/ServiceTempFolder.h"
#include "core/StrFormat.h"
#include "platform/ProgramData.h"
#include "recognition/RxClassifier.h"
#include "recognition/TavikClassPrompts.h"

namespace orv {

namespace {

// The project's signing public key (raw Ed25519, Base64).
const char* const kBuiltInPublicKey = "Y2SpFzk0rAgydjQ/qrH8p6SrB0h2/MPoGf5BWbUg2EE=";

// GKeyLock guards GReplacedKey; an empty GReplacedKey means the compiled-in key is used.
std::mutex GKeyLock;
std::string GReplacedKey;

std::string WithoutBom(std::string Text) {
  // Only one leading three-byte UTF-8 byte order mark is removed.
  if (Text.starts_with("\xEF\xBB\xBF")) Text.erase(0, 3);
  return Text;
}

void WriteBytes(const std::string& Path, std::string_view Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  // Closing before the check makes a failed flush of buffered bytes count as a write failure.
  Out.close();
  if (!Out) throw std::runtime_error(Format("could not write %s", Path));
}

// A private folder for one signature check, removed with everything in it.
class TCheckFolder {
 public:
  TCheckFolder() {
    // mkdtemp replaces the six X's and creates the folder with owner-only access.
    std::string Template = ServiceTempFolder() + "vexa_XXXXXX";
    if (!mkdtemp(Template.data()))
      throw std::runtime_error(Format("could not create %s", Template));
    // The trailing slash lets File simply append a name.
    FPath = Template + "/";
  }
  ~TCheckFolder() {
    std::error_code Failure;
    // remove_all takes the manifest, signature and any PEM written inside. The destructor logs a
    // failure instead of throwing.
    std::filesystem::remove_all(FPath, Failure);
    if (Failure) LogFmt("Control plane: could not remove %s: %s", FPath, Failure.message());
  }
  // Copying is deleted so that exactly one object removes the folder.
  TCheckFolder(const TCheckFolder&) = delete;
  TCheckFolder& operator=(const TCheckFolder&) = delete;
  std::string File(const char* Name) const { return FPath + Name; }

 private:
  std::string FPath;
};

struct TOpenSslCheck {
  // Once lets a single probe run and every later caller read the stored Ok and Error.
  std::once_flag Once;
  bool Ok = false;
  std::string Error;
};

TOpenSslCheck& OpenSslCheck() {
  static TOpenSslCheck Check;
  return Check;
}

void RunOpenSslCheck(TOpenSslCheck& Check) {
  const std::string Path = FindOpenSsl();
  std::string Output;
  try {
    if (!RunOpenSsl(Path, {"version"}, Output)) {
      Check.Error = Format("openssl at %s could not be run: %s", Path, Output);
    } else if (Output.find("OpenSSL 3") == std::string::npos) {
      Check.Error =
          Format("openssl at %s reports \"%s\"; 3.x is required for Ed25519", Path, Output);
    } else {
      Check.Ok = true;
    }
  } catch (const std::exception& Failure) {
    Check.Error = Format("openssl at %s could not be run: %s", Path, Failure.what());
  }
  if (Check.Ok)
    LogFmt("Control plane: signature verification will use %s", Path);
  else
    LogFmt("Control plane: %s", Check.Error);
}

bool ParseSettings(const TBundleArchive& Archive, const std::string& Member, TBundlePlan& Plan,
                   std::string& Error) {
  std::string Text;
  if (!ReadZipMemberText(Archive, Member, Text)) {
    Error = Format(
        "the manifest names %s as the config document, but the bundle has no such member", Member);
    return false;
  }
  const nlohmann::ordered_json Document = ParseJsonText(Text);
  if (Document.is_discarded() || !Document.is_object()) {
    Error = Format("%s is not a JSON object", Member);
    return false;
  }
  // One malformed key or refused value rejects the whole bundle.
  for (const auto& Item : Document.items()) {
    const std::string& Name = Item.key();
    const size_t Dot = Name.find('.');
    // The split is at the first dot; a leading dot is refused. "classifier." passes this form test
    // but leaves an empty key, which the setting table then refuses.
    if (Dot == std::string::npos || Dot == 0) {
      Error = Format("config key \"%s\" is not of the form <section>.<key>", Name);
      return false;
    }
    // For {"classifier.enabled": true}, this gives section "classifier", key "enabled" and value
    // "yes".
    TSettingItem Setting{Name.substr(0, Dot), Name.substr(Dot + 1),
                         JsonValueToSettingText(Item.value())};
    // This only checks the value; nothing in the running service changes, and Error carries the
    // refusal.
    if (!CheckPushedSetting(Setting.Section, Setting.Key, Setting.Value, Error)) return false;
    Plan.Settings.push_back(std::move(Setting));
  }
  return true;
}

bool ParseClassifier(const TBundleArchive& Archive, const nlohmann::ordered_json& Manifest,
                     const std::string& Node, TBundlePlan& Plan, std::string& Error,
                     const THttpAbort& Abort) {
  // A classifier_ref is fetched by sha256 from the node. Without one, the classifier comes from a
  // member inside the bundle, if any.
  if (const nlohmann::ordered_json* Ref = JsonChildObject(Manifest, "classifier_ref")) {
    const std::string Name = JsonMemberString(*Ref, "name");
    const std::string Sha256 = JsonMemberString(*Ref, "sha256");
    const int64_t Size = JsonMemberInt64(*Ref, "size");
    // A name with a slash, backslash or colon, or "." or "..", is refused before it reaches the
    // plan.
    if (!IsPlainFileName(Name)) {
      Error = Format("classifier_ref names \"%s\", which is not a plain file name", Name);
      return false;
    }
    if (!IsCanonicalSha256(Sha256)) {
      Error = Format("classifier_ref carries \"%s\", which is not a canonical sha256", Sha256);
      return false;
    }
    Plan.HasClassifier = true;
    Plan.ClassifierName = Name;
    const std::string Installed = ClassifierBundlePath();
    // The installed file's hash and the reference are compared as hex text.
    if (!Installed.empty() && std::filesystem::is_regular_file(Installed) &&
        FileSha256Hex(Installed) == Sha256) {
      Plan.ClassifierIsCurrent = true;
      LogFmt("Control plane: the referenced classifier is already installed, skipping %d bytes",
             Size);
      // Nothing is downloaded, so ClassifierData stays empty and the apply step records
      // "unchanged".
      return true;
    }
    std::string Key, Source;
    GetControlPlaneApiKey(Key, Source);
    // The download is checked against Sha256 and Size; Abort lets the caller stop it.
    return DownloadArtifact(Node, Key, Sha256, Size, Plan.ClassifierData, Error, Abort);
  }
  std::string Member = JsonMemberString(Manifest, "classifier_path");
  // The default member name applies only to bundles of kind "classifier".
  if (Member.empty() && Plan.Kind == "classifier" && Archive.Has("class_templates.rxtpl"))
    Member = "class_templates.rxtpl";
  if (Member.empty()) return true;
  if (!Archive.Has(Member)) {
    Error = Format("the manifest names %s as the classifier, but the bundle has no such member",
                   Member);
    return false;
  }
  // Read throws when the member is past the limit, and ParseBundle turns that into Error.
  Plan.ClassifierData = Archive.Read(Member, kBundleClassifierLimitBytes);
  Plan.HasClassifier = true;
  const size_t Cut = Member.find_last_of("/\\:");
  // "models/x.rxtpl" gives the name "x.rxtpl".
  Plan.ClassifierName = Cut == std::string::npos ? Member : Member.substr(Cut + 1);
  return true;
}

bool ParseBundleOrRaise(const std::string& Kind, const std::string& Version,
                        const std::string& Node, const std::string& Bytes,
                        const std::string& Signature, bool PromptsOnly, TBundlePlan& Plan,
                        std::string& Error, const THttpAbort& Abort) {
  // The plan is reset first so a failed parse leaves nothing from an earlier call.
  Plan = TBundlePlan{};
  Plan.Kind = Kind;
  Plan.Version = Version;
  std::unique_ptr<TBundleArchive> Opened;
  try {
    // The archive reads straight from Bytes, so Bytes must outlive it, which the caller's
    // reference ensures for this call.
    Opened = std::make_unique<TBundleArchive>(Bytes);
  } catch (const std::exception& Failure) {
    Error = std::string("the bundle is not a readable archive: ") + Failure.what();
    return false;
  }
  const TBundleArchive& Archive = *Opened;
  if (!Archive.Has("manifest.json")) {
    Error = "the bundle has no manifest.json";
    return false;
  }
  const std::string ManifestBytes = Archive.Read("manifest.json", kBundleTextLimitBytes);
  // The signature covers the manifest bytes as stored, a byte order mark included, so it is
  // checked before the mark is stripped.
  if (!VerifyManifestSignature(ManifestBytes, Signature, Error)) return false;
  const nlohmann::ordered_json Manifest = ParseJsonText(WithoutBom(ManifestBytes));
  if (Manifest.is_discarded() || !Manifest.is_object()) {
    Error = "manifest.json is not a JSON object";
    return false;
  }
  const std::string Required = JsonMemberString(Manifest, "min_service_version");
  // For a site on "2.3" and a requirement of "2.10", 3 is less than 10, so the bundle is refused.
  if (!Required.empty() && CompareServiceVersion(GetAppVersion(), Required) < 0) {
    Error = Format("the bundle needs service %s; this site runs %s", Required, GetAppVersion());
    return false;
  }
  Plan.Notes = JsonMemberString(Manifest, "notes");
  if (const nlohmann::ordered_json* PromptKeys = JsonChildObject(Manifest, "prompt_keys")) {
    // Each entry maps a member name to a prompt key, as in {"prompts/v.txt": "vision"}.
    for (const auto& Item : PromptKeys->items()) {
      const std::string& Member = Item.key();
      const std::string Key = JsonValueToSettingText(Item.value());
      if (!IsPushablePromptKey(Key)) {
        Error = Format("\"%s\" is not a prompt key this service recognises", Key);
        return false;
      }
      std::string Text;
      if (!ReadZipMemberText(Archive, Member, Text)) {
        Error =
            Format("the manifest maps %s to %s, but the bundle has no such member", Member, Key);
        return false;
      }
      // A blank prompt text is skipped and the site copy is kept, rather than being treated as an
      // error.
      if (TrimBlanks(Text).empty()) {
        LogFmt("Control plane: %s carries no text for %s; keeping the site copy", Version, Key);
        continue;
      }
      Plan.Prompts.push_back({Key, std::move(Text)});
    }
  }
  // A prompts-only parse ignores the config and the classifier, and needs at least one prompt.
  if (PromptsOnly) {
    if (Plan.Prompts.empty()) {
      Error = "the bundle carries no prompts";
      return false;
    }
    return true;
  }
  const std::string ConfigPath = JsonMemberString(Manifest, "config_path");
  if (!ConfigPath.empty() && !ParseSettings(Archive, ConfigPath, Plan, Error)) return false;
  if (!ParseClassifier(Archive, Manifest, Node, Plan, Error, Abort)) return false;
  // A bundle that yields no work at all is refused.
  if (Plan.Prompts.empty() && Plan.Settings.empty() && !Plan.HasClassifier) {
    Error = "the bundle carries no prompts, no settings and no classifier";
    return false;
  }
  return true;
}

}  // namespace

// ---- The archive ----

TBundleArchive::TBundleArchive(const std::string& Bytes) {
  zip_error_t Failure;
  zip_error_init(&Failure);
  // The buffer source is given 0 for freep, so libzip neither copies nor frees Bytes.
  zip_source_t* Source = zip_source_buffer_create(Bytes.data(), Bytes.size(), 0, &Failure);
  if (Source) {
    // On success the archive owns the source; on failure the source is freed here.
    FArchive = zip_open_from_source(Source, ZIP_RDONLY, &Failure);
    if (!FArchive) zip_source_free(Source);
  }
  if (!FArchive) {
    // The reason is copied before zip_error_fini releases it.
    const std::string Reason = zip_error_strerror(&Failure);
    zip_error_fini(&Failure);
    throw std::runtime_error(Reason);
  }
  zip_error_fini(&Failure);
}

// zip_discard closes the read-only archive without writing anything.
TBundleArchive::~TBundleArchive() { zip_discard(FArchive); }

bool TBundleArchive::Has(const std::string& Name) const {
  // ZIP_FL_NOCASE makes "Manifest.json" match "manifest.json".
  return zip_name_locate(FArchive, Name.c_str(), ZIP_FL_NOCASE) >= 0;
}

std::string TBundleArchive::Read(const std::string& Name, int64_t Limit) const {
  const zip_int64_t Index = zip_name_locate(FArchive, Name.c_str(), ZIP_FL_NOCASE);
  if (Index < 0) throw std::runtime_error(Format("the bundle has no member %s", Name));
  zip_stat_t Stat;
  zip_stat_init(&Stat);
  if (zip_stat_index(FArchive, static_cast<zip_uint64_t>(Index), 0, &Stat) != 0 ||
      !(Stat.valid & ZIP_STAT_SIZE))
    throw std::runtime_error(
        Format("the bundle member %s could not be read: %s", Name, zip_strerror(FArchive)));
  // The size recorded in the archive is checked against Limit before anything is decompressed.
  if (Stat.size > static_cast<zip_uint64_t>(Limit))
    throw std::runtime_error(Format("the bundle member %s is %d bytes, past the %d byte limit",
                                    Name, static_cast<uint64_t>(Stat.size), Limit));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> File(
      zip_fopen_index(FArchive, static_cast<zip_uint64_t>(Index), 0), zip_fclose);
  if (!File)
    throw std::runtime_error(
        Format("the bundle member %s could not be read: %s", Name, zip_strerror(FArchive)));
  std::string Bytes(static_cast<size_t>(Stat.size), '\0');
  // An empty member skips zip_fread. Any short read throws, so the returned string always has
  // exactly the recorded size.
  const zip_int64_t Got = Bytes.empty() ? 0 : zip_fread(File.get(), Bytes.data(), Bytes.size());
  if (Got != static_cast<zip_int64_t>(Bytes.size()))
    throw std::runtime_error(Format("the bundle member %s could not be read: %s", Name,
                                    zip_error_strerror(zip_file_get_error(File.get()))));
  return Bytes;
}

bool ReadZipMemberText(const TBundleArchive& Archive, const std::string& Name, std::string& Text) {
  // This returns false only when the member is missing; an oversized or unreadable member throws.
  if (!Archive.Has(Name)) return false;
  Text = WithoutBom(Archive.Read(Name, kBundleTextLimitBytes));
  return true;
}

// ---- Parsing ----

bool ParseBundle(const std::string& Kind, const std::string& Version, const std::string& Node,
                 const std::string& Bytes, const std::string& Signature, bool PromptsOnly,
                 TBundlePlan& Plan, std::string& Error, const THttpAbort& Abort) {
  Error.clear();
  try {
    if (ParseBundleOrRaise(Kind, Version, Node, Bytes, Signature, PromptsOnly, Plan, Error, Abort))
      return true;
  } catch (const std::exception& Failure) {
    // Exceptions from any step become Error, so callers see only true or false.
    Error = Failure.what();
  }
  return false;
}

// ---- The signature ----

bool EnsureOpenSsl3(std::string& Error) {
  TOpenSslCheck& Check = OpenSslCheck();
  // call_once runs the probe once per process, even across threads; every later call gets the
  // stored result.
  std::call_once(Check.Once, RunOpenSslCheck, std::ref(Check));
  Error = Check.Error;
  return Check.Ok;
}

bool VerifyManifestSignature(const std::string& ManifestBytes, const std::string& Signature,
                             std::string& Error) {
  Error.clear();
  // A blank signature is refused before any file or process work.
  if (TrimBlanks(Signature).empty()) {
    Error = "the manifest carries no signature";
    return false;
  }
  std::string Key = ConfiguredPublicKeyPath();
  // The built-in key is used only when the configured path is the installer's default and no file
  // exists there.
  const bool BuiltIn = UsesBuiltInPublicKey(Key);
  if (!BuiltIn && !std::filesystem::is_regular_file(Key)) {
    Error = Format("the signing public key is missing at %s", Key);
    return false;
  }
  if (!EnsureOpenSsl3(Error)) return false;
  TBytes Decoded;
  const std::string_view Text = TrimBlanks(Signature);
  // Padding alone is the Base64 of nothing.
  const bool OnlyPadding = Text.find_first_not_of("= \t\r\n") == std::string_view::npos;
  if (!OnlyPadding && !Base64Decode(Text, Decoded)) {
    Error = "the signature is not valid base64";
    return false;
  }
  if (Decoded.empty()) {
    Error = "the signature is empty";
    return false;
  }
  try {
    // The folder is removed on every exit from this block, including throws.
    TCheckFolder Folder;
    WriteBytes(Folder.File("manifest.json"), ManifestBytes);
    WriteBytes(Folder.File("manifest.sig"),
               std::string_view(reinterpret_cast<const char*>(Decoded.data()), Decoded.size()));
    // The built-in key is written as PEM into the same private folder, and Key then points at that
    // file.
    if (BuiltIn) {
      std::string Pem;
      if (!Ed25519KeyToPem(BuiltInPublicKey(), Pem))
        throw std::runtime_error("the built-in public key is malformed");
      Key = Folder.File("vexa_pub.pem");
      WriteBytes(Key, Pem);
    }
    std::string Output;
    // A false result from RunOpenSsl is reported as a failed verification.
    if (!RunOpenSsl(FindOpenSsl(),
                    {"pkeyutl", "-verify", "-pubin", "-inkey", Key, "-rawin", "-in",
                     Folder.File("manifest.json"), "-sigfile", Folder.File("manifest.sig")},
                    Output)) {
      Error = "the signature does not verify against the site public key";
      return false;
    }
  } catch (const std::exception& Failure) {
    Error = std::string("signature verification could not be run: ") + Failure.what();
    return false;
  }
  return true;
}

bool Ed25519KeyToPem(const std::string& Base64Key, std::string& Pem) {
  TBytes Raw;
  // Only a key that decodes to exactly 32 bytes is accepted.
  if (!Base64Decode(TrimBlanks(Base64Key), Raw) || Raw.size() != 32) return false;
  static const uint8_t kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                    0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The fixed 12-byte prefix plus the 32 key bytes make 44 bytes, whose Base64 is 60 characters
  // and fits on the single body line.
  TBytes Der(sizeof(kPrefix) + Raw.size());
  std::copy(std::begin(kPrefix), std::end(kPrefix), Der.begin());
  std::copy(Raw.begin(), Raw.end(), Der.begin() + sizeof(kPrefix));
  Pem = "-----BEGIN PUBLIC KEY-----\r\n" + Base64Encode(Der) + "\r\n-----END PUBLIC KEY-----\r\n";
  return true;
}

// ---- The signing key ----

std::string ConfiguredPublicKeyPath() { return GetControlPlaneSettings().PublicKey; }

std::string InstallerPublicKeyPath() { return ExecutableFolder() + "vexa_pub.pem"; }

std::string SitePublicKeyPath() {
  std::string Folder = ConfigFolder();
  // A separator is added only when missing; an empty ConfigFolder gives the bare file name.
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
  return Folder + "vexa_pub_site.pem";
}

std::string BuiltInPublicKey() {
  std::lock_guard Lock(GKeyLock);
  // A copy is returned under the lock, so a concurrent replacement cannot tear it.
  return GReplacedKey.empty() ? std::string(kBuiltInPublicKey) : GReplacedKey;
}

void ReplaceBuiltInPublicKey(const std::string& Base64Key) {
  std::lock_guard Lock(GKeyLock);
  GReplacedKey = Base64Key;
}

bool UsesBuiltInPublicKey(const std::string& Path) {
  // The path comparison ignores ASCII case.
  return LowerAscii(Path) == LowerAscii(InstallerPublicKeyPath()) && !std::filesystem::exists(Path);
}

// ---- Small rules ----

int CompareServiceVersion(const std::string& A, const std::string& B) {
  const auto Split = [](const std::string& Text) {
    std::vector<int64_t> Parts;
    size_t Start = 0;
    while (true) {
      const size_t Dot = Text.find('.', Start);
      int64_t Value = 0;
      // A part that is not an integer counts as 0, so "1.2-beta" reads as 1.0.
      if (!TryReadInteger(
              Text.substr(Start, Dot == std::string::npos ? std::string::npos : Dot - Start),
              Value))
        Value = 0;
      Parts.push_back(Value);
      if (Dot == std::string::npos) break;
      Start = Dot + 1;
    }
    return Parts;
  };
  const std::vector<int64_t> Left = Split(A), Right = Split(B);
  // Missing trailing parts count as 0: "1.2" equals "1.2.0", and "2.10" is greater than "2.9".
  for (size_t Index = 0; Index < std::max(Left.size(), Right.size()); ++Index) {
    const int64_t L = Index < Left.size() ? Left[Index] : 0;
    const int64_t R = Index < Right.size() ? Right[Index] : 0;
    if (L != R) return L < R ? -1 : 1;
  }
  return 0;
}

bool IsPlainFileName(const std::string& Name) {
  // A colon is refused along with both slashes, and so are "." and "..".
  return !Name.empty() && Name != "." && Name != ".." &&
         Name.find_first_of("/\\:") == std::string::npos;
}

bool IsPushablePromptKey(const std::string& Key) {
  // The keys allowed are "vision", "structuring" and any key IsClassPromptKey accepts.
  return Key == "vision" || Key == "structuring" || IsClassPromptKey(Key);
}

std::string JsonValueToSettingText(const nlohmann::ordered_json& Value) {
  // Booleans become "yes" or "no" so that they pass the YesNo rule.
  if (Value.is_boolean()) return Value.get<bool>() ? "yes" : "no";
  if (Value.is_string()) return Value.get<std::string>();
  // Numbers and other values are dumped compactly, so 0.5 gives "0.5" and 300 gives "300"; invalid
  // UTF-8 is replaced rather than thrown.
  return Value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

const nlohmann::ordered_json* JsonChildObject(const nlohmann::ordered_json& Object,
                                              const std::string& Name) {
  if (!Object.is_object()) return nullptr;
  const auto Found = Object.find(Name);
  // This returns null when the member is missing or is not an object.
  return Found != Object.end() && Found->is_object() ? &*Found : nullptr;
}

// The result is one log line, such as "prompts [vision], settings [inference.pdf_dpi=300],
// classifier x (1024 bytes)". An empty plan gives an empty string.
std::string DescribeBundlePlan(const TBundlePlan& Plan) {
  std::vector<std::string> Pieces;
  if (!Plan.Prompts.empty()) {
    std::string Keys;
    for (const TPromptItem& Prompt : Plan.Prompts) Keys += (Keys.empty() ? "" : ", ") + Prompt.Key;
    Pieces.push_back("prompts [" + Keys + "]");
  }
  if (!Plan.Settings.empty()) {
    std::string Entries;
    for (const TSettingItem& Setting : Plan.Settings)
      Entries +=
          (Entries.empty() ? "" : ", ") + Setting.Section + "." + Setting.Key + "=" + Setting.Value;
    Pieces.push_back("settings [" + Entries + "]");
  }
  if (Plan.HasClassifier) {
    Pieces.push_back(
        Plan.ClassifierIsCurrent
            ? "classifier " + Plan.ClassifierName + " (already installed)"
            : Format("classifier %s (%d bytes)", Plan.ClassifierName, Plan.ClassifierData.size()));
  }
  std::string Line;
  for (const std::string& Piece : Pieces) Line += (Line.empty() ? "" : ", ") + Piece;
  return Line;
}

}  // namespace orv
