#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "TestSupport.h"
#include "core/CryptoUtils.h"
#include "recognition/PromptLoader.h"
#include "recognition/TavikClassPrompts.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

// The working folder changed for one scope.
class TWorkingDir {
 public:
  explicit TWorkingDir(const fs::path& Path) : FOld(fs::current_path()) { fs::current_path(Path); }
  ~TWorkingDir() { fs::current_path(FOld); }

 private:
  fs::path FOld;
};

class PromptLoader : public ::testing::Test {
 protected:
  void TearDown() override {
    SetPromptDir("");
    PublishDatabaseModel(nullptr);
  }
  test::TTempDir Dir;
};

TEST_F(PromptLoader, PromptFolderSearchOrder) {
  TWorkingDir Working(Dir.Path());
  const fs::path Configured = Dir.Path() / "configured";
  const fs::path UnderService = Dir.Path() / "service" / "prompts";
  const fs::path Plain = Dir.Path() / "prompts";
  fs::create_directories(Configured);
  fs::create_directories(UnderService);
  fs::create_directories(Plain);

  SetPromptDir(Configured.string());
  EXPECT_EQ(ResolvePromptDir(), Configured.string());
  EXPECT_EQ(PromptFilePath("class3.txt"), (Configured / "class3.txt").string());
  SetPromptDir((Dir.Path() / "missing").string());
  EXPECT_EQ(fs::path(ResolvePromptDir()), UnderService);
  fs::remove_all(Dir.Path() / "service");
  EXPECT_EQ(fs::path(ResolvePromptDir()), Plain);
  fs::remove_all(Plain);
  EXPECT_EQ(ResolvePromptDir(), "");
  EXPECT_EQ(PromptFilePath("class3.txt"), "");
  EXPECT_EQ(FindPromptFile("class3.txt"), "");
}

TEST_F(PromptLoader, ShippedFileOrItsTwin) {
  const std::string Plain = Dir.File("p.txt");
  const std::string Twin = Dir.File("p.rxp");
  struct TCase {
    const char* Name;
    std::optional<std::string> PlainText, TwinText;
    bool Found;
    std::string Text;
  };
  const std::string Encrypted = EncryptValue("secret prompt\r\nline two");
  const TCase Cases[] = {
      {"plain only", "plain prompt", std::nullopt, true, "plain prompt"},
      {"plain with a byte-order mark", "\xEF\xBB\xBFplain prompt", std::nullopt, true,
       "plain prompt"},
      {"twin with a byte-order mark", std::nullopt, "\xEF\xBB\xBF" + Encrypted, true,
       "secret prompt\r\nline two"},
      {"twin without a byte-order mark", std::nullopt, Encrypted, true,
       "secret prompt\r\nline two"},
      {"the twin wins over its plain file", "plain prompt", "\xEF\xBB\xBF" + Encrypted, true,
       "secret prompt\r\nline two"},
      {"neither", std::nullopt, std::nullopt, false, ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    fs::remove(Plain);
    fs::remove(Twin);
    if (Case.PlainText) test::WriteTextFile(Plain, *Case.PlainText);
    if (Case.TwinText) test::WriteTextFile(Twin, *Case.TwinText);
    EXPECT_EQ(PromptFileExists(Plain), Case.Found);
    std::string Text;
    EXPECT_EQ(ReadShippedPromptFile(Plain, Text), Case.Found);
    EXPECT_EQ(Text, Case.Text);
  }
  std::string Text;
  EXPECT_FALSE(ReadShippedPromptFile("", Text));
  test::WriteTextFile(Twin,
                      "\xEF\xBB\xBF"
                      "ENC:c29tZXRoaW5nIGVsc2UgZW50aXJlbHk=");
  EXPECT_THROW(ReadShippedPromptFile(Plain, Text), EPromptError);
}

TEST_F(PromptLoader, RecognitionPromptsComeFromTheStore) {
  EXPECT_EQ(GetVisionPrompt(), DefaultVisionPrompt()) << "no store";
  TSQLiteModel& Store = test::PublishSqliteStore(Dir.File("prompts.db"), "prompt-key");
  EXPECT_EQ(GetVisionPrompt(), DefaultVisionPrompt());
  EXPECT_EQ(GetStructuringPrompt("PAGE TEXT"), DefaultStructuringPrompt("PAGE TEXT"));

  Store.SavePromptToDB("vision", "stored vision prompt");
  EXPECT_EQ(GetVisionPrompt(), "stored vision prompt");
  struct TCase {
    const char* Stored;
    const char* Sent;
  };
  const TCase Cases[] = {
      {"Before {ocr_text} after", "Before PAGE {ocr_text} TEXT after"},
      {"{ocr_text} and again {ocr_text}", "PAGE {ocr_text} TEXT and again PAGE {ocr_text} TEXT"},
      {"Only the exact case: {OCR_TEXT}", "Only the exact case: {OCR_TEXT}"},
      {"No placeholder at all", "No placeholder at all"},
  };
  for (const TCase& Case : Cases) {
    Store.SavePromptToDB("structuring", Case.Stored);
    // OCR text holding the placeholder itself is not expanded again.
    EXPECT_EQ(GetStructuringPrompt("PAGE {ocr_text} TEXT"), Case.Sent) << Case.Stored;
  }
}

// The shipped files are today's built-in texts, in the source tree and beside the binary.
TEST_F(PromptLoader, ShippedFilesHoldTheBuiltInTexts) {
  const std::pair<const char*, std::string> Files[] = {
      {"prompt_vision.txt", DefaultVisionPrompt()},
      {"prompt_structuring.txt", DefaultStructuringPrompt("{ocr_text}")},
      {"base_rules.txt", GetClassPromptDefault("class_base_rules")},
      {"schema.txt", GetClassPromptDefault("class_schema")},
      {"final_checks.txt", GetClassPromptDefault("class_final_checks")},
      {"default.txt", GetClassPromptDefault("class_default")},
      {"class_names.txt", GetClassPromptDefault("class_names")},
  };
  const fs::path Folders[] = {fs::path(ORVANTA_SOURCE_DIR) / "service" / "prompts",
                              fs::path(ORVANTA_EXE).parent_path() / "prompts"};
  for (const fs::path& Folder : Folders)
    for (const auto& [Name, Text] : Files) {
      std::string Shipped;
      ASSERT_TRUE(ReadShippedPromptFile((Folder / Name).string(), Shipped)) << Folder / Name;
      EXPECT_EQ(Shipped, Text) << Folder / Name;
    }
}

}  // namespace

}  // namespace orv
