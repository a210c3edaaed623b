// The service binary's prompt maintenance switches, and the prompts a first start seeds
// and recognition then sends: run as an installer or support would, with a temporary
// configuration, database and prompt folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "TestSupport.h"
#include "core/IniUtils.h"
#include "fakes/FakeModelServer.h"
#include "recognition/PromptLoader.h"
#include "recognition/PromptSync.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TRun {
  int Code = -1;
  std::string Output;
};

class TPromptSite {
 public:
  // PromptDir: the [classifier] prompt_dir setting (empty: none); Extra: more INI lines.
  void WriteIni(const std::string& PromptDirSetting, bool WithDatabase = true,
                const std::string& Extra = "") {
    test::WriteTextFile(Dir.File("orvanta.ini"),
                        "[viewer_web]\nport=" + std::to_string(test::FreeTcpPort()) +
                            "\n[reconcile]\nenabled=No\n[log]\npath=" + Dir.File("service.log") +
                            (WithDatabase ? "\n[sqlite]\ndatabase=" + Database : std::string()) +
                            "\n[classifier]\nprompt_dir=" + PromptDirSetting + "\n" + Extra);
  }
  // Env: more environment entries ("NAME=value") for this run.
  TRun Run(const std::vector<std::string>& Args, std::vector<std::string> Env = {}) {
    Env.push_back("ProgramData=" + Dir.Path().string());
    test::TServiceProcess Process(Dir.Path().string(), Args, Env);
    TRun Result;
    Result.Code = Process.Wait(30s);
    Result.Output = Process.Output();
    return Result;
  }
  void Ship(const std::string& Name, const std::string& Text) {
    fs::create_directories(Prompts);
    test::WriteTextFile(Prompts + "/" + Name, Text);
  }
  // The store, opened only while no service process runs.
  std::unique_ptr<TSQLiteModel> Store() {
    auto Model = std::make_unique<TSQLiteModel>(Database, DatabaseKey());
    Model->InitConnection();
    return Model;
  }
  std::string Stored(const std::string& Key) { return Store()->GetPrompt(Key); }
  std::string Baseline(const std::string& Key) { return Store()->GetPromptDefaultHash(Key); }
  void Edit(const std::string& Key, const std::string& Text) { Store()->SavePromptToDB(Key, Text); }
  std::string LogText() { return test::ReadTextFile(Dir.File("service.log")); }

  test::TTempDir Dir;
  const std::string Database = Dir.File("orvanta.db");
  const std::string Prompts = Dir.File("prompts");
};

// Lines the process printed after the configuration loader's own.
bool Printed(const TRun& Run, const std::string& Line) {
  return Run.Output.find("\n" + Line + "\n") != std::string::npos;
}

// No service-log line (they start with a time stamp) reached the console.
// Crash reporting starts before the switch is read, so its one line may come first; after
// that the switch prints only its own lines.
bool NoLogLines(const TRun& Run) {
  std::string Output = Run.Output;
  const size_t Crash = Output.find(" : Crash reporting active (madExcept); reports -> ");
  if (Crash != std::string::npos) Output.erase(0, Output.find('\n', Crash) + 1);
  return Output.find(" : ") == std::string::npos;
}

