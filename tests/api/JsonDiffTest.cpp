/*
 * Checks the JSON diff helpers by their output. DiffTexts parses each text with ParseJsonForDiff
 * and passes nullptr for a side that does not parse, so DiffJson reports that side as "<missing>".
 * The table test compares the whole change list, in order, with expected JSON. The other tests pin
 * the kind names and text forms, and show that the limit counts entries already in the list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/JsonDiff.h"

namespace orv {
namespace {

using TJson = nlohmann::ordered_json;

// Compares two texts as the OCR re-run does: each side parsed when it can be, else none.
TJson DiffTexts(const std::string& OldText, const std::string& NewText, int Limit) {
  TJson Old, New;
  const bool HasOld = ParseJsonForDiff(OldText, Old);
  const bool HasNew = ParseJsonForDiff(NewText, New);
  TJson Changes = TJson::array();
  // An empty path stands for the root, so an unparsed side yields one presence change at ""
  // against the whole other document.
  DiffJson(HasOld ? &Old : nullptr, HasNew ? &New : nullptr, "", Changes, Limit);
  return Changes;
}

// Deep(2) is "[[]]". Deep(65) is refused by ParseJsonForDiff, so that row diffs nothing against
// "[]".
std::string Deep(int Levels) { return std::string(Levels, '[') + std::string(Levels, ']'); }

// In Example, "a" goes from number to string (a type change), b loses b[1] and c appears. Limit 1
// keeps the first change, Limit 2 stops after b[1], and Limit 0 keeps all three.
TEST(JsonDiff, ChangesInDocumentOrder) {
  const std::string Example = R"({"a":1,"b":[1,2]})";
  const std::string ExampleNew = R"({"a":"1","b":[1],"c":null})";
  struct TCase {
    const char* Name;
    std::string Old;
    std::string New;
    int Limit;
    std::string Expected;  // the changes as JSON text
  } Cases[] = {
      {"example", Example, ExampleNew, 0,
       R"([{"path":"a","kind":"type","old":"number","new":"string"},)"
       R"({"path":"b[1]","kind":"presence","old":"2","new":"<missing>"},)"
       R"({"path":"c","kind":"presence","old":"<missing>","new":"null"}])"},
      {"limit 1", Example, ExampleNew, 1,
       R"([{"path":"a","kind":"type","old":"number","new":"string"}])"},
      {"limit 2 stops inside the array", Example, ExampleNew, 2,
       R"([{"path":"a","kind":"type","old":"number","new":"string"},)"
       R"({"path":"b[1]","kind":"presence","old":"2","new":"<missing>"}])"},
      {"identical", Example, Example, 250, "[]"},
      {"empty old result", "  ", R"({"a":1})", 250,
       R"([{"path":"","kind":"presence","old":"<missing>","new":"{\"a\":1}"}])"},
      {"both empty", "", "", 0, "[]"},
      {"old too deep to parse counts as none", Deep(65), "[]", 0,
       R"([{"path":"","kind":"presence","old":"<missing>","new":"[]"}])"},
      {"not JSON counts as none", R"({"a":1})", "{not json", 0,
       R"([{"path":"","kind":"presence","old":"{\"a\":1}","new":"<missing>"}])"},
      {"string and number of one text differ", R"({"x":"5"})", R"({"x":5})", 0,
       R"([{"path":"x","kind":"type","old":"string","new":"number"}])"},
      {"nested paths", R"({"drugs":[{"din":"1"},{"din":"2","q":true}]})",
       R"({"drugs":[{"din":"1"},{"din":"3","q":false}],"n":[null]})", 0,
       R"([{"path":"drugs[1].din","kind":"value","old":"\"2\"","new":"\"3\""},)"
       R"({"path":"drugs[1].q","kind":"value","old":"true","new":"false"},)"
       R"({"path":"n","kind":"presence","old":"<missing>","new":"[null]"}])"},
      {"new longer array and root arrays", "[1]", R"([1,{"k":"\u00e9"}])", 0,
       R"([{"path":"[1]","kind":"presence","old":"<missing>","new":"{\"k\":\"\\u00E9\"}"}])"},
      {"member removed", R"({"a":{"b":1}})", R"({})", 0,
       R"([{"path":"a","kind":"presence","old":"{\"b\":1}","new":"<missing>"}])"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Parsing the expected text as ordered_json makes equality check the order of the changes as
    // well.
    EXPECT_EQ(DiffTexts(Case.Old, Case.New, Case.Limit), TJson::parse(Case.Expected));
  }
}

TEST(JsonDiff, KindNamesAndTexts) {
  const TJson Values = TJson::parse(R"([{},[],"s",1,2.5,true,null])");
  const std::vector<std::string> Kinds = {"object", "array",   "string", "number",
                                          "number", "boolean", "null"};
  for (size_t Index = 0; Index < Kinds.size(); ++Index)
    EXPECT_EQ(JsonKindName(&Values[Index]), Kinds[Index]) << Index;
  EXPECT_EQ(JsonKindName(nullptr), "missing");
  EXPECT_EQ(JsonDiffText(nullptr), "<missing>");
  const TJson Text = "line\nbreak";
  EXPECT_EQ(JsonDiffText(&Text), R"("line\u000Abreak")");
}

TEST(JsonDiff, LimitCountsEntriesAlreadyHeld) {
  TJson Changes = TJson::array({TJson::object()});
  const TJson Old = 1, New = 2;
  // Changes already holds one placeholder, so Limit 1 counts as full and adds nothing, while Limit
  // 2 leaves room for exactly one entry.
  DiffJson(&Old, &New, "x", Changes, 1);
  EXPECT_EQ(Changes.size(), 1u);
  DiffJson(&Old, &New, "x", Changes, 2);
  EXPECT_EQ(Changes.size(), 2u);
}

}  // namespace
}  // namespace orv
