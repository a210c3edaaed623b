/*
 * Exercises the control plane's apply step for pushed bundles. Single settings are checked,
 * clamped and written to the ini file. A plan's classifier, prompts and settings are applied in
 * that order, and the first refusal stops everything after it. Prompt saves are all-or-nothing, a
 * prompt reapply replaces local edits, and per-key results are merged into the snapshot. Each case
 * runs on TControlPlaneFixture with live nodes and a classifier bundle in the work folder keyed to
 * "site-key", so bundles built with that key load and bundles built with any other key are
 * refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ControlPlaneFixture.h"
#include "controlplane/BundleApply.h"
#include "core/InferenceSettings.h"
#include "fakes/BundleMaker.h"
#include "recognition/ClassifierTestSupport.h"
#include "recognition/ImageMagickPreprocessor.h"
#include "recognition/LlamaServerManager.h"
#include "recognition/PharmacyOverrides.h"
#include "recognition/PromptSync.h"
#include "recognition/RxClassifier.h"
#include "recognition/RxFormClassifier.h"
#include "recognition/TavikClient.h"

namespace orv::test {

namespace {

using TJson = nlohmann::ordered_json;

// A store whose Nth prompt save from now on fails, as with a full disk.
class TFailingPromptStore : public TSQLiteModel {
 public:
  explicit TFailingPromptStore(const std::string& File) : TSQLiteModel(File, "s3cretk3y") {}
  // Arms the failure relative to the saves already made. After StorePrompts' two saves FSaves is
  // 2, so FailSave(1) sets FFailAt to 3 and the very next save throws, while FailSave(2) lets one
  // more save through first.
  void FailSave(int Nth) { FFailAt = FSaves + Nth; }
  // The count rises before the comparison, so the failing call is counted but never reaches the
  // base save. While FFailAt is still 0 nothing fails, because ++FSaves is at least 1.
  void SavePromptToDB(const std::string& PromptType, const std::string& PromptText) override {
    if (++FSaves == FFailAt) throw std::runtime_error("database or disk is full");
    TSQLiteModel::SavePromptToDB(PromptType, PromptText);
  }

 private:
  // Number of the save that throws; 0 leaves the store unarmed.
  int FFailAt = 0;
  // Saves attempted so far, including one that threw.
  int FSaves = 0;
};

// Before each case, points the classifier at a template bundle file in the work folder keyed with
// "site-key", so installs and reloads in these cases use that file and key.
class BundleApply : public TControlPlaneFixture {
 protected:
  void SetUp() override {
    ConfigureLiveNodes();
    TClassifierSettings Classifier = GetClassifierSettings();
    Classifier.Bundle = FWork.File("class_templates.rxtpl");
    Classifier.BundleKey = "site-key";
    SetClassifierSettings(Classifier);
  }
  std::string FileValue(const std::string& Section, const std::string& Key) {
    return TIniFile::FromFile(FWork.File("orvanta.ini")).ReadString(Section, Key, "<none>");
  }
  // Builds a bundle of Count templates at successive positions from 2, sealed with Key; a key
  // other than "site-key" gives bytes the classifier refuses.
  static std::string Templates(int Count, const std::string& Key = "site-key") {
    TClassTemplates List;
    for (int Index = 0; Index < Count; ++Index) List.push_back(TemplateAt(2 + Index, 0.5));
    const TBytes Bytes = MakeBundle(List, Key);
    return std::string(Bytes.begin(), Bytes.end());
  }
  // Joins the items as Key:Status separated by single spaces, e.g. "vision:applied
  // structuring:skipped_local_edit", so a whole result list compares as one string.
  static std::string Keys(const std::vector<TApplyResultItem>& Items) {
    std::string Text;
    for (const TApplyResultItem& Item : Items)
      Text += (Text.empty() ? "" : " ") + Item.Key + ":" + Item.Status;
    return Text;
  }
  // A store with "vision" as last pushed and "structuring" edited on site.
  void StorePrompts(TDatabaseModel& Model) {
    Model.SavePromptToDB("vision", "old vision");
    // The default hash is that of the stored text, so vision reads as untouched since its last
    // push.
    Model.SetPromptDefaultHash("vision", PromptTextHash("old vision"));
    Model.SavePromptToDB("structuring", "site's own structuring");
    // The default hash is of other text than the stored one, so structuring counts as edited on
    // site and a push without reapply skips it.
    Model.SetPromptDefaultHash("structuring", PromptTextHash("shipped structuring"));
  }
  // One prompt replaces an untouched one, one meets the local edit, and one is a key the store
  // does not yet hold.
  TBundlePlan PromptPlan() {
    TBundlePlan Plan;
    Plan.Kind = "prompts";
    Plan.Prompts = {{"vision", "new vision"},
                    {"structuring", "new structuring"},
                    {"class_rules_1", "rule one"}};
    return Plan;
  }
};

}  // namespace

// ---- Settings ----

TEST_F(BundleApply, PushedSettingsAreCheckedClampedAndWritten) {
  // Each row pushes Value to Section.Key; Written is the ini text expected after clamping or
  // normalising, and an empty Error means the push is accepted.
  struct TCase {
    const char *Section, *Key, *Value;
    // Written to orvanta.ini, or the refusal.
    std::string Written, Error;
    // Optional reader of the live setting, compared with RunningAfter right after its row is
    // applied.
    std::function<std::string()> Running = nullptr;
  } Cases[] = {
      {"classifier", "enabled", "off", "no", "",
       [] { return std::to_string(GetClassifierSettings().Enabled); }},
      {"classifier", "enabled", "Y", "", "classifier.enabled expects yes or no"},
      {"classifier", "min_confidence", "1.5", "1", "",
       [] { return std::to_string(GetClassifierSettings().MinConfidence); }},
      {"classifier", "class12_min_confidence", " 0.25 ", "0.25", ""},
      {"classifier", "class12_min_margin", "-3", "0", ""},
      {"classifier", "class12_min_margin", "0,5", "",
       "classifier.class12_min_margin expects a number between 0 and 1"},
      {"classifier", "oscar_marker_force_class1", "TRUE", "yes", ""},
      {"inference", "ocr_mode", "tesseract_llm", "tesseract_llm", "",
       [] { return GetTavikBackendSettings().OcrMode; }},
      {"inference", "ocr_mode", "Tesseract_LLM", "",
       "inference.ocr_mode must be llm_vision or tesseract_llm"},
      {"inference", "pdf_dpi", "10", "50", "",
       [] { return std::to_string(GetTavikBackendSettings().PdfDpi); }},
      {"inference", "pdf_dpi", "9999", "600", ""},
      {"inference", "pdf_dpi", "high", "", "inference.pdf_dpi expects a whole number"},
      {"inference", "max_tokens", "100", "256", "",
       [] { return std::to_string(GetTavikClientSettings().MaxTokens); }},
      {"inference", "context_size", "200000", "131072", "",
       [] { return std::to_string(GetLlamaServerConfig().ContextSize); }},
      {"inference", "timeout", "5", "1000", "",
       [] { return std::to_string(GetTavikClientSettings().TimeoutMs); }},
      {"inference", "timeout", "1.5", "",
       "inference.timeout expects a whole number of milliseconds"},
      {"imagemagick", "enabled", "on", "yes", "",
       [] { return std::to_string(GetImageMagickSettings().Enabled); }},
      {"imagemagick", "params", "-despeckle -normalize", "-despeckle -normalize", "",
       [] { return GetImageMagickSettings().Params; }},
      {"imagemagick", "params", "-despeckle -write /tmp/x.png", "",
       "imagemagick.params holds an option that is not allowed: ImageMagick option \"-write\" is "
       "not allowed"},
      {"imagemagick", "params", "-despeckle\n-normalize", "",
       "imagemagick.params holds a control character"},
      {"pharmacy_overrides", "enabled", "0", "no", "",
       [] { return std::to_string(PharmacyOverridesEnabled()); }},
      {"kroll", "scode", "X", "", "kroll.scode is not a setting the control plane may push"},
  };
  // std::to_string prints bools as 0/1 and doubles with six decimals, so min_confidence 1.5,
  // clamped to 1, reads "1.000000".
  const std::map<std::string, std::string> RunningAfter = {
      {"classifier.enabled", "0"},
      {"classifier.min_confidence", "1.000000"},
      {"inference.ocr_mode", "tesseract_llm"},
      {"inference.pdf_dpi", "50"},
      {"inference.max_tokens", "256"},
      {"inference.context_size", "131072"},
      {"inference.timeout", "1000"},
      {"imagemagick.enabled", "1"},
      {"imagemagick.params", "-despeckle -normalize"},
      {"pharmacy_overrides.enabled", "0"}};
  // Rows share one ini file and run in order. pdf_dpi goes 10 to 50, then 9999 to 600, and "high"
  // is then refused, leaving 600; that is why the apply below reports Old as "600".
  for (const TCase& Case : Cases) {
    const std::string Name = std::string(Case.Section) + "." + Case.Key;
    // Taken before each row so a refused push can be shown to leave the file as it was.
    const std::string Before = FileValue(Case.Section, Case.Key);
    std::string Error;
    // Checking alone changes nothing.
    EXPECT_EQ(CheckPushedSetting(Case.Section, Case.Key, Case.Value, Error), Case.Error.empty())
        << Name;
    EXPECT_EQ(Error, Case.Error) << Name;
    EXPECT_EQ(FileValue(Case.Section, Case.Key), Before) << Name;
    std::string Old;
    // Apply returns the same verdict and message as the check. It also writes the clamped or
    // normalised text, such as "off" to "no" or " 0.25 " to "0.25".
    EXPECT_EQ(ApplyAndPersistSetting(Case.Section, Case.Key, Case.Value, Old, Error),
              Case.Error.empty())
        << Name;
    EXPECT_EQ(Error, Case.Error) << Name;
    EXPECT_EQ(FileValue(Case.Section, Case.Key), Case.Error.empty() ? Case.Written : Before)
        << Name;
    // Only rows with a reader check the live value; the rest check the file alone.
    if (Case.Running) {
      EXPECT_EQ(Case.Running(), RunningAfter.at(Name)) << Name;
    }
  }
  // Section and key are matched trimmed and without case; the log names the setting and
  // the value as pushed.
  std::string Old, Error;
  // " Inference " and "PDF_DPI" reach the same inference.pdf_dpi entry that the earlier rows
  // wrote.
  ASSERT_TRUE(ApplyAndPersistSetting(" Inference ", "PDF_DPI", "300", Old, Error)) << Error;
  EXPECT_EQ(Old, "600");
  EXPECT_EQ(FileValue("inference", "pdf_dpi"), "300");
  EXPECT_TRUE(FLog.Has("Control plane: inference.pdf_dpi changed from \"600\" to \"300\""));
}

// Settings apply one at a time in plan order, and an applied setting is not undone. pdf_dpi is
// written (clamped from 10 to 50), classifier.enabled is refused, and max_tokens is never tried.
TEST_F(BundleApply, ThreeSettingsWithTheSecondRefusedStopAtTheSecond) {
  TBundlePlan Plan;
  Plan.Kind = "config";
  Plan.Settings = {{"inference", "pdf_dpi", "10"},
                   {"classifier", "enabled", "Y"},
                   {"inference", "max_tokens", "4000"}};
  std::vector<TApplyResultItem> Items;
  std::string Outcomes, Error;
  EXPECT_FALSE(ApplyBundlePlan(Plan, false, Items, Outcomes, Error));
  EXPECT_EQ(Error, "classifier.enabled expects yes or no");
  EXPECT_EQ(Keys(Items), "inference.pdf_dpi:applied classifier.enabled:failed");
  // OldValue is the running value before the write (200), not the file's, which had no entry.
  // NewValue keeps the pushed text even though 50 was stored.
  EXPECT_EQ(Items[0].OldValue, "200");
  EXPECT_EQ(Items[0].NewValue, "10");
  EXPECT_EQ(FileValue("inference", "pdf_dpi"), "50");
  EXPECT_EQ(FileValue("classifier", "enabled"), "<none>");
  EXPECT_EQ(FileValue("inference", "max_tokens"), "<none>");
  // The JSON lists every planned setting: the failed one with an empty old value and its error,
  // and the unreached one as not_reached with no old value.
  EXPECT_EQ(
      TJson::parse(ApplyResultsJson(Plan, Items)),
      TJson::parse(R"({"prompts":[],"settings":[)"
                   R"({"key":"inference.pdf_dpi","new":"10","old":"200","status":"applied"},)"
                   R"({"key":"classifier.enabled","new":"Y","old":"","status":"failed",)"
                   R"("error":"classifier.enabled expects yes or no"},)"
                   R"({"key":"inference.max_tokens","new":"4000","status":"not_reached"}]})"));
}

// ---- Prompts ----

TEST_F(BundleApply, PromptsGoInTogetherAndLocalEditsAreKeptUnlessReapplied) {
  TDatabaseModel& Model = Store();
  StorePrompts(Model);
  std::vector<TApplyResultItem> Items;
  std::string Outcomes, Error;
  // Without reapply the edited structuring is skipped, vision is replaced and class_rules_1 is
  // created; Outcomes holds key=status pairs in plan order.
  ASSERT_TRUE(ApplyBundlePlan(PromptPlan(), false, Items, Outcomes, Error)) << Error;
  EXPECT_EQ(Outcomes, "vision=applied,structuring=skipped_local_edit,class_rules_1=applied");
  EXPECT_EQ(Keys(Items), "vision:applied structuring:skipped_local_edit class_rules_1:applied");
  EXPECT_EQ(Model.GetPrompt("vision"), "new vision");
  EXPECT_EQ(Model.GetPrompt("structuring"), "site's own structuring");
  EXPECT_EQ(Model.GetPrompt("class_rules_1"), "rule one");
  // With reapply set the local edit is replaced, while vision and class_rules_1 already hold the
  // pushed text and report unchanged.
  ASSERT_TRUE(ApplyBundlePlan(PromptPlan(), true, Items, Outcomes, Error)) << Error;
  EXPECT_EQ(Outcomes, "vision=unchanged,structuring=applied,class_rules_1=unchanged");
  EXPECT_EQ(Model.GetPrompt("structuring"), "new structuring");
}

TEST_F(BundleApply, AStoreFailureOnAnyPromptKeepsNoneOfThem) {
  // FailAt 1 makes vision's save throw first. FailAt 2 lets vision's save succeed and then fails
  // class_rules_1's, so even a save already made is not kept.
  for (int FailAt : {1, 2}) {
    auto Owned = std::make_unique<TFailingPromptStore>(
        FWork.File("prompts-" + std::to_string(FailAt) + ".db"));
    Owned->InitConnection();
    // The reference stays usable after the move below: moving the unique_ptr passes ownership
    // without moving the object.
    TFailingPromptStore& Model = *Owned;
    StorePrompts(Model);
    // The first save is vision's; the second class_rules_1's (structuring is a local edit).
    Model.FailSave(FailAt);
    PublishDatabaseModel(std::move(Owned));
    TBundlePlan Plan = PromptPlan();
    // A setting after the prompts shows that the failure also stops everything later in the plan.
    Plan.Settings = {{"inference", "pdf_dpi", "300"}};
    std::vector<TApplyResultItem> Items;
    std::string Outcomes, Error;
    EXPECT_FALSE(ApplyBundlePlan(Plan, false, Items, Outcomes, Error)) << FailAt;
    EXPECT_EQ(Error, "applying prompts failed, none were kept: database or disk is full");
    // The item list collapses to one prompts entry, while the JSON below still marks each planned
    // prompt as failed.
    EXPECT_EQ(Keys(Items), "prompts:failed");
    EXPECT_EQ(Outcomes, "");
    EXPECT_EQ(Model.GetPrompt("vision"), "old vision");
    EXPECT_EQ(Model.GetPromptDefaultHash("vision"), PromptTextHash("old vision"));
    EXPECT_EQ(Model.GetPromptDefaultHash("structuring"), PromptTextHash("shipped structuring"));
    EXPECT_EQ(Model.GetPrompt("class_rules_1"), "");
    EXPECT_EQ(FileValue("inference", "pdf_dpi"), "<none>");
    const TJson Details = TJson::parse(ApplyResultsJson(Plan, Items));
    for (const auto& Prompt : Details["prompts"]) EXPECT_EQ(Prompt["status"], "failed");
    EXPECT_EQ(Details["settings"][0]["status"], "not_reached");
  }
}

// ---- The classifier ----

TEST_F(BundleApply, ValidTemplateBundleReplacesTheInstalledOneAndIsLoaded) {
  const std::string Installed = ClassifierBundlePath();
  // Starts from an installed one-template bundle, so a successful apply visibly raises the count
  // to three.
  WriteTextFile(Installed, Templates(1));
  TBundlePlan Plan;
  Plan.Kind = "classifier";
  Plan.HasClassifier = true;
  Plan.ClassifierName = "class_templates.rxtpl";
  Plan.ClassifierData = Templates(3);
  std::vector<TApplyResultItem> Items;
  std::string Outcomes, Error;
  ASSERT_TRUE(ApplyBundlePlan(Plan, false, Items, Outcomes, Error)) << Error;
  EXPECT_EQ(Keys(Items), "classifier:applied");
  // The installed file holds exactly the pushed bytes, and no .new or .bak file is left beside it.
  EXPECT_EQ(ReadTextFile(Installed), Plan.ClassifierData);
  EXPECT_FALSE(std::filesystem::exists(Installed + ".new"));
  EXPECT_FALSE(std::filesystem::exists(Installed + ".bak"));
  // The new templates are loaded at once, not only written.
  EXPECT_TRUE(TemplatesPreloaded());
  EXPECT_TRUE(
      FLog.Has("Control plane: installed classifier templates (3 templates) at " + Installed));
  EXPECT_EQ(TJson::parse(ApplyResultsJson(Plan, Items))["classifier"],
            TJson::parse(R"({"name":"class_templates.rxtpl","size":)" +
                         std::to_string(Plan.ClassifierData.size()) + R"(,"status":"applied"})"));
}

TEST_F(BundleApply, CorruptTemplateBundleChangesNothing) {
  const std::string Installed = ClassifierBundlePath();
  // Installs and loads a valid two-template bundle first, so a rejected push can be shown to keep
  // both the file and the loaded templates.
  WriteTextFile(Installed, Templates(2));
  int Count = 0;
  std::string Error;
  ASSERT_TRUE(ReloadClassifierTemplates(Installed, Count, Error)) << Error;
  TDatabaseModel& Model = Store();
  StorePrompts(Model);
  // Two rejections: a bundle sealed with a key other than "site-key", and bytes that are not a
  // whole bundle.
  for (const std::string& Corrupt :
       {Templates(3, "another-key"), std::string("RXTPL1 cut short")}) {
    TBundlePlan Plan = PromptPlan();
    // The classifier is applied before the prompts and the setting, so its rejection leaves both
    // not_reached.
    Plan.Kind = "site";
    Plan.HasClassifier = true;
    Plan.ClassifierName = "t.rxtpl";
    Plan.ClassifierData = Corrupt;
    Plan.Settings = {{"inference", "pdf_dpi", "300"}};
    std::vector<TApplyResultItem> Items;
    std::string Outcomes;
    EXPECT_FALSE(ApplyBundlePlan(Plan, false, Items, Outcomes, Error));
    EXPECT_FALSE(Error.empty());
    EXPECT_EQ(Keys(Items), "classifier:failed");
    EXPECT_TRUE(FLog.Has(
        "Control plane: pushed classifier bundle rejected, keeping current templates: " + Error));
    EXPECT_EQ(ReadTextFile(Installed), Templates(2));
    EXPECT_FALSE(std::filesystem::exists(Installed + ".new"));
    EXPECT_TRUE(TemplatesPreloaded());
    EXPECT_EQ(Model.GetPrompt("vision"), "old vision");
    EXPECT_EQ(FileValue("inference", "pdf_dpi"), "<none>");
    const TJson Details = TJson::parse(ApplyResultsJson(Plan, Items));
    EXPECT_EQ(Details["classifier"]["status"], "failed");
    EXPECT_EQ(Details["prompts"][0]["status"], "not_reached");
    EXPECT_EQ(Details["settings"][0]["status"], "not_reached");
  }
  // An empty payload is refused by the installer itself, with its own message.
  std::string Empty;
  EXPECT_FALSE(InstallClassifierBundle("", Empty));
  EXPECT_EQ(Empty, "the pushed classifier bundle is empty");
}

// ---- Prompt reapply ----

TEST_F(BundleApply, ReapplyReplacesLocalEditsAndRecordsEveryRequest) {
  TBundleSigner Signer;
  // The site key becomes the test signer's, so the offered bundle verifies.
  TControlPlaneSettings Settings = GetControlPlaneSettings();
  Settings.PublicKey = Signer.PublicKeyFile();
  SetControlPlaneSettings(Settings);
  TDatabaseModel& Model = Store();
  StorePrompts(Model);
  // The settings of the bundle are not a prompt reapply's business.
  const TSignedBundle Bundle =
      MakeSignedBundle(Signer, R"({"prompt_keys":{"s.txt":"structuring"},"config_path":"c.json"})",
                       {{"s.txt", "new structuring"}, {"c.json", R"({"inference.pdf_dpi":300})"}});
  // The gateway serves the bundle and returns its hash, which each reapply request names.
  const std::string Hash = FGateway.Offer("site", "s-1", Bundle.Bytes);
  // Records a site bundle at s-1 with seeded results: structuring skipped as a local edit and
  // pdf_dpi applied.
  UpdateBundleState("site", "s-1", "", "", "", false);
  SetBundleApplyResults("site", {{"site", "structuring", "skipped_local_edit", "", "", ""},
                                 {"site", "inference.pdf_dpi", "applied", "", "200", "300"}});
  // Two identical requests: the first replaces the local edit (structuring=applied), and the
  // second finds the text already in place (structuring=unchanged).
  for (int Request = 0; Request < 2; ++Request)
    ReapplyPrompts(FGateway.NodeUrl(0), "site", "s-1", Hash, Bundle.Signature, "n",
                   Bundle.Bytes.size());
  EXPECT_EQ(Model.GetPrompt("structuring"), "new structuring");
  // The bundle's config document is ignored, and no applied version is recorded.
  EXPECT_EQ(FileValue("inference", "pdf_dpi"), "<none>");
  EXPECT_EQ(GetAppliedVersion("site"), "");
  EXPECT_TRUE(FLog.Has("Control plane: reapplied prompts from site s-1 (structuring=applied)"));
  EXPECT_TRUE(FLog.Has("Control plane: reapplied prompts from site s-1 (structuring=unchanged)"));
  const TJson Events = History();
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0]["result"], "reapplied");
  EXPECT_EQ(Events[1]["result"], "reapplied");
  // Only the structuring entry takes the latest reapply's result; the seeded pdf_dpi result
  // remains.
  for (const TBundleState& Entry : GetControlPlaneSnapshot().Bundles) {
    if (Entry.Kind == "site") {
      EXPECT_EQ(Keys(Entry.ApplyResults), "inference.pdf_dpi:applied structuring:unchanged");
    }
  }
  // A tampered signature is refused and recorded with the reapply's prefix.
  ReapplyPrompts(FGateway.NodeUrl(0), "site", "s-1", Hash, Signer.Sign("other"), "n",
                 Bundle.Bytes.size());
  // History()[0] is the newest event, here the refusal that follows the two reapplies.
  EXPECT_EQ(History()[0]["result"], "refused");
  EXPECT_EQ(History()[0]["error"],
            "reapply prompts: the signature does not verify against the site public key");
}

// ---- The snapshot ----

TEST_F(BundleApply, ReappliedItemsReplaceTheirKeysAndAFailedBatchButKeepTheRest) {
  // Seeds four results, including a collapsed prompts:failed entry.
  UpdateBundleState("site", "s-1", "", "", "", false);
  SetBundleApplyResults("site", {{"site", "classifier", "applied", "", "", ""},
                                 {"site", "vision", "skipped_local_edit", "", "", ""},
                                 {"site", "prompts", "failed", "x", "", ""},
                                 {"site", "inference.pdf_dpi", "applied", "", "200", "300"}});
  // Merging a vision result replaces the stale vision entry and also drops prompts:failed, while
  // the classifier and pdf_dpi results stay.
  MergeBundleApplyResults("site", {{"site", "vision", "applied", "", "", ""}});
  // A kind with no recorded bundle takes the merge without touching the site's results.
  MergeBundleApplyResults("nothing-here", {{"x", "vision", "applied", "", "", ""}});
  for (const TBundleState& Bundle : GetControlPlaneSnapshot().Bundles) {
    if (Bundle.Kind != "site") continue;
    EXPECT_EQ(Keys(Bundle.ApplyResults),
              "classifier:applied inference.pdf_dpi:applied vision:applied");
  }
}

}  // namespace orv::test
