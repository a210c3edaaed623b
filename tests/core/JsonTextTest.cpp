#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/JsonText.h"

namespace orv {

namespace {

const std::string kTooDeep = "JSON text nested deeper than 64 levels";
const std::string kTooManyMembers = "JSON object with more than 10000 members";
const std::string kTooManyValues = "JSON text of more than 1000000 values";

// Depth arrays one inside the other around Core.
std::string Nested(int Depth, const std::string& Core = "") {
  return std::string(Depth, '[') + Core + std::string(Depth, ']');
}

// Depth levels that alternate objects and arrays: {"k":[{"k":[ ... ]}]}.
std::string NestedMixed(int Depth) {
  std::string Open, Close;
  for (int Level = 0; Level < Depth; ++Level) {
    Open += Level % 2 == 0 ? "{\"k\":" : "[";
    Close = (Level % 2 == 0 ? "}" : "]") + Close;
  }
  if (Depth % 2 == 1) return Open + "1" + Close;
  return Open + Close;
}

// Count copies of Item, comma-separated.
std::string Siblings(int Count, const std::string& Item) {
  std::string Items;
  for (int Index = 0; Index < Count; ++Index) Items += (Index ? "," : "") + Item;
  return Items;
}

// The reason ParseJsonText gives, or "ok" when Text parses; both JSON types must agree.
std::string Outcome(const std::string& Text) {
  std::string Ordered, Plain;
  const bool OrderedOk = !ParseJsonText<nlohmann::ordered_json>(Text, &Ordered).is_discarded();
  const bool PlainOk = !ParseJsonText<nlohmann::json>(Text, &Plain).is_discarded();
  EXPECT_EQ(OrderedOk, PlainOk) << Text.substr(0, 80);
  EXPECT_EQ(Ordered, Plain) << Text.substr(0, 80);
  return OrderedOk ? "ok" : Ordered;
}

}  // namespace

TEST(JsonText, NestingUpTo64LevelsParsesAndDeeperIsRefused) {
  struct TCase {
    std::string Name;
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"arrays 64", Nested(64, "1"), "ok"},
      {"arrays 65", Nested(65, "1"), kTooDeep},
      {"objects and arrays 64", NestedMixed(64), "ok"},
      {"objects and arrays 65", NestedMixed(65), kTooDeep},
      {"many siblings 60 deep", "[" + Siblings(2000, Nested(60)) + "]", "ok"},
      {"100,000 levels", Nested(100000), kTooDeep},
      {"100,000 levels never closed", std::string(100000, '['), kTooDeep},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Outcome(Case.Text), Case.Expected) << Case.Name;
}

TEST(JsonText, BracketsInsideStringsDoNotCount) {
  const std::string Deep(200, '[');
  struct TCase {
    std::string Name;
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"brackets in a value", R"({"note":")" + Deep + R"("})", "ok"},
      {"brackets in a key", R"({")" + Deep + R"(":1})", "ok"},
      {"after an escaped quote", R"(["say \")" + Deep + R"(\" twice"])", "ok"},
      {"after an escaped unicode quote", R"(["\u0022)" + Deep + R"("])", "ok"},
      // The string ends at the quote after the escaped backslash: the brackets are real.
      {"after an escaped backslash", R"(["a\\",)" + Nested(64) + "]", kTooDeep},
      {"closing brackets in a string", R"([")" + std::string(200, ']') + R"(",)" + Nested(64) + "]",
       kTooDeep},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Outcome(Case.Text), Case.Expected) << Case.Name;
}

TEST(JsonText, DepthIsJudgedBeforeTheParserReadsTheText) {
  // The parser would stop at the stray brace with its own message; the depth comes first.
  EXPECT_EQ(Outcome(std::string(65, '[') + "}"), kTooDeep);
  EXPECT_NE(Outcome(std::string(64, '[') + "}").find("parse_error"), std::string::npos);
}

