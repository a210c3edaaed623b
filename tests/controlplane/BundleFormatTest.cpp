/*
 * Checks ParseBundle, which turns a signed bundle archive into a TBundlePlan. The zip's
 * manifest.json is size-checked and its signature verified against the site public key or the
 * built-in key. Then prompt_keys, config_path, classifier_path or classifier_ref and
 * min_service_version are read, and each prompt, setting and classifier is checked. Refusals come
 * back as one error text. The fixture signs with its own TBundleSigner, sends temp files to a
 * private folder and restores the built-in key on teardown.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ControlPlaneFixture.h"
#include "controlplane/BundleFormat.h"
#include "core/AppVersion.h"
#include "core/InferenceSettings.h"
#include "core/ServiceTempFolder.h"
#include "fakes/BundleMaker.h"
#include "platform/ProgramData.h"
#include "recognition/ClassifierTestSupport.h"
#include "recognition/RxClassifier.h"

namespace orv::test {

namespace {

using TJson = nlohmann::ordered_json;

class BundleFormat : public TControlPlaneFixture {
 protected:
  // The signer's public key file becomes the site key, so bundles built by Parse verify unless a
  // case changes the key.
  void SetUp() override {
    ConfigureLiveNodes();
    UseKey(FSigner.PublicKeyFile());
    TTavikBackendSettings Backend = GetTavikBackendSettings();
    Backend.TempDirectory = FTemp.Path().string();
    SetTavikBackendSettings(Backend);
    TClassifierSettings Classifier = GetClassifierSettings();
    Classifier.Bundle = FWork.File("class_templates.rxtpl");
    Classifier.BundleKey = "site-key";
    SetClassifierSettings(Classifier);
  }
  void TearDown() override {
    // An empty text restores the default built-in key, so a key swapped in by one case does not
    // carry into the next.
    ReplaceBuiltInPublicKey("");
    TControlPlaneFixture::TearDown();
  }
  void UseKey(const std::string& Path) {
    TControlPlaneSettings Settings = GetControlPlaneSettings();
    Settings.PublicKey = Path;
    SetControlPlaneSettings(Settings);
  }
  // Parses a bundle of Manifest and Members signed by the test key; the refusal or "".
  std::string Parse(const std::string& Kind, const std::string& Manifest,
                    const TZipMembers& Members = {}, bool PromptsOnly = false) {
    const TSignedBundle Bundle = MakeSignedBundle(FSigner, Manifest, Members);
    std::string Error;
    // Cleared first, so fields from an earlier parse cannot make a later one look right; "v-1"
    // becomes Plan.Version, and node 0 is where classifier_ref downloads go.
    FPlan = {};
    ParseBundle(Kind, "v-1", FGateway.NodeUrl(0), Bundle.Bytes, Bundle.Signature, PromptsOnly,
                FPlan, Error);
    return Error;
  }
  std::string Templates() {
    const TBytes Bytes = MakeBundle({TemplateAt(2, 0.5), TemplateAt(3, 0.5)}, "site-key");
    return std::string(Bytes.begin(), Bytes.end());
  }
  // True when parsing left no files behind in the service temp folder.
  bool TempFolderEmpty() {
    const std::string Folder = ServiceTempFolder();
    return std::filesystem::is_empty(Folder);
  }

  TBundleSigner FSigner;
  TTempDir FTemp;
  TBundlePlan FPlan;
};

// Plan order follows manifest order: vision before class_rules_1.
const std::string kPrompts =
    R"({"notes":"spring","prompt_keys":{"v.txt":"vision","r1.txt":"class_rules_1"}})";
// The three bytes ahead of v.txt's text are stripped on reading, leaving "read the fax\n".
const TZipMembers kPromptMembers = {{"v.txt", "\xEF\xBB\xBFread the fax\n"},
                                    {"r1.txt", "rule one"}};

}  // namespace

// ---- The signature ----

TEST_F(BundleFormat, SignedManifestIsVerifiedAndParsedIntoAPlan) {
  EXPECT_EQ(Parse("prompts", kPrompts, kPromptMembers), "");
  EXPECT_EQ(FPlan.Kind, "prompts");
  EXPECT_EQ(FPlan.Version, "v-1");
  EXPECT_EQ(FPlan.Notes, "spring");
  ASSERT_EQ(FPlan.Prompts.size(), 2u);
  EXPECT_EQ(FPlan.Prompts[0].Key, "vision");
  EXPECT_EQ(FPlan.Prompts[0].Text, "read the fax\n");
  EXPECT_EQ(FPlan.Prompts[1].Key, "class_rules_1");
  EXPECT_FALSE(FPlan.HasClassifier);
  // The description gives the kind and then the prompt keys in plan order.
  EXPECT_EQ(DescribeBundlePlan(FPlan), "prompts [vision, class_rules_1]");
  // The check's private folder is gone.
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(BundleFormat, SignatureRefusals) {
  const std::string Manifest = kPrompts;
  // Good signs the manifest exactly as given, so any change to the zipped manifest bytes, even one
  // added newline, fails verification.
  const std::string Good = FSigner.Sign(Manifest);
  const TBundleSigner Other;
  // The signature travels beside the archive, so each row can pair any zipped manifest with any
  // signature.
  struct TCase {
    const char* Name;
    std::string ManifestInZip;
    std::string Signature;
    std::string Error;
  } Cases[] = {
      {"blank", Manifest, " \t ", "the manifest carries no signature"},
      {"not base64", Manifest, "@@not base64@@", "the signature is not valid base64"},
      {"decodes to nothing", Manifest, "====", "the signature is empty"},
      {"trailing newline added", Manifest + "\n", Good,
       "the signature does not verify against the site public key"},
      {"one byte changed",
       R"({"notes":"sprinG","prompt_keys":{"v.txt":"vision","r1.txt":"class_rules_1"}})", Good,
       "the signature does not verify against the site public key"},
      {"another key", Manifest, Other.Sign(Manifest),
       "the signature does not verify against the site public key"},
  };
  // A blank signature is trimmed to nothing, and "====" decodes to zero bytes, so both are refused
  // before any verification.
  for (const TCase& Case : Cases) {
    TZipMembers Members = {{"manifest.json", Case.ManifestInZip}};
    Members.insert(Members.end(), kPromptMembers.begin(), kPromptMembers.end());
    TBundlePlan Plan;
    std::string Error;
    EXPECT_FALSE(ParseBundle("prompts", "v-1", FGateway.NodeUrl(0), MakeZip(Members),
                             Case.Signature, false, Plan, Error))
        << Case.Name;
    EXPECT_EQ(Error, Case.Error) << Case.Name;
    // A refused bundle leaves the plan without prompts.
    EXPECT_TRUE(Plan.Prompts.empty()) << Case.Name;
  }
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(BundleFormat, KeyComesFromTheConfiguredPathOrTheBuiltInKeyAtTheInstallerDefault) {
  // A missing file anywhere but the installer default refuses every bundle.
  UseKey(FWork.File("missing_pub.pem"));
  // A configured path with no file behind it refuses every bundle, and the error names the path.
  EXPECT_EQ(Parse("prompts", kPrompts, kPromptMembers),
            "the signing public key is missing at " + FWork.File("missing_pub.pem"));
  // At the installer default with no file there the built-in key serves.
  ASSERT_FALSE(std::filesystem::exists(InstallerPublicKeyPath()));
  // The installer default is a fixed file name in the executable's folder; only that path falls
  // back to the built-in key.
  EXPECT_EQ(InstallerPublicKeyPath(), ExecutableFolder() + "vexa_pub.pem");
  UseKey(InstallerPublicKeyPath());
  EXPECT_TRUE(UsesBuiltInPublicKey(InstallerPublicKeyPath()));
  EXPECT_FALSE(UsesBuiltInPublicKey(FSigner.PublicKeyFile()));
  // The built-in key is not the signer's, so verification fails until the signer's key replaces it
  // below.
  EXPECT_EQ(Parse("prompts", kPrompts, kPromptMembers),
            "the signature does not verify against the site public key");
  ReplaceBuiltInPublicKey(FSigner.PublicKeyBase64());
  EXPECT_EQ(Parse("prompts", kPrompts, kPromptMembers), "");
  EXPECT_TRUE(TempFolderEmpty());
  // The site key path is a file in the work folder, separate from the installer default.
  EXPECT_EQ(SitePublicKeyPath(), FWork.File("vexa_pub_site.pem"));
}

TEST_F(BundleFormat, BuiltInKeyIsA32ByteKeyThatBecomesTheSamePemAsOpenSsl) {
  ReplaceBuiltInPublicKey("");
  std::string Pem;
  ASSERT_TRUE(Ed25519KeyToPem(BuiltInPublicKey(), Pem));
  // 44 base64 characters make 11 groups of 3 bytes, 33 bytes in all; less one padding byte that
  // leaves 32, the size of an Ed25519 public key.
  EXPECT_EQ(BuiltInPublicKey().size(), 44u);
  ASSERT_TRUE(Ed25519KeyToPem(FSigner.PublicKeyBase64(), Pem));
  std::string OpenSslPem = ReadTextFile(FSigner.PublicKeyFile());
  // Ed25519KeyToPem writes CRLF line ends, so the OpenSSL file's LF ends are widened before
  // comparing.
  std::string WithCrLf;
  for (char C : OpenSslPem) WithCrLf += C == '\n' ? std::string("\r\n") : std::string(1, C);
  EXPECT_EQ(Pem, WithCrLf);
  // "AAAA" decodes to 3 bytes rather than 32, and text that is not base64 fails outright.
  EXPECT_FALSE(Ed25519KeyToPem("AAAA", Pem));
  EXPECT_FALSE(Ed25519KeyToPem("not base64!", Pem));
}

// ---- The manifest ----

TEST_F(BundleFormat, ManifestAndMemberRefusals) {
  // One byte past kBundleTextLimitBytes: 4194304 + 1 = 4194305, the size the error texts quote.
  const std::string Big(kBundleTextLimitBytes + 1, ' ');
  struct TCase {
    const char* Name;
    std::string Kind;
    std::string Manifest;
    TZipMembers Members;
    std::string Error;
  } Cases[] = {
      {"not an object", "prompts", "[1,2]", {}, "manifest.json is not a JSON object"},
      {"newer service",
       "prompts",
       R"({"min_service_version":"0.9.1","prompt_keys":{"v.txt":"vision"}})",
       {{"v.txt", "x"}},
       "the bundle needs service 0.9.1; this site runs 0.9.0"},
      {"class rules 13",
       "prompts",
       R"({"prompt_keys":{"v.txt":"class_rules_13"}})",
       {{"v.txt", "x"}},
       "\"class_rules_13\" is not a prompt key this service recognises"},
      {"key of another case",
       "prompts",
       R"({"prompt_keys":{"v.txt":"Vision"}})",
       {{"v.txt", "x"}},
       "\"Vision\" is not a prompt key this service recognises"},
      {"prompt member missing",
       "prompts",
       R"({"prompt_keys":{"v.txt":"vision"}})",
       {},
       "the manifest maps v.txt to vision, but the bundle has no such member"},
      {"only a blank prompt",
       "prompts",
       R"({"prompt_keys":{"v.txt":"vision"}})",
       {{"v.txt", " \r\n\t"}},
       "the bundle carries no prompts, no settings and no classifier"},
      {"empty plan",
       "site",
       R"({"notes":"nothing"})",
       {},
       "the bundle carries no prompts, no settings and no classifier"},
      {"prompt past its cap",
       "prompts",
       R"({"prompt_keys":{"v.txt":"vision"}})",
       {{"v.txt", Big}},
       "the bundle member v.txt is 4194305 bytes, past the 4194304 byte limit"},
      {"config missing",
       "config",
       R"({"config_path":"c.json"})",
       {},
       "the manifest names c.json as the config document, but the bundle has no such member"},
      {"config not an object",
       "config",
       R"({"config_path":"c.json"})",
       {{"c.json", "[]"}},
       "c.json is not a JSON object"},
      {"config key without a dot",
       "config",
       R"({"config_path":"c.json"})",
       {{"c.json", R"({"pdf_dpi":100})"}},
       "config key \"pdf_dpi\" is not of the form <section>.<key>"},
      {"config key starting with a dot",
       "config",
       R"({"config_path":"c.json"})",
       {{"c.json", R"({".pdf_dpi":100})"}},
       "config key \".pdf_dpi\" is not of the form <section>.<key>"},
      {"config value refused",
       "config",
       R"({"config_path":"c.json"})",
       {{"c.json", R"({"inference.max_tokens":1000,"inference.pdf_dpi":"high"})"}},
       "inference.pdf_dpi expects a whole number"},
      {"config setting not pushable",
       "config",
       R"({"config_path":"c.json"})",
       {{"c.json", R"({"kroll.scode":"x"})"}},
       "kroll.scode is not a setting the control plane may push"},
      {"classifier member missing",
       "classifier",
       R"({"classifier_path":"t.rxtpl"})",
       {},
       "the manifest names t.rxtpl as the classifier, but the bundle has no such member"},
      {"classifier ref not plain",
       "classifier",
       R"({"classifier_ref":{"name":"../t.rxtpl","sha256":")" + std::string(64, 'a') +
           R"(","size":4}})",
       {},
       "classifier_ref names \"../t.rxtpl\", which is not a plain file name"},
      {"classifier ref hash not canonical",
       "classifier",
       R"({"classifier_ref":{"name":"t.rxtpl","sha256":")" + std::string(64, 'A') +
           R"(","size":4}})",
       {},
       "classifier_ref carries \"" + std::string(64, 'A') + "\", which is not a canonical sha256"},
      {"site bundle with only the default classifier member",
       "site",
       "{}",
       {{"class_templates.rxtpl", "x"}},
       "the bundle carries no prompts, no settings and no classifier"},
  };
  // Prompt keys match with case ("Vision" is refused) and stop short of class_rules_13. A
  // whitespace-only prompt is dropped, which can leave the plan empty. One refused config value
  // refuses the whole document. classifier_ref needs a plain name and a lowercase hex sha256. A
  // site bundle does not pick up the default classifier member.
  for (const TCase& Case : Cases)
    EXPECT_EQ(Parse(Case.Kind, Case.Manifest, Case.Members), Case.Error) << Case.Name;
  // A manifest past its cap is refused before its signature is even checked.
  std::string Error;
  TBundlePlan Plan;
  EXPECT_FALSE(ParseBundle("prompts", "v", "", MakeZip({{"manifest.json", Big}}), "c2ln", false,
                           Plan, Error));
  EXPECT_EQ(Error, "the bundle member manifest.json is 4194305 bytes, past the 4194304 byte limit");
  // Bytes that are not a zip are refused with the archive reader's message after a fixed prefix.
  EXPECT_FALSE(ParseBundle("prompts", "v", "", "not a zip at all", "c2ln", false, Plan, Error));
  EXPECT_TRUE(Error.starts_with("the bundle is not a readable archive: ")) << Error;
  // A readable archive without manifest.json is refused.
  EXPECT_FALSE(
      ParseBundle("prompts", "v", "", MakeZip({{"other.json", "{}"}}), "c2ln", false, Plan, Error));
  EXPECT_EQ(Error, "the bundle has no manifest.json");
}

TEST_F(BundleFormat, AcceptedManifests) {
  // The running version itself is enough; member names match without case; a blank prompt
  // keeps the site's copy.
  EXPECT_EQ(Parse("prompts",
                  R"({"min_service_version":")" + GetAppVersion() +
                      R"(","prompt_keys":{"V.TXT":"vision","blank.txt":"structuring"}})",
                  {{"v.txt", "vision text"}, {"Blank.txt", "  "}}),
            "");
  // The blank structuring member is dropped with a log line, leaving only vision.
  ASSERT_EQ(FPlan.Prompts.size(), 1u);
  EXPECT_EQ(FPlan.Prompts[0].Key, "vision");
  EXPECT_TRUE(
      FLog.Has("Control plane: v-1 carries no text for structuring; keeping the site copy"));

  // Settings in document order, values as setting texts; 9999 is clamped only when applied.
  EXPECT_EQ(
      Parse(
          "config", R"({"config_path":"c.json"})",
          {{"c.json",
            R"({"inference.pdf_dpi":9999,"classifier.enabled":true,"Imagemagick.Params":"-despeckle"})"}}),
      "");
  ASSERT_EQ(FPlan.Settings.size(), 3u);
  EXPECT_EQ(FPlan.Settings[0].Section + "." + FPlan.Settings[0].Key + "=" + FPlan.Settings[0].Value,
            "inference.pdf_dpi=9999");
  // JSON true becomes the setting text "yes".
  EXPECT_EQ(FPlan.Settings[1].Value, "yes");
  // The section keeps its pushed spelling here; case is folded only when the setting is applied.
  EXPECT_EQ(FPlan.Settings[2].Section, "Imagemagick");
  EXPECT_EQ(
      DescribeBundlePlan(FPlan),
      "settings [inference.pdf_dpi=9999, classifier.enabled=yes, Imagemagick.Params=-despeckle]");

  // Prompts-only reads the prompts and nothing else.
  EXPECT_EQ(Parse("site", R"({"config_path":"missing.json","prompt_keys":{"v.txt":"vision"}})",
                  {{"v.txt", "x"}}, true),
            "");
  // A prompts-only parse that finds no prompts is refused, even though the config document is
  // valid.
  EXPECT_EQ(Parse("site", R"({"config_path":"c.json"})", {{"c.json", "{}"}}, true),
            "the bundle carries no prompts");
}

TEST_F(BundleFormat, ClassifierByPathByDefaultMemberAndByReference) {
  const std::string Bytes = Templates();
  // The JSON path holds a single backslash, matching the member name; the plan keeps only the
  // final name part, "site.rxtpl".
  EXPECT_EQ(Parse("site", R"({"classifier_path":"models\\v2:site.rxtpl"})",
                  {{"models\\v2:site.rxtpl", Bytes}}),
            "");
  EXPECT_TRUE(FPlan.HasClassifier);
  EXPECT_EQ(FPlan.ClassifierName, "site.rxtpl");
  EXPECT_EQ(FPlan.ClassifierData, Bytes);

  // With no classifier entry, a classifier bundle falls back to the default member, matched
  // without case and named in lower case.
  EXPECT_EQ(Parse("classifier", "{}", {{"Class_Templates.RXTPL", Bytes}}), "");
  EXPECT_EQ(FPlan.ClassifierName, "class_templates.rxtpl");
  EXPECT_EQ(DescribeBundlePlan(FPlan),
            "classifier class_templates.rxtpl (" + std::to_string(Bytes.size()) + " bytes)");

  // By reference: fetched from the same node as its own artifact...
  const std::string Hash = FGateway.Offer("templates", "t-1", Bytes);
  const std::string Ref = R"({"classifier_ref":{"name":"site.rxtpl","sha256":")" + Hash +
                          R"(","size":)" + std::to_string(Bytes.size()) + "}}";
  EXPECT_EQ(Parse("classifier", Ref), "");
  // A downloaded classifier is not current and carries its bytes; the gateway sees exactly one
  // artifact request.
  EXPECT_FALSE(FPlan.ClassifierIsCurrent);
  EXPECT_EQ(FPlan.ClassifierData, Bytes);
  EXPECT_EQ(FGateway.RequestsTo("/api/v1/artifact/").size(), 1u);
  // ...unless the installed template bundle is that one.
  WriteTextFile(ClassifierBundlePath(), Bytes);
  // With the same bytes already installed, the classifier is marked current, no data is kept and
  // no further download is made.
  EXPECT_EQ(Parse("classifier", Ref), "");
  EXPECT_TRUE(FPlan.ClassifierIsCurrent);
  EXPECT_TRUE(FPlan.ClassifierData.empty());
  EXPECT_EQ(DescribeBundlePlan(FPlan), "classifier site.rxtpl (already installed)");
  EXPECT_TRUE(FLog.Has("Control plane: the referenced classifier is already installed, skipping " +
                       std::to_string(Bytes.size()) + " bytes"));
  EXPECT_EQ(FGateway.RequestsTo("/api/v1/artifact/").size(), 1u);
  // A reference the gateway cannot serve is the download's error.
  const std::string Unknown = std::string(64, 'c');
  // Unknown is lowercase hex, so it passes the canonical check and fails only at the download.
  EXPECT_EQ(
      Parse("classifier", R"({"classifier_ref":{"name":"x.rxtpl","sha256":")" + Unknown + R"("}})"),
      "downloading " + Unknown + " returned HTTP 404");
}

// ---- Small rules ----

TEST_F(BundleFormat, ServiceVersionsCompareByNumberedParts) {
  // Parts compare as numbers, so 0.10.0 is above 0.9.0. Missing parts count as 0 (0.9 equals
  // 0.9.0), spaces around parts are ignored, "x" counts as 0, and an empty version equals "0".
  struct TCase {
    const char *A, *B;
    int Expected;
  } Cases[] = {{"0.9.0", "0.9.0", 0},  {"0.9", "0.9.0", 0}, {"0.9.0", "0.9.1", -1},
               {"0.10.0", "0.9.0", 1}, {"1", "0.99.99", 1}, {" 1 . 2 ", "1.2", 0},
               {"1.x", "1.0", 0},      {"", "0", 0}};
  for (const TCase& Case : Cases)
    EXPECT_EQ(CompareServiceVersion(Case.A, Case.B), Case.Expected) << Case.A << " " << Case.B;
  EXPECT_TRUE(IsPlainFileName("site.rxtpl"));
  // An empty name, a dot name, either path separator or a colon makes a name not plain.
  for (const char* Name : {"", ".", "..", "a/b", "a\\b", "c:x"})
    EXPECT_FALSE(IsPlainFileName(Name)) << Name;
  // class_rules_12 is accepted, but class_rules_0 is not, nor (above) class_rules_13.
  EXPECT_TRUE(IsPushablePromptKey("class_rules_12"));
  EXPECT_FALSE(IsPushablePromptKey("class_rules_0"));
  // false becomes "no", 0.5 stays "0.5", and an object becomes its compact JSON text.
  EXPECT_EQ(JsonValueToSettingText(TJson(false)), "no");
  EXPECT_EQ(JsonValueToSettingText(TJson(0.5)), "0.5");
  EXPECT_EQ(JsonValueToSettingText(TJson::parse(R"({"a":[1]})")), R"({"a":[1]})");
}

}  // namespace orv::test
