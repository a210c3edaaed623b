/*
 * Tests how vision and structuring prompts are built for each document class, and how blocks
 * stored in an SQLite prompt store override the built-in defaults, class names and placeholders.
 * Each test gets a fresh store in a temporary directory, published in SetUp and unpublished in
 * TearDown, and the prompt functions read whichever store is currently published. Prompts are
 * CRLF-joined blocks, so SplitLines lets tests check individual lines by index. Other tests cover
 * parsing of the class-name block, key validation, and the EClassPromptError thrown for unknown
 * keys.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "core/Logging.h"
#include "recognition/TavikClassPrompts.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

// Splits only on CRLF, so a lone LF stays inside a line. A trailing CRLF yields a final empty
// element, and empty text yields one empty string; for example, "a\r\nb\r\n" gives {"a", "b", ""}.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  for (size_t At = Text.find("\r\n"); At != std::string::npos; At = Text.find("\r\n", Start)) {
    Lines.push_back(Text.substr(Start, At - Start));
    Start = At + 2;
  }
  Lines.push_back(Text.substr(Start));
  return Lines;
}

bool Contains(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// Log echo is off while a test runs. Store is a non-owning pointer to the store published for this
// test.
class TavikClassPrompts : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogEcho(false);
    Store = &test::PublishSqliteStore(Dir.File("prompts.db"), "prompt-key");
  }
  void TearDown() override {
    // TearDown runs before Dir is destroyed, so the store is unpublished before its directory goes
    // away.
    PublishDatabaseModel(nullptr);
    SetLogEcho(true);
  }
  test::TTempDir Dir;
  TSQLiteModel* Store = nullptr;
};

// Indexed by class id 0 to 12. Id 13 has no entry and is expected to get the generic name "Class
// 13".
const char* const kPromptNames[13] = {
    "Class 0",
    "OSCAR prescription",
    "PHN / Rx start-date end-date prescription",
    "Labelled prescription with Mitte/phone fields",
    "Prescription form with College ID / Provider ID / item rows",
    "SIG instructions / route prescription",
    "Discharge prescription / MedRec table",
    "Minor Ailments form",
    "Verbal prescription",
    "Additional-instructions prescription",
    "Pharmacy label / renewal-style prescription",
    "Watermark prescription with active drug boxes",
    "Non-prescription admin/cover/refill/worksheet page",
};

TEST_F(TavikClassPrompts, BuiltInVisionPromptOfEveryClass) {
  const std::string DefaultRules = GetClassPromptDefault("class_default");
  const std::string Schema = GetClassPromptDefault("class_schema");
  const std::string Checks = GetClassPromptDefault("class_final_checks");
  for (int Id = 0; Id <= 13; ++Id) {
    SCOPED_TRACE(Id);
    const std::string Name = Id <= 12 ? kPromptNames[Id] : "Class 13";
    EXPECT_EQ(DefaultClassName(Id), Name);
    EXPECT_EQ(GetDocumentClassName(Id), Name);
    const std::string Prompt = BuildClassVisionPrompt(Id);
    const std::vector<std::string> Lines = SplitLines(Prompt);
    // Base rules 9, default class rules 20, schema 52, final checks 6, three empty lines.
    ASSERT_EQ(Lines.size(), 90u);
    // Index 1 is the second base-rule line, where the class id and name are substituted.
    EXPECT_EQ(Lines[1], "Document class: " + std::to_string(Id) + " - " + Name + ".");
    EXPECT_EQ(Lines[9], "");
    EXPECT_EQ(Lines[10], "Unknown class rules:");
    EXPECT_EQ(Lines[30], "");
    EXPECT_EQ(Lines[31], "JSON schema:");
    EXPECT_EQ(Lines[83], "");
    EXPECT_EQ(Lines[84], "Final checks before returning JSON:");
    // Checks only the lowercase form, which is the form the built-in blocks use.
    EXPECT_FALSE(Contains(Prompt, "{class_")) << "placeholder left";
    // Only the base rules go through ApplyClassPlaceholders here. The other blocks are appended as
    // they are, joined by a blank CRLF pair.
    EXPECT_EQ(Prompt, ApplyClassPlaceholders(GetClassPromptDefault("class_base_rules"), Id) +
                          "\r\n\r\n" + DefaultRules + "\r\n\r\n" + Schema + "\r\n\r\n" + Checks);
    EXPECT_EQ(DefaultVisionPrompt(Id), Prompt);
  }
  // With no argument, the default vision prompt is the class 0 prompt.
  EXPECT_EQ(DefaultVisionPrompt(), BuildClassVisionPrompt(0));
}

TEST_F(TavikClassPrompts, BuiltInSchemaIsTheResultSkeleton) {
  std::string Schema = GetClassPromptDefault("class_schema");
  // rfind at position 0 is a starts-with test. The header "JSON schema:\r\n" is 12 + 2 = 14
  // characters, which is what substr(14) removes.
  ASSERT_EQ(Schema.rfind("JSON schema:\r\n", 0), 0u);
  // ordered_json keeps the key order, so the Keys comparison below checks order as well as names.
  const auto Skeleton = nlohmann::ordered_json::parse(Schema.substr(14));
  std::vector<std::string> Keys;
  for (const auto& Item : Skeleton.items()) Keys.push_back(Item.key());
  EXPECT_EQ(Keys,
            (std::vector<std::string>{"prescription_date", "scan_id", "patient", "doctor", "drugs",
                                      "handwritten_summary", "ocr_text", "confidence"}));
  EXPECT_EQ(Skeleton["patient"].size(), 10u);
  EXPECT_TRUE(Skeleton["patient"]["patient_healthnum"].is_null());
  EXPECT_EQ(Skeleton["doctor"].size(), 11u);
  // The drugs array holds a single template entry describing one drug's fields.
  ASSERT_EQ(Skeleton["drugs"].size(), 1u);
  EXPECT_EQ(Skeleton["drugs"][0].size(), 12u);
  EXPECT_EQ(Skeleton["drugs"][0]["handwritten_override"], false);
  EXPECT_EQ(Skeleton["confidence"]["printed_text"], 0.0);
}

TEST_F(TavikClassPrompts, StructuringPromptWrapsTheOcrTextAroundTheVisionPrompt) {
  for (int Id = 0; Id <= 12; ++Id) {
    SCOPED_TRACE(Id);
    // The built-in names run to class 12, so class 13 is not tried here.
    const std::string Prompt = BuildClassStructuringPrompt(Id, "line one\r\nline two");
    EXPECT_EQ(Prompt,
              "You are structuring OCR text extracted from a prescription fax.\r\n"
              "Use OCR_TEXT as evidence, but follow the class-specific layout rules and do not "
              "invent missing "
              "values.\r\n\r\n--- OCR_TEXT_BEGIN ---\r\nline one\r\nline two\r\n--- OCR_TEXT_END "
              "---\r\n\r\n" +
                  BuildClassVisionPrompt(Id));
    // DefaultStructuringPrompt takes the OCR text first and the class id second, the reverse of
    // BuildClassStructuringPrompt.
    EXPECT_EQ(DefaultStructuringPrompt("line one\r\nline two", Id), Prompt);
  }
}

TEST_F(TavikClassPrompts, StoredClassNamesBlockRenamesOnlyTheClassesItNames) {
  // Trace: comment lines are skipped, and " 3 = Later name " is trimmed and overrides "First
  // name". "0=Zero", the empty "5=", "=7" and "abc=9" are all dropped, leaving only 3 and 8.
  Store->SavePromptToDB(
      "class_names",
      "# comment\r\n; other comment\r\n3=First name\r\n 3 = Later name \r\n0=Zero\r\n5=\r\n"
      "=7\r\nabc=9\r\n\r\n8=Phoned in");
  std::map<int, std::string> Names;
  LoadClassNames(Names);
  EXPECT_EQ(Names, (std::map<int, std::string>{{3, "Later name"}, {8, "Phoned in"}}));
  EXPECT_EQ(GetDocumentClassName(3), "Later name");
  EXPECT_EQ(GetDocumentClassName(5), kPromptNames[5]);
  // Class 0 keeps its built-in name even though the block assigned it one.
  EXPECT_EQ(GetDocumentClassName(0), "Class 0");
  EXPECT_EQ(SplitLines(BuildClassVisionPrompt(3))[1], "Document class: 3 - Later name.");
  EXPECT_EQ(SplitLines(BuildClassVisionPrompt(0))[1], "Document class: 0 - Class 0.");
}

TEST_F(TavikClassPrompts, ClassNameLinesTakeOnlyNumberedNamedLines) {
  // Rejected lines: no number, an empty name, a signed number, 0, a letter prefix, and a number
  // too big to parse. The name is split at the first '=', so "eight=still" survives intact. Tabs
  // are trimmed, and a later "3=" replaces the earlier one.
  const std::map<int, std::string> Names = ParseClassNameLines(
      "# comment\r\n; comment\r\n 3 = Three \r\n=no number\r\n4=\r\n-5=minus\r\n+6=plus\r\n"
      "0=zero\r\nx7=letters\r\n99999999999=too big\r\n8=eight=still\r\n3=Three again\r\n"
      "\t9\t=\tNine");
  const std::map<int, std::string> Expected = {
      {3, "Three again"}, {8, "eight=still"}, {9, "Nine"}};
  EXPECT_EQ(Names, Expected);
  EXPECT_TRUE(ParseClassNameLines("").empty());
}

TEST_F(TavikClassPrompts, DefaultClassNamesTextListsTheTwelveNames) {
  const std::string Text = DefaultClassNamesText();
  // The list starts at class 1 because class 0 is never renameable, and every entry ends with
  // CRLF.
  EXPECT_EQ(Text.rfind("1=OSCAR prescription\r\n2=PHN", 0), 0u);
  EXPECT_TRUE(Contains(Text, "\r\n12=Non-prescription admin/cover/refill/worksheet page\r\n"));
  EXPECT_EQ(Text.substr(Text.size() - 2), "\r\n");
  // Stored as the block, it names every class as the built-in names do.
  Store->SavePromptToDB("class_names", Text);
  std::map<int, std::string> Names;
  LoadClassNames(Names);
  // Twelve entries, because class 0 is absent from the text.
  ASSERT_EQ(Names.size(), 12u);
  for (int Id = 1; Id <= 12; ++Id) EXPECT_EQ(Names[Id], kPromptNames[Id]);
}

TEST_F(TavikClassPrompts, StoredBlocksReplaceTheirDefaults) {
  // Placeholders match in any letter case. A class-specific rules block replaces the default rules
  // block at line index 10.
  Store->SavePromptToDB("class_rules_5", "Class {CLASS_ID} rules for {Class_Name}");
  EXPECT_EQ(SplitLines(BuildClassVisionPrompt(5))[10],
            "Class 5 rules for SIG instructions / route prescription");
  // Other classes keep the built-in default until class_default is stored.
  EXPECT_EQ(SplitLines(BuildClassVisionPrompt(4))[10], "Unknown class rules:");
  // A stored class_default applies to every class without its own rules, class 0 included.
  Store->SavePromptToDB("class_default", "Shared rules of {class_id}");
  EXPECT_EQ(SplitLines(BuildClassVisionPrompt(4))[10], "Shared rules of 4");
  EXPECT_EQ(SplitLines(BuildClassVisionPrompt(0))[10], "Shared rules of 0");
  EXPECT_EQ(SplitLines(BuildClassVisionPrompt(5))[10],
            "Class 5 rules for SIG instructions / route prescription");

  Store->SavePromptToDB("class_base_rules", "Base {class_id}");
  Store->SavePromptToDB("class_schema", "Schema {class_id}");
  // The assertion below shows that stored base rules get placeholders substituted but the stored
  // schema does not.
  Store->SavePromptToDB("class_final_checks", "Checks");
  EXPECT_EQ(BuildClassVisionPrompt(4),
            "Base 4\r\n\r\nShared rules of 4\r\n\r\nSchema {class_id}\r\n\r\nChecks");
}

TEST_F(TavikClassPrompts, PlaceholdersInAnyLetterCase) {
  EXPECT_EQ(ApplyClassPlaceholders("{CLASS_ID}/{Class_Id}: {CLASS_NAME} {class_name}", 7),
            "7/7: Minor Ailments form Minor Ailments form");
  EXPECT_EQ(ApplyClassPlaceholders("no placeholders", 7), "no placeholders");
}

TEST_F(TavikClassPrompts, GetPromptOrDefaultTreatsEmptyAsAbsent) {
  // A missing key and an empty stored value both fall back to the default.
  EXPECT_EQ(GetPromptOrDefault("vision", "fallback"), "fallback");
  Store->SavePromptToDB("vision", "");
  EXPECT_EQ(GetPromptOrDefault("vision", "fallback"), "fallback");
  Store->SavePromptToDB("vision", "stored");
  EXPECT_EQ(GetPromptOrDefault("vision", "fallback"), "stored");
}

TEST_F(TavikClassPrompts, ClassPromptKeys) {
  // Only exact lowercase keys pass. class_rules_N is accepted for N from 1 to 12, written without
  // leading zeros.
  const std::pair<const char*, bool> Cases[] = {
      {"class_base_rules", true}, {"class_schema", true},    {"class_final_checks", true},
      {"class_default", true},    {"class_names", true},     {"class_rules_1", true},
      {"class_rules_12", true},   {"class_rules_13", false}, {"class_rules_0", false},
      {"class_rules_05", false},  {"class_rules_", false},   {"Class_Default", false},
      {"vision", false},          {"structuring", false},    {"", false},
  };
  for (const auto& [Key, Expected] : Cases) EXPECT_EQ(IsClassPromptKey(Key), Expected) << Key;
}

TEST_F(TavikClassPrompts, GetAndSaveClassPrompt) {
  // Per-class rules have no built-in default, so they read as empty until saved. class_names and
  // class_default, by contrast, return their built-in text.
  EXPECT_EQ(GetClassPrompt("class_rules_4"), "");
  EXPECT_EQ(GetClassPrompt("class_names"), DefaultClassNamesText());
  EXPECT_EQ(GetClassPrompt("class_default"), GetClassPromptDefault("class_default"));
  SaveClassPrompt("class_rules_4", "rules of four");
  EXPECT_EQ(GetClassPrompt("class_rules_4"), "rules of four");
  EXPECT_EQ(Store->GetPrompt("class_rules_4"), "rules of four");
  EXPECT_EQ(GetClassPromptDefault("class_rules_4"), "");
  EXPECT_EQ(GetClassPromptDefault("vision"), "");
  // Both reading and saving an unknown key throw EClassPromptError. The final check confirms the
  // failed save wrote nothing to the store.
  for (const char* Key : {"vision", "class_rules_13"}) {
    try {
      GetClassPrompt(Key);
      ADD_FAILURE() << Key;
    } catch (const EClassPromptError& Error) {
      EXPECT_EQ(std::string(Error.what()), std::string("Unknown class prompt key: ") + Key);
    }
    EXPECT_THROW(SaveClassPrompt(Key, "x"), EClassPromptError);
  }
  EXPECT_EQ(Store->GetPrompt("vision"), "");
}

TEST_F(TavikClassPrompts, WithoutAStoreEveryBlockIsItsDefault) {
  // With no store published, the built-in names apply and per-class rules are empty.
  PublishDatabaseModel(nullptr);
  EXPECT_EQ(SplitLines(BuildClassVisionPrompt(3))[1],
            "Document class: 3 - Labelled prescription with Mitte/phone fields.");
  EXPECT_EQ(GetClassPrompt("class_rules_3"), "");
}

}  // namespace

}  // namespace orv