TEST(JsonText, ObjectsOfUpTo10000MembersParseAndLargerAreRefused) {
  const std::string Full = test::JsonObjectOfShortKeys(10000);
  const std::string Over = test::JsonObjectOfShortKeys(10001);
  struct TCase {
    std::string Name;
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"10,000 members", Full, "ok"},
      {"10,001 members", Over, kTooManyMembers},
      // Each object counts its own members: those of a nested object are not the outer's.
      {"two full objects side by side", "[" + Full + "," + Full + "]", "ok"},
      {"two full objects as members", R"({"a":)" + Full + R"(,"b":)" + Full + "}", "ok"},
      {"a full object inside a full one",
       Full.substr(0, Full.size() - 1) + R"(,"nested":)" + test::JsonObjectOfShortKeys(9999) + "}",
       kTooManyMembers},
      {"a full object holding a full one",
       R"({"nested":)" + Full + "," + Full.substr(1, Full.size() - 10) + "}", "ok"},
      {"over the bound deep inside", R"({"a":[[{"b":)" + Over + "}]]}", kTooManyMembers},
      // Colons inside strings are no members, and array elements are not counted.
      {"colons in a key and a value",
       R"({")" + std::string(20000, ':') + R"(":")" + std::string(20000, ':') + R"("})", "ok"},
      {"20,000 array elements", "[" + Siblings(20000, "{}") + "]", "ok"},
      {"never closed", Over.substr(0, Over.size() - 1), kTooManyMembers},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Outcome(Case.Text), Case.Expected) << Case.Name;
}

TEST(JsonText, AMegabyteObjectOfShortKeysIsRefusedAtOnce) {
  const std::string Text = test::JsonObjectOfShortKeys(130999);
  ASSERT_LT(Text.size(), 1024u * 1024);
  const auto Start = std::chrono::steady_clock::now();
  std::string Error;
  EXPECT_TRUE(ParseJsonText(Text, &Error).is_discarded());
  EXPECT_EQ(Error, kTooManyMembers);
  // Read member by member into an ordered object this takes half a minute; one pass over
  // the text takes milliseconds, so the bound is generous for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
}

TEST(JsonText, TextsOfUpToAMillionValuesParseAndLargerAreRefused) {
  const std::string Zeros = "[" + Siblings(999999, "0") + "]";
  // 111 objects of 9,008 members in an array: 1 + 111 x 9,009 values, as keys are no values.
  const std::string Objects = "[" + Siblings(111, test::JsonObjectOfShortKeys(9008)) + "]";
  struct TCase {
    std::string Name;
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"an array of 999,999 zeros", Zeros, "ok"},
      {"an array of 1,000,000 zeros", "[0," + Zeros.substr(1), kTooManyValues},
      {"objects and their members", Objects, "ok"},
      {"objects and their members, one more", "[0," + Objects.substr(1), kTooManyValues},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Outcome(Case.Text), Case.Expected) << Case.Name;
}

TEST(JsonText, OrderedValuesAreTheLibrarysOwnParse) {
  const std::string Wide = [] {
    std::string Object = "{";
    for (int Member = 0; Member < 10000; ++Member)
      Object += (Member ? ",\"k" : "\"k") + std::to_string(Member * 7919 % 10000) + "\":" +
                std::to_string(Member);
    return Object + "}";
  }();
  for (const std::string& Text : std::vector<std::string>{
           std::string("{}"), std::string("[]"), std::string("null"), std::string("  7 "),
        std::string("\"x\\u00e9\""), std::string(R"({"z":1,"a":[true,null,-2,3.5e2],"m":{}})"),
        std::string(R"({"a":1,"b":2,"a":{"x":[1]},"c":3,"b":[]})"),
        std::string(R"([{"b":1,"a":2},[[{"c":{"d":{"e":"f","d":0}}}]],{"":""}])"),
        std::string(R"({"dup":{"k":1,"k":2},"dup":{"j":[{"k":3,"k":4}]}})"), Wide,
        "[" + Wide + "," + Wide + "]"}) {
    SCOPED_TRACE(Text.substr(0, 60));
    std::string Error;
    const auto Value = ParseJsonText(Text, &Error);
    ASSERT_FALSE(Value.is_discarded()) << Error;
    // Same values, same member order, same choice for a repeated key.
    EXPECT_EQ(Value.dump(), nlohmann::ordered_json::parse(Text).dump());
  }
}

