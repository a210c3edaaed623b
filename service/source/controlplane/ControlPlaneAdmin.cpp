/*
 * Turns admin-panel requests into reads and changes of the control-plane state, the INI file and
 * the signing-key file. The status view copies one snapshot of the control state and adds the
 * gateway node count and switch flag to it. Changes write the INI value first; the running
 * setting, the node list or the monitor change only after that write succeeds, and monitor starts
 * happen under the start/stop lock. Key checks run openssl against files inside a TKeyFolder,
 * whose removal covers early returns and exceptions. Gateway-address and signing-key changes are
 * logged with masked URLs or fingerprints and mailed from a detached thread.
 */
#include "controlplane/ControlPlaneAdmin.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/CertManager.h"
#include "controlplane/BundleFormat.h"
#include "controlplane/ControlPlane.h"
#include "controlplane/GatewayNodes.h"
#include "core/AppVersion.h"
#include "core/IniUtils.h"
#include "core/JsonText.h"
#include "core/LogMask.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/Notifier.h"
#include "core/ServiceTempFolder.h"
#include "core/StrFormat.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

const char* const kPublicBeginLine = "-----BEGIN PUBLIC KEY-----";

// Returns an owned string because TrimBlanks gives a view into the argument.
std::string Trimmed(std::string_view Text) { return std::string(TrimBlanks(Text)); }

// The separator goes only between items: {"a", "b"} with ", " gives "a, b", and an empty list
// gives "".
std::string JoinTexts(const std::vector<std::string>& Items, const char* Separator) {
  std::string Joined;
  for (const std::string& Item : Items) Joined += (Joined.empty() ? "" : Separator) + Item;
  return Joined;
}

// Binary mode returns the bytes unchanged, CR included. An open or read failure throws
// runtime_error, which every caller here catches.
std::string ReadTextFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error(Format("%s cannot be opened", Path));
  std::ostringstream Text;
  Text << In.rdbuf();
  if (In.bad()) throw std::runtime_error(Format("%s cannot be read", Path));
  return Text.str();
}

// A private folder for one key operation, removed with everything in it on every path.
class TKeyFolder {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so Template ends up as
  // the real path. The trailing "/" lets File() simply append a name.
  TKeyFolder() {
    std::string Template = ServiceTempFolder() + "vexa_key_XXXXXX";
    if (!mkdtemp(Template.data()))
      throw std::runtime_error(Format("could not create %s", Template));
    FPath = Template + "/";
  }
  // The error_code form keeps the destructor from throwing. It also runs when an openssl step
  // returns early or throws, so temporary key files do not stay behind.
  ~TKeyFolder() {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  // Copying is deleted so that only one object owns, and removes, the folder.
  TKeyFolder(const TKeyFolder&) = delete;
  TKeyFolder& operator=(const TKeyFolder&) = delete;
  std::string File(const char* Name) const { return FPath + Name; }

 private:
  std::string FPath;
};

// The PEM of the key bundles are checked with now; empty when it cannot be read.
std::string CurrentKeyPem() {
  const std::string Path = ConfiguredPublicKeyPath();
  std::string Pem;
  // The built-in key is held raw and converted to PEM here. A conversion failure gives an empty
  // result, as an unreadable file does.
  if (UsesBuiltInPublicKey(Path)) {
    if (!Ed25519KeyToPem(BuiltInPublicKey(), Pem)) Pem.clear();
    return Pem;
  }
  try {
    Pem = ReadTextFile(Path);
  } catch (const std::exception&) {
    return {};
  }
  // A file containing "PRIVATE KEY" in any case yields empty, so its contents are never
  // fingerprinted or reported as the key.
  return UpperAscii(Pem).find("PRIVATE KEY") == std::string::npos ? Pem : std::string();
}

std::string FingerprintOrNone(const std::string& Pem) {
  const std::string Print = PemFingerprint(Pem);
  // "none" keeps the "sha256 %s" log and mail texts readable when there is no key.
  return Print.empty() ? std::string("none") : Print;
}

// A change of a trust anchor goes to the administrators when mail is set up; the mail
// runs on its own thread so the request is not held up by the mail tool.
void NotifyTrustAnchorChange(const std::string& Subject, const std::string& Body) {
  // Nothing is sent unless mail is configured. Subject and Body are captured by value because the
  // detached thread outlives the caller's strings.
  if (!NotificationsConfigured()) return;
  std::thread([Subject, Body] {
    std::string Error;
    if (!SendMail(Subject, Body, {}, "", "", Error))
      LogFmt("Control plane: the change notification was not sent: %s", Error);
  }).detach();
}

}  // namespace