TEST(EndToEndPromptCommandLine, CheckApplyAndKeepBringTheStoreInLineWithTheShippedFiles) {
  TPromptSite Site;
  Site.WriteIni(Site.Prompts);
  Site.Ship("prompt_vision.txt", "shipped vision\r\nsecond line\r\n");
  Site.Ship("base_rules.txt", "shipped base rules");

  // An empty store misses the shipped prompts; the check prints nothing of its own.
  TRun Check = Site.Run({"--prompts-check"});
  EXPECT_EQ(Check.Code, 2) << Check.Output;
  EXPECT_TRUE(NoLogLines(Check)) << Check.Output;
  EXPECT_EQ(Site.Stored("vision"), "");

  // Letter case of the switch does not matter.
  TRun Apply = Site.Run({"--PROMPTS-Apply"});
  EXPECT_EQ(Apply.Code, 0) << Apply.Output;
  EXPECT_TRUE(Printed(Apply, "Prompt defaults applied to database.")) << Apply.Output;
  EXPECT_TRUE(NoLogLines(Apply)) << Apply.Output;
  EXPECT_EQ(Site.Stored("vision"), "shipped vision\r\nsecond line\r\n");
  EXPECT_EQ(Site.Stored("class_base_rules"), "shipped base rules");
  EXPECT_EQ(Site.Baseline("vision"), PromptTextHash("shipped vision\nsecond line"));
  EXPECT_NE(Site.Stored("structuring").find("{ocr_text}"), std::string::npos) << "built-in default";
  EXPECT_EQ(Site.Stored("class_rules_3"), "");
  EXPECT_EQ(Site.Run({"--prompts-check"}).Code, 0);

  // Line ends and trailing blanks are no difference; a real edit is.
  Site.Edit("vision", "shipped vision\nsecond line   \n\n");
  EXPECT_EQ(Site.Run({"--prompts-check"}).Code, 0);
  Site.Edit("vision", "locally edited vision");
  EXPECT_EQ(Site.Run({"--prompts-check"}).Code, 1);

  // Keep moves only the baseline, seeds what is missing, and deletes the twins.
  Site.Ship("class4.txt", "rules of class four");
  Site.Ship("stale.rxp", "left from an earlier encryption");
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    TRun Keep = Site.Run({"--prompts-keep"});
    EXPECT_EQ(Keep.Code, 0) << Keep.Output;
    EXPECT_TRUE(Printed(Keep, "Kept existing database prompts; new defaults seeded where missing."))
        << Keep.Output;
    EXPECT_EQ(Site.Stored("vision"), "locally edited vision");
    EXPECT_EQ(Site.Baseline("vision"), PromptTextHash("shipped vision\nsecond line"));
    EXPECT_EQ(Site.Stored("class_rules_4"), "rules of class four");
    EXPECT_FALSE(fs::exists(Site.Prompts + "/stale.rxp"));
    Site.Ship("stale.rxp", "made again before the second run");
  }
  EXPECT_EQ(Site.Run({"--prompts-check"}).Code, 1);

  // Apply replaces the local edit.
  EXPECT_EQ(Site.Run({"--prompts-apply"}).Code, 0);
  EXPECT_EQ(Site.Stored("vision"), "shipped vision\r\nsecond line\r\n");
  EXPECT_FALSE(fs::exists(Site.Prompts + "/stale.rxp"));
  EXPECT_TRUE(fs::exists(Site.Prompts + "/prompt_vision.txt"));
  EXPECT_EQ(Site.Run({"--prompts-check"}).Code, 0);
}

TEST(EndToEndPromptCommandLine, EncryptedTwinsAreReadByTheNextStart) {
  TPromptSite Site;
  Site.WriteIni(Site.Prompts);
  Site.Ship("prompt_vision.txt", "secret vision prompt");
  Site.Ship("base_rules.txt",
            "\xEF\xBB\xBF"
            "secret base rules");
  Site.Ship("notes.md", "not a prompt file");

  TRun Encrypt = Site.Run({"--encrypt-prompts"});
  ASSERT_EQ(Encrypt.Code, 0) << Encrypt.Output;
  EXPECT_TRUE(Printed(Encrypt, "Encrypted base_rules.txt -> base_rules.rxp")) << Encrypt.Output;
  EXPECT_TRUE(Printed(Encrypt, "Encrypted prompt_vision.txt -> prompt_vision.rxp"))
      << Encrypt.Output;
  EXPECT_TRUE(Printed(Encrypt, "Encrypted 2 prompt file(s) in " + Site.Prompts)) << Encrypt.Output;
  EXPECT_FALSE(fs::exists(Site.Prompts + "/notes.rxp"));
  const std::string Twin = test::ReadTextFile(Site.Prompts + "/prompt_vision.rxp");
  EXPECT_EQ(Twin.substr(0, 7),
            "\xEF\xBB\xBF"
            "ENC:");
  EXPECT_EQ(Twin.find("secret"), std::string::npos);

  // Only the twins are left; the service's first start seeds from them.
  fs::remove(Site.Prompts + "/prompt_vision.txt");
  fs::remove(Site.Prompts + "/base_rules.txt");
  {
    test::TServiceProcess Service(Site.Dir.Path().string(), {},
                                  {"ProgramData=" + Site.Dir.Path().string()});
    ASSERT_TRUE(test::WaitUntil([&] {
      Service.Output();
      return Site.LogText().find("Connected to SQLite database.") != std::string::npos;
    })) << Site.LogText();
    Service.Signal(SIGTERM);
    EXPECT_EQ(Service.Wait(), 0);
  }
  EXPECT_NE(Site.LogText().find("Seeded vision prompt from shipped default"), std::string::npos);
  EXPECT_EQ(Site.Stored("vision"), "secret vision prompt");
  EXPECT_EQ(Site.Stored("class_base_rules"), "secret base rules");
  EXPECT_EQ(Site.Run({"--prompts-check"}).Code, 0);
}

