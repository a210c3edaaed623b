/*
 * Tests the fax work-item data model. State and source names parse in any case, with unknown text
 * falling back to None or Unknown. TFaxInfo converts to a full JSON form and a shorter summary
 * form, each with a fixed key order, and multi-line texts travel as one-line Base64.
 * FaxInfoFromJSON accepts loose value forms but throws EConvertError naming the first field that
 * does not convert. Fields outside the full form are ignored on reading. GetRequestFromJSON fills
 * in defaults for missing or null keys.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/DataModel.h"
#include "platform/DateTime.h"

namespace orv {

namespace {

using TJson = nlohmann::json;

TDateTime LocalTime(int Year, int Month, int Day, int Hour = 0, int Minute = 0, int Second = 0) {
  // value() unwraps the encoded result, so the helper is only meant for valid dates.
  return EncodeDateTime(Year, Month, Day, Hour, Minute, Second).value();
}

// Lists the keys in the order the ordered JSON object keeps them, so tests can check key order as
// well as key names.
std::vector<std::string> Keys(const nlohmann::ordered_json& Obj) {
  std::vector<std::string> Out;
  for (const auto& [Key, Value] : Obj.items()) Out.push_back(Key);
  return Out;
}

// Every field that the full JSON form carries.
void ExpectSameJsonFields(const TFaxInfo& Expected, const TFaxInfo& Actual) {
  EXPECT_EQ(Actual.GetName(), Expected.GetName());
  EXPECT_EQ(Actual.Notes, Expected.Notes);
  EXPECT_EQ(Actual.GetScannerStatus(), Expected.GetScannerStatus());
  EXPECT_EQ(Actual.ScannerReport, Expected.ScannerReport);
  EXPECT_EQ(Actual.GetUplinkStatus(), Expected.GetUplinkStatus());
  EXPECT_EQ(Actual.UplinkMessage, Expected.UplinkMessage);
  EXPECT_EQ(Actual.TodoIds, Expected.TodoIds);
  EXPECT_EQ(Actual.TodoJson, Expected.TodoJson);
  EXPECT_EQ(Actual.KrollImageID, Expected.KrollImageID);
  EXPECT_EQ(Actual.CallerNumber, Expected.CallerNumber);
  EXPECT_EQ(Actual.FaxNumber, Expected.FaxNumber);
  EXPECT_EQ(Actual.FaxDate, Expected.FaxDate);
  EXPECT_EQ(Actual.GetDocumentID(), Expected.GetDocumentID());
  EXPECT_EQ(Actual.PageCount, Expected.PageCount);
  EXPECT_EQ(Actual.PageText, Expected.PageText);
  EXPECT_EQ(Actual.Filename, Expected.Filename);
  EXPECT_EQ(Actual.SourceFilename, Expected.SourceFilename);
  EXPECT_EQ(Actual.State, Expected.State);
  EXPECT_EQ(Actual.GetRetryCount(), Expected.GetRetryCount());
}

// Appends numbered lines until there are at least 100 characters, cuts to 98 and adds CR LF. The
// result is exactly 100 characters, with CR LF breaks inside and at the end.
std::string ReportWithCrLf() {
  std::string Text;
  while (Text.size() < 100) Text += "line " + std::to_string(Text.size()) + "\r\n";
  return Text.substr(0, 98) + "\r\n";
}

}  // namespace

TEST(DataModel, FaxStateNamesRoundTripAndIgnoreCase) {
  for (TFaxState State :
       {TFaxState::None, TFaxState::Queued, TFaxState::OCR, TFaxState::Uplink, TFaxState::Done}) {
    EXPECT_EQ(StrToFaxState(FaxStateToStr(State)), State) << FaxStateToStr(State);
  }
  const struct {
    const char* Text;
    TFaxState Expected;
  } Cases[] = {
      {"uplink", TFaxState::Uplink}, {"QUEUED", TFaxState::Queued}, {"ocr", TFaxState::OCR},
      {"dOnE", TFaxState::Done},     {"None", TFaxState::None},     {"Processing", TFaxState::None},
      {"", TFaxState::None},         {" Done", TFaxState::None},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(StrToFaxState(Case.Text), Case.Expected) << '"' << Case.Text << '"';
  EXPECT_EQ(FaxStateToStr(TFaxState::OCR), "OCR");
  // A value outside the enum gives an empty name rather than throwing.
  EXPECT_EQ(FaxStateToStr(static_cast<TFaxState>(9)), "");
}

TEST(DataModel, WorkItemSourceNamesRoundTripAndUnknownOtherwise) {
  const struct {
    TWorkItemSource Source;
    const char* Name;
  } Stored[] = {
      {TWorkItemSource::wsUnknown, "Unknown"},
      {TWorkItemSource::wsSRFax, "SRFax"},
      {TWorkItemSource::wsEFax, "EFax"},
      {TWorkItemSource::wsImageFile, "ImageFile"},
      {TWorkItemSource::wsRingCentral, "RingCentral"},
  };
  for (const auto& Case : Stored) {
    EXPECT_EQ(WorkItemSourceName(Case.Source), Case.Name);
    EXPECT_EQ(ParseWorkItemSource(Case.Name), Case.Source) << Case.Name;
  }
  const struct {
    const char* Text;
    TWorkItemSource Expected;
  } Parsed[] = {
      {"ringcentral", TWorkItemSource::wsRingCentral},
      {"SRFAX", TWorkItemSource::wsSRFax},
      {"efax", TWorkItemSource::wsEFax},
      {"imagefile", TWorkItemSource::wsImageFile},
      {"", TWorkItemSource::wsUnknown},
      {"Fax", TWorkItemSource::wsUnknown},
      {"Image File", TWorkItemSource::wsUnknown},
      {"RingCentral ", TWorkItemSource::wsUnknown},
  };
  for (const auto& Case : Parsed) {
    EXPECT_EQ(ParseWorkItemSource(Case.Text), Case.Expected) << '"' << Case.Text << '"';
  }
  // As with states, a source value outside the enum has an empty name.
  EXPECT_EQ(WorkItemSourceName(static_cast<TWorkItemSource>(7)), "");
}

TEST(DataModel, NewItemHasTheConstructorDefaults) {
  TFaxInfo Item;
  EXPECT_EQ(Item.State, TFaxState::None);
  EXPECT_EQ(Item.Source, TWorkItemSource::wsUnknown);
  EXPECT_EQ(Item.GetQueueState(), TQueueState::Pickup);
  EXPECT_EQ(Item.GetSchedule(), TDateTime{});
  // The default schedule is the zero date, so a new item is due for pickup at once.
  EXPECT_TRUE(Item.IsDueForPickup(std::chrono::system_clock::now()));

  const auto Json = FaxInfoToJSON(Item);
  EXPECT_EQ(Json["ScannerStatus"], 0);
  EXPECT_EQ(Json["ScannerReport"], "");
  EXPECT_EQ(Json["DocumentID"], "");
  // The zero TDateTime prints as 30-12-1899; the reader maps that text back to TDateTime{}.
  EXPECT_EQ(Json["FaxDate"], "30-12-1899");
  EXPECT_EQ(Json["State"], "None");
  EXPECT_EQ(Json["RetryCount"], 0);
}

TEST(DataModel, FullFormHasTheKeysInOrderAndNothingElse) {
  TFaxInfo Item;
  // Image, RowID and SourcePath are set only to show that the full form leaves them out.
  Item.Image = {1, 2, 3};
  Item.RowID = 5;
  Item.SourcePath = "/in/a.pdf";
  const std::vector<std::string> Expected = {
      "Name",          "Notes",          "ScannerStatus", "ScannerReport", "UplinkStatus",
      "UplinkMessage", "TodoIds",        "TodoJson",      "KrollImageID",  "CallerNumber",
      "FaxNumber",     "FaxDate",        "DocumentID",    "PageCount",     "PageText",
      "Filename",      "SourceFilename", "State",         "RetryCount"};
  EXPECT_EQ(Keys(FaxInfoToJSON(Item)), Expected);
}

TEST(DataModel, FullFormRoundTripsOverATableOfItems) {
  struct TCase {
    const char* Title;
    void (*Fill)(TFaxInfo&);
  };
  const TCase Cases[] = {
      {"new item", [](TFaxInfo&) {}},
      {"report with CR LF breaks",
       [](TFaxInfo& Item) {
         Item.ScannerReport = ReportWithCrLf();
         Item.SetScannerStatus(true);
         Item.SetDocumentID("0F8FAD5B-D9CB-469F-A165-70867728950E");
       }},
      {"every field, date with a time",
       [](TFaxInfo& Item) {
         Item.SetName("Überweisung – 処方箋.pdf");
         Item.Notes = "Fax processed";
         Item.SetUplinkStatus(true);
         Item.UplinkMessage = "<jsonrx><newrx><row todoid=\"7\"/></newrx></jsonrx>";
         Item.TodoIds = "7,9";
         Item.TodoJson = R"({"todoids":"7,9","review_required":false})";
         Item.KrollImageID = -1;
         Item.CallerNumber = "+1 (416) 555-0100";
         Item.FaxNumber = "4165550199";
         Item.FaxDate = LocalTime(2024, 1, 31, 14, 5, 9);
         Item.PageCount = 12;
         Item.PageText = "Rx: Amoxicillin 500 mg\n\tTID x 10 days";
         Item.Filename = "scan.pdf";
         Item.SourceFilename = "scan.tif";
         Item.State = TFaxState::Uplink;
         Item.SetRetryCount(3);
       }},
      {"date at midnight", [](TFaxInfo& Item) { Item.FaxDate = LocalTime(2023, 12, 1); }},
      {"done, earliest fax date", [](TFaxInfo& Item) {
         Item.FaxDate = LocalTime(1900, 3, 1, 0, 0, 1);
         Item.State = TFaxState::Done;
       }}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Title);
    TFaxInfo Item;
    Case.Fill(Item);
    // Each case is dumped to text and parsed back, so the check covers what is written, not just
    // the JSON object in memory.
    const std::string Text = FaxInfoToJSON(Item).dump();
    const auto Back = FaxInfoFromJSON(TJson::parse(Text));
    ExpectSameJsonFields(Item, *Back);
    // The escaped newline is looked for in the dumped text. Its absence shows that multi-line
    // fields were Base64-encoded rather than escaped.
    EXPECT_EQ(Text.find("\\n"), std::string::npos) << "multi-line texts travel as one-line Base64";
  }
}

TEST(DataModel, FaxDateTextLeavesTheTimeOutAtMidnight) {
  TFaxInfo Item;
  Item.FaxDate = LocalTime(2024, 1, 5);
  // The time part is written only when it is not exactly midnight.
  EXPECT_EQ(FaxInfoToJSON(Item)["FaxDate"], "05-01-2024");
  Item.FaxDate = LocalTime(2024, 1, 5, 9, 7, 0);
  EXPECT_EQ(FaxInfoToJSON(Item)["FaxDate"], "05-01-2024 09:07:00");
}

TEST(DataModel, LongReportBase64HasNoLineBreak) {
  const std::string Report(500, 'x');
  const std::string Encoded = EncodeTextBase64(Report);
  EXPECT_EQ(Encoded.find('\n'), std::string::npos);
  EXPECT_EQ(Encoded.find('\r'), std::string::npos);
  EXPECT_EQ(EncodeTextBase64(""), "");
  // The empty string encodes to the empty string, so an empty report stays empty in the form.
  EXPECT_EQ(EncodeTextBase64("1"), "MQ==");
  TFaxInfo Item;
  Item.ScannerReport = ReportWithCrLf();
  EXPECT_EQ(FaxInfoToJSON(Item)["ScannerReport"].get<std::string>().find_first_of("\r\n"),
            std::string::npos);
}

TEST(DataModel, SummaryReducesLongTextsToAFlag) {
  TFaxInfo Item;
  Item.ScannerReport = "x";
  Item.PageText = "page text";
  Item.TodoJson = "{}";
  Item.KrollImageID = 4;
  const auto Row = FaxInfoToSummaryJSON(Item);
  EXPECT_EQ(Row["ScannerReport"], "MQ==");
  EXPECT_EQ(Row["UplinkMessage"], "");
  EXPECT_EQ(Row["PageText"], "");
  EXPECT_FALSE(Row.contains("TodoJson"));
  EXPECT_FALSE(Row.contains("KrollImageID"));
  const std::vector<std::string> Expected = {
      "Name",          "Notes",     "ScannerStatus", "ScannerReport", "UplinkStatus",
      "UplinkMessage", "TodoIds",   "CallerNumber",  "FaxNumber",     "FaxDate",
      "DocumentID",    "PageCount", "PageText",      "Filename",      "SourceFilename",
      "State",         "RetryCount"};
  EXPECT_EQ(Keys(Row), Expected);
}

TEST(DataModel, ListIsSummaryRowsInListOrder) {
  TFaxInfoList List;
  for (const char* Id : {"B", "A", "C"}) {
    List.push_back(std::make_unique<TFaxInfo>());
    List.back()->SetDocumentID(Id);
    List.back()->UplinkMessage = "long message";
  }
  // Rows keep the list's own order, B, A, C, with no sorting. Each row uses the summary form, so
  // the long UplinkMessage becomes the flag.
  const auto Rows = FaxInfoListToJSON(List);
  ASSERT_EQ(Rows.size(), 3u);
  EXPECT_EQ(Rows[0]["DocumentID"], "B");
  EXPECT_EQ(Rows[1]["DocumentID"], "A");
  EXPECT_EQ(Rows[2]["DocumentID"], "C");
  EXPECT_EQ(Rows[2]["UplinkMessage"], "MQ==");
  EXPECT_EQ(FaxInfoListToJSON({}).dump(), "[]");
}

TEST(DataModel, ReaderAcceptsTheLooseValueForms) {
  const struct {
    const char* Json;
    void (*Check)(const TFaxInfo&);
  } Cases[] = {
      {R"({"ScannerStatus":1})", [](const TFaxInfo& I) { EXPECT_TRUE(I.GetScannerStatus()); }},
      {R"({"ScannerStatus":-3})", [](const TFaxInfo& I) { EXPECT_TRUE(I.GetScannerStatus()); }},
      {R"({"ScannerStatus":"TRUE"})", [](const TFaxInfo& I) { EXPECT_TRUE(I.GetScannerStatus()); }},
      {R"({"ScannerStatus":"0"})", [](const TFaxInfo& I) { EXPECT_FALSE(I.GetScannerStatus()); }},
      {R"({"UplinkStatus":true})", [](const TFaxInfo& I) { EXPECT_TRUE(I.GetUplinkStatus()); }},
      {R"({"UplinkStatus":"False"})", [](const TFaxInfo& I) { EXPECT_FALSE(I.GetUplinkStatus()); }},
      {R"({"KrollImageID":"42"})", [](const TFaxInfo& I) { EXPECT_EQ(I.KrollImageID, 42); }},
      {R"({"PageCount":7.0})", [](const TFaxInfo& I) { EXPECT_EQ(I.PageCount, 7); }},
      {R"({"RetryCount":" -2"})", [](const TFaxInfo& I) { EXPECT_EQ(I.GetRetryCount(), -2); }},
      {R"({"Name":123})", [](const TFaxInfo& I) { EXPECT_EQ(I.GetName(), "123"); }},
      {R"({"FaxNumber":4165550199})",
       [](const TFaxInfo& I) { EXPECT_EQ(I.FaxNumber, "4165550199"); }},
      {R"({"FaxDate":"5-1-2024 9:07"})",
       [](const TFaxInfo& I) { EXPECT_EQ(I.FaxDate, LocalTime(2024, 1, 5, 9, 7, 0)); }},
      {R"({"FaxDate":"30-12-1899"})", [](const TFaxInfo& I) { EXPECT_EQ(I.FaxDate, TDateTime{}); }},
      {R"({"State":"uplink"})", [](const TFaxInfo& I) { EXPECT_EQ(I.State, TFaxState::Uplink); }},
      {R"({"State":"Processing"})", [](const TFaxInfo& I) { EXPECT_EQ(I.State, TFaxState::None); }},
      {R"({"Image":"JVBERi0="})",
       [](const TFaxInfo& I) {
         EXPECT_EQ(I.Image, (TBytes{'%', 'P', 'D', 'F', '-'}));
       }},
      {R"({"PageText":"w7w="})", [](const TFaxInfo& I) { EXPECT_EQ(I.PageText, "\xC3\xBC"); }},
      {R"({})", [](const TFaxInfo& I) {
         EXPECT_EQ(I.GetDocumentID(), "");
         EXPECT_EQ(I.State, TFaxState::None);
         EXPECT_TRUE(I.Image.empty());
       }}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Json);
    const auto Item = FaxInfoFromJSON(TJson::parse(Case.Json));
    ASSERT_NE(Item, nullptr);
    Case.Check(*Item);
  }
}

TEST(DataModel, ReaderRaisesOnTheFirstValueThatDoesNotConvert) {
  const struct {
    const char* Json;
    const char* Key;  // named in the message
  } Cases[] = {
      {R"({"FaxDate":"31-02-2024"})", "FaxDate"},
      {R"({"FaxDate":"2024-01-05"})", "FaxDate"},
      {R"({"FaxDate":"05-01-24"})", "FaxDate"},
      {R"({"FaxDate":"05-01-2024 25:00:00"})", "FaxDate"},
      {R"({"FaxDate":"05-01-202412:00"})", "FaxDate"},
      {R"({"FaxDate":"05-01-2024 12"})", "FaxDate"},
      {R"({"ScannerStatus":"yes"})", "ScannerStatus"},
      {R"({"ScannerStatus":0.5})", "ScannerStatus"},
      {R"({"UplinkStatus":null})", "UplinkStatus"},
      {R"({"KrollImageID":1.5})", "KrollImageID"},
      {R"({"PageCount":"abc"})", "PageCount"},
      {R"({"RetryCount":3000000000})", "RetryCount"},
      {R"({"RetryCount":true})", "RetryCount"},
      {R"({"Name":true})", "Name"},
      {R"({"Notes":null})", "Notes"},
      {R"({"TodoJson":{"todoids":""}})", "TodoJson"},
      {R"({"ScannerReport":"not base64!"})", "ScannerReport"},
      {R"({"Image":"@@@@"})", "Image"},
      {R"({"Name":"ok","PageCount":[1]})", "PageCount"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Json);
    try {
      FaxInfoFromJSON(TJson::parse(Case.Json));
      ADD_FAILURE() << "no error raised";
    } catch (const EConvertError& Error) {
      EXPECT_NE(std::string(Error.what()).find(Case.Key), std::string::npos) << Error.what();
    }
  }
  try {
    // The offending 100,000-character value is quoted only in part, so the message stays under 200
    // characters.
    FaxInfoFromJSON(TJson{{"Notes", TJson{{"body", std::string(100000, 'x')}}}});
    ADD_FAILURE() << "no error raised";
  } catch (const EConvertError& Error) {
    EXPECT_LT(std::string(Error.what()).size(), 200u) << "a large value is quoted only in part";
  }
  // Anything other than a JSON object is rejected outright.
  EXPECT_THROW(FaxInfoFromJSON(TJson::array()), EConvertError);
  EXPECT_THROW(FaxInfoFromJSON(TJson("text")), EConvertError);
}

TEST(DataModel, ReaderKeepsUndecodableReportBytesWritable) {
  const std::string Bytes = "ok \xFF\xFE end \xE2\x82";
  const auto Item = FaxInfoFromJSON(TJson{{"ScannerReport", EncodeTextBase64(Bytes)}});
  // Each byte that is not valid UTF-8 becomes one U+FFFD, including both bytes of the cut-off
  // sequence. Otherwise dump would throw on the invalid bytes.
  EXPECT_EQ(Item->ScannerReport, "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_NO_THROW(FaxInfoToJSON(*Item).dump());
}

TEST(DataModel, ReaderIgnoresFieldsTheFullFormDoesNotCarry) {
  const auto Item = FaxInfoFromJSON(nlohmann::ordered_json{{"RowID", 9},
                                                           {"Source", "SRFax"},
                                                           {"QueueState", 2},
                                                           {"Schedule", "01-01-2030"},
                                                           {"AllowDuplicateUplink", 1}});
  // RowID, Source, QueueState, Schedule and AllowDuplicateUplink are not in the full form, so
  // their given values are ignored and the defaults stay.
  EXPECT_EQ(Item->RowID, 0);
  EXPECT_EQ(Item->Source, TWorkItemSource::wsUnknown);
  EXPECT_EQ(Item->GetQueueState(), TQueueState::Pickup);
  EXPECT_EQ(Item->GetSchedule(), TDateTime{});
  EXPECT_FALSE(Item->AllowDuplicateUplink);
}

TEST(DataModel, GetRequestTakesDefaultsForMissingAndNull) {
  // A null Offset gets the same default as a missing key, 0.
  const auto Request = GetRequestFromJSON(TJson::parse(R"({"Offset":null,"Search":"smith"})"));
  EXPECT_EQ(Request.Offset, 0);
  EXPECT_EQ(Request.Length, 0);
  EXPECT_EQ(Request.SortOrder, "");
  EXPECT_EQ(Request.Search, "smith");

  const auto Full =
      GetRequestFromJSON(TJson::parse(R"({"Offset":"20","Length":50,"SortOrder":"desc"})"));
  EXPECT_EQ(Full.Offset, 20);
  EXPECT_EQ(Full.Length, 50);
  EXPECT_EQ(Full.SortOrder, "desc");
  EXPECT_EQ(Full.Search, "");

  // A non-object request is not an error here; every field takes its default.
  EXPECT_EQ(GetRequestFromJSON(TJson::array()).Length, 0);
  EXPECT_THROW(GetRequestFromJSON(TJson::parse(R"({"Length":"many"})")), EConvertError);
}

}  // namespace orv
