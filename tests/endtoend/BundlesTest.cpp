// The service binary against a fake gateway offering signed bundles: a site bundle signed
// with the site's key is fetched, verified and applied (prompts into the store, settings
// into orvanta.ini, a classifier template bundle installed and loaded), while a prompts
// bundle whose manifest.json was changed by one byte after signing is refused with nothing
// of it applied.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "TestSupport.h"
#include "core/IniUtils.h"
#include "fakes/BundleMaker.h"
#include "fakes/FakeGateway.h"
#include "fakes/TestCertificates.h"
#include "recognition/ClassifierTestSupport.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

const std::string kDbKey = "e2e-bundles-key";

class EndToEndBundles : public ::testing::Test {
 protected:
  std::string LogText() { return test::ReadTextFile(Dir.File("service.log")); }
  bool LogHas(const std::string& Text,
              std::chrono::milliseconds Timeout = std::chrono::seconds(15)) {
    return test::WaitUntil([&] { return LogText().find(Text) != std::string::npos; }, Timeout);
  }
  // Offers Bundle as the kind's version with its signature in the manifest entry.
  void Offer(const std::string& Kind, const std::string& Version,
             const test::TSignedBundle& Bundle) {
    const std::string Hash = Gateway.Offer(Kind, Version, Bundle.Bytes);
    Gateway.SetEntry(Kind, {{"version", Version},
                            {"sha256", Hash},
                            {"signature", Bundle.Signature},
                            {"size", Bundle.Bytes.size()},
                            {"notes", Kind + " " + Version}});
  }

  test::TTempDir Dir;
  test::TFakeGateway Gateway{1};
  test::TBundleSigner Signer;
};

}  // namespace

TEST_F(EndToEndBundles, SignedBundleIsAppliedAndATamperedOneIsRefused) {
  const TBytes TemplateBytes =
      test::MakeBundle({test::TemplateAt(2, 0.5), test::TemplateAt(5, 0.5)}, "e2e-key");
  const std::string Templates(TemplateBytes.begin(), TemplateBytes.end());
  Offer("site", "s-1",
        test::MakeSignedBundle(
            Signer,
            R"({"notes":"site setup","prompt_keys":{"structuring.txt":"structuring",)"
            R"("rules2.txt":"class_rules_2"},"config_path":"settings.json",)"
            R"("classifier_path":"class_templates.rxtpl"})",
            {{"structuring.txt", "E2E structuring prompt"},
             {"rules2.txt", "E2E rule two"},
             {"settings.json", R"({"inference.pdf_dpi":10,"classifier.min_confidence":0.7})"},
             {"class_templates.rxtpl", Templates}}));
  // Signed, then one byte of manifest.json changed.
  const std::string Manifest = R"({"prompt_keys":{"vision.txt":"vision"},"config_path":"c.json"})";
  std::string Changed = Manifest;
  Changed[Changed.find("c.json")] = 'C';
  test::TSignedBundle Tampered = test::MakeSignedBundle(Signer, Manifest, {});
  Tampered.Bytes = test::MakeZip({{"manifest.json", Changed},
                                  {"vision.txt", "TAMPERED vision prompt"},
                                  {"C.json", R"({"inference.max_tokens":999})"}});
  Offer("prompts", "p-1", Tampered);

  test::WriteTextFile(Dir.File("site_pub.pem"), test::ReadTextFile(Signer.PublicKeyFile()));
  test::WriteTextFile(
      Dir.File("orvanta.ini"),
      "[viewer_web]\nport=" + std::to_string(test::FreeTcpPort()) +
          "\n[reconcile]\nenabled=No\n[log]\npath=" + Dir.File("service.log") +
          "\n[sqlite]\ndatabase=" + Dir.File("orvanta.db") +
          "\n[tls]\nca_file=" + test::SharedTestCertificates().RootCert +
          "\n[kroll]\nstoretelephone=4165550100\nscode=S3CR3T\n" +
          "[classifier]\nbundle=" + Dir.File("class_templates.rxtpl") + "\nbundle_key=e2e-key\n" +
          "[control_plane]\nenabled=yes\npoll_interval_minutes=1\napi_key=site-key-77\nurl=" +
          Gateway.NodeUrl(0) + "\npublic_key=" + Dir.File("site_pub.pem") + "\n");
  // The site's 1-minute interval stands; the test seam makes it 2 s.
  test::TServiceProcess Service(Dir.Path().string(), {},
                                {"ProgramData=" + Dir.Path().string(), "ORVANTA_DB_KEY=" + kDbKey,
                                 "ORVANTA_TEST_POLL_INTERVAL_MS=2000"});
  ASSERT_TRUE(LogHas("Control plane monitor started (interval=1 min")) << LogText();

  // The first poll comes 1.6 to 2.4 s after the start.
  ASSERT_TRUE(
      LogHas("Control plane: applied site bundle s-1 (structuring=applied,class_rules_2=applied)"))
      << LogText();
  EXPECT_TRUE(LogHas(
      "Control plane: prompts p-1 was refused: the signature does not verify against the site "
      "public key"));
  EXPECT_TRUE(LogHas("Control plane: installed classifier templates (2 templates) at " +
                     Dir.File("class_templates.rxtpl")));
  EXPECT_TRUE(LogHas("Control plane: inference.pdf_dpi changed from \"200\" to \"10\""));

  Service.Signal(SIGTERM);
  EXPECT_EQ(Service.Wait(), 0);

  // The classifier is in place and nothing of the swap is left.
  EXPECT_EQ(test::ReadTextFile(Dir.File("class_templates.rxtpl")), Templates);
  EXPECT_FALSE(std::filesystem::exists(Dir.File("class_templates.rxtpl.new")));
  EXPECT_FALSE(std::filesystem::exists(Dir.File("class_templates.rxtpl.bak")));
  // Settings and the applied version in orvanta.ini; nothing of the refused bundle.
  const TIniFile Ini = TIniFile::FromFile(Dir.File("orvanta.ini"));
  EXPECT_EQ(Ini.ReadString("inference", "pdf_dpi", ""), "50");
  EXPECT_EQ(Ini.ReadString("classifier", "min_confidence", ""), "0.7");
  EXPECT_EQ(Ini.ReadString("inference", "max_tokens", "<none>"), "<none>");
  EXPECT_EQ(Ini.ReadString("control_plane", "applied_site", ""), "s-1");
  EXPECT_EQ(Ini.ReadString("control_plane", "applied_prompts", "<none>"), "<none>");

  TSQLiteModel Store(Dir.File("orvanta.db"), kDbKey);
  Store.InitConnection();
  EXPECT_EQ(Store.GetPrompt("structuring"), "E2E structuring prompt");
  EXPECT_EQ(Store.GetPrompt("class_rules_2"), "E2E rule two");
  EXPECT_EQ(Store.GetPrompt("vision").find("TAMPERED"), std::string::npos);
  const auto Events = nlohmann::json::parse(Store.GetControlPlaneHistoryJson(10))["events"];
  ASSERT_EQ(Events.size(), 2u) << Events.dump();
  EXPECT_EQ(Events[0]["kind"], "site");
  EXPECT_EQ(Events[0]["result"], "applied");
  EXPECT_EQ(Events[1]["kind"], "prompts");
  EXPECT_EQ(Events[1]["result"], "refused");
  EXPECT_EQ(Events[1]["error"], "the signature does not verify against the site public key");
}

}  // namespace orv