// The configuration file's folder stands in for the prompt folder only for the two
// recognition prompts.
TEST(EndToEndPromptCommandLine, ConfigurationFolderHoldsOnlyTheRecognitionPrompts) {
  TPromptSite Site;
  Site.WriteIni(Site.Prompts);
  fs::create_directories(Site.Prompts);
  test::WriteTextFile(Site.Dir.File("prompt_vision.txt"), "vision beside the configuration");
  test::WriteTextFile(Site.Dir.File("base_rules.txt"), "base rules beside the configuration");
  ASSERT_EQ(Site.Run({"--prompts-apply"}).Code, 0);
  EXPECT_EQ(Site.Stored("vision"), "vision beside the configuration");
  EXPECT_NE(Site.Stored("class_base_rules"), "base rules beside the configuration");
  EXPECT_NE(Site.Stored("class_base_rules").find("Document class: {class_id} - {class_name}."),
            std::string::npos)
      << "the built-in base rules";
  // A plain file in the prompt folder wins over the one beside the configuration.
  Site.Ship("prompt_vision.txt", "vision in the prompt folder");
  ASSERT_EQ(Site.Run({"--prompts-apply"}).Code, 0);
  EXPECT_EQ(Site.Stored("vision"), "vision in the prompt folder");
}

TEST(EndToEndPromptCommandLine, ErrorsEndWithCodeThree) {
  TPromptSite Site;
  Site.WriteIni(Site.Prompts, /*WithDatabase=*/false);
  TRun NoDatabase = Site.Run({"--prompts-check"});
  EXPECT_EQ(NoDatabase.Code, 3);
  EXPECT_TRUE(
      Printed(NoDatabase, "ERROR: no [sqlite] database configured; cannot reconcile prompts."))
      << NoDatabase.Output;

  TRun NoFolder = Site.Run({"--encrypt-prompts", Site.Dir.File("missing")});
  EXPECT_EQ(NoFolder.Code, 3);
  EXPECT_TRUE(Printed(NoFolder, "ERROR: prompt directory not found: " + Site.Dir.File("missing")))
      << NoFolder.Output;

  Site.WriteIni(Site.Prompts);
  Site.Ship("prompt_vision.txt", "plain");
  Site.Ship("prompt_vision.rxp",
            "\xEF\xBB\xBF"
            "ENC:bm90IGEgcmVhbCBlbmNyeXB0ZWQgdmFsdWUgYXQgYWxs");
  TRun Damaged = Site.Run({"--prompts-apply"});
  EXPECT_EQ(Damaged.Code, 3);
  EXPECT_NE(Damaged.Output.find("\nERROR: Cannot decrypt prompt file " + Site.Prompts +
                                "/prompt_vision.rxp: "),
            std::string::npos)
      << Damaged.Output;
  EXPECT_EQ(Site.Stored("vision"), "");
  EXPECT_TRUE(fs::exists(Site.Prompts + "/prompt_vision.rxp")) << "nothing deleted after a failure";
}

TEST(EndToEndPromptCommandLine, AWrongDatabaseKeyFailsAndLeavesNoFileBehind) {
  TPromptSite Site;
  Site.WriteIni(Site.Prompts);
  Site.Ship("prompt_vision.txt", "plain");
  ASSERT_EQ(Site.Run({"--prompts-apply"}).Code, 0);
  const std::string Before = test::ReadTextFile(Site.Database);
  auto Files = [&] {
    std::set<std::string> Names;
    for (const auto& Entry : fs::directory_iterator(Site.Dir.Path()))
      Names.insert(Entry.path().filename().string());
    return Names;
  };
  const std::set<std::string> Present = Files();
  for (const char* Switch : {"--prompts-check", "--prompts-apply", "--prompts-keep"}) {
    SCOPED_TRACE(Switch);
    const TRun Run = Site.Run({Switch}, {"ORVANTA_DB_KEY=not-the-key-it-was-made-with"});
    EXPECT_EQ(Run.Code, 3) << Run.Output;
    EXPECT_NE(Run.Output.find("\nERROR: "), std::string::npos) << Run.Output;
    EXPECT_EQ(Files(), Present);
    EXPECT_EQ(test::ReadTextFile(Site.Database), Before);
  }
  EXPECT_EQ(Site.Stored("vision"), "plain");
}

