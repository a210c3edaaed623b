/*
 * Tests keeping stored prompts in step with shipped files: the normalised text hash used as a
 * baseline, SeedPrompt under each reconcile mode, InstallPushedPrompt from the control plane and
 * its result codes, SavePrompt as a local edit, and seeding of the recognition and class keys.
 * Each test runs against a fresh SQLite store published as the database model, with the prompt
 * folder pointed at a temporary directory. TearDown puts the mode back to Seed, clears the differ
 * and missing check flags, and unpublishes the store, because all of these are process-wide and
 * SeedPrompt reads them. Prepare sets a stored text and a baseline independently, so a case can
 * have either one without the other.
 */
#include <gtest/gtest.h>

#include <optional>

#include "TestSupport.h"
#include "core/CryptoUtils.h"
#include "core/Logging.h"
#include "recognition/PromptSync.h"
#include "recognition/TavikClassPrompts.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

class PromptSync : public ::testing::Test {
 protected:
  void SetUp() override {
    Store = &test::PublishSqliteStore(Dir.File("prompts.db"), "prompt-key");
    SetPromptDir(Dir.Path().string());
  }
  void TearDown() override {
    // Leaving Check, Apply or Keep active would change how the next test's seeding behaves.
    SetReconcileMode(TReconcileMode::Seed);
    ClearPromptCheckFlags();
    SetPromptDir("");
    PublishDatabaseModel(nullptr);
  }
  void Ship(const std::string& Name, const std::string& Text) {
    test::WriteTextFile(Dir.File(Name), Text);
  }
  // The stored text and the baseline (the hash of BaselineOf) of Key before a step; none when
  // empty.
  void Prepare(const std::string& Key, const std::optional<std::string>& Text,
               const std::optional<std::string>& BaselineOf) {
    if (Text) Store->SavePromptToDB(Key, *Text);
    // The baseline is kept as a hash, so every comparison with it goes through PromptTextHash.
    if (BaselineOf) Store->SetPromptDefaultHash(Key, PromptTextHash(*BaselineOf));
  }
  test::TTempDir Dir;
  TSQLiteModel* Store = nullptr;
};

