#include "core/JsonText.h"

#include <gtest/gtest.h>

namespace orv {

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