TEST(EndToEndPromptCommandLine, AMisspeltSwitchStartsTheService) {
  TPromptSite Site;
  Site.WriteIni(Site.Prompts, /*WithDatabase=*/false);
  test::TServiceProcess Service(Site.Dir.Path().string(), {"--prompts-chek"},
                                {"ProgramData=" + Site.Dir.Path().string()});
  ASSERT_TRUE(Service.WaitForOutput("Orvanta DEBUG mode")) << Service.Output();
  Service.Signal(SIGTERM);
  EXPECT_EQ(Service.Wait(), 0);
}

// Without a prompt folder setting the files shipped beside the binary are found from any
// working folder; recognition then sends what the store holds.
TEST(EndToEndPromptSeeding, FirstStartSeedsTheShippedPromptsAndRecognitionSendsTheStoredOne) {
  TPromptSite Site;
  test::TFakeModelServer Model;
  Model.SetDefault(test::TFakeReply::Completion(R"({"drugs":[]})"));
  Model.Start();
  const std::string Entry = Site.Dir.File("entry");
  fs::create_directories(Entry);
  Site.WriteIni("", true,
                "[inference]\nurl=" + Model.Url() + "\n[image_source]\nentry=" + Entry +
                    "\nprocessing=" + Site.Dir.File("processing") +
                    "\nfinished=" + Site.Dir.File("finished") + "\n");
  auto Start = [&] {
    return std::make_unique<test::TServiceProcess>(
        Site.Dir.Path().string(), std::vector<std::string>{},
        std::vector<std::string>{"ProgramData=" + Site.Dir.Path().string()});
  };
  auto Started = [&](test::TServiceProcess& Service, size_t Count) {
    return test::WaitUntil(
        [&] {
          Service.Output();
          const std::string Log = Site.LogText();
          size_t Seen = 0;
          for (size_t At = Log.find("File monitor thread started"); At != std::string::npos;
               At = Log.find("File monitor thread started", At + 1))
            ++Seen;
          return Seen == Count;
        },
        20s);
  };
  {
    auto Service = Start();
    ASSERT_TRUE(Started(*Service, 1)) << Site.LogText();
    Service->Signal(SIGTERM);
    EXPECT_EQ(Service->Wait(), 0);
  }
  const std::pair<const char*, const char*> Shipped[] = {{"vision", "prompt_vision.txt"},
                                                         {"structuring", "prompt_structuring.txt"},
                                                         {"class_base_rules", "base_rules.txt"},
                                                         {"class_schema", "schema.txt"},
                                                         {"class_final_checks", "final_checks.txt"},
                                                         {"class_default", "default.txt"},
                                                         {"class_names", "class_names.txt"}};
  for (const auto& [Key, File] : Shipped) {
    EXPECT_EQ(Site.Stored(Key),
              test::ReadTextFile(std::string(ORVANTA_SOURCE_DIR) + "/service/prompts/" + File))
        << Key;
    EXPECT_NE(Site.LogText().find(std::string("Seeded ") + Key + " prompt from shipped default"),
              std::string::npos)
        << Key;
  }
  EXPECT_EQ(Site.Run({"--prompts-check"}).Code, 0);

  Site.Edit("vision", "CUSTOM VISION PROMPT 42: answer with JSON.");
  EXPECT_EQ(Site.Run({"--prompts-check"}).Code, 1);
  auto Service = Start();
  ASSERT_TRUE(Started(*Service, 2)) << Site.LogText();
  fs::copy_file(std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/rgb.jpg",
                fs::path(Entry) / "scan.jpg");
  ASSERT_TRUE(test::WaitUntil([&] { return Model.RequestCount() >= 1; }, 30s)) << Site.LogText();
  EXPECT_NE(Model.Requests()[0].Body.find("CUSTOM VISION PROMPT 42: answer with JSON."),
            std::string::npos);
  Service->Signal(SIGTERM);
  EXPECT_EQ(Service->Wait(), 0);
}

