#pragma once
// The control-plane bundle: a zip archive whose manifest.json says what it carries
// (prompts, a config document of settings, a classifier template bundle), signed over
// manifest.json's exact bytes with an Ed25519 key. ParseBundle checks the signature with
// the openssl program before anything else in the archive is read, then turns the
// manifest into a plan that BundleApply puts into effect.
//
// The signature covers manifest.json only: the other members are covered by the hash of
// the whole archive, which the gateway's manifest (fetched over verified TLS) carries.
//
// Every routine here is thread-safe; the openssl check runs once per process.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "intake/HttpJson.h"

struct zip;

namespace orv {

// Largest manifest.json, prompt member and config document taken from a bundle, and the
// largest classifier template bundle: sizes are read before anything is decompressed.
inline constexpr int64_t kBundleTextLimitBytes = 4 * 1024 * 1024;
inline constexpr int64_t kBundleClassifierLimitBytes = 256 * 1024 * 1024;

struct TPromptItem {
  std::string Key;
  // As read from the member (UTF-8, byte-order mark dropped), not trimmed.
  std::string Text;
};

struct TSettingItem {
  // As found in the config document; checked but not normalised.
  std::string Section, Key, Value;
};

struct TBundlePlan {
  std::string Kind, Version, Notes;
  std::vector<TPromptItem> Prompts;    // manifest order
  std::vector<TSettingItem> Settings;  // document order
  bool HasClassifier = false;
  std::string ClassifierName;
  // The template bundle's bytes; empty when the referenced one is already installed.
  std::string ClassifierData;
  bool ClassifierIsCurrent = false;
};

// A zip archive read from memory. Member names are matched without regard to case.
class TBundleArchive {
 public:
  // Raises std::runtime_error with libzip's reason when Bytes is no readable archive.
  // Bytes must outlive the object.
  explicit TBundleArchive(const std::string& Bytes);
  ~TBundleArchive();
  TBundleArchive(const TBundleArchive&) = delete;
  TBundleArchive& operator=(const TBundleArchive&) = delete;

  bool Has(const std::string& Name) const;
  // The member's bytes. Raises std::runtime_error when it is missing, when its stored
  // size is past Limit (checked before decompressing) or when it cannot be read.
  std::string Read(const std::string& Name, int64_t Limit) const;

 private:
  zip* FArchive = nullptr;
};

// False when the archive has no such member; else its bytes (at most
// kBundleTextLimitBytes, else raises) with a leading UTF-8 byte-order mark removed.
bool ReadZipMemberText(const TBundleArchive& Archive, const std::string& Name, std::string& Text);

// Checks the signature, the manifest and every member the manifest names, and fills Plan.
// PromptsOnly reads the prompts alone (a prompt reapply). A classifier named by
// "classifier_ref" is downloaded from Node unless it is already installed (Abort ends that
// download). False with Error (the refusal text) on the first problem; never raises.
bool ParseBundle(const std::string& Kind, const std::string& Version, const std::string& Node,
                 const std::string& Bytes, const std::string& Signature, bool PromptsOnly,
                 TBundlePlan& Plan, std::string& Error, const THttpAbort& Abort = {});

// Verifies the Ed25519 signature (Base64) over ManifestBytes with the signing key, using
// the openssl program in a private temporary folder removed afterwards. Never raises.
bool VerifyManifestSignature(const std::string& ManifestBytes, const std::string& Signature,
                             std::string& Error);

// The openssl program answers "version" with an OpenSSL 3 release. Checked once per
// process; every later call gets the same result.
bool EnsureOpenSsl3(std::string& Error);

// A raw 32-byte Ed25519 public key in Base64 as a PEM public key (CR LF lines).
bool Ed25519KeyToPem(const std::string& Base64Key, std::string& Pem);

// ---- The signing key ----

// [control_plane] public_key as loaded (the installer default when none was given).
std::string ConfiguredPublicKeyPath();
// "vexa_pub.pem" beside the executable.
std::string InstallerPublicKeyPath();
// "vexa_pub_site.pem" in the configuration file's folder.
std::string SitePublicKeyPath();
// The program's own signing public key: 32 bytes in Base64.
std::string BuiltInPublicKey();
// Tests sign with keys of their own: Base64Key replaces the built-in key; empty restores it.
void ReplaceBuiltInPublicKey(const std::string& Base64Key);
// Path is the installer default (letter case ignored) and no file is there.
bool UsesBuiltInPublicKey(const std::string& Path);

// ---- Small rules ----

// Dotted versions compared part by part as whole numbers (missing parts count 0; a part
// that is not a number counts 0): -1, 0 or 1.
int CompareServiceVersion(const std::string& A, const std::string& B);
// Not empty, not "." or "..", and without "/", "\" or ":".
bool IsPlainFileName(const std::string& Name);
// "vision", "structuring" and the class prompt keys.
bool IsPushablePromptKey(const std::string& Key);
// A Boolean as "yes" / "no", a string as its text, anything else as its JSON text.
std::string JsonValueToSettingText(const nlohmann::ordered_json& Value);
// Object[Name] when that member is itself an object, else nullptr.
const nlohmann::ordered_json* JsonChildObject(const nlohmann::ordered_json& Object,
                                              const std::string& Name);

// One line for the log: "prompts [..], settings [..], classifier .."; empty for an empty plan.
std::string DescribeBundlePlan(const TBundlePlan& Plan);

}  // namespace orv