// ---- Texts ----

std::string MaskControlPlaneKey(const std::string& Key) {
  // Example: a 10-character key "abcdefghij" gives "******ghij", while the 8-character "12345678"
  // gives "********", so a short key shows none of its characters.
  if (Key.size() <= 8) return std::string(Key.size(), '*');
  return std::string(Key.size() - 4, '*') + Key.substr(Key.size() - 4);
}

std::string PemFingerprint(const std::string& Pem) {
  std::string Body;
  bool Inside = false;
  std::istringstream Lines(Pem);
  std::string Line;
  while (std::getline(Lines, Line)) {
    // Stripping CR lets CRLF files still match the BEGIN and END lines and keeps CR out of the
    // Base64 body. Lines before BEGIN are ignored, and reading stops at END.
    Line.erase(std::remove(Line.begin(), Line.end(), '\r'), Line.end());
    if (Line.starts_with("-----BEGIN")) {
      Inside = true;
      continue;
    }
    if (Line.starts_with("-----END")) break;
    if (Inside) Body += TrimBlanks(Line);
  }
  TBytes Der;
  // Empty or undecodable bodies give an empty fingerprint, which FingerprintOrNone turns into
  // "none".
  if (Body.empty() || !Base64Decode(Body, Der) || Der.empty()) return {};
  return BytesSha256Hex(Der);
}

// ---- Status and switching ----

std::string GetControlPlaneStatusJson() {
  // One snapshot copy keeps every field of the reply consistent with the others.
  const TControlPlaneSnapshot Snap = GetControlPlaneSnapshot();
  const size_t NodeCount = GatewayNodes().size();
  const bool SwitchedOn = ControlPlaneEnabled();
  std::string Reason;
  // The checks run in order of precedence. For example, when the control plane is switched on, no
  // monitor runs and there are 0 nodes, the missing-gateway text is chosen over "not running".
  if (!SwitchedOn)
    Reason = "The control plane is switched off.";
  else if (!Snap.Enabled && NodeCount == 0)
    Reason = "No gateway address is configured: set the control plane URL below, or the LLM URL.";
  else if (!Snap.Enabled)
    Reason = "The control plane is not running.";
  TJson Status;
  // Both must hold: a monitor that is still published while the flag is off reports "enabled"
  // false and "running" true.
  Status["enabled"] = Snap.Enabled && SwitchedOn;
  Status["switched_on"] = SwitchedOn;
  Status["running"] = Snap.Enabled;
  Status["node_count"] = NodeCount;
  Status["reason"] = Reason;
  Status["state"] = Snap.State;
  Status["node"] = Snap.Node;
  Status["last_error"] = Snap.LastError;
  Status["auto_apply"] = Snap.AutoApply;
  Status["prompt_outcomes"] = Snap.PromptOutcomes;
  Status["last_poll_at"] = FormatUtcTimestamp(Snap.LastPollAt);
  Status["last_success_at"] = FormatUtcTimestamp(Snap.LastSuccessAt);
  Status["service_version"] = GetAppVersion();
  TJson Bundles = TJson::array();
  for (const TBundleState& Bundle : Snap.Bundles) {
    TJson Entry;
    Entry["kind"] = Bundle.Kind;
    Entry["applied"] = Bundle.AppliedVersion;
    Entry["available"] = Bundle.AvailableVersion;
    Entry["result"] = Bundle.LastResult;
    Entry["error"] = Bundle.LastError;
    Entry["notes"] = Bundle.Notes;
    Entry["apply_results"] = BundleApplyResultsJson(Bundle);
    Bundles.push_back(std::move(Entry));
  }
  Status["bundles"] = std::move(Bundles);
  return ToAsciiJson(Status);
}