// CR LF and lone CR become LF, and trailing bytes up to 0x20 are stripped before hashing;
// everything else, including case and leading or inner blanks, counts.
TEST_F(PromptSync, HashIgnoresLineEndsAndTrailingBlanksOnly) {
  struct TCase {
    const char* Name;
    std::string A, B;
    bool Same;
  };
  const TCase Cases[] = {
      {"CR LF against LF", "line one\r\nline two", "line one\nline two", true},
      {"lone CR against LF", "line one\rline two", "line one\nline two", true},
      {"trailing blanks, tabs and line ends", "text\r\n\t  \r\n", "text", true},
      {"trailing control characters", std::string("text\x01\x1f", 6), "text", true},
      {"leading blanks count", "  text", "text", false},
      {"blanks before an inner line end count", "one  \ntwo", "one\ntwo", false},
      {"letter case counts", "Text", "text", false},
      {"a character above U+0020 is kept", "text\xC2\xA0", "text", false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(PromptTextHash(Case.A) == PromptTextHash(Case.B), Case.Same) << Case.Name;
  // Worked example: CR LF and then a lone CR give two LFs, and the trailing blank with its CR LF
  // is cut, leaving a, two LFs, b.
  EXPECT_EQ(NormalizePromptText("a\r\n\rb \r\n"), "a\n\nb");
  // Fixed digests pin the exact hash function, so baselines stored earlier keep matching the same
  // texts.
  EXPECT_EQ(PromptTextHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(PromptTextHash("abc\r\n"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// One key, by mode: what is stored and its baseline before, the shipped file (none when
// empty optional), and what the store, the baseline, the check flags and the log hold after.
TEST_F(PromptSync, SeedPromptByMode) {
  struct TCase {
    const char* Name;
    TReconcileMode Mode;
    std::optional<std::string> Stored, BaselineOf, Shipped;
    std::string Default;
    std::string ExpectText;
    std::optional<std::string> ExpectBaselineOf;  // empty optional: no baseline row
    bool Differs, Missing;
    std::string LogLine;
  };
  using M = TReconcileMode;
  const auto None = std::nullopt;
  // Seed only fills an empty key, from the shipped file first, then the built-in default, and does
  // nothing when both are absent. Check never writes: it sets Differs when the normalised stored
  // text differs from the file and Missing when the key is empty but a file ships. Apply
  // overwrites with the file and moves the baseline, or uses the default where nothing is stored.
  // Keep leaves the stored text, only advancing the baseline, and seeds a missing key from the
  // file alone.
  const TCase Cases[] = {
      {"seed: shipped file into an empty store", M::Seed, None, None, "shipped", "builtin",
       "shipped", "shipped", false, false, "Seeded k prompt from shipped default"},
      {"seed: built-in default without a file", M::Seed, None, None, None, "builtin", "builtin",
       "builtin", false, false, "Seeded built-in default for k prompt"},
      {"seed: nothing without file or default", M::Seed, None, None, None, "", "", None, false,
       false, ""},
      {"seed: a stored text is never touched", M::Seed, "edited", "old", "shipped", "builtin",
       "edited", "old", false, false, ""},
      {"check: in step apart from line ends", M::Check, "a\r\nb  ", "x", "a\nb", "", "a\r\nb  ",
       "x", false, false, ""},
      {"check: differs", M::Check, "edited", "x", "shipped", "", "edited", "x", true, false, ""},
      {"check: missing", M::Check, None, None, "shipped", "builtin", "", None, false, true, ""},
      {"check: no file, nothing to compare", M::Check, None, None, None, "builtin", "", None, false,
       false, ""},
      {"apply: replaces a local edit", M::Apply, "edited", "old", "shipped", "", "shipped",
       "shipped", false, false, "Applied shipped default for k prompt"},
      {"apply: built-in default where nothing is stored", M::Apply, None, None, None, "builtin",
       "builtin", "builtin", false, false, ""},
      {"apply: no file keeps the stored text", M::Apply, "edited", "old", None, "builtin", "edited",
       "old", false, false, ""},
      {"keep: only the baseline moves", M::Keep, "edited", "old", "shipped", "", "edited",
       "shipped", false, false, "Kept local k prompt; baseline advanced to shipped default"},
      {"keep: seeds a missing key", M::Keep, None, None, "shipped", "", "shipped", "shipped", false,
       false, "Seeded new k prompt from shipped default"},
      {"keep: no file, nothing happens", M::Keep, None, None, None, "builtin", "", None, false,
       false, ""},
  };
  // Each case starts from a deleted database file so that no stored text, baseline or log from
  // another case is seen.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The store is unpublished before its file is removed and created again.
    PublishDatabaseModel(nullptr);
    std::filesystem::remove(Dir.File("prompts.db"));
    std::filesystem::remove(Dir.File("k.txt"));
    Store = &test::PublishSqliteStore(Dir.File("prompts.db"), "prompt-key");
    Prepare("k", Case.Stored, Case.BaselineOf);
    if (Case.Shipped) Ship("k.txt", *Case.Shipped);
    // The flags are cleared first so that Differs and Missing reflect this case alone.
    ClearPromptCheckFlags();
    SetReconcileMode(Case.Mode);
    test::TLogCapture Log;
    SeedPrompt("k", Dir.File("k.txt"), Case.Default);
    SetReconcileMode(TReconcileMode::Seed);
    EXPECT_EQ(Store->GetPrompt("k"), Case.ExpectText);
    // An empty string from GetPromptDefaultHash means there is no baseline row.
    EXPECT_EQ(Store->GetPromptDefaultHash("k"),
              Case.ExpectBaselineOf ? PromptTextHash(*Case.ExpectBaselineOf) : "");
    EXPECT_EQ(PromptsDiffer(), Case.Differs);
    EXPECT_EQ(PromptsMissing(), Case.Missing);
    // Cases without a log line also require that nothing at all is logged.
    if (Case.LogLine.empty())
      EXPECT_TRUE(Log.Lines().empty()) << Log.Text();
    else
      EXPECT_TRUE(Log.Has(Case.LogLine)) << Log.Text();
  }
}

TEST_F(PromptSync, InstallPushedPromptOutcomes) {
  struct TCase {
    const char* Name;
    std::optional<std::string> Stored, BaselineOf;
    bool Reapply;
    int Result;
    std::string ExpectText, ExpectBaselineOf, LogLine;
  };
  const auto None = std::nullopt;
  // Result 0 installs into an empty key, 1 replaces a stored text whose hash equals the baseline
  // or any text when Reapply is set, 2 leaves a text equal to the push apart from normalisation,
  // and 3 keeps a local edit; a key without a baseline counts as edited. In every case the
  // baseline ends as the hash of the pushed text.
  const TCase Cases[] = {
      {"nothing stored", None, None, false, 0, "pushed", "pushed",
       "Control plane: installed k prompt"},
      {"same text apart from line ends", "pushed\r\n", "older", false, 2, "pushed\r\n", "pushed",
       ""},
      {"stored text is the last adopted one", "v1", "v1", false, 1, "pushed", "pushed",
       "Control plane: updated k prompt"},
      {"local edit kept", "edited", "v1", false, 3, "edited", "pushed",
       "Control plane: kept locally edited k prompt; baseline advanced"},
      {"local edit replaced on reapply", "edited", "v1", true, 1, "pushed", "pushed",
       "Control plane: replaced locally edited k prompt (reapply requested by admin)"},
      {"never baselined counts as edited", "old", None, false, 3, "old", "pushed",
       "Control plane: kept locally edited k prompt; baseline advanced"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    PublishDatabaseModel(nullptr);
    std::filesystem::remove(Dir.File("prompts.db"));
    Store = &test::PublishSqliteStore(Dir.File("prompts.db"), "prompt-key");
    Prepare("k", Case.Stored, Case.BaselineOf);
    test::TLogCapture Log;
    EXPECT_EQ(InstallPushedPrompt("k", "pushed", Case.Reapply), Case.Result);
    EXPECT_EQ(Store->GetPrompt("k"), Case.ExpectText);
    // Every outcome leaves a baseline, so the expected hash is compared directly.
    EXPECT_EQ(Store->GetPromptDefaultHash("k"), PromptTextHash(Case.ExpectBaselineOf));
    if (Case.LogLine.empty())
      EXPECT_TRUE(Log.Lines().empty()) << Log.Text();
    else
      EXPECT_TRUE(Log.Has(Case.LogLine)) << Log.Text();
  }
}

// Codes 0 and 1 both report applied, and any code outside 0 to 3 is unknown.
TEST_F(PromptSync, ApplyResultNames) {
  const std::pair<int, const char*> Cases[] = {{0, "applied"},   {1, "applied"},
                                               {2, "unchanged"}, {3, "skipped_local_edit"},
                                               {4, "unknown"},   {99, "unknown"}};
  for (const auto& [Result, Name] : Cases) EXPECT_EQ(PromptApplyResultName(Result), Name) << Result;
}

TEST_F(PromptSync, SavedPromptIsALocalEditThatAPushKeeps) {
  // A prompt folder that does not exist leaves no shipped file to take part.
  SetPromptDir((Dir.Path() / "none").string());
  // The first push installs into the empty key and sets the baseline to the hash of pushed v1.
  InstallPushedPrompt("vision", "pushed v1", false);
  test::TLogCapture Log;
  // SavePrompt writes the text but leaves the baseline, so the stored text no longer matches it
  // and the next push returns 3.
  SavePrompt("vision", "my own vision prompt");
  EXPECT_TRUE(Log.Has("Saved vision prompt to database"));
  EXPECT_EQ(Store->GetPromptDefaultHash("vision"), PromptTextHash("pushed v1"));
  EXPECT_EQ(InstallPushedPrompt("vision", "pushed v2", false), 3);
  EXPECT_EQ(Store->GetPrompt("vision"), "my own vision prompt");
  // Keys are case-sensitive: an unknown key throws with its name, and nothing is stored under it.
  EXPECT_THROW(
      {
        try {
          SavePrompt("Vision", "x");
        } catch (const EPromptError& Error) {
          EXPECT_STREQ(Error.what(), "Unknown prompt type: Vision");
          throw;
        }
      },
      EPromptError);
  EXPECT_EQ(Store->GetPrompt("Vision"), "");
}

// Each key is filled from its shipped file or its built-in default, while a class_rules_N key is
// filled only where a classN.txt file ships.
TEST_F(PromptSync, SeedingFillsEveryKeyFromTheFoldersAndBuiltInDefaults) {
  Ship("base_rules.txt", "shipped base rules {class_id}");
  Ship("class5.txt", "rules of class five");
  // The twin wins over its plain file, and may start with a byte-order mark.
  Ship("schema.txt", "plain schema");
  Ship("schema.rxp", "\xEF\xBB\xBF" + EncryptValue("encrypted schema"));
  Ship("prompt_vision.txt", "shipped vision");
  // Built from the blocks as they stand before seeding: the recognition keys come first.
  const std::string BuiltInStructuring = DefaultStructuringPrompt("{ocr_text}");
  test::TLogCapture Log;
  // Both seeding calls are made, as a start makes them.
  SeedPrompts();
  SeedClassPrompts();
  EXPECT_EQ(Store->GetPrompt("vision"), "shipped vision");
  EXPECT_EQ(Store->GetPrompt("structuring"), BuiltInStructuring);
  EXPECT_EQ(Store->GetPrompt("class_base_rules"), "shipped base rules {class_id}");
  EXPECT_EQ(Store->GetPrompt("class_schema"), "encrypted schema");
  EXPECT_EQ(Store->GetPrompt("class_final_checks"), GetClassPromptDefault("class_final_checks"));
  EXPECT_EQ(Store->GetPrompt("class_default"), GetClassPromptDefault("class_default"));
  EXPECT_EQ(Store->GetPrompt("class_names"), DefaultClassNamesText());
  EXPECT_EQ(Store->GetPrompt("class_rules_5"), "rules of class five");
  // Class 4 has no file and no built-in default, so its key stays empty.
  EXPECT_EQ(Store->GetPrompt("class_rules_4"), "");
  // The baseline is the hash of the decrypted twin text, not of the file's bytes.
  EXPECT_EQ(Store->GetPromptDefaultHash("class_schema"), PromptTextHash("encrypted schema"));
  EXPECT_TRUE(Log.Has("Seeded vision prompt from shipped default"));
  EXPECT_TRUE(Log.Has("Seeded built-in default for structuring prompt"));
  EXPECT_TRUE(Log.Has("Seeded class_rules_5 prompt from shipped default"));

  // A second start changes nothing, even with newer shipped files.
  Ship("prompt_vision.txt", "newer shipped vision");
  test::TLogCapture Again;
  SeedPrompts();
  SeedClassPrompts();
  // The stored text is not empty, so Seed mode leaves it however the file changed, and nothing is
  // logged.
  EXPECT_EQ(Store->GetPrompt("vision"), "shipped vision");
  EXPECT_TRUE(Again.Lines().empty()) << Again.Text();
}

// A twin that does not decrypt throws before the plain file is used, and the key stays empty.
TEST_F(PromptSync, ATwinThatDoesNotDecryptStopsSeeding) {
  Ship("prompt_vision.txt", "plain");
  Ship("prompt_vision.rxp", "ENC:not-a-value");
  EXPECT_THROW(SeedPrompts(), EPromptError);
  EXPECT_EQ(Store->GetPrompt("vision"), "");
}

// A start with a damaged or foreign twin of a prompt the store already holds keeps the
// stored prompt and says which file it could not read; the prompt commands still fail on it.
TEST_F(PromptSync, AnUnreadableFileOfAStoredPromptIsLoggedAndTheStoredOneKept) {
  Ship("prompt_vision.txt", "plain");
  const struct {
    const char* Name;
    std::string Content;
    std::string Error;
  } Files[] = {
      {"damaged", "ENC:not-a-value", "ERROR: Cannot decrypt prompt file " + Dir.File("prompt_vision.rxp")},
      {"no UTF-8 text", EncryptValue("caf\xE9"),
       "ERROR: Cannot decrypt prompt file " + Dir.File("prompt_vision.rxp") +
           ": the decrypted text is not valid UTF-8"},
      {"too large", std::string(kMaxPromptFileBytes + 1, 'x'),
       "ERROR: Prompt file " + Dir.File("prompt_vision.rxp") + " is larger than"},
  };
  for (const auto& File : Files) {
    SCOPED_TRACE(File.Name);
    Ship("prompt_vision.rxp", File.Content);
    Store->SavePromptToDB("vision", "stored vision");
    // An empty structuring text shows that seeding goes on to the keys after vision.
    Store->SavePromptToDB("structuring", "");
    test::TLogCapture Log;
    EXPECT_NO_THROW(SeedPrompts());
    EXPECT_EQ(Store->GetPrompt("vision"), "stored vision");
    EXPECT_EQ(Store->GetPrompt("structuring"), DefaultStructuringPrompt("{ocr_text}"))
        << "the keys after it are still seeded";
    // Each error is logged exactly once, along with one line saying that the stored prompt is
    // kept.
    EXPECT_EQ(Log.CountContaining(File.Error), 1u) << Log.Text();
    EXPECT_EQ(Log.CountContaining("keeping the stored vision prompt"), 1u) << Log.Text();
    // Only Seed mode tolerates the unreadable file; the other modes throw, and the stored text
    // still stays as it was.
    for (const TReconcileMode Mode :
         {TReconcileMode::Check, TReconcileMode::Apply, TReconcileMode::Keep}) {
      SetReconcileMode(Mode);
      EXPECT_THROW(SeedPrompts(), EPromptError) << static_cast<int>(Mode);
      SetReconcileMode(TReconcileMode::Seed);
      EXPECT_EQ(Store->GetPrompt("vision"), "stored vision");
    }
  }
}

}  // namespace

}  // namespace orv