// A prompt file encrypted under another site's key, in the prompt folder of a site whose
// store already holds every prompt: the service logs the file and runs on the stored
// prompts. Only a prompt the store has no copy of makes the start fail.
TEST(EndToEndPromptSeeding, AnUnreadableFileOfAStoredPromptIsLoggedAndTheServiceStillWorks) {
  TPromptSite Site;
  test::TFakeModelServer Model;
  Model.SetDefault(test::TFakeReply::Completion(R"({"drugs":[]})"));
  Model.Start();
  const std::string Entry = Site.Dir.File("entry");
  fs::create_directories(Entry);
  Site.WriteIni(Site.Prompts, true,
                "[inference]\nurl=" + Model.Url() + "\n[image_source]\nentry=" + Entry +
                    "\nprocessing=" + Site.Dir.File("processing") +
                    "\nfinished=" + Site.Dir.File("finished") + "\n");
  Site.Ship("prompt_vision.txt", "SHIPPED VISION 7: answer with JSON.");
  ASSERT_EQ(Site.Run({"--prompts-apply"}).Code, 0);
  const std::string ForeignKey = "ORVANTA_ENC_KEY=" + std::string(64, 'a');
  // This site refuses another key's file by its padding, or in about one case in 256 by its
  // text, which is then no UTF-8. Should a file pass both, it is encrypted anew: the test is
  // about a file the site cannot read, whatever the random vector drawn.
  const auto SiteReads = [&] {
    std::string Text;
    try {
      return ReadShippedPromptFile(Site.Prompts + "/prompt_vision.txt", Text);
    } catch (const EPromptError&) {
      return false;
    }
  };
  ASSERT_EQ(Site.Run({"--encrypt-prompts"}, {ForeignKey}).Code, 0);
  for (int Attempt = 1; Attempt < 10 && SiteReads(); ++Attempt)
    ASSERT_EQ(Site.Run({"--encrypt-prompts"}, {ForeignKey}).Code, 0);
  ASSERT_TRUE(fs::exists(Site.Prompts + "/prompt_vision.rxp"));
  ASSERT_FALSE(SiteReads());
  // The prompt switches still fail on it.
  EXPECT_EQ(Site.Run({"--prompts-check"}).Code, 3);

  auto Start = [&] {
    return std::make_unique<test::TServiceProcess>(
        Site.Dir.Path().string(), std::vector<std::string>{},
        std::vector<std::string>{"ProgramData=" + Site.Dir.Path().string()});
  };
  auto LogHas = [&](test::TServiceProcess& Service, const std::string& Text) {
    return test::WaitUntil([&] {
      Service.Output();
      return Site.LogText().find(Text) != std::string::npos;
    }, 20s);
  };
  {
    auto Service = Start();
    ASSERT_TRUE(LogHas(*Service, "File monitor thread started")) << Site.LogText();
    EXPECT_NE(Site.LogText().find("ERROR: Cannot decrypt prompt file " + Site.Prompts +
                                  "/prompt_vision.rxp: "),
              std::string::npos)
        << Site.LogText();
    EXPECT_EQ(Site.LogText().find("FATAL"), std::string::npos) << Site.LogText();
    fs::copy_file(std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/rgb.jpg",
                  fs::path(Entry) / "scan.jpg");
    ASSERT_TRUE(test::WaitUntil([&] { return Model.RequestCount() >= 1; }, 30s))
        << Site.LogText();
    EXPECT_NE(Model.Requests()[0].Body.find("SHIPPED VISION 7: answer with JSON."),
              std::string::npos);
    Service->Signal(SIGTERM);
    EXPECT_EQ(Service->Wait(), 0);
  }
  EXPECT_EQ(Site.Stored("vision"), "SHIPPED VISION 7: answer with JSON.");

  // A class prompt the store has none of, shipped only in an unreadable file.
  Site.Ship("class5.rxp", "\xEF\xBB\xBF" "ENC:bm90IGEgcmVhbCBlbmNyeXB0ZWQgdmFsdWUgYXQgYWxs");
  const size_t Before = Site.LogText().size();
  auto Service = Start();
  ASSERT_TRUE(LogHas(*Service, "FATAL: service worker start-up failed: ")) << Site.LogText();
  EXPECT_NE(Site.LogText().find("Cannot decrypt prompt file " + Site.Prompts + "/class5.rxp",
                                Before),
            std::string::npos)
      << Site.LogText();
  Service->Signal(SIGTERM);
  EXPECT_EQ(Service->Wait(), 0);
}

}  // namespace

}  // namespace orv
