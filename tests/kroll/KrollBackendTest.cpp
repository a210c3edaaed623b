#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kroll/KrollBackend.h"
#include "kroll/KrollBackendHttp.h"
#include "kroll/link/KrollConn.h"

namespace orv {
namespace {

// Matching ignores case, surrounding whitespace and '_' or '-' separators, so " PELL_WIRE " and
// "Pell-Wire" both give Pellwire. An inner space is not stripped, so "in process" is unknown.
// Unknown text falls back to the second argument.
TEST(KrollBackend, ParseUplinkModeTable) {
  struct TCase {
    const char* Text;
    TUplinkMode Expected;
  };
  const TCase Cases[] = {
      {"pellwire", TUplinkMode::Pellwire},
      {" PELL_WIRE ", TUplinkMode::Pellwire},
      {"Pell-Wire", TUplinkMode::Pellwire},
      {"http", TUplinkMode::Pellwire},
      {"HTTPS", TUplinkMode::Pellwire},
      {"rest", TUplinkMode::Pellwire},
      {"direct", TUplinkMode::Direct},
      {"Kroll", TUplinkMode::Direct},
      {"native", TUplinkMode::Direct},
      {"InProcess", TUplinkMode::Direct},
      {"in-process", TUplinkMode::Direct},
      {"\tauto\t", TUplinkMode::Auto},
      {"", TUplinkMode::Auto},
      {"xyz", TUplinkMode::Auto},
      {"in process", TUplinkMode::Auto},
  };
  for (const TCase& Case : Cases) {
    // The input is printed in quotes so that whitespace cases are readable when a check fails.
    EXPECT_EQ(ParseUplinkMode(Case.Text, TUplinkMode::Auto), Case.Expected)
        << '"' << Case.Text << '"';
  }
  // The fallback is returned unchanged, not forced to Auto.
  EXPECT_EQ(ParseUplinkMode("unknown", TUplinkMode::Pellwire), TUplinkMode::Pellwire);
}

TEST(KrollBackend, UplinkModeNames) {
  EXPECT_EQ(UplinkModeName(TUplinkMode::Direct), "direct");
  EXPECT_EQ(UplinkModeName(TUplinkMode::Pellwire), "pellwire");
  EXPECT_EQ(UplinkModeName(TUplinkMode::Auto), "auto");
}

TEST(KrollBackend, AutoResolutionAndDescriptionFollowHostAndUrl) {
  struct TCase {
    const char* Host;
    int Port;
    const char* Url;
    TUplinkMode Stored;
    TUplinkMode Resolved;
    const char* Description;
  };
  const TCase Cases[] = {
      {"", 38332, "", TUplinkMode::Auto, TUplinkMode::Direct,
       "in-process Kroll (host not configured)"},
      {" ", 38332, " https://relay ", TUplinkMode::Auto, TUplinkMode::Pellwire,
       "Pellwire  https://relay "},
      {"10.0.0.1", 4000, "https://relay", TUplinkMode::Auto, TUplinkMode::Direct,
       "in-process Kroll 10.0.0.1:4000"},
      {"10.0.0.1:5000", 4000, "", TUplinkMode::Direct, TUplinkMode::Direct,
       "in-process Kroll 10.0.0.1:5000"},
      {"10.0.0.1", 4000, "", TUplinkMode::Pellwire, TUplinkMode::Direct,
       "Pellwire (url not configured)"},
  };
  // All three settings are copied before the loop and restored after it. EXPECT failures do not
  // abort, so the restore always runs and later tests see the original values.
  const TKrollLinkSettings SavedLink = GetKrollLinkSettings();
  const TRelaySettings SavedRelay = GetRelaySettings();
  const TUplinkSettings SavedUplink = GetUplinkSettings();
  for (const TCase& Case : Cases) {
    TKrollLinkSettings Link;
    Link.Host = Case.Host;
    Link.Port = Case.Port;
    SetKrollLinkSettings(Link);
    TRelaySettings Relay;
    Relay.Url = Case.Url;
    SetRelaySettings(Relay);
    TUplinkSettings Uplink;
    Uplink.UplinkMode = Case.Stored;
    SetUplinkSettings(Uplink);
    EXPECT_EQ(ResolveAutoUplinkMode(), Case.Resolved) << Case.Host << " " << Case.Url;
    EXPECT_EQ(DescribeUplinkBackend(), Case.Description) << Case.Host << " " << Case.Url;
  }
  SetKrollLinkSettings(SavedLink);
  SetRelaySettings(SavedRelay);
  SetUplinkSettings(SavedUplink);
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// Returns nullptr when pugixml cannot load the text, so a malformed fixture surfaces as a null
// document.
TXmlDocumentPtr ParseXml(const std::string& Text) {
  auto Doc = std::make_unique<pugi::xml_document>();
  if (!Doc->load_string(Text.c_str())) return nullptr;
  return Doc;
}

// Wraps row elements in the jsonrx/newrx envelope that the reply helpers walk.
std::string Reply(const std::string& Rows) {
  return "<?xml version=\"1.0\"?><jsonrx><newrx>" + Rows + "</newrx></jsonrx>";
}

// A status of "A" or "accepted" (trimmed, any case) accepts a row. An empty status falls back to a
// message that must equal "accepted" once trimmed, so "ACCEPTED/12" fails. Any other non-empty
// status ("NotAccepted", "AA") rejects the row whatever the message says.
TEST(KrollBackend, RowAcceptance) {
  struct TCase {
    const char* Status;
    const char* Message;
    bool Accepted;
  };
  const TCase Cases[] = {
      {"A", "", true},
      {" accepted ", "x", true},
      {"", " accepted ", true},
      {"", "ACCEPTED/12", false},
      {"NotAccepted", "ACCEPTED", false},
      {"AA", "", false},
      {"", "", false},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(IsRowAccepted(Case.Status, Case.Message), Case.Accepted)
        << Case.Status << "|" << Case.Message;
  }
}

// The same Summary string is reused across calls, so each call must overwrite it rather than
// append to it.
TEST(KrollBackend, ReplyAcceptanceSummaries) {
  std::string Summary;
  EXPECT_FALSE(IsReplyAccepted(nullptr, Summary));
  EXPECT_EQ(Summary, "No XML response returned");

  pugi::xml_document Empty;
  EXPECT_FALSE(IsReplyAccepted(&Empty, Summary));
  EXPECT_EQ(Summary, "XML response has no document element");

  auto NoRows = ParseXml(Reply(""));
  EXPECT_FALSE(IsReplyAccepted(NoRows.get(), Summary));
  EXPECT_EQ(Summary, "XML response contains no row nodes");

  // One rejected row rejects the whole reply. The summary lists every row, joined with "; ", with
  // trimmed attribute values and empty text for missing attributes.
  auto Mixed =
      ParseXml(Reply("<row requestid=\"1\" din=\"11\" insertstatus=\"A\" message=\"ok\"/>"
                     "<row requestid=\" 2 \" insertstatus=\"Rejected\" message=\"no drug\"/>"));
  EXPECT_FALSE(IsReplyAccepted(Mixed.get(), Summary));
  EXPECT_EQ(Summary,
            "Rejected: requestid=1 din=11 insertstatus=A message=ok; requestid=2 din= "
            "insertstatus=Rejected "
            "message=no drug");

  // An empty insertstatus with an accepted message passes, and the message appears trimmed in the
  // summary.
  auto Good = ParseXml(Reply("<row insertstatus=\"\" message=\" accepted \"/>"));
  EXPECT_TRUE(IsReplyAccepted(Good.get(), Summary));
  EXPECT_EQ(Summary, "Accepted: requestid= din= insertstatus= message=accepted");
}

// The first row whose trimmed imageid parses to a positive int32 wins. "99999999999" is out of
// int32 range, so it is skipped and 5 is returned. Text, zero and negative values are skipped too,
// and no match gives 0.
TEST(KrollBackend, ReplyImageIdTakesTheFirstPositiveNumber) {
  struct TCase {
    std::string Rows;
    int32_t Expected;
  };
  const TCase Cases[] = {
      {"<row imageid=\"abc\"/><row imageid=\" 12 \"/><row imageid=\"13\"/>", 12},
      {"<row imageid=\"0\"/><row imageid=\"-4\"/>", 0},
      {"<row/>", 0},
      {"<row imageid=\"99999999999\"/><row imageid=\"5\"/>", 5},
  };
  for (const TCase& Case : Cases) {
    auto Doc = ParseXml(Reply(Case.Rows));
    EXPECT_EQ(ReplyImageId(Doc.get()), Case.Expected) << Case.Rows;
  }
  EXPECT_EQ(ReplyImageId(nullptr), 0);
}

TEST(KrollBackend, ExtractTodoInfoWithoutRowsLeavesEverythingEmpty) {
  TTodoInfo Info;
  Info.TodoIds = "stale";
  EXPECT_FALSE(ExtractTodoInfo(nullptr, Info));
  EXPECT_EQ(Info.TodoIds, "");
  auto NoRows = ParseXml(Reply(""));
  EXPECT_FALSE(ExtractTodoInfo(NoRows.get(), Info));
  EXPECT_EQ(Info.TodoJson, "");
  auto NoTodos =
      ParseXml(Reply("<row requestid=\"1\" insertstatus=\"Rejected\" message=\"no drug\"/>"));
  EXPECT_FALSE(ExtractTodoInfo(NoTodos.get(), Info));
  EXPECT_EQ(Info.TodoIds, "");
}

TEST(KrollBackend, ExtractTodoInfoGoldenSummary) {
  // Row 1: a valid object without todoid, the id from the attribute; the row's keys fill
  // in what the object lacks. Row 2: no todoid attribute, id taken from the message.
  // Row 3: a todoid without todojson. Row 4: a todojson array. Row 5: broken JSON and the
  // same id as row 1. Row 6: id 0 is never listed.
  auto Doc = ParseXml(Reply(
      "<row requestid=\"r1\" din=\"0221\" insertstatus=\"A\" todoid=\"501\" work_order_id=\"9\" "
      "todojson=\"{&quot;drug&quot;:&quot;Caf\xC3\xA9\\n&quot;,&quot;din&quot;:&quot;own&quot;}\" "
      "message=\"ACCEPTED\"/>"
      "<row requestid=\"r2\" insertstatus=\"A\" message=\"ACCEPTED / x / 4711 / \" "
      "todojson=\"{&quot;todoid&quot;:4711}\"/>"
      "<row requestid=\"r3\" todoid=\"77\" insertstatus=\"A\"/>"
      "<row requestid=\"r4\" todoid=\"78\" todojson=\"[1]\"/>"
      "<row requestid=\"r5\" todoid=\"501\" todojson=\"{oops\"/>"
      "<row requestid=\"r6\" todoid=\"0\" message=\"no slash\"/>"));
  ASSERT_TRUE(Doc);
  TTodoInfo Info;
  ASSERT_TRUE(ExtractTodoInfo(Doc.get(), Info));
  EXPECT_EQ(Info.TodoIds, "501,4711,77,78");
  EXPECT_TRUE(Info.Review);
  EXPECT_EQ(Info.ReviewMessage.rfind(
                "missing todojson for requestid=r3; invalid todojson for requestid=r4; "
                "invalid todojson for requestid=r5: ",
                0),
            0u)
      << Info.ReviewMessage;
  EXPECT_EQ(Info.ReviewMessage.back(), ';');

  // Parsing with ordered_json keeps the stored key order so that it can be compared.
  const nlohmann::ordered_json Summary = nlohmann::ordered_json::parse(Info.TodoJson);
  std::vector<std::string> Keys;
  for (const auto& Item : Summary.items()) Keys.push_back(Item.key());
  EXPECT_EQ(Keys, (std::vector<std::string>{"todoids", "review_required", "review_message", "todos",
                                            "rows"}));
  ASSERT_EQ(Summary["todos"].size(), 6u);  // two objects, four placeholders (r3, r4, r5, r6)
  EXPECT_EQ(
      Summary["todos"][0].dump(),
      "{\"drug\":\"Caf\xC3\xA9\\n\",\"din\":\"own\",\"requestid\":\"r1\",\"insertstatus\":\"A\","
      "\"message\":\"ACCEPTED\",\"workorderid\":\"9\"}");
  EXPECT_EQ(Summary["todos"][1].dump(),
            "{\"todoid\":4711,\"requestid\":\"r2\",\"insertstatus\":\"A\",\"message\":\"ACCEPTED / "
            "x / 4711 /\"}");
  EXPECT_EQ(
      Summary["todos"][2].dump(),
      "{\"todoid\":\"77\",\"accepted\":true,\"requestid\":\"r3\",\"din\":\"\",\"workorderid\":\"\","
      "\"insertstatus\":\"A\",\"message\":\"\",\"todojson_valid\":false,\"review_required\":true}");
  EXPECT_EQ(Summary["todos"][5]["todoid"], "0");
  // The rows entries pin an exact key order, and that order differs between rows 0 and 2. Changing
  // the insertion order in the summary builder breaks these strings.
  EXPECT_EQ(Summary["rows"][0].dump(),
            "{\"requestid\":\"r1\",\"din\":\"0221\",\"insertstatus\":\"A\",\"workorderid\":\"9\","
            "\"message\":\"ACCEPTED\",\"todoid\":\"501\",\"todojson_valid\":true}");
  EXPECT_EQ(Summary["rows"][2].dump(),
            "{\"requestid\":\"r3\",\"din\":\"\",\"insertstatus\":\"A\",\"todoid\":\"77\","
            "\"workorderid\":\"\","
            "\"message\":\"\",\"todojson_valid\":false}");
  // The id taken from r2's message is stored as a string in rows.
  EXPECT_EQ(Summary["rows"][1]["todoid"], "4711");

  // Stored text: compact, non-ASCII and control characters escaped.
  EXPECT_NE(Info.TodoJson.find("\"drug\":\"Caf\\u00E9\\u000A\""), std::string::npos) << Info.TodoJson;
  // No ": " anywhere means the stored text is the compact dump.
  EXPECT_EQ(Info.TodoJson.find("\": "), std::string::npos);
  for (unsigned char Ch : Info.TodoJson) EXPECT_TRUE(Ch >= 0x20 && Ch < 0x80);
}

// 100000 nested brackets exceed the 64-level cap. The row still contributes its id and a
// placeholder, and the review message carries the depth error.
TEST(KrollBackend, TodoJsonNestedTooDeepIsInvalidAndLeavesAPlaceholder) {
  const std::string Deep = std::string(100000, '[') + std::string(100000, ']');
  auto Doc = ParseXml(
      Reply("<row requestid=\"d1\" todoid=\"61\" insertstatus=\"A\" todojson=\"" + Deep + "\"/>"));
  ASSERT_TRUE(Doc);
  TTodoInfo Info;
  ASSERT_TRUE(ExtractTodoInfo(Doc.get(), Info));
  EXPECT_EQ(Info.TodoIds, "61");
  EXPECT_TRUE(Info.Review);
  EXPECT_EQ(Info.ReviewMessage,
            "invalid todojson for requestid=d1: JSON text nested deeper than 64 levels;");
  const nlohmann::ordered_json Summary = nlohmann::ordered_json::parse(Info.TodoJson);
  ASSERT_EQ(Summary["todos"].size(), 1u);
  EXPECT_EQ(Summary["todos"][0]["todojson_valid"], false);
  EXPECT_EQ(Summary["todos"][0]["review_required"], true);
}

// The object's " 31 " is trimmed to 31. Both objects parse, so no review is raised and the message
// stays empty.
TEST(KrollBackend, TodoIdFromTheObjectWhenTheRowHasNone) {
  auto Doc = ParseXml(Reply(
      "<row requestid=\"q\" todojson=\"{&quot;todoid&quot;:&quot; 31 &quot;}\"/>"
      "<row requestid=\"p\" todoid=\"40\" todojson=\"{&quot;todoid&quot;:&quot;99&quot;}\"/>"));
  TTodoInfo Info;
  ASSERT_TRUE(ExtractTodoInfo(Doc.get(), Info));
  EXPECT_EQ(Info.TodoIds, "31,40");  // the row's own attribute wins over the object's id
  EXPECT_FALSE(Info.Review);
  EXPECT_EQ(Info.ReviewMessage, "");
}

// With Pellwire stored, LookupTodo refuses with a fixed message. With Direct stored it still
// returns false here, with a non-empty error and Doc left null. The saved uplink settings are
// restored at the end.
TEST(KrollBackend, LookupTodoNeedsTheDirectLink) {
  const TUplinkSettings Saved = GetUplinkSettings();
  TUplinkSettings Uplink;
  Uplink.UplinkMode = TUplinkMode::Pellwire;
  SetUplinkSettings(Uplink);
  TXmlDocumentPtr Doc;
  std::string Error;
  EXPECT_FALSE(LookupTodo("5", "", true, Doc, Error));
  EXPECT_EQ(Error,
            "ToDo reconciliation requires the direct Kroll link ([kroll] uplink_mode = direct)");
  Uplink.UplinkMode = TUplinkMode::Direct;
  SetUplinkSettings(Uplink);
  EXPECT_FALSE(LookupTodo("5", "", true, Doc, Error));
  EXPECT_FALSE(Error.empty());
  EXPECT_EQ(Doc, nullptr);
  SetUplinkSettings(Saved);
}

}  // namespace
}  // namespace orv
