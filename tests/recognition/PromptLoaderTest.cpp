/*
 * Tests how prompt files are found and read: the folder search order of ResolvePromptDir, reading
 * a shipped file or its encrypted .rxp twin, refusing twins whose decrypted text is not UTF-8,
 * recognition prompts falling back to built-in defaults and taking stored text from the database,
 * and shipped files matching the built-in texts. TWorkingDir moves the working folder for one
 * scope, and the fixture clears the prompt folder and the published store after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "TestSupport.h"
#include "core/CryptoUtils.h"
#include "core/MiscUtils.h"
#include "recognition/PromptLoader.h"
#include "recognition/TavikClassPrompts.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

// The working folder changed for one scope.
class TWorkingDir {
 public:
  // The old folder is saved before the change and restored by the destructor, so a test that
  // returns early on an assertion still leaves the process folder as it found it.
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

// The order is the configured folder, then service/prompts under the working folder, then prompts
// under it, and otherwise an empty result.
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
  // A configured folder that does not exist is skipped rather than returned.
  SetPromptDir((Dir.Path() / "missing").string());
  EXPECT_EQ(fs::path(ResolvePromptDir()), UnderService);
  fs::remove_all(Dir.Path() / "service");
  EXPECT_EQ(fs::path(ResolvePromptDir()), Plain);
  fs::remove_all(Plain);
  // With none of the three present the result is empty, and the file helpers built on it return
  // empty paths too.
  EXPECT_EQ(ResolvePromptDir(), "");
  EXPECT_EQ(PromptFilePath("class3.txt"), "");
  EXPECT_EQ(FindPromptFile("class3.txt"), "");
}

TEST_F(PromptLoader, ShippedFileOrItsTwin) {
  const std::string Plain = Dir.File("p.txt");
  // The twin is the same name with .rxp in place of .txt; callers always pass the plain name.
  const std::string Twin = Dir.File("p.rxp");
  struct TCase {
    const char* Name;
    std::optional<std::string> PlainText, TwinText;
    bool Found;
    std::string Text;
  };
  // The CR LF inside the encrypted text must come back unchanged, so reading a twin does no
  // line-end normalisation.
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
    // Both files are removed each round so that no case sees the files of the one before.
    fs::remove(Plain);
    fs::remove(Twin);
    if (Case.PlainText) test::WriteTextFile(Plain, *Case.PlainText);
    if (Case.TwinText) test::WriteTextFile(Twin, *Case.TwinText);
    // A leading UTF-8 byte-order mark is stripped from either kind of file, and the twin is read
    // whenever it exists.
    EXPECT_EQ(PromptFileExists(Plain), Case.Found);
    std::string Text;
    EXPECT_EQ(ReadShippedPromptFile(Plain, Text), Case.Found);
    EXPECT_EQ(Text, Case.Text);
  }
  std::string Text;
  // An empty path reads as false, not as an error.
  EXPECT_FALSE(ReadShippedPromptFile("", Text));
  // A twin whose ENC: payload does not decrypt under this key throws rather than returning false.
  test::WriteTextFile(Twin,
                      "\xEF\xBB\xBF"
                      "ENC:c29tZXRoaW5nIGVsc2UgZW50aXJlbHk=");
  EXPECT_THROW(ReadShippedPromptFile(Plain, Text), EPromptError);
}

// A twin whose decryption passes the padding check but gives text that is not UTF-8 is
// refused as a twin under a wrong key is: prompts go into JSON requests, which are UTF-8.
TEST_F(PromptLoader, ATwinThatDecryptsToTextThatIsNotUtf8IsRefused) {
  const std::string Plain = Dir.File("p.txt");
  const std::string Twin = Dir.File("p.rxp");
  test::WriteTextFile(Plain, "plain prompt");
  // Bytes this site's key never wrote, as a file of another key is: the last byte of the
  // block before the last is tried in turn until the padding check passes, which one of the
  // 256 does (it sets the last byte of the output to 1).
  TBytes Bytes(16 + 48);
  for (size_t Index = 0; Index < Bytes.size(); ++Index)
    Bytes[Index] = static_cast<uint8_t>(Index * 37 + 11);
  std::string Foreign;
  // The loop stops at the first value for which DecryptValue does not throw ECryptoError.
  for (int Last = 0; Last < 256 && Foreign.empty(); ++Last) {
    Bytes[16 + 31] = static_cast<uint8_t>(Last);
    try {
      const std::string Value = "ENC:" + Base64Encode(Bytes);
      DecryptValue(Value);
      Foreign = Value;
    } catch (const ECryptoError&) {
    }
  }
  ASSERT_FALSE(Foreign.empty());
  // nlohmann::json throws type_error when dumping a string that is not valid UTF-8, which shows
  // the found output really is the case under test.
  ASSERT_THROW(nlohmann::json(DecryptValue(Foreign)).dump(), nlohmann::json::type_error)
      << "the output is no UTF-8";
  // Each entry is one kind of invalid UTF-8, and every one must give the same message naming the
  // twin.
  const struct {
    const char* Name;
    std::string TwinText;
  } Refused[] = {
      {"another key's output", "\xEF\xBB\xBF" + Foreign},
      {"a stray continuation byte", EncryptValue("prompt \x80 text")},
      {"a lead byte at the end", EncryptValue("prompt \xC3")},
      {"an overlong form", EncryptValue("prompt \xC0\xAF")},
      {"a surrogate", EncryptValue("prompt \xED\xA0\x80")},
      {"beyond U+10FFFF", EncryptValue("prompt \xF4\x90\x80\x80")},
      {"Latin-1", EncryptValue("caf\xE9")},
  };
  for (const auto& Case : Refused) {
    SCOPED_TRACE(Case.Name);
    test::WriteTextFile(Twin, Case.TwinText);
    std::string Text;
    try {
      ReadShippedPromptFile(Plain, Text);
      ADD_FAILURE() << "read as " << Text.size() << " bytes";
    } catch (const EPromptError& Error) {
      EXPECT_EQ(std::string(Error.what()),
                "Cannot decrypt prompt file " + Twin + ": the decrypted text is not valid UTF-8");
    }
  }
  // Characters of two, three and four bytes are UTF-8.
  const std::string Unicode = "R\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93 \xE5\x87\xA6\xE6\x96\xB9 \xF0\x9F\x98\x80";
  // The twin is read even though the plain file beside it holds other text.
  test::WriteTextFile(Twin, "\xEF\xBB\xBF" + EncryptValue(Unicode));
  std::string Text;
  ASSERT_TRUE(ReadShippedPromptFile(Plain, Text));
  EXPECT_EQ(Text, Unicode);
}

// Without a published store, and with an empty one, the getters return the built-in defaults; once
// a text is saved it is returned as stored.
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
  // Only the exact lowercase {ocr_text} is replaced, at every occurrence, in one pass over the
  // stored text; a text without it is sent unchanged.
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
  // The second folder is the prompts folder beside the binary named by ORVANTA_EXE; both copies
  // must hold the same texts.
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