// The INI is written first. If that write fails, the function returns before the running flag
// changes.
bool SetControlPlaneEnabled(bool On, std::string& Error) {
  Error.clear();
  try {
    WriteConfigValue("control_plane", "enabled", On ? "yes" : "no");
  } catch (const std::exception& Failure) {
    Error = std::string("the setting could not be saved: ") + Failure.what();
    return false;
  }
  SetControlPlaneEnabledFlag(On);
  // Switching off does not stop the monitor thread here. It sets the flag and the state word, and
  // RequestControlPlaneCycle refuses cycles while the flag is off.
  if (!On) {
    SetControlPlaneState("disabled");
    Log("Control plane switched off from the admin panel");
    return true;
  }
  bool Started;
  {
    std::lock_guard Lock(ControlPlaneStartStopLock());
    // The node list is reset only when no monitor runs, so a running monitor keeps its current
    // node selection.
    if (!CurrentConfigMonitor()) ResetGatewayNodes();
    // Wake is true, so a new monitor polls at once and a running one is woken. The lock is
    // released before logging.
    Started = StartControlPlaneMonitor(true, Error);
  }
  if (Started)
    Log("Control plane switched on from the admin panel; polling now");
  else
    LogFmt("Control plane switched on from the admin panel but not started: %s", Error);
  return Started;
}

// ---- Endpoint ----

std::string GetControlPlaneEndpointJson() {
  std::string EffectiveKey, KeySource;
  // The effective key and its source can differ from the stored [control_plane] key, which is all
  // that "api_key" and "api_key_set" describe.
  GetControlPlaneApiKey(EffectiveKey, KeySource);
  const std::string StoredKey = GetControlPlaneSettings().ApiKey;
  TJson Endpoint;
  // Every URL in the reply passes through password masking.
  Endpoint["url"] = MaskUrlListPasswords(Trimmed(GatewayUrl()));
  std::vector<std::string> Nodes = GatewayNodes();
  for (std::string& Node : Nodes) Node = MaskUrlPassword(Node);
  Endpoint["nodes"] = Nodes;
  Endpoint["nodes_source"] = GatewayNodesSource();
  Endpoint["preferred_node"] = MaskUrlPassword(PreferredNode());
  Endpoint["inference_nodes"] = MaskUrlListPasswords(JoinTexts(InferenceNodes(), ", "));
  Endpoint["api_key"] = MaskControlPlaneKey(StoredKey);
  Endpoint["api_key_set"] = !StoredKey.empty();
  Endpoint["api_key_source"] = KeySource;
  Endpoint["api_key_effective"] = MaskControlPlaneKey(EffectiveKey);
  return ToAsciiJson(Endpoint);
}

