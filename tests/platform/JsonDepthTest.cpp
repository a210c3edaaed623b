#include "platform/JsonDepth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace orv {

namespace {

// An array of Count elements, taking Items in turn.
std::string Array(size_t Count, const std::vector<std::string>& Items) {
  std::string Text = "[";
  Text.reserve(Count * (Items.front().size() + 1) + 2);
  for (size_t Index = 0; Index < Count; ++Index) {
    if (Index > 0) Text += ',';
    Text += Items[Index % Items.size()];
  }
  return Text + "]";
}

// An array of Count objects of Members members each ("key":0), the last object with one
// member more when Extra.
std::string ArrayOfObjects(size_t Count, size_t Members, bool Extra) {
  const std::string Object = test::JsonObjectOfShortKeys(Members);
  std::string Text = "[";
  for (size_t Index = 0; Index + 1 < Count; ++Index) Text += Object + ",";
  return Text + test::JsonObjectOfShortKeys(Members + (Extra ? 1 : 0)) + "]";
}

}  // namespace

// Every array, object, string that is no key, number and literal is one value.
TEST(JsonDepth, DocumentsOfUpToAMillionValuesPassAndLargerAreRefused) {
  constexpr size_t kMillion = 1000000;
  static_assert(kMaxJsonValues == kMillion);
  const auto Within = TJsonShape::Within;
  const auto TooMany = TJsonShape::TooManyValues;
  // Zeros, a number in every form, strings, literals and empty containers inside one array:
  // the array is the millionth value.
  const std::vector<std::vector<std::string>> Elements = {
      {"0"},
      {"-1.5e+3", "0.25", "7E-2", "12345678901234567890"},
      {"\"s\"", "\"\"", R"("a \"quoted\" [{,:}] text")"},
      {"true", "false", "null"},
      {"[]", "{}"},
      {" 0\n", "\t\"x\" ", "\r\nnull "},
  };
  struct TCase {
    std::string Name;
    std::string Text;
    TJsonShape Expected;
  } Cases[] = {
      {"one scalar", "0", Within},
      {"an empty object", "{}", Within},
      // {"a":[{"b":[...]}]}: four containers around the elements.
      {"nested: 1,000,000", R"({"a":[{"b":)" + Array(kMillion - 4, {"0"}) + "}]}", Within},
      {"nested: 1,000,001", R"({"a":[{"b":)" + Array(kMillion - 3, {"0"}) + "}]}", TooMany},
      // 111 objects of 9,008 members: 1 + 111 x 9,009 values; counting the keys would
      // make it nearly twice as many.
      {"keys are not counted: 1,000,000", ArrayOfObjects(111, 9008, false), Within},
      {"keys are not counted: 1,000,001", ArrayOfObjects(111, 9008, true), TooMany},
      {"never closed", Array(kMillion, {"0"}).substr(0, 2 * kMillion), TooMany},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(JsonShape(Case.Text), Case.Expected);
  }
  for (const auto& Items : Elements) {
    SCOPED_TRACE(Items.front());
    EXPECT_EQ(JsonShape(Array(kMillion - 1, Items)), Within);
    EXPECT_EQ(JsonShape(Array(kMillion, Items)), TooMany);
  }
  EXPECT_EQ(JsonShape(Array(kMillion + 1, {"0"})), TooMany) << "1,000,001 zeros";
  // The bound may be given.
  EXPECT_EQ(JsonShape("[1,2]", kMaxJsonDepth, kMaxJsonObjectMembers, 3), Within);
  EXPECT_EQ(JsonShape("[1,2,3]", kMaxJsonDepth, kMaxJsonObjectMembers, 3), TooMany);
}

// The service's own registry file is judged by its nesting alone.
TEST(JsonDepth, NestingAloneCountsNeitherMembersNorValues) {
  EXPECT_TRUE(JsonNestingWithin(Array(kMaxJsonValues + 1, {"0"})));
  EXPECT_TRUE(JsonNestingWithin(test::JsonObjectOfShortKeys(kMaxJsonObjectMembers + 1)));
  EXPECT_FALSE(JsonNestingWithin(std::string(kMaxJsonDepth + 1, '[')));
  EXPECT_TRUE(JsonNestingWithin(std::string(kMaxJsonDepth, '[')));
}

}  // namespace orv
