/*
 * Golden-text tests for the name/value list and the two XML reply builders that read it.
 * TNameValueList holds "name=value" lines that are looked up without regard to case. Its CommaText
 * form packs a whole list into one line, and each drug row handed to BuildNewRxResultXml is such a
 * line. The expected strings fix the exact attribute order and the escaping of values. Each built
 * text is also parsed back with pugixml to show it is well-formed XML.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "kroll/KrollResultXml.h"

namespace orv {
namespace {

// The XML declaration that starts every built document; each golden text prepends it, so any
// change to the declaration breaks every case at once.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

TEST(KrollResultXml, NameValueListReadsSetsAndRemoves) {
  // A line is split at its first '=' only, so "name=a=b" reads as "a=b". A bare "flag" reads as an
  // empty value, exactly like a name that is not present.
  TNameValueList List({"PatId=12", "name=a=b", "flag", "patid=99"});
  EXPECT_EQ(List.Value("patid"), "12");  // first line wins, case ignored
  EXPECT_EQ(List.Value("NAME"), "a=b");
  EXPECT_EQ(List.Value("flag"), "");
  EXPECT_EQ(List.Value("missing"), "");
  // SetValue rewrites the first matching line in place and writes the name as it was passed
  // ("PATID"). It does not add a second line.
  List.SetValue("PATID", "7");
  EXPECT_EQ(List.Lines()[0], "PATID=7");
  // A name that matches no line is appended at the end.
  List.SetValue("new", "x");
  EXPECT_EQ(List.Lines().back(), "new=x");
  // An empty value removes the first matching line. The five lines that exist after new=x was
  // appended drop to four, and name then reads as empty.
  List.SetValue("Name", "");
  EXPECT_EQ(List.Count(), 4u);
  EXPECT_EQ(List.Value("name"), "");
}

TEST(KrollResultXml, CommaTextRoundTripsQuotedItems) {
  TNameValueList List({"din=123", "drug=A B", "sig=take \"one\", daily", "empty=", "tab=\tx"});
  const std::string Text = List.CommaText();
  // An item that holds a space, tab or quote is wrapped in double quotes, with inner quotes
  // doubled. Plain items such as din=123 and empty= stay bare.
  EXPECT_EQ(Text, "din=123,\"drug=A B\",\"sig=take \"\"one\"\", daily\",empty=,\"tab=\tx\"");
  // FromCommaText undoes the quoting exactly, including the doubled quotes and the comma inside
  // the quoted sig item.
  EXPECT_EQ(TNameValueList::FromCommaText(Text).Lines(), List.Lines());
  // Empty text gives no items, but an empty slot between two commas gives an empty line rather
  // than being skipped.
  EXPECT_EQ(TNameValueList::FromCommaText("").Count(), 0u);
  EXPECT_EQ(TNameValueList::FromCommaText("a=1,,b=2").Lines(),
            (std::vector<std::string>{"a=1", "", "b=2"}));
}

TEST(KrollResultXml, XmlEscapeOrderAndControlCharacters) {
  // Each of the five XML special characters, apostrophe included, becomes its named entity, so a
  // value can sit inside either kind of quoted attribute.
  EXPECT_EQ(XmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(XmlEscape("&lt;"), "&amp;lt;");  // existing entities are escaped again
  // Tabs, CR, LF and other control bytes such as \x01 pass through unchanged; only the five
  // special characters are rewritten.
  EXPECT_EQ(XmlEscape("a\tb\r\n\x01"), "a\tb\r\n\x01");
  // XmlAttr gives a leading space, the name, and the escaped value in double quotes, so attributes
  // can be joined directly after an element name.
  EXPECT_EQ(XmlAttr("todoid", "4\"2"), " todoid=\"4&quot;2\"");
}

TEST(KrollResultXml, NewRxReplyGoldenTexts) {
  struct TCase {
    const char* What;
    std::vector<std::string> Drugs;
    std::vector<std::string> Results;
    int32_t ImageId;
    std::string Expected;
  };
  // Result lines are keyed by drug index, so "0=..." answers the first drug. Case one: bundleid B1
  // wins over requestid R1, the line's own InsertStatus is kept, and imageid is written because 12
  // is above zero. Case two: "nodin" becomes an empty din, a matched result with no status reads
  // Accepted, and image id 0 adds no attribute. Case three: "5=" matches no drug, so din=1 is
  // NotAccepted, din=2 keeps Rejected, and -3 adds no imageid. Case five: no drugs gives an empty
  // newrx element.
  const TCase Cases[] = {
      {"accepted row with image id",
       {"bundleid=B1,requestid=R1,din=02240000,InsertStatus=A,todoid=501,workorderid=77,todojson={"
        "}"},
       {"0=ACCEPTED/501"},
       12,
       kDecl + "<jsonrx><newrx><row requestid=\"B1\" din=\"02240000\" insertstatus=\"A\" "
               "todoid=\"501\" "
               "workorderid=\"77\" todojson=\"{}\" message=\"ACCEPTED/501\" "
               "imageid=\"12\"/></newrx></jsonrx>"},
      {"NODIN in lower case, requestid fallback, no image id for 0",
       {"requestid=R2,din=nodin"},
       {"0=Todo accepted"},
       0,
       kDecl +
           "<jsonrx><newrx><row requestid=\"R2\" din=\"\" insertstatus=\"Accepted\" todoid=\"\" "
           "workorderid=\"\" todojson=\"\" message=\"Todo accepted\"/></newrx></jsonrx>"},
      {"a line without a result line is NotAccepted unless it has its own status",
       {"din=1", "din=2,InsertStatus=Rejected"},
       {"5=ACCEPTED"},
       -3,
       kDecl +
           "<jsonrx><newrx><row requestid=\"\" din=\"1\" insertstatus=\"NotAccepted\" todoid=\"\" "
           "workorderid=\"\" todojson=\"\" message=\"\"/><row requestid=\"\" din=\"2\" "
           "insertstatus=\"Rejected\" todoid=\"\" workorderid=\"\" todojson=\"\" message=\"\"/>"
           "</newrx></jsonrx>"},
      {"quotes and apostrophes in todojson",
       {TNameValueList({"todoid=9", "todojson={\"todoid\":\"9\",\"sig\":\"patient's dose\"}"})
            .CommaText()},
       {"0=ACCEPTED & <ok>"},
       0,
       kDecl + "<jsonrx><newrx><row requestid=\"\" din=\"\" insertstatus=\"Accepted\" todoid=\"9\" "
               "workorderid=\"\" "
               "todojson=\"{&quot;todoid&quot;:&quot;9&quot;,&quot;sig&quot;:&quot;patient&apos;s "
               "dose&quot;}\" message=\"ACCEPTED &amp; &lt;ok&gt;\"/></newrx></jsonrx>"},
      {"no drugs", {}, {}, 5, kDecl + "<jsonrx><newrx></newrx></jsonrx>"},
  };
  for (const TCase& Case : Cases) {
    const TNameValueList Drugs(Case.Drugs);
    const TNameValueList Results(Case.Results);
    const std::string Text = BuildNewRxResultXml(&Drugs, &Results, Case.ImageId);
    EXPECT_EQ(Text, Case.Expected) << Case.What;
    pugi::xml_document Doc;
    // Parsing each golden text back shows the escaping left it well-formed, which a string
    // comparison alone would not prove.
    EXPECT_TRUE(Doc.load_string(Text.c_str())) << Case.What;
  }
}

TEST(KrollResultXml, NewRxReplyParsesBackToTheSameValues) {
  const std::string Json = "{\"todoid\":\"9\",\"note\":\"a<b & c>'d'\"}";
  const TNameValueList Drugs({TNameValueList({"todoid=9", "todojson=" + Json}).CommaText()});
  pugi::xml_document Doc;
  // A null results list behaves like a drug with no result line: the message is empty and the
  // status is NotAccepted.
  ASSERT_TRUE(Doc.load_string(BuildNewRxResultXml(&Drugs, nullptr, 0).c_str()));
  const pugi::xml_node Row = Doc.select_node("//row").node();
  EXPECT_EQ(std::string(Row.attribute("todojson").value()), Json);
  EXPECT_EQ(std::string(Row.attribute("message").value()), "");
  EXPECT_EQ(std::string(Row.attribute("insertstatus").value()), "NotAccepted");
}

TEST(KrollResultXml, MissingListsGiveNoRowsOrEmptyMessages) {
  // Without a drug list there are no rows at all, whatever the image id.
  EXPECT_EQ(BuildNewRxResultXml(nullptr, nullptr, 3), kDecl + "<jsonrx><newrx></newrx></jsonrx>");
}

TEST(KrollResultXml, TodoDocumentGoldenTexts) {
  const std::string Empty = kDecl + "<todoapi><todo/></todoapi>";
  EXPECT_EQ(BuildTodoXml(nullptr), Empty);
  const TNameValueList NoId({"rxnum=5", "filled.rxnum=6"});
  EXPECT_EQ(BuildTodoXml(&NoId), Empty);

  // In the output, pending.drgid and pending.mixid lose their prefix, filled.x becomes filledx,
  // and id is written as Id. The expected text fixes the attribute order.
  const TNameValueList Full({"id=101",
                             "origrxnum=1",
                             "rxnum=2",
                             "patid=3",
                             "docid=4",
                             "pending.drgid=5",
                             "pending.mixid=6",
                             "pendingnewrxid=7",
                             "workorderid=8",
                             "workorderid_specified=True",
                             "resolved=True",
                             "resolvedtype=1",
                             "status=2",
                             "type=3",
                             "filled.rxid=11",
                             "filled.rxnum=12",
                             "filled.origrxnum=13",
                             "filled.patid=14",
                             "filled.docid=15",
                             "filled.drgid=16",
                             "filled.mixid=17",
                             "filled.qty=18.5",
                             "filled.authorizedqty=19",
                             "filled.remainingqty=20",
                             "filled.dayssupply=21",
                             "filled.sig=TAKE \"1\" & 'GO'",
                             "filled.sigexpansion=<x>",
                             "filled.status=1",
                             "filled.filldate=2024-01-02"});
  EXPECT_EQ(
      BuildTodoXml(&Full),
      kDecl +
          "<todoapi><todo Id=\"101\" origrxnum=\"1\" rxnum=\"2\" patid=\"3\" docid=\"4\" "
          "drgid=\"5\" "
          "mixid=\"6\" pendingnewrxid=\"7\" workorderid=\"8\" workorderid_specified=\"True\" "
          "resolved=\"True\" resolvedtype=\"1\" status=\"2\" type=\"3\" filledrxid=\"11\" "
          "filledrxnum=\"12\" filledorigrxnum=\"13\" filledpatid=\"14\" filleddocid=\"15\" "
          "filleddrgid=\"16\" filledmixid=\"17\" filledqty=\"18.5\" filledauthorizedqty=\"19\" "
          "filledremainingqty=\"20\" filleddayssupply=\"21\" filledsig=\"TAKE &quot;1&quot; &amp; "
          "&apos;GO&apos;\" filledsigexpansion=\"&lt;x&gt;\" filledstatus=\"1\" "
          "filledfilldate=\"2024-01-02\"/></todoapi>");

  // "ID=7" still supplies the id because names are matched without regard to case. All 29
  // attributes are written even when their values are empty.
  const TNameValueList Sparse({"ID=7"});
  const std::string Text = BuildTodoXml(&Sparse);
  pugi::xml_document Doc;
  ASSERT_TRUE(Doc.load_string(Text.c_str()));
  const pugi::xml_node Todo = Doc.select_node("//todo").node();
  EXPECT_EQ(std::string(Todo.attribute("Id").value()), "7");
  EXPECT_FALSE(Todo.attribute("filledfilldate").empty());  // written even when empty
  EXPECT_EQ(std::distance(Todo.attributes_begin(), Todo.attributes_end()), 29);
}

}  // namespace
}  // namespace orv
