#include "core/StrFormat.h"

#include <gtest/gtest.h>

namespace orv {

TEST(StrFormat, FormatsTheConversionsTheServiceUses) {
  EXPECT_EQ(Format("Doc %s : %d pages", std::string("A1"), 3), "Doc A1 : 3 pages");
  EXPECT_EQ(Format("%d/%u/%x/%X", -5, 7u, 255, 255), "-5/7/ff/FF");
  EXPECT_EQ(Format("%.2f %5d|%-3s|", 1.005, 42, "ab"), "1.00    42|ab |");
  EXPECT_EQ(Format("%s", std::string_view("view")), "view");
  EXPECT_EQ(Format("100%%"), "100%");
  EXPECT_EQ(Format("%d", int64_t{-9000000000}), "-9000000000");
  EXPECT_EQ(Format("%s", std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(StrFormat, MismatchedOrMissingArgumentsRaise) {
  EXPECT_THROW(Format("%d", "text"), EFormatError);
  EXPECT_THROW(Format("%s", 5), EFormatError);
  EXPECT_THROW(Format("%s %s", "one"), EFormatError);
  EXPECT_THROW(Format("trailing %"), EFormatError);
  EXPECT_THROW(Format("%q", 1), EFormatError);
}

}  // namespace orv