bool SetControlPlaneEndpoint(const std::string& Url, bool UrlGiven, const std::string& ApiKey,
                             bool ApiKeyGiven, std::string& Error) {
  Error.clear();
  const std::string NewUrl = Trimmed(Url);
  if (UrlGiven) {
    std::string Part;
    std::vector<std::string> Parts;
    for (const char C : NewUrl + ",") {
      if (C != ',' && C != ';') {
        Part += C;
        continue;
      }
      if (!Trimmed(Part).empty()) Parts.push_back(Trimmed(Part));
      Part.clear();
    }
    for (const std::string& Each : Parts) {
      // The scheme test ignores case. CheckGatewayUrl may still refuse the URL, and its message
      // becomes Error. Any refusal returns before anything is written.
      const std::string Scheme = LowerAscii(Each);
      if (!Scheme.starts_with("https://") && !Scheme.starts_with("http://")) {
        Error = Format("\"%s\" is not an http(s) URL", Each);
        return false;
      }
      try {
        CheckGatewayUrl(Each);
      } catch (const std::exception& Refused) {
        Error = Refused.what();
        return false;
      }
    }
    // An unchanged address counts as not given, so there is no write, node reset, log entry or
    // mail.
    if (NewUrl == Trimmed(GatewayUrl())) UrlGiven = false;
  }
  const std::string NewKey = Trimmed(ApiKey);
  // The same applies to the key: a trimmed value equal to the stored one is not written or logged.
  if (ApiKeyGiven && NewKey == GetControlPlaneSettings().ApiKey) ApiKeyGiven = false;
  // OldUrl is read before the write so that the change message can show the previous address.
  const std::string OldUrl = Trimmed(GatewayUrl());
  try {
    if (UrlGiven) WriteConfigValue("control_plane", "url", NewUrl);
    if (ApiKeyGiven) WriteConfigValue("control_plane", "api_key", NewKey);
  } catch (const std::exception& Failure) {
    Error = std::string("the settings could not be saved: ") + Failure.what();
    return false;
  }
  // Running values change only after both INI writes have succeeded.
  if (ApiKeyGiven) {
    UpdateControlPlaneSettings([&](TControlPlaneSettings& Settings) { Settings.ApiKey = NewKey; });
    if (NewKey.empty())
      Log("Control plane: API key cleared from the admin panel; [inference] api_key is used");
    else
      Log("Control plane: API key set from the admin panel");
  }
  if (UrlGiven) {
    // Resetting the nodes makes the next selection use the new address.
    ResetGatewayNodes();
    if (NewUrl.empty())
      Log("Control plane: URL cleared from the admin panel; using the [inference] address");
    else
      LogFmt("Control plane: URL set from the admin panel to %s", MaskUrlPassword(NewUrl));
    const std::string Change = Format(
        "The control-plane gateway address of this site was changed from "
        "\"%s\" to \"%s\" in the administration panel.",
        MaskUrlPassword(OldUrl), MaskUrlPassword(NewUrl));
    LogFmt("Control plane: gateway address changed from \"%s\" to \"%s\"", MaskUrlPassword(OldUrl),
           MaskUrlPassword(NewUrl));
    NotifyTrustAnchorChange("Control-plane gateway address changed", Change);
  }
  // Whenever the control plane is switched on, a monitor is started or woken, even if nothing
  // changed. If it cannot start, the function still returns true, with Error set.
  if (ControlPlaneEnabled()) {
    std::string Reason;
    std::lock_guard Lock(ControlPlaneStartStopLock());
    if (!StartControlPlaneMonitor(true, Reason))
      Error = "saved, but the control plane is not running: " + Reason;
  }
  return true;
}

// ---- Requests ----

bool RequestControlPlaneCheck() { return RequestControlPlaneCycle(false, false); }
// Each request maps onto the Apply and ReapplyPrompts flags of RequestControlPlaneCycle.
bool RequestBundleApply() { return RequestControlPlaneCycle(true, false); }
bool RequestPromptReapply() { return RequestControlPlaneCycle(false, true); }

// ---- The signing key ----

bool CheckEd25519PublicKey(const std::string& Path, std::string& Algorithm, std::string& Error) {
  Algorithm.clear();
  Error.clear();
  // EnsureOpenSsl3 fills Error itself when openssl 3 is not available.
  if (!EnsureOpenSsl3(Error)) return false;
  std::string Output;
  try {
    if (!RunOpenSsl(FindOpenSsl(), {"pkey", "-pubin", "-in", Path, "-noout", "-text"}, Output)) {
      Error = "openssl cannot read it as a public key";
      return false;
    }
  } catch (const std::exception& Failure) {
    Error = std::string("openssl could not be run: ") + Failure.what();
    return false;
  }
  // The first output line is the algorithm description; with no newline, the whole output is used.
  // A line containing ED25519, in any case, passes.
  std::string Line = Output.substr(0, Output.find('\n'));
  Line.erase(std::remove(Line.begin(), Line.end(), '\r'), Line.end());
  Algorithm = Trimmed(Line);
  if (UpperAscii(Algorithm).find("ED25519") != std::string::npos) return true;
  Error = Format("the key is \"%s\"; bundles are signed with Ed25519", Algorithm);
  return false;
}