TEST(JsonText, TextThatDoesNotParseGivesTheParsersMessage) {
  for (const std::string Text : {"", "{oops", "[1,]", "{\"a\":1} trailing", "\"\x01\"",
                                 "{\"patient\": \"Tremblay\" \"Josee\"}"}) {
    std::string Error;
    EXPECT_TRUE(ParseJsonText(Text, &Error).is_discarded()) << Text;
    EXPECT_NE(Error.find("parse_error"), std::string::npos) << Text << ": " << Error;
    // The reason never quotes the text.
    EXPECT_EQ(Error.find("last read"), std::string::npos) << Text << ": " << Error;
    EXPECT_EQ(Error.find("Josee"), std::string::npos) << Error;
  }
  EXPECT_TRUE(ParseJsonText("{oops").is_discarded());
  // Member order is kept by the ordered type.
  const auto Value = ParseJsonText(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(Value.dump(), R"({"z":1,"a":[true,null]})");
}

TEST(JsonText, MemberReadersTakeTextAndSayNothingOfOtherValues) {
  const nlohmann::ordered_json Object = nlohmann::ordered_json::parse(
      R"({"s":" a ","i":-12,"f":1.5,"b":true,"n":null,"a":[1],"o":{"x":1}})");
  struct TCase {
    const char* Name;
    const char* Text;    // JsonMemberText
    const char* String;  // JsonMemberString
  } const Cases[] = {
      {"s", " a ", " a "}, {"i", "-12", ""}, {"f", "1.5", ""}, {"b", "true", ""},
      {"n", "", ""},       {"a", "", ""},    {"o", "", ""},    {"missing", "", ""},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(JsonMemberText(Object, Case.Name), Case.Text) << Case.Name;
    EXPECT_EQ(JsonMemberString(Object, Case.Name), Case.String) << Case.Name;
  }
  const nlohmann::ordered_json NotAnObject = nlohmann::ordered_json::array({"s"});
  EXPECT_EQ(JsonMemberText(NotAnObject, "s"), "");
  EXPECT_EQ(JsonMemberString(NotAnObject, "s"), "");
}

TEST(JsonText, EscapesControlAndNonAsciiCharacters) {
  struct {
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\r\nbreak\ttab\b\f", R"("line\u000D\u000Abreak\u0009tab\u0008\u000C")"},
      {std::string("\x01\x1F", 2), R"("\u0001\u001F")"},
      {"caf\xC3\xA9", R"("caf\u00E9")"},
      {"\xE2\x82\xAC", R"("\u20AC")"},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
      {"bad\xFFutf8", R"("bad\uFFFDutf8")"},
      {"\x7F", "\"\x7F\""},
      {"a/b", R"("a/b")"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(AsciiJsonString(Case.Text), Case.Expected) << Case.Text;
}

TEST(JsonText, ShortEscapesWhereTheyExist) {
  EXPECT_EQ(AsciiJsonString("a\r\nb\tc\bd\fe\x01\xC3\xA9", TControlEscapes::Short),
            R"("a\r\nb\tc\bd\fe\u0001\u00E9")");
}

TEST(JsonText, CompactInMemberOrder) {
  nlohmann::ordered_json Value;
  Value["zeta"] = 1;
  Value["alpha"] = nlohmann::ordered_json::array({true, nullptr, 2.5, "x"});
  Value["mid"] = nlohmann::ordered_json::object();
  Value["mid"]["k"] = "\xC3\xA9";
  EXPECT_EQ(ToAsciiJson(Value), R"({"zeta":1,"alpha":[true,null,2.5,"x"],"mid":{"k":"\u00E9"}})");
  EXPECT_EQ(ToAsciiJson(nlohmann::ordered_json::array()), "[]");
}

}  // namespace orv
