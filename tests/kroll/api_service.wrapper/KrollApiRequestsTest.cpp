// The request family as a whole: all 44 messages registered under their full and short
// names with their field counts, the four enumerations registered under none, and a
// new-Rx to-do request making the trip a sender and Kroll's reader make.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest_Unit.h"
#include "kroll/api_service.wrapper/KrollApiCatalogue.h"
#include "kroll/api_service.wrapper/KrollApiRegistration.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"

namespace orv {

namespace {

// Returns a lowercase copy of Text; each char is cast to unsigned char before std::tolower,
// because passing a negative char value to std::tolower is undefined behaviour.
std::string Lower(std::string Text) {
  for (char& Ch : Text) Ch = static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
  return Text;
}

}  // namespace

// Each row gives a full name and its field count. The message must be creatable by that full name
// and by its lowercased short name, must report the short name both times, and must be listed in
// the catalogue with the same count.
TEST(KrollApiRegistration, The44RequestFamilyMessagesWithTheirFieldCounts) {
  struct TRow {
    const char* FullName;
    int Fields;
  };
  const std::vector<TRow> Rows = {
      {"Kroll.Pharmacy.Api.SearchCriteria.RxSearchCriteria", 30},
      {"Kroll.Pharmacy.Api.SearchOptions.RxSearchOptions", 21},
      {"Kroll.Pharmacy.Api.Messages.SearchRxRequest", 2},
      {"Kroll.Pharmacy.Api.Messages.SearchRxResponse", 1},
      {"Kroll.Pharmacy.Api.SearchCriteria.PatSearchCriteria", 66},
      {"Kroll.Pharmacy.Api.SearchOptions.PatSearchOptions", 23},
      {"Kroll.Pharmacy.Api.Messages.SearchPatRequest", 2},
      {"Kroll.Pharmacy.Api.Messages.SearchPatResponse", 1},
      {"Kroll.Pharmacy.Api.SearchCriteria.ToDoSearchCriteria", 58},
      {"Kroll.Pharmacy.Api.SearchOptions.ToDoSearchOptions", 2},
      {"Kroll.Pharmacy.Api.Messages.SearchToDoRequest", 2},
      {"Kroll.Pharmacy.Api.Messages.SearchToDoResponse", 1},
      {"Kroll.Pharmacy.Api.SearchCriteria.AdtSearchCriteria", 5},
      {"Kroll.Pharmacy.Api.SearchOptions.AdtSearchOptions", 7},
      {"Kroll.Pharmacy.Api.Messages.SearchAdtRequest", 2},
      {"Kroll.Pharmacy.Api.Messages.SearchAdtResponse", 1},
      {"Kroll.Pharmacy.Api.ActionData.SubmitAdtRequestData", 13},
      {"Kroll.Pharmacy.Api.Messages.SubmitAdtRequest", 1},
      {"Kroll.Pharmacy.Api.ActionData.SubmitAdtResponseData", 4},
      {"Kroll.Pharmacy.Api.Messages.SubmitAdtResponse", 1},
      {"Kroll.Pharmacy.Api.SearchCriteria.DocSearchCriteria", 34},
      {"Kroll.Pharmacy.Api.SearchOptions.DocSearchOptions", 7},
      {"Kroll.Pharmacy.Api.Messages.SearchDocRequest", 2},
      {"Kroll.Pharmacy.Api.Messages.SearchDocResponse", 1},
      {"Kroll.Pharmacy.Api.SearchCriteria.DrgSearchCriteria", 66},
      {"Kroll.Pharmacy.Api.SearchOptions.DrgSearchOptions", 11},
      {"Kroll.Pharmacy.Api.Messages.SearchDrgRequest", 2},
      {"Kroll.Pharmacy.Api.Messages.SearchDrgResponse", 1},
      {"Kroll.Pharmacy.Api.SearchCriteria.DrgMixSearchCriteria", 30},
      {"Kroll.Pharmacy.Api.SearchOptions.DrgMixSearchOptions", 6},
      {"Kroll.Pharmacy.Api.Messages.SearchDrgMixRequest", 2},
      {"Kroll.Pharmacy.Api.Messages.SearchDrgMixResponse", 1},
      {"Kroll.Pharmacy.Api.SearchCriteria.ScriptImageSearchCriteria", 12},
      {"Kroll.Pharmacy.Api.SearchOptions.ScriptImageSearchOptions", 1},
      {"Kroll.Pharmacy.Api.Messages.SearchScriptImageRequest", 2},
      {"Kroll.Pharmacy.Api.Messages.SearchScriptImageResponse", 1},
      {"Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest", 1},
      {"Kroll.Pharmacy.Api.ActionData.CreateToDoNewRxRequestData", 91},
      {"Kroll.Pharmacy.Api.Messages.CreateToDoNewRxResponse", 1},
      {"Kroll.Pharmacy.Api.ActionData.CreateToDoNewRxResponseData", 8},
      {"Kroll.Pharmacy.Api.Messages.CreateScriptImageRequest", 1},
      {"Kroll.Pharmacy.Api.ActionData.CreateScriptImageRequestData", 19},
      {"Kroll.Pharmacy.Api.Messages.CreateScriptImageResponse", 1},
      {"Kroll.Pharmacy.Api.ActionData.CreateScriptImageResponseData", 4},
  };
  // Keeps the table in step with the count in the test's name, so a dropped or duplicated row
  // fails here rather than passing unnoticed.
  ASSERT_EQ(Rows.size(), 44u);
  // Each test registers the messages itself before any lookup, so no test depends on another
  // having run first.
  RegisterKrollApiMessages();
  for (const TRow& Row : Rows) {
    // Adds the full name to every failure reported inside the loop, which says which of the 44
    // rows failed.
    SCOPED_TRACE(Row.FullName);
    std::string Package, ShortName;
    // ShortName is the name the created message must report, and its lowercase form is the second
    // name that must create the message.
    SplitProtoMessageName(Row.FullName, Package, ShortName);
    auto ByFullName = CreateProtoMessageByName(Row.FullName, "");
    ASSERT_NE(ByFullName, nullptr);
    EXPECT_EQ(ByFullName->NameOfProtoMessage(), ShortName);
    // The short name goes in lowercase, so this lookup must succeed without the capitals the
    // message reports.
    auto ByShortName = CreateProtoMessageByName(Lower(ShortName), "");
    ASSERT_NE(ByShortName, nullptr);
    EXPECT_EQ(ByShortName->NameOfProtoMessage(), ShortName);
    const TKrollMessageInfo* Info = nullptr;
    // A linear scan of the catalogue that keeps the last entry whose full name matches; Info stays
    // null if none does, and the assert below fails.
    for (const TKrollMessageInfo* Item : KrollApiMessageCatalogue()) {
      if (std::string(Item->FullName) == Row.FullName) Info = Item;
    }
    ASSERT_NE(Info, nullptr);
    EXPECT_EQ(Info->FieldCount, Row.Fields);
  }
}

// Each enumeration must be in the enum catalogue with its bit width, signedness and value count.
// Neither its type name nor its catalogue Name may create a message.
TEST(KrollApiRegistration, TheFourRequestFamilyEnumerationsAreNotRegistered) {
  struct TRow {
    const char* Module;
    int Bits;
    bool Signed;
    int Values;
  };
  const std::vector<TRow> Rows = {
      {"Kroll.Pharmacy.Api.SearchCriteria.StringComparisonOperator_Enum_Unit", 8, true, 0},
      {"Kroll.Pharmacy.Api.ActionData.SubmitAdtResponseType_Enum_Unit", 8, false, 18},
      {"Kroll.Pharmacy.Api.ActionData.CreateToDoNewRxResponseType_Enum_Unit", 8, false, 25},
      {"Kroll.Pharmacy.Api.ActionData.CreateScriptImageResponseType_Enum_Unit", 8, false, 8},
  };
  RegisterKrollApiMessages();
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Module);
    const TKrollEnumInfo* Found = nullptr;
    for (const TKrollEnumInfo& Info : KrollApiEnumCatalogue()) {
      if (std::string(Info.Module) == Row.Module) Found = &Info;
    }
    ASSERT_NE(Found, nullptr);
    EXPECT_EQ(Found->Bits, Row.Bits);
    EXPECT_EQ(Found->Signed, Row.Signed);
    EXPECT_EQ(Found->ValueCount, Row.Values);
    std::string Type = Row.Module;
    // Removes the trailing "_Enum_Unit", so
    // "Kroll.Pharmacy.Api.ActionData.SubmitAdtResponseType_Enum_Unit" becomes
    // "Kroll.Pharmacy.Api.ActionData.SubmitAdtResponseType" before the lookup below.
    Type.resize(Type.size() - std::string("_Enum_Unit").size());
    EXPECT_EQ(CreateProtoMessageByName(Type, ""), nullptr);
    EXPECT_EQ(CreateProtoMessageByName(Found->Name, ""), nullptr);
  }
}