std::string GetPublicKeyStatusJson() {
  const std::string Path = ConfiguredPublicKeyPath();
  const std::string DefaultPath = InstallerPublicKeyPath();
  std::error_code Ignored;
  // Exists is false for an empty path or when the filesystem query fails.
  const bool Exists = !Path.empty() && std::filesystem::exists(Path, Ignored);
  // A path other than the installer's (compared ignoring case) is "site" even when that file is
  // missing. The installer path is "installer" when the file exists and "built-in" otherwise.
  const std::string Source = LowerAscii(Path) != LowerAscii(DefaultPath) ? "site"
                             : Exists                          ? "installer"
                                                               : "built-in";
  std::string Pem, Algorithm, Error;
  bool Valid = false;
  // openssl reads only files, so the built-in key's PEM is written to a private temporary file to
  // be checked.
  if (!Exists && UsesBuiltInPublicKey(Path)) {
    try {
      if (!Ed25519KeyToPem(BuiltInPublicKey(), Pem))
        throw std::runtime_error("the built-in key is malformed");
      TKeyFolder Folder;
      WritePrivateFile(Folder.File("builtin.pem"), Pem);
      Valid = CheckEd25519PublicKey(Folder.File("builtin.pem"), Algorithm, Error);
    } catch (const std::exception& Failure) {
      Error = std::string("the built-in key could not be checked: ") + Failure.what();
    }
  } else if (Exists) {
    try {
      Pem = ReadTextFile(Path);
      // A private key's text is cleared so that it never appears in "pem" or the fingerprint.
      if (UpperAscii(Pem).find("PRIVATE KEY") != std::string::npos) {
        Pem.clear();
        Error = "the key file holds a PRIVATE key; replace it with the public half";
      } else {
        Valid = CheckEd25519PublicKey(Path, Algorithm, Error);
      }
    } catch (const std::exception& Failure) {
      Pem.clear();
      Error = std::string("the key file cannot be read: ") + Failure.what();
    }
  } else {
    // The path is set but no file exists, and the built-in key does not apply to it.
    Error = "no key file at this path; every bundle will be refused";
  }
  TJson Status;
  Status["path"] = Path;
  Status["default_path"] = DefaultPath;
  Status["source"] = Source;
  Status["exists"] = Exists;
  Status["valid"] = Valid;
  Status["algorithm"] = Algorithm;
  Status["fingerprint_sha256"] = Pem.empty() ? std::string() : PemFingerprint(Pem);
  Status["pem"] = Pem;
  Status["error"] = Error;
  return ToAsciiJson(Status);
}

