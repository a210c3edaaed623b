#include "core/LogMask.h"

#include <gtest/gtest.h>

namespace orv {

TEST(LogMask, HealthNumbersKeepOnlyTheirLastThreeDigitsAndTheirSeparators) {
  struct {
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"9876 543 210", "**** *** 210"},
      {"9876543210", "*******210"},
      {"1234-567-890-AB", "****-***-890-**"},
      {"ABCD 1234 5678", "**** **** *678"},
      {"(604) 555-1234", "(***) ***-*234"},
      {"12", "12"},
      {"XY", "**"},
      {"", ""},
      {"Jos\xC3\xA9 9", "**** 9"},  // one star a character, never a broken UTF-8 byte
  };
  for (const auto& Case : Cases) EXPECT_EQ(MaskHealthNumber(Case.Text), Case.Expected) << Case.Text;
  EXPECT_EQ(MaskCharacters("1950-07-14"), "****-**-**");
  EXPECT_EQ(MaskCharacters("Jan 3, 1950"), "*** ** ****");
}

TEST(LogMask, NamesAreShownByTheirInitials) {
  struct {
    std::string Name;
    std::string Expected;
  } Cases[] = {
      {"Tremblay,Josee", "T.,J."},
      {"  Tremblay ,  Jos\xC3\xA9" "e ", "T., J."},
      {"Smith-Jones, Mary Ann", "S.-J., M. A."},
      {"\xC3\x89mile Zola", "\xC3\x89. Z."},
      {"O'Brien", "O."},
      {"PATIENT NAME SMITH DOB 1950-07-14", "P. N. S. D. 1.-0.-1."},
      {"", ""},
      {" , ", ","},
  };
  for (const auto& Case : Cases) EXPECT_EQ(NameInitials(Case.Name), Case.Expected) << Case.Name;
}

TEST(LogMask, UrlPasswordsAreMasked) {
  struct {
    std::string Url;
    std::string Expected;
  } Cases[] = {
      {"https://relay.example/x", "https://relay.example/x"},
      {"https://user:secret@relay.example/x", "https://user:***@relay.example/x"},
      {"https://user:p@ss@relay.example:8443/x?y=1", "https://user:***@relay.example:8443/x?y=1"},
      {"http://user@relay.example/x", "http://user@relay.example/x"},
      {"http://user:@relay.example/x", "http://user:@relay.example/x"},
      {"http://:secret@relay.example", "http://:***@relay.example"},
      {"https://user:p%40ss@relay.example#frag", "https://user:***@relay.example#frag"},
      {"https://relay.example:8443/mail/a@b", "https://relay.example:8443/mail/a@b"},
      {"https://relay.example/?to=a:b@c", "https://relay.example/?to=a:b@c"},
      {"user:secret@relay.example/x", "user:***@relay.example/x"},
      {"", ""},
  };
  for (const auto& Case : Cases) EXPECT_EQ(MaskUrlPassword(Case.Url), Case.Expected) << Case.Url;
}

TEST(LogMask, HoldsMaskedUrlPasswordOnlyForTheMaskInTheUserinfo) {
  const struct {
    const char* Url;
    bool Masked;
  } Cases[] = {
      {"https://user:***@relay.example/x", true},
      {"http://:***@relay.example", true},
      {"user:***@relay.example/x", true},
      {"https://user:secret@relay.example/x", false},
      {"https://user:****@relay.example/x", false},
      {"https://user@relay.example/x", false},
      {"https://relay.example/?to=a:***@c", false},
      {"https://relay.example/***", false},
      {"", false},
  };
  for (const auto& Case : Cases) EXPECT_EQ(HoldsMaskedUrlPassword(Case.Url), Case.Masked) << Case.Url;
}

}  // namespace orv
