/*
 * Tests the admin-panel side of the control plane: installing, resetting and reporting the signing
 * public key, masking the gateway key and fingerprinting PEM text, changing the gateway endpoint,
 * and switching the monitor on and off. The fixture builds on the shared gateway fixture with
 * three live nodes, the first preferred, and the bearer key gw-key-1. Each test calls the admin
 * functions and then checks their effects in four places: orvanta.ini reread from disk, the site
 * key file, the status JSON and the captured log. TearDown stops any monitor and clears a replaced
 * built-in key so that later tests start from the installer defaults.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ControlPlaneFixture.h"
#include "api/CertManager.h"
#include "controlplane/BundleFormat.h"
#include "controlplane/ControlPlaneAdmin.h"
#include "core/InferenceSettings.h"
#include "core/ServiceTempFolder.h"
#include "fakes/BundleMaker.h"

namespace orv::test {

namespace {

using TJson = nlohmann::ordered_json;

// Adds a folder for openssl-made keys and a bundle signer to the shared fixture. The signer
// supplies one Ed25519 key pair as a PEM file and as bare base64.
class ControlPlaneAdmin : public TControlPlaneFixture {
 protected:
  // ConfigureLiveNodes writes and loads orvanta.ini first. The backend settings are then read,
  // changed in TempDirectory only, and written back, so their other fields keep their values.
  void SetUp() override {
    ConfigureLiveNodes();
    TTavikBackendSettings Backend = GetTavikBackendSettings();
    Backend.TempDirectory = FTemp.Path().string();
    SetTavikBackendSettings(Backend);
  }
  // The monitor is stopped before the built-in key is replaced with an empty one. That undoes
  // ReplaceBuiltInPublicKey calls made by a test before the base TearDown resets the clock.
  void TearDown() override {
    StopControlPlane();
    ReplaceBuiltInPublicKey("");
    TControlPlaneFixture::TearDown();
  }
  // The file is reread on every call, so the result is what the admin functions wrote to disk.
  // "<absent>" tells a missing entry apart from an empty one, as the checks against "<absent>" and
  // "" in two tests show.
  std::string Ini(const std::string& Key) const {
    return TIniFile::FromFile(FWork.File("orvanta.ini"))
        .ReadString("control_plane", Key, "<absent>");
  }
  // A key made by openssl itself, in the given output form.
  std::string MadeKey(const std::string& Algorithm, bool Public) {
    // EXPECT rather than ASSERT lets a failed openssl run carry on, and whatever file content
    // there is gets returned. A second call with the same algorithm overwrites the files, so the
    // two RSA cases get different keys.
    const std::string Private = FKeys.File(Algorithm + ".key");
    std::string Output;
    EXPECT_TRUE(
        RunOpenSsl(FindOpenSsl(), {"genpkey", "-algorithm", Algorithm, "-out", Private}, Output))
        << Output;
    // The private form returns the genpkey output as written. The public form derives a
    // SubjectPublicKeyInfo PEM with "pkey -pubout".
    if (!Public) return ReadTextFile(Private);
    const std::string PublicFile = FKeys.File(Algorithm + ".pub");
    EXPECT_TRUE(
        RunOpenSsl(FindOpenSsl(), {"pkey", "-in", Private, "-pubout", "-out", PublicFile}, Output))
        << Output;
    return ReadTextFile(PublicFile);
  }
  // std::filesystem::is_empty throws if the folder does not exist, so a missing folder fails the
  // test instead of passing it.
  bool TempFolderEmpty() const { return std::filesystem::is_empty(ServiceTempFolder()); }
  TJson KeyStatus() const { return TJson::parse(GetPublicKeyStatusJson()); }

  TTempDir FTemp;
  TTempDir FKeys;
  TBundleSigner FSigner;
  TEvent FShutdown{true};
};

}  // namespace

// The PEM form is installed, its site file is kept, and the key is reset, which deletes the file.
// The base64 form is then pasted with two leading blanks and a trailing newline; it must be
// trimmed and must produce the identical file.
TEST_F(ControlPlaneAdmin, PemAndBase64FormsOfOneKeyInstallTheSameSiteFile) {
  std::string Error;
  ASSERT_TRUE(SetPublicKey(ReadTextFile(FSigner.PublicKeyFile()), Error)) << Error;
  const std::string FromPem = ReadTextFile(SitePublicKeyPath());
  ASSERT_TRUE(ResetPublicKey(Error)) << Error;
  EXPECT_FALSE(std::filesystem::exists(SitePublicKeyPath()));
  ASSERT_TRUE(SetPublicKey("  " + FSigner.PublicKeyBase64() + "\n", Error)) << Error;
  EXPECT_EQ(ReadTextFile(SitePublicKeyPath()), FromPem);
  EXPECT_EQ(Ini("public_key"), SitePublicKeyPath());
  EXPECT_EQ(ConfiguredPublicKeyPath(), SitePublicKeyPath());
  const TJson Status = KeyStatus();
  EXPECT_EQ(Status["source"], "site");
  EXPECT_EQ(Status["exists"], true);
  EXPECT_EQ(Status["valid"], true) << Status["error"];
  EXPECT_EQ(Status["algorithm"], "ED25519 Public-Key:");
  std::string Pem;
  ASSERT_TRUE(Ed25519KeyToPem(FSigner.PublicKeyBase64(), Pem));
  // The fingerprint is recomputed from a PEM built from the base64 key, so both input forms must
  // name the same key. A hex sha256 has 64 characters.
  EXPECT_EQ(Status["fingerprint_sha256"], PemFingerprint(Pem));
  EXPECT_EQ(Status["fingerprint_sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(FLog.Has("Control plane: signing public key set from the admin panel at " +
                       SitePublicKeyPath() + " (sha256 " + PemFingerprint(Pem) + ")"));
  // A successful install must leave nothing behind in the service temp folder.
  EXPECT_TRUE(TempFolderEmpty());
}

// Each refusal is checked only by the start of its error text. After each one the site file must
// not exist, the ini entry must still be absent and not merely empty, and the temp folder must be
// empty.
TEST_F(ControlPlaneAdmin, OtherAlgorithmsAndPrivateKeysAreRefusedAndNothingIsWritten) {
  const struct {
    std::string Pasted;
    std::string ErrorStart;
  } Cases[] = {
      {MadeKey("RSA", true),
       "the key is \"Public-Key: (2048 bit)\"; bundles are signed with Ed25519"},
      {MadeKey("ED25519", false),
       "this is a PRIVATE key. Paste the public key (-----BEGIN PUBLIC KEY-----)"},
      {MadeKey("RSA", false), "this is a PRIVATE key."},
      {"not a key at all",
       "expected a PEM public key (-----BEGIN PUBLIC KEY-----) or the base64 key"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----",
       "openssl cannot read this as a public key"},
  };
  // SCOPED_TRACE labels any failure with the expected error prefix, because the pasted keys
  // themselves are too long to read in the output.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.ErrorStart);
    std::string Error;
    EXPECT_FALSE(SetPublicKey(Case.Pasted, Error));
    EXPECT_TRUE(Error.starts_with(Case.ErrorStart)) << Error;
    EXPECT_FALSE(std::filesystem::exists(SitePublicKeyPath()));
    EXPECT_EQ(Ini("public_key"), "<absent>");
    EXPECT_TRUE(TempFolderEmpty());
  }
}

TEST_F(ControlPlaneAdmin, InstallerPathWithoutFileReportsTheBuiltInKey) {
  // The built-in key is swapped for the signer's key, so the PEM and fingerprint the status
  // reports can be predicted.
  ReplaceBuiltInPublicKey(FSigner.PublicKeyBase64());
  TControlPlaneSettings Settings = GetControlPlaneSettings();
  Settings.PublicKey = InstallerPublicKeyPath();
  SetControlPlaneSettings(Settings);
  ASSERT_FALSE(std::filesystem::exists(InstallerPublicKeyPath()));
  const TJson Status = KeyStatus();
  std::string Pem;
  ASSERT_TRUE(Ed25519KeyToPem(FSigner.PublicKeyBase64(), Pem));
  EXPECT_EQ(Status["source"], "built-in");
  EXPECT_EQ(Status["exists"], false);
  EXPECT_EQ(Status["valid"], true) << Status["error"];
  EXPECT_EQ(Status["pem"], Pem);
  EXPECT_EQ(Status["fingerprint_sha256"], PemFingerprint(Pem));
  EXPECT_EQ(Status["error"], "");
  EXPECT_TRUE(TempFolderEmpty());

  // A site path whose file is gone refuses every bundle.
  Settings.PublicKey = FWork.File("gone.pem");
  // Pointing at a path other than the installer one makes the source "site". With no file there,
  // no fallback to the built-in key applies.
  SetControlPlaneSettings(Settings);
  const TJson Missing = KeyStatus();
  EXPECT_EQ(Missing["source"], "site");
  EXPECT_EQ(Missing["valid"], false);
  EXPECT_EQ(Missing["error"], "no key file at this path; every bundle will be refused");
}

// After a reset the ini entry is present but empty, which differs from the "<absent>" of a key
// never set. The configured path then falls back to the installer path.
TEST_F(ControlPlaneAdmin, ResetReturnsToTheInstallerKeyAndRemovesTheSiteFile) {
  std::string Error;
  ASSERT_TRUE(SetPublicKey(FSigner.PublicKeyBase64(), Error)) << Error;
  ASSERT_TRUE(ResetPublicKey(Error)) << Error;
  EXPECT_EQ(Ini("public_key"), "");
  EXPECT_EQ(ConfiguredPublicKeyPath(), InstallerPublicKeyPath());
  EXPECT_FALSE(std::filesystem::exists(SitePublicKeyPath()));
  EXPECT_TRUE(FLog.Has("Control plane: signing public key reset to the default (" +
                       InstallerPublicKeyPath() +
                       ", or the built-in key when that file is absent)"));
}

// Keys of up to eight characters are fully starred. Longer keys keep their last four characters:
// "123456789" has 9 characters and becomes 5 stars plus "6789", and "gw-key-12345" has 12
// characters and becomes 8 stars plus "2345".
TEST_F(ControlPlaneAdmin, MaskAndFingerprintRules) {
  const std::pair<std::string, std::string> Masks[] = {{"", ""},
                                                       {"abc", "***"},
                                                       {"12345678", "********"},
                                                       {"123456789", "*****6789"},
                                                       {"gw-key-12345", "********2345"}};
  for (const auto& [Key, Masked] : Masks) EXPECT_EQ(MaskControlPlaneKey(Key), Masked) << Key;

  std::string Pem;
  ASSERT_TRUE(Ed25519KeyToPem(FSigner.PublicKeyBase64(), Pem));
  const std::string Print = PemFingerprint(Pem);
  // The DER bytes are hashed: line ends and blanks around the lines do not matter.
  std::string LfOnly = Pem;
  // Removing every carriage return turns CRLF line ends into LF, so the fingerprint must not
  // depend on line-end style.
  std::erase(LfOnly, '\r');
  EXPECT_EQ(PemFingerprint(LfOnly), Print);
  // Text before the BEGIN line is skipped. Bare base64 with no PEM armour, and empty input, both
  // give an empty fingerprint.
  EXPECT_EQ(PemFingerprint("junk before\n" + LfOnly), Print);
  EXPECT_EQ(PemFingerprint(FSigner.PublicKeyBase64()), "");
  EXPECT_EQ(PemFingerprint(""), "");
}

// Before any change the endpoint JSON reports the key as set and lists the three configured nodes.
TEST_F(ControlPlaneAdmin, EndpointKeepsAMaskedKeyAndRefusesAListWithOneBadPart) {
  const TJson Before = TJson::parse(GetControlPlaneEndpointJson());
  EXPECT_EQ(Before["api_key"], "********");  // "gw-key-1": 8 characters are all masked
  EXPECT_EQ(Before["api_key_set"], true);
  EXPECT_EQ(Before["nodes"].size(), 3u);

  std::string Error;
  const std::string Url = Ini("url");
  // One part without a scheme refuses the whole list, and the error names only that part. The ini
  // url, checked below, stays as it was.
  EXPECT_FALSE(SetControlPlaneEndpoint(FGateway.NodeUrl(0) + "; gateway.example.com", true, "",
                                       false, Error));
  EXPECT_EQ(Error, "\"gateway.example.com\" is not an http(s) URL");
  // Plain http to a host other than this machine is refused.
  EXPECT_FALSE(SetControlPlaneEndpoint("http://gateway.example.com", true, "", false, Error));
  EXPECT_NE(Error.find("only https is accepted"), std::string::npos) << Error;
  EXPECT_EQ(Ini("url"), Url);

  // The masked key sent back is not given: only the address changes.
  const std::string NewUrl = "HTTPS://gw.example.com, " + FGateway.NodeUrl(1);
  EXPECT_TRUE(SetControlPlaneEndpoint(NewUrl, true, "", false, Error)) << Error;
  EXPECT_EQ(Ini("url"), NewUrl);
  // With the second argument true and the fourth false, only the address changes and the key stays
  // gw-key-1.
  EXPECT_EQ(GetControlPlaneSettings().ApiKey, "gw-key-1");
  EXPECT_EQ(GatewayNodes().size(), 2u);
  EXPECT_TRUE(FLog.Has("Control plane: URL set from the admin panel to " + NewUrl));
  EXPECT_TRUE(FLog.Has("Control plane: gateway address changed from \"" + Url + "\" to \"" +
                       NewUrl + "\""));

  // A new key is stored encrypted; an empty key clears it.
  EXPECT_TRUE(SetControlPlaneEndpoint("", false, " new-gateway-key ", true, Error)) << Error;
  EXPECT_EQ(GetControlPlaneSettings().ApiKey, "new-gateway-key");
  EXPECT_TRUE(Ini("api_key").starts_with("ENC:"));
  EXPECT_EQ(TJson::parse(GetControlPlaneEndpointJson())["api_key"], "***********-key");
  // An empty key with the fourth argument true writes an empty ini value. The log says [inference]
  // api_key is used after that.
  EXPECT_TRUE(SetControlPlaneEndpoint("", false, "", true, Error)) << Error;
  EXPECT_EQ(Ini("api_key"), "");
  EXPECT_TRUE(
      FLog.Has("Control plane: API key cleared from the admin panel; [inference] api_key is used"));
}

// Before StartControlPlane every request returns false. The status already shows switched_on from
// enabled = yes in the ini, but running is false.
TEST_F(ControlPlaneAdmin, RequestsNeedARunningSwitchedOnMonitor) {
  EXPECT_FALSE(RequestControlPlaneCheck());
  EXPECT_FALSE(RequestBundleApply());
  EXPECT_FALSE(RequestPromptReapply());
  const TJson Stopped = TJson::parse(GetControlPlaneStatusJson());
  EXPECT_EQ(Stopped["switched_on"], true);
  EXPECT_EQ(Stopped["running"], false);
  EXPECT_EQ(Stopped["reason"], "The control plane is not running.");

  StartControlPlane(&FShutdown);
  ASSERT_NE(CurrentConfigMonitor(), nullptr);
  // Turning the flag off refuses requests even though a monitor exists, and the status reason
  // changes to match.
  SetControlPlaneEnabledFlag(false);
  EXPECT_FALSE(RequestBundleApply());
  EXPECT_EQ(TJson::parse(GetControlPlaneStatusJson())["reason"],
            "The control plane is switched off.");

  SetControlPlaneEnabledFlag(true);
  EXPECT_EQ(TJson::parse(GetControlPlaneStatusJson())["reason"], "");
  // With the flag on again, a check request returns true and leads to a manifest poll, which
  // WaitFor detects among the gateway's recorded requests.
  EXPECT_TRUE(RequestControlPlaneCheck());
  EXPECT_TRUE(FGateway.WaitFor([](const auto& Requests) {
    for (const auto& Request : Requests)
      if (Request.Path.starts_with("/api/v1/site/manifest")) return true;
    return false;
  }));
}

// Switching off writes "no" to the ini and leaves the snapshot in the disabled state. Switching on
// writes "yes" and polls at once, so the gateway sees a request.
TEST_F(ControlPlaneAdmin, SwitchingWritesTheSettingAndStartsOrIdlesTheMonitor) {
  std::string Error;
  StartControlPlane(&FShutdown);
  ASSERT_TRUE(SetControlPlaneEnabled(false, Error)) << Error;
  EXPECT_EQ(Ini("enabled"), "no");
  EXPECT_FALSE(ControlPlaneEnabled());
  EXPECT_EQ(GetControlPlaneSnapshot().State, "disabled");
  EXPECT_TRUE(FLog.Has("Control plane switched off from the admin panel"));

  ASSERT_TRUE(SetControlPlaneEnabled(true, Error)) << Error;
  EXPECT_EQ(Ini("enabled"), "yes");
  EXPECT_TRUE(FLog.Has("Control plane switched on from the admin panel; polling now"));
  EXPECT_TRUE(FGateway.WaitFor([](const auto& Requests) { return !Requests.empty(); }));

  // Without any gateway address the monitor cannot start and the status says why.
  StopControlPlane();
  // Configure({}) leaves url empty. After a restart, enabling fails and the error and the status
  // reason both name the two places an address can come from.
  Configure({});
  StartControlPlane(&FShutdown);
  EXPECT_FALSE(SetControlPlaneEnabled(true, Error));
  EXPECT_EQ(Error, "no gateway address is configured (control plane URL, or the LLM URL)");
  EXPECT_EQ(TJson::parse(GetControlPlaneStatusJson())["reason"],
            "No gateway address is configured: set the control plane URL below, or the LLM URL.");
}

}  // namespace orv::test