bool SetPublicKey(const std::string& Pasted, std::string& Error) {
  Error.clear();
  std::string Text = Trimmed(Pasted);
  // A private key is refused, ignoring case, before any file is written.
  if (UpperAscii(Text).find("PRIVATE KEY") != std::string::npos) {
    Error = Format(
        "this is a PRIVATE key. Paste the public key (%s); the private key must never be put on a "
        "site",
        kPublicBeginLine);
    return false;
  }
  std::string Pem;
  // Text without a BEGIN line is accepted only if Ed25519KeyToPem converts it, which covers the
  // raw Base64 form.
  if (Text.find("-----BEGIN") == std::string::npos && Ed25519KeyToPem(Text, Pem))
    Text = Trimmed(Pem);
  // The public BEGIN line must appear exactly, with the same case.
  if (Text.find(kPublicBeginLine) == std::string::npos) {
    Error =
        Format("expected a PEM public key (%s) or the base64 key printed by vexa signing-keypair",
               kPublicBeginLine);
    return false;
  }
  if (!EnsureOpenSsl3(Error)) return false;
  // The old fingerprint is taken before the site file is replaced, for the change messages.
  const std::string OldFingerprint = FingerprintOrNone(CurrentKeyPem());
  const std::string SitePath = SitePublicKeyPath();
  try {
    TKeyFolder Folder;
    // openssl re-encodes in.pem into out.pem, and only out.pem is copied to the site path. Every
    // failure before the copy leaves the site file untouched.
    WritePrivateFile(Folder.File("in.pem"), Text + "\r\n");
    std::string Output;
    if (!RunOpenSsl(FindOpenSsl(),
                    {"pkey", "-pubin", "-in", Folder.File("in.pem"), "-pubout", "-out",
                     Folder.File("out.pem")},
                    Output)) {
      Error = "openssl cannot read this as a public key";
      return false;
    }
    std::string Algorithm;
    if (!CheckEd25519PublicKey(Folder.File("out.pem"), Algorithm, Error)) return false;
    // An existing site key file is overwritten.
    std::filesystem::copy_file(Folder.File("out.pem"), SitePath,
                               std::filesystem::copy_options::overwrite_existing);
  } catch (const std::exception& Failure) {
    Error = std::string("the key could not be saved: ") + Failure.what();
    return false;
  }
  // The INI is updated only after the key file is in place. If this write fails, the running
  // setting still points at the old key.
  try {
    WriteConfigValue("control_plane", "public_key", SitePath);
  } catch (const std::exception& Failure) {
    Error = std::string("the key was written but the INI could not be updated: ") + Failure.what();
    return false;
  }
  UpdateControlPlaneSettings(
      [&](TControlPlaneSettings& Settings) { Settings.PublicKey = SitePath; });
  std::string NewPem;
  // If reading back fails, NewPem stays empty and the new fingerprint becomes "none".
  try {
    NewPem = ReadTextFile(SitePath);
  } catch (const std::exception&) {
  }
  const std::string NewFingerprint = FingerprintOrNone(NewPem);
  LogFmt("Control plane: signing public key set from the admin panel at %s (sha256 %s)", SitePath,
         PemFingerprint(NewPem));
  LogFmt("Control plane: signing public key changed from sha256 %s to sha256 %s", OldFingerprint,
         NewFingerprint);
  NotifyTrustAnchorChange(
      "Control-plane signing key changed",
      Format("The bundle-signing public key of this site was changed in the administration "
             "panel from sha256 %s to sha256 %s (%s).",
             OldFingerprint, NewFingerprint, SitePath));
  return true;
}

bool ResetPublicKey(std::string& Error) {
  Error.clear();
  const std::string OldFingerprint = FingerprintOrNone(CurrentKeyPem());
  try {
    // The INI gets an empty value, but the running setting points at the installer path, the
    // default that CurrentKeyPem reads next.
    WriteConfigValue("control_plane", "public_key", "");
  } catch (const std::exception& Failure) {
    Error = std::string("the INI could not be updated: ") + Failure.what();
    return false;
  }
  const std::string Installer = InstallerPublicKeyPath();
  UpdateControlPlaneSettings(
      [&](TControlPlaneSettings& Settings) { Settings.PublicKey = Installer; });
  const std::string SitePath = SitePublicKeyPath();
  std::error_code Failure;
  // Using the error_code forms means a removal failure is logged but does not fail the reset.
  if (std::filesystem::exists(SitePath, Failure)) {
    std::filesystem::remove(SitePath, Failure);
    if (Failure) LogFmt("Control plane: could not remove %s: %s", SitePath, Failure.message());
  }
  LogFmt(
      "Control plane: signing public key reset to the default (%s, or the built-in key when that "
      "file is "
      "absent)",
      Installer);
  // Computed after the switch: the installer file's key, or the built-in key when that file is
  // absent.
  const std::string NewFingerprint = FingerprintOrNone(CurrentKeyPem());
  LogFmt("Control plane: signing public key changed from sha256 %s to sha256 %s", OldFingerprint,
         NewFingerprint);
  NotifyTrustAnchorChange(
      "Control-plane signing key reset",
      Format("The bundle-signing public key of this site was reset to the default in the "
             "administration panel: sha256 %s before, sha256 %s now.",
             OldFingerprint, NewFingerprint));
  return true;
}

}  // namespace orv