TEST(TCreateToDoNewRxRequest, ARequestWithTwoFilledFieldsRoundTrips) {
  RegisterKrollApiMessages();
  TCreateToDoNewRxRequest Request;
  // The request holds its data as an owned sub-record, which is created here before its two fields
  // are set.
  Request.RequestData = std::make_unique<TCreateToDoNewRxRequestData>();
  Request.RequestData->Sig = "1 CAP TID x 7 DAYS";
  Request.RequestData->DispQty = 21.5;

  const TBytes Wire = Request.Encode();
  // The encoded size is checked exactly, so one extra or missing byte anywhere fails the test.
  EXPECT_EQ(Wire.size(), 404u + 18u);
  // Only the two fields differ from a request left at its defaults.
  const auto Want = test::WireFields(TCreateToDoNewRxRequestData().Encode());
  const auto Got = test::WireFields(Request.RequestData->Encode());
  // Both encodings must carry the same field numbers in the same order, so filling two fields
  // neither adds nor drops a field.
  ASSERT_EQ(test::NumbersOf(Got), test::NumbersOf(Want));
  for (size_t Index = 0; Index < Got.size(); ++Index) {
    // Fields 37 and 38 must differ from the default encoding, and every other field must match it
    // in payload and varint value.
    const bool Filled = Got[Index].Num == 37 || Got[Index].Num == 38;
    EXPECT_EQ(Got[Index].Payload == Want[Index].Payload && Got[Index].Value == Want[Index].Value,
              !Filled)
        << "field " << Got[Index].Num;
  }

  // The copy is made the way the receiving side makes it: looked up in the registry by the name
  // the request reports, then decoded.
  auto Answer = CreateProtoMessageByName(Request.NameOfProtoMessage(), "");
  ASSERT_NE(Answer, nullptr);
  Answer->Decode(Wire);
  // A reference dynamic_cast throws std::bad_cast if the registry built some other type, and that
  // fails the test.
  auto& Copy = dynamic_cast<TCreateToDoNewRxRequest&>(*Answer);
  ASSERT_NE(Copy.RequestData, nullptr);
  EXPECT_EQ(Copy.RequestData->Sig, "1 CAP TID x 7 DAYS");
  EXPECT_EQ(Copy.RequestData->DispQty, 21.5);
  // The test sets DispQty without its Specified flag, and the decoded copy keeps the flag false.
  EXPECT_FALSE(Copy.RequestData->DispQtySpecified);
  // The sender never touched SharedDBStoreId, its flag or RxStatus, but the copy must still hold
  // these values after the round trip.
  EXPECT_EQ(Copy.RequestData->SharedDBStoreId, 1);
  EXPECT_TRUE(Copy.RequestData->SharedDBStoreIdSpecified);
  EXPECT_EQ(Copy.RequestData->RxStatus, rxstatusRxStatusFill);
  EXPECT_EQ(Copy.RequestData->SharedDBStoreCentralMaintLink, nullptr);
  // Re-encoding the copy must give the received bytes again, so decoding dropped nothing the
  // encoder wrote.
  EXPECT_EQ(Copy.Encode(), Wire);
}

}  // namespace orv
