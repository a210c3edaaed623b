/*
 * Tests the text helpers used on recognition results: reading JSON values as text and flags, ASCII
 * key and digit helpers, whole-word matching and replacement, name splitting and marker cutting,
 * override notes, and character counting and slicing that never splits an encoded character.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "recognition/ResultText.h"

namespace orv::resulttext {

TEST(ResultText, JsonConventionsReadTextFormsAndMoveSetKeysToTheEnd) {
  TJson Drug = TJson::parse(
      R"({"a": "x", "n": 30, "f": 1.5, "b": true, "z": null, "o": {}, "l": [1], "t": "TRUE"})");
  // Numbers and booleans read as their text, while null, objects, arrays, missing keys and a null
  // document read as empty.
  EXPECT_EQ(Text(Drug, "a"), "x");
  EXPECT_EQ(Text(Drug, "n"), "30");
  EXPECT_EQ(Text(Drug, "f"), "1.5");
  EXPECT_EQ(Text(Drug, "b"), "true");
  EXPECT_EQ(Text(Drug, "z"), "");
  EXPECT_EQ(Text(Drug, "o"), "");
  EXPECT_EQ(Text(Drug, "l"), "");
  EXPECT_EQ(Text(Drug, "missing"), "");
  EXPECT_EQ(Text(nullptr, "a"), "");
  EXPECT_TRUE(Flag(Drug, "b"));
  // Flag is true for a boolean true and for the string TRUE, and false for other text.
  EXPECT_TRUE(Flag(Drug, "t"));
  EXPECT_FALSE(Flag(Drug, "a"));
  EXPECT_NE(ObjectAt(Drug, "o"), nullptr);
  EXPECT_EQ(ObjectAt(Drug, "l"), nullptr);
  EXPECT_NE(ArrayAt(Drug, "l"), nullptr);
  // SetText and SetNull move the key to the end of the object, as the dump shows; the other keys
  // keep their order.
  SetText(Drug, "a", "");
  SetNull(Drug, "n");
  EXPECT_EQ(Drug.dump(),
            R"({"f":1.5,"b":true,"z":null,"o":{},"l":[1],"t":"TRUE","a":"","n":null})");
}

TEST(ResultText, AsciiTextFunctions) {
  // Only ASCII letters and digits are kept, lowercased; the bytes of a non-ASCII letter are
  // dropped.
  EXPECT_EQ(AlnumKey("Account #: 4711-\xC3\x89x"), "account4711x");
  EXPECT_EQ(FirstDigitRun("ab 12-34"), "12");
  EXPECT_EQ(FirstDigitRun("none"), "");
  EXPECT_TRUE(HasLetter("12a"));
  // Only ASCII letters count, so é is not a letter here.
  EXPECT_FALSE(HasLetter("12 \xC3\xA9"));
  // All digits anywhere are counted: exactly ten passes and eleven fails, whatever lies between
  // them.
  EXPECT_TRUE(HasTenDigits("416 555 0199"));
  EXPECT_TRUE(HasTenDigits("1234-567-890-AB"));
  EXPECT_FALSE(HasTenDigits("416 555 01999"));
  EXPECT_TRUE(ContainsAnyText("Take with FOOD", {"xyz", "food"}));
  EXPECT_FALSE(ContainsAnyText("Take", {}));
}

TEST(ResultText, WholeWordsNeedNoLetterOrDigitAroundThem) {
  struct TCase {
    const char* Text;
    bool Contains;
    const char* Replaced;
  };
  // A match needs no ASCII letter or digit on either side, so punctuation and the ends of the text
  // are boundaries; matching ignores case, and the replacement goes in as given.
  const TCase Cases[] = {
      {"Take 1 tablet OD", true, "Take 1 tablet QD"},
      {"od with food", true, "QD with food"},
      {"FOOD", false, "FOOD"},
      {"1 ODT daily", false, "1 ODT daily"},
      {"GOOD od,od", true, "GOOD QD,QD"},
      {"2OD", false, "2OD"},
      {"(Od)", true, "(QD)"},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(ContainsWholeWord(Case.Text, "OD"), Case.Contains) << Case.Text;
    EXPECT_EQ(ReplaceWholeWord(Case.Text, "OD", "QD"), Case.Replaced) << Case.Text;
  }
}

TEST(ResultText, SplitFullNameAndCutAtFirstMarker) {
  using TPair = std::pair<std::string, std::string>;
  // Runs of blanks collapse; the last word is the surname and the rest are the given names.
  EXPECT_EQ(SplitFullName("  Jane   Mary  Smith "), (TPair{"Jane Mary", "Smith"}));
  EXPECT_EQ(SplitFullName("Smith"), (TPair{"", "Smith"}));
  EXPECT_EQ(SplitFullName("   "), (TPair{"", ""}));
  // Markers match regardless of case, the cut is at the earliest one, and the result is trimmed.
  EXPECT_EQ(CutAtFirstMarker(" 1 tab BID with meals Qty: 60 Rx: 1", {" Rx:", " qty:"}),
            "1 tab BID with meals");
  // A marker at position 0 leaves the text whole, and without any marker the text comes back
  // untrimmed.
  EXPECT_EQ(CutAtFirstMarker("Qty: 60", {"Qty:"}), "Qty: 60");
  EXPECT_EQ(CutAtFirstMarker(" none here ", {"Qty:"}), " none here ");
}

TEST(ResultText, OverrideNoteIsAppendedOnce) {
  TJson Drug = TJson::object();
  // A note equal to one already present, ignoring case, is not added again; notes are joined with
  // a semicolon and a space.
  AppendOverrideNote(Drug, "Note A");
  AppendOverrideNote(Drug, "note a");
  AppendOverrideNote(Drug, "Note B");
  EXPECT_EQ(Drug["override_notes"], "Note A; Note B");
}

TEST(ResultText, CharacterCountsNeverCutASequence) {
  const std::string Text =
      "a\xC3\xA9"
      "b\xF0\x9F\x98\x80"
      "c";  // a é b 😀 c: 6 code units
  // Counts are in UTF-16 code units: the two-byte é counts one and the four-byte emoji two, so a,
  // é, b, emoji, c make 6.
  EXPECT_EQ(CharLength(Text), 6u);
  EXPECT_EQ(SliceChars(Text, 0, 2), "a\xC3\xA9");
  // A slice never ends inside the emoji's pair: 4 units stop before it and 5 include it.
  EXPECT_EQ(SliceChars(Text, 0, 4),
            "a\xC3\xA9"
            "b");  // the emoji needs two units
  EXPECT_EQ(SliceChars(Text, 0, 5),
            "a\xC3\xA9"
            "b\xF0\x9F\x98\x80");
  EXPECT_EQ(SliceChars(Text, 1, 100), Text.substr(1));
  // Byte offsets are a 0, é 1 to 2, b 3, emoji 4 to 7, c 8. From 9 one unit back is 8; from 8 one
  // unit back stays at 8, because the emoji takes two; two units give 4; from 3 one unit reaches
  // 1; too many clamp to 0.
  EXPECT_EQ(BackwardChars(Text, Text.size(), 1), Text.size() - 1);
  EXPECT_EQ(BackwardChars(Text, Text.size() - 1, 1), Text.size() - 1);
  EXPECT_EQ(BackwardChars(Text, Text.size() - 1, 2), 4u);
  EXPECT_EQ(BackwardChars(Text, 3, 1), 1u);
  EXPECT_EQ(BackwardChars(Text, 3, 10), 0u);
  // A stray continuation byte counts as one character of its own.
  EXPECT_EQ(CharLength("\x80x"), 2u);
  // Stepping forward one unit from 0 passes the single stray byte.
  EXPECT_EQ(ForwardChars("\x80x", 0, 1), 1u);
}

}  // namespace orv::resulttext
