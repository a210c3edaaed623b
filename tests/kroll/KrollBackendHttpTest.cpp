#include <gtest/gtest.h>

#include <optional>

#include "kroll/KrollBackend.h"
#include "kroll/KrollBackendHttp.h"

namespace orv {
namespace {

TEST(KrollBackendHttp, FormFieldEncoding) {
  struct TCase {
    std::string Value;
    std::string Expected;
  };
  const TCase Cases[] = {
      {"a b&c=d", "a+b%26c%3Dd"},
      {"50%", "50%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"line1\r\nline2", "line1%0D%0Aline2"},
      {"%41", "%2541"},  // escapes already present are not kept
      {"Az09*-._", "Az09*-._"},
      {"!\"#$%&'()+,/:;<=>?@[\\]^`{|}~",
       "%21%22%23%24%25%26%27%28%29%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E"},
      {std::string("\x00\x1F\x7F", 3), "%00%1F%7F"},
      {"", ""},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(FormField("f", Case.Value), "f=" + Case.Expected) << Case.Value;
}

TEST(KrollBackendHttp, FormBodyFieldsInOrderWithBrokenBase64) {
  TBytes Image(100);
  for (size_t Index = 0; Index < Image.size(); ++Index)
    Image[Index] = static_cast<uint8_t>(Index * 7);
  const std::string Body =
      BuildPellwireForm("(905) 555-0100", "ORVANTA", "{\"patient\":{\"name\":\"Ren\xC3\xA9\"}}",
                        Image, "s&code", "DOC-1", 42);
  // 100 bytes give 136 Base64 characters: one break after the 76th.
  const std::string Base64 = Base64Encode(Image);
  ASSERT_EQ(Base64.size(), 136u);
  std::string EncodedBase64;
  for (char Ch : Base64.substr(0, 76) + "\r\n" + Base64.substr(76)) {
    EncodedBase64 += FormField("", std::string(1, Ch)).substr(1);
  }
  EXPECT_EQ(Body,
            "storetelephone=%28905%29+555-0100&rxtype=ORVANTA"
            "&jsonreq=%7B%22patient%22%3A%7B%22name%22%3A%22Ren%C3%A9%22%7D%7D"
            "&Rxpic=" +
                EncodedBase64 + "&scode=s%26code&documentid=DOC-1&db_row_id=42");
  EXPECT_NE(Body.find(FormField("", Base64.substr(70, 6)).substr(1) + "%0D%0A"), std::string::npos);
  EXPECT_EQ(Body.find("%0D%0A", Body.find("%0D%0A") + 1), std::string::npos);

  // Exactly 57 bytes fill one line: no break; 58 bytes make two lines.
  EXPECT_EQ(BuildPellwireForm("", "", "", TBytes(57), "", "", 0).find("%0D%0A"), std::string::npos);
  EXPECT_NE(BuildPellwireForm("", "", "", TBytes(58), "", "", 0).find("%0D%0A"), std::string::npos);
  EXPECT_EQ(BuildPellwireForm("", "", "", TBytes(), "", "", -1),
            "storetelephone=&rxtype=&jsonreq=&Rxpic=&scode=&documentid=&db_row_id=-1");
}

TEST(KrollBackendHttp, KeyHeaderOnlyWithNameAndValue) {
  const TRelaySettings Saved = GetRelaySettings();
  TRelaySettings Relay;
  Relay.AuthHeader = "X-Pellwire-Key";
  Relay.AuthValue = "";
  SetRelaySettings(Relay);
  EXPECT_TRUE(PellwireHeaders().empty());
  Relay.AuthHeader = "";
  Relay.AuthValue = "k";
  SetRelaySettings(Relay);
  EXPECT_TRUE(PellwireHeaders().empty());
  Relay.AuthHeader = "X-Key";
  SetRelaySettings(Relay);
  EXPECT_EQ(PellwireHeaders(), (THttpHeaders{{"X-Key", "k"}}));
  SetRelaySettings(Saved);
}

TEST(KrollBackendHttp, RelayUrlCheck) {
  struct TCase {
    const char* Url;
    const char* RefusedHost;  // nullptr: allowed
  };
  const TCase Cases[] = {
      {"https://relay.example.com/newrx", nullptr},
      {"HTTPS://relay.example.com/newrx", nullptr},
      {"http://127.0.0.1:8080/x", nullptr},
      {"http://127.9.8.7/x", nullptr},
      {"HTTP://LOCALHOST:81/", nullptr},
      {"http://[::1]:9000/", nullptr},
      {"http://relay.example.com/newrx", "relay.example.com"},
      {"http://127.0.0.1@evil.example/x", "evil.example"},
      {"http://user:pw@10.0.0.5/x", "10.0.0.5"},
      {"http://128.0.0.1/", "128.0.0.1"},
      {"http://[::2]/", "[::2]"},
      {"relay.example.com/newrx", "relay.example.com"},
      {"localhost:8080/newrx", "localhost"},
      {"ftp://127.0.0.1/x", "127.0.0.1"},
  };
  for (const TCase& Case : Cases) {
    const std::string Refusal = CheckRelayUrl(Case.Url);
    if (Case.RefusedHost == nullptr) {
      EXPECT_EQ(Refusal, "") << Case.Url;
    } else {
      EXPECT_EQ(Refusal, std::string("Pellwire uplink refused: plain http to non-loopback host ") +
                             Case.RefusedHost + "; use https")
          << Case.Url;
    }
  }
}

TEST(KrollBackendHttp, XmlEscapeBasicLeavesApostrophes) {
  EXPECT_EQ(XmlEscapeBasic("a&\"<>'"), "a&amp;&quot;&lt;&gt;'");
}

TEST(KrollBackendHttp, RepairOfRawTodoJsonAttributes) {
  struct TCase {
    const char* What;
    std::string Text;
    std::string Expected;
  };
  const TCase Cases[] = {
      {"raw object with quoted keys and markup characters",
       "<row todoid=\"5\" todojson=\"{\"a\":\"x<y & z>\",\"n\":{\"m\":1}}\" message=\"ok\"/>",
       "<row todoid=\"5\" todojson=\"{&quot;a&quot;:&quot;x&lt;y &amp; "
       "z&gt;&quot;,&quot;n&quot;:{&quot;m&quot;:1}}\" "
       "message=\"ok\"/>"},
      {"a closing brace and an escaped quote inside a string do not end the scan",
       "<row todojson=\"{\"s\":\"a}b\\\"c\"}\"/>",
       "<row todojson=\"{&quot;s&quot;:&quot;a}b\\&quot;c&quot;}\"/>"},
      {"already escaped values are copied", "<row todojson=\"{&quot;a&quot;:1}\"/>",
       "<row todojson=\"{&quot;a&quot;:1}\"/>"},
      {"unbalanced braces are copied", "<row todojson=\"{\"a\":{\"b\":1}\"/>",
       "<row todojson=\"{\"a\":{\"b\":1}\"/>"},
      {"two rows", "<r todojson=\"{\"a\":1}\"/><r todojson=\"{\"b\":2}\"/>",
       "<r todojson=\"{&quot;a&quot;:1}\"/><r todojson=\"{&quot;b&quot;:2}\"/>"},
      {"no attribute", "<jsonrx/>", "<jsonrx/>"},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(RepairTodoJsonAttributes(Case.Text), Case.Expected) << Case.What;
}

struct TCall {
  bool HasReply = false;
  std::string RootName;
  std::string Error;
  bool Retryable = false;
  int32_t ImageId = -1;
  int Count = 0;
};

TKrollResponseHandler Recorder(TCall& Call) {
  return [&Call](TXmlDocumentPtr Reply, const std::string& Error, bool Retryable,
                 int32_t ImageId) {
    ++Call.Count;
    Call.ImageId = ImageId;
    Call.HasReply = Reply != nullptr;
    if (Reply) Call.RootName = Reply->document_element().name();
    Call.Error = Error;
    Call.Retryable = Retryable;
  };
}

TEST(KrollBackendHttp, ReplyHandling) {
  const std::string Url = "https://relay/x";
  const std::string Raw =
      "<jsonrx><newrx><row todoid=\"5\" todojson=\"{\"todoid\":\"5\"}\"/></newrx></jsonrx>";
  const std::string LongText = "not xml " + std::string(600, 'z');
  struct TCase {
    const char* What;
    TAsyncHttpResult Result;
    bool HasReply;
    std::string Error;
    bool Retryable;
  };
  const TCase Cases[] = {
      {"valid", {true, 200, "<jsonrx><newrx><row/></newrx></jsonrx>", ""}, true, "", true},
      {"repaired", {true, 201, Raw, ""}, true, "", true},
      {"not XML",
       {true, 200, LongText, ""},
       false,
       "Invalid XML response from https://relay/x: " + LongText.substr(0, 500),
       false},
      {"empty 200",
       {true, 200, "", ""},
       false,
       "Invalid XML response from https://relay/x: ",
       false},
      {"unbalanced todojson stays invalid",
       {true, 200, "<jsonrx><row todojson=\"{\"a\":{\"b\":1}\"/></jsonrx>", ""},
       false,
       "Invalid XML response from https://relay/x: <jsonrx><row "
       "todojson=\"{\"a\":{\"b\":1}\"/></jsonrx>",
       false},
      {"500 with body",
       {false, 500, "boom", "HTTP status 500"},
       false,
       "Kroll HTTP error: HTTP status 500\r\nboom",
       true},
      {"500 without body",
       {false, 500, "", "HTTP status 500"},
       false,
       "Kroll HTTP error: HTTP status 500",
       true},
      {"no answer",
       {false, 0, "", "Timeout was reached"},
       false,
       "Kroll HTTP error: Timeout was reached",
       true},
  };
  for (const TCase& Case : Cases) {
    TCall Call;
    HandlePellwireReply(Case.Result, Url, Recorder(Call));
    EXPECT_EQ(Call.Count, 1) << Case.What;
    EXPECT_EQ(Call.HasReply, Case.HasReply) << Case.What;
    EXPECT_EQ(Call.Error, Case.Error) << Case.What;
    EXPECT_EQ(Call.Retryable, Case.Retryable) << Case.What;
    EXPECT_EQ(Call.ImageId, 0) << Case.What << ": the relay names its image in the rows only";
    if (Case.HasReply) {
      EXPECT_EQ(Call.RootName, "jsonrx") << Case.What;
    }
  }
  TCall Call;
  HandlePellwireReply({true, 200, "x", ""}, "https://user:secret@relay/x", Recorder(Call));
  EXPECT_EQ(Call.Error, "Invalid XML response from https://user:***@relay/x: x");
}

TEST(KrollBackendHttp, UnsentPostsAnswerAtOnce) {
  const TRelaySettings Saved = GetRelaySettings();
  struct TCase {
    const char* Url;
    std::string Error;
    bool Retryable;
  };
  const TCase Cases[] = {
      {"", "Pellwire uplink is not configured ([kroll] url is empty)", false},
      {"http://relay.example.com/x",
       "Pellwire uplink refused: plain http to non-loopback host relay.example.com; use https",
       true},
  };
  for (const TCase& Case : Cases) {
    TRelaySettings Relay;
    Relay.Url = Case.Url;
    SetRelaySettings(Relay);
    TCall Call;
    HttpSendNewRxAsync("1", "ORVANTA", "{}", TBytes{1, 2}, "D", 1, Recorder(Call));
    EXPECT_EQ(Call.Count, 1) << Case.Url;  // called before returning
    EXPECT_FALSE(Call.HasReply);
    EXPECT_EQ(Call.Error, Case.Error);
    EXPECT_EQ(Call.Retryable, Case.Retryable);
    EXPECT_EQ(Call.ImageId, 0);
  }
  SetRelaySettings(Saved);
}

TEST(KrollBackendHttp, DescribePellwire) {
  const TRelaySettings Saved = GetRelaySettings();
  TRelaySettings Relay;
  SetRelaySettings(Relay);
  EXPECT_EQ(DescribePellwire(), "Pellwire (url not configured)");
  Relay.Url = "https://relay/x";
  SetRelaySettings(Relay);
  EXPECT_EQ(DescribePellwire(), "Pellwire https://relay/x");
  Relay.Url = "https://store:p@ss@relay/x";
  SetRelaySettings(Relay);
  EXPECT_EQ(DescribePellwire(), "Pellwire https://store:***@relay/x");
  SetRelaySettings(Saved);
}

}  // namespace
}  // namespace orv
