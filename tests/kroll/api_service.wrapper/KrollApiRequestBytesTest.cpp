// The byte sizes and sequences quoted for the request, response, criteria, options and
// action-data messages, as one table: each row builds a message, writes it and checks
// what was quoted of it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchAdtRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgMixRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SubmitAdtRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SubmitAdtResponse_Unit.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"
#include "kroll/link/WireTestSupport.h"

namespace orv {

namespace {

using test::Fresh;
using test::Built;
using test::ToHex;

// One table row. Case and Make are always used; each other field adds a check only when set: Size
// when not negative, Exactly and Numbers when not null, and Contains once per run. Ends is always
// checked, but its empty default matches any text.
struct TQuotedBytes {
  const char* Case;
  // Called once per row by the loop below; the message it returns is the one encoded and checked.
  std::function<std::unique_ptr<TProtoMessage>()> Make;
  // -1 leaves the size unchecked. 0 is a real check, used for requests whose parts are left null
  // and so write no bytes at all.
  int Size = -1;                           // the whole encoding's length, when quoted
  const char* Exactly = nullptr;           // the whole encoding, when quoted
  // All byte texts are compared as strings with ToHex output, so they keep its spaced two-digit
  // form, as "08 00 10 00" in the rows below.
  const char* Ends = "";                   // the encoding ends with these bytes
  std::vector<const char*> Contains = {};  // byte runs found in the encoding
  // Field numbers in the order pbReadMessage reports them, space-separated and one per occurrence,
  // so two patients give "13 13". An embedded message counts once, under its own number.
  const char* Numbers = nullptr;           // the field numbers on the wire, in order
};

// A search request holding criteria and options at their defaults.
template <class TRequest>
std::function<std::unique_ptr<TProtoMessage>()> FullSearch() {
  // Gives both parts default-constructed objects, so the row measures a request whose criteria and
  // options are present but untouched.
  return Built<TRequest>([](TRequest& Request) {
    // The pointee type is taken from each unique_ptr member, so one template serves every request
    // type whose members are named SearchCriteria and SearchOptions.
    Request.SearchCriteria = std::make_unique<typename decltype(Request.SearchCriteria)::element_type>();
    Request.SearchOptions = std::make_unique<typename decltype(Request.SearchOptions)::element_type>();
  });
}

void CollectNumber(const TpbProtoBufDecodeField& Field, std::vector<int32_t>& Numbers) {
  // Called per field as pbReadMessage walks the bytes, so Numbers keeps wire order and repeats.
  Numbers.push_back(Field.FieldNum);
}

std::string Joined(const std::vector<int32_t>& Numbers) {
  std::string Text;
  // Single spaces between numbers and none at either end: {1, 2, 13} gives "1 2 13", matching how
  // Numbers is written.
  for (int32_t Number : Numbers) Text += (Text.empty() ? "" : " ") + std::to_string(Number);
  return Text;
}

bool EndsWith(const std::string& Text, const std::string& Tail) {
  // The size test comes first so that Text.size() - Tail.size() cannot wrap around. An empty Tail
  // always returns true.
  return Text.size() >= Tail.size() && Text.compare(Text.size() - Tail.size(), Tail.size(), Tail) == 0;
}

}  // namespace

// Each row is encoded once; the checks then run on that single encoding and its hex text.
TEST(KrollApiRequestBytes, DefaultsAndQuotedEncodings) {
  // A part wrapped inside a request adds one tag byte and a length varint. So 103-byte criteria
  // give 105, and prescriber parts of 118 and 14 give 120 + 16 = 136. Drug criteria of 208 bytes
  // need a two-byte length, giving 211, plus 22 + 2 for the options.
  const std::vector<TQuotedBytes> Cases = {
      // Prescriptions
      {.Case = "new TRxSearchCriteria", .Make = Fresh<TRxSearchCriteria>(), .Size = 103},
      {.Case = "new TRxSearchOptions", .Make = Fresh<TRxSearchOptions>(), .Size = 48},
      {.Case = "TSearchRxRequest without parts", .Make = Fresh<TSearchRxRequest>(), .Size = 0},
      {.Case = "TSearchRxRequest with criteria only",
       .Make = Built<TSearchRxRequest>(
           [](TSearchRxRequest& R) { R.SearchCriteria = std::make_unique<TRxSearchCriteria>(); }),
       .Size = 105,
       .Numbers = "1"},
      {.Case = "lookup by prescription number",
       .Make = Built<TRxSearchCriteria>([](TRxSearchCriteria& C) {
         // 1234 needs two varint bytes where the default needs one, so 103 becomes 104. In the
         // next row, -1 is written in five bytes, hence 107.
         C.RxNum = 1234;
         C.RxNumSpecified = true;
       }),
       .Size = 104,
       .Contains = {"08 D2 09 10 01 18 00 20 00 28 00"}},
      {.Case = "TRxSearchCriteria with RxNum -1",
       .Make = Built<TRxSearchCriteria>([](TRxSearchCriteria& C) { C.RxNum = -1; }),
       .Size = 107,
       .Contains = {"08 FF FF FF FF 0F 10 00"}},
      // Patients
      {.Case = "new TPatSearchCriteria",
       .Make = Fresh<TPatSearchCriteria>(),
       .Size = 280,
       .Contains = {"08 00 10 00 1A 00 20 FF FF FF FF 0F 2A 00 30 FF FF FF FF 0F",
                    "B0 01 00 BA 01 00 C0 01 FF FF FF FF 0F"},
       .Numbers = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 "
                  "29 30 31 32 33 34 35 36 37 38 39 40 41 42 49 50 51 52 53 54 55 56 57 58 59 "
                  "60 61 62 63 64 65 66 67 68 69 70 71 72"},
      {.Case = "new TPatSearchOptions", .Make = Fresh<TPatSearchOptions>(), .Size = 54},
      // To-dos
      {.Case = "new TToDoSearchCriteria",
       .Make = Fresh<TToDoSearchCriteria>(),
       .Size = 195,
       .Contains = {"08 00 10 00 18 FF FF FF FF 0F 20 00", "88 02 00 90 02 00",
                    "D8 02 00 E0 02 00", "B8 03 FF FF FF FF 0F C0 03 00"}},
      {.Case = "to-do lookup by prescription number alone",
       .Make = Built<TToDoSearchCriteria>([](TToDoSearchCriteria& C) {
         // Both 5 and the true flag still fit in one byte each, so the size stays at the default
         // 195 and only the values change.
         C.RxNum = 5;
         C.RxNumSpecified = true;
       }),
       .Size = 195,
       .Contains = {"08 00 10 00 18 FF FF FF FF 0F 20 00", "88 01 05 90 01 01"}},
      {.Case = "patient search by id alone",
       .Make = Built<TPatSearchCriteria>([](TPatSearchCriteria& C) {
         // 4711 needs two varint bytes, one more than the default, so 280 becomes 281.
         C.Id = 4711;
         C.IdSpecified = true;
       }),
       .Size = 281,
       .Contains = {"08 E7 24 10 01 1A 00 20 FF FF FF FF 0F 2A 00 30 FF FF FF FF 0F 3A 00 40 FF",
                    "B0 01 00"}},
      {.Case = "new TToDoSearchOptions",
       .Make = Fresh<TToDoSearchOptions>(),
       .Exactly = "08 00 10 00"},
      // ADT search and submission
      {.Case = "new TAdtSearchCriteria",
       .Make = Fresh<TAdtSearchCriteria>(),
       .Exactly = "08 00 10 00 1A 00 22 00 2A 00"},
      {.Case = "TAdtSearchCriteria by external patient reference",
       .Make = Built<TAdtSearchCriteria>(
           [](TAdtSearchCriteria& C) { C.ExternalPatReference = "P1"; }),
       .Exactly = "08 00 10 00 1A 00 22 00 2A 02 50 31"},
      {.Case = "new TAdtSearchOptions",
       .Make = Fresh<TAdtSearchOptions>(),
       .Exactly = "08 00 10 00 18 00 20 00 28 00 30 00 38 00"},
      {.Case = "TSearchAdtRequest with both parts at their defaults",
       .Make = FullSearch<TSearchAdtRequest>(),
       .Exactly = "0A 0A 08 00 10 00 1A 00 22 00 2A 00 12 0E 08 00 10 00 18 00 20 00 28 00 30 "
                  "00 38 00"},
      {.Case = "new TSubmitAdtRequestData",
       .Make = Fresh<TSubmitAdtRequestData>(),
       .Size = 45,
       .Numbers = "1 2 3 4 5 6 7 8 9 10 11 12"},
      {.Case = "TSubmitAdtRequestData with one patient",
       .Make = Built<TSubmitAdtRequestData>(
           [](TSubmitAdtRequestData& D) { D.AdtPat.emplace_back(); }),
       .Numbers = "1 2 3 4 5 6 7 8 9 10 11 12 13"},
      {.Case = "TSubmitAdtRequestData with two patients",
       .Make = Built<TSubmitAdtRequestData>(
           [](TSubmitAdtRequestData& D) { D.AdtPat.resize(2); }),
       .Numbers = "1 2 3 4 5 6 7 8 9 10 11 12 13 13"},
      {.Case = "new TSubmitAdtResponseData",
       .Make = Fresh<TSubmitAdtResponseData>(),
       .Exactly = "08 00 10 00 18 00 20 00"},
      {.Case = "TSubmitAdtRequest without data", .Make = Fresh<TSubmitAdtRequest>(), .Size = 0},
      // Prescribers
      {.Case = "new TDocSearchCriteria",
       .Make = Fresh<TDocSearchCriteria>(),
       .Size = 118,
       .Contains = {"A8 01 FF FF FF FF 0F B0 01 00", "E0 01 FF FF FF FF 0F",
                    "90 02 FF FF FF FF 0F"},
       .Numbers = "1 2 3 4 5 6 7 8 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 39 40 41 "
                  "42 43 44 45 46 47 48"},
      {.Case = "TDocSearchCriteria with License1Specified 0",
       .Make = Built<TDocSearchCriteria>([](TDocSearchCriteria& C) {
         // This member's default is written in five bytes and 0 in one, so 118 shrinks by four to
         // 114.
         C.License1Specified = static_cast<StringComparisonOperator>(0);
       }),
       .Size = 114,
       .Contains = {"DA 01 00 E0 01 00 EA 01 00"}},
      {.Case = "new TDocSearchOptions", .Make = Fresh<TDocSearchOptions>(), .Size = 14},
      {.Case = "TSearchDocRequest with both parts at their defaults",
       .Make = FullSearch<TSearchDocRequest>(),
       .Size = 136},
      {.Case = "TSearchDocRequest without parts", .Make = Fresh<TSearchDocRequest>(), .Size = 0},
      // Drugs
      {.Case = "new TDrgSearchCriteria",
       .Make = Fresh<TDrgSearchCriteria>(),
       .Size = 208,
       .Contains = {"20 FF FF FF FF 0F", "F0 02 00 80 03 00"}},
      {.Case = "TDrgSearchCriteria with a central-maintenance link",
       .Make = Built<TDrgSearchCriteria>([](TDrgSearchCriteria& C) {
         // The link adds 7 bytes, taking 208 to 215: two tag bytes, one length byte and the
         // four-byte body seen in the quoted run.
         C.CentralMaintLink = std::make_unique<TCentralMaintLink>();
       }),
       .Size = 215,
       .Contains = {"F0 02 00 FA 02 04 08 00 10 00 80 03 00"}},
      {.Case = "TDrgSearchCriteria by brand name",
       .Make = Built<TDrgSearchCriteria>([](TDrgSearchCriteria& C) {
         // One more byte for the one-letter name, and four fewer for an operator written in one
         // byte instead of the default's five: 208 + 1 - 4 = 205.
         C.BrandName = "A";
         C.BrandNameComparisonOperator = static_cast<StringComparisonOperator>(8);
       }),
       .Size = 205,
       .Contains = {"1A 01 41 20 08 2A 00"}},
      {.Case = "new TDrgSearchOptions", .Make = Fresh<TDrgSearchOptions>(), .Size = 22},
      {.Case = "TSearchDrgRequest with both parts at their defaults",
       .Make = FullSearch<TSearchDrgRequest>(),
       .Size = 211 + 24},
      // Mixtures
      {.Case = "new TDrgMixSearchCriteria",
       .Make = Fresh<TDrgMixSearchCriteria>(),
       .Size = 85,
       .Numbers = "1 2 3 4 5 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 "
                  "30 31 32"},
      {.Case = "new TDrgMixSearchOptions", .Make = Fresh<TDrgMixSearchOptions>(), .Size = 12},
      {.Case = "TDrgMixSearchCriteria by quick code",
       .Make = Built<TDrgMixSearchCriteria>([](TDrgMixSearchCriteria& C) {
         // No size is quoted here; only the run carrying the code and its flag is checked.
         C.QuickCode = "Q";
         C.QuickCodeSpecified = true;
       }),
       .Contains = {"2A 01 51 40 01 48 00"}},
      // Script images
      {.Case = "new TScriptImageSearchCriteria",
       .Make = Fresh<TScriptImageSearchCriteria>(),
       .Size = 38},
      {.Case = "new TScriptImageSearchOptions",
       .Make = Fresh<TScriptImageSearchOptions>(),
       .Exactly = "08 01"},
      {.Case = "TSearchScriptImageRequest with both parts at their defaults",
       .Make = FullSearch<TSearchScriptImageRequest>(),
       .Size = 44,
       .Ends = "12 02 08 01"},
      // New-Rx to-do creation
      {.Case = "new TCreateToDoNewRxRequestData",
       .Make = Fresh<TCreateToDoNewRxRequestData>(),
       .Size = 401,
       .Contains = {"38 01 40 01 50 00 A8 01 00", "C0 03 01 CA 03 00"},
       .Numbers = "1 2 3 4 5 6 7 8 10 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 "
                  "39 40 41 42 43 44 45 46 47 48 49 50 51 52 55 56 57 60 61 62 63 64 70 71 72 "
                  "73 74 75 76 77 78 79 80 81 82 83 84 85 86 87 88 89 90 91 92 93 94 95 96 97 "
                  "98 99 100 101 102 103 104 105 106 107 108 109 110"},
      {.Case = "TCreateToDoNewRxRequest with default data",
       .Make = Built<TCreateToDoNewRxRequest>([](TCreateToDoNewRxRequest& R) {
         // 401 needs a two-byte length varint, 91 03, so the request is 401 + 1 + 2 = 404.
         R.RequestData = std::make_unique<TCreateToDoNewRxRequestData>();
       }),
       .Size = 404,
       .Contains = {"0A 91 03"}},
      {.Case = "TCreateToDoNewRxRequest without data",
       .Make = Fresh<TCreateToDoNewRxRequest>(),
       .Size = 0},
      {.Case = "new TCreateToDoNewRxResponseData",
       .Make = Fresh<TCreateToDoNewRxResponseData>(),
       .Size = 21,
       .Numbers = "1 2 4 5 6 7 10"},
      {.Case = "TCreateToDoNewRxResponse with default data",
       .Make = Built<TCreateToDoNewRxResponse>([](TCreateToDoNewRxResponse& R) {
         // 21 bytes of data plus one tag byte and one length byte make 23.
         R.ResponseData = std::make_unique<TCreateToDoNewRxResponseData>();
       }),
       .Size = 23},
      // Script-image creation
      {.Case = "new TCreateScriptImageRequestData",
       .Make = Fresh<TCreateScriptImageRequestData>(),
       .Size = 48,
       .Numbers = "1 2 3 4 5 6 7 8 10 11 12 13 15 16 17 18 20 21"},
      {.Case = "TCreateScriptImageRequest with default data",
       .Make = Built<TCreateScriptImageRequest>([](TCreateScriptImageRequest& R) {
         // By the same wrapping rule, 48 + 2 = 50.
         R.RequestData = std::make_unique<TCreateScriptImageRequestData>();
       }),
       .Size = 50},
      {.Case = "TCreateScriptImageRequestData with three counts by page",
       .Make = Built<TCreateScriptImageRequestData>([](TCreateScriptImageRequestData& D) {
         // Each element is written as its own field, not packed: 1 and 2 take two bytes each with
         // their tags, and 300 takes three, so the size is 48 + 7. The default encoding writes no
         // element for the empty list.
         D.ScriptCountByPage = {1, 2, 300};
       }),
       .Size = 48 + 7,
       .Contains = {"68 00 70 01 70 02 70 AC 02 78 00"}},
      {.Case = "TCreateScriptImageRequestData with a GenericLabelItem of byte 255",
       .Make = Built<TCreateScriptImageRequestData>([](TCreateScriptImageRequestData& D) {
         // The -1 is written in five bytes where the default takes one, which accounts for 52 - 48
         // = 4. Setting ScriptImageType changes a one-byte value, not the size.
         D.GenericLabelItem = static_cast<GenericLabelItem>(-1);
         D.ScriptImageType = scriptimagetypeScriptImageTypeDocOriginalRx;
       }),
       .Size = 52,
       .Contains = {"88 01 01 90 01 FF FF FF FF 0F"}},
      {.Case = "TCreateScriptImageRequestData with an image of 1,000,000 bytes",
       .Make = Built<TCreateScriptImageRequestData>([](TCreateScriptImageRequestData& D) {
         // A length of 1,000,000 needs a three-byte varint where the empty default needs one, so
         // the size is 48 + 1,000,000 + 2. At this size only the first 64 bytes reach the hex
         // text, and the quoted run lies inside them.
         D.ScriptImage.assign(1000000, 0x25);
       }),
       .Size = 48 + 1000000 + 2,
       .Contains = {"30 00 3A C0 84 3D 25 25"}},
      // The field table has four fields, 1, 2, 4 and 5, of two bytes each: 8 bytes, 10
      // inside the response (the sizes quoted with it, 6 and 8, leave the flag out).
      {.Case = "new TCreateScriptImageResponseData",
       .Make = Fresh<TCreateScriptImageResponseData>(),
       .Exactly = "08 00 10 00 20 00 28 00"},
      {.Case = "TCreateScriptImageResponse with default data",
       .Make = Built<TCreateScriptImageResponse>([](TCreateScriptImageResponse& R) {
         // The response adds a tag and a one-byte length to the 8-byte data, 10 bytes in all.
         R.ResponseData = std::make_unique<TCreateScriptImageResponseData>();
       }),
       .Exactly = "0A 08 08 00 10 00 20 00 28 00"},
  };

  for (const TQuotedBytes& Row : Cases) {
    SCOPED_TRACE(Row.Case);
    auto Message = Row.Make();
    const TBytes Wire = Message->Encode();
    // EncodeData with no buffer must report exactly the length Encode wrote, keeping the size
    // query and the writer in step.
    EXPECT_EQ(Message->EncodeData(nullptr, 0), static_cast<int32_t>(Wire.size()));
    // Encodings of 4096 bytes or more are shown only by their first 64 bytes, so Exactly, Ends and
    // Contains on such rows see just that prefix.
    const std::string Text = Wire.size() < 4096 ? ToHex(Wire) : ToHex(TBytes(Wire.begin(), Wire.begin() + 64));
    if (Row.Size >= 0) {
      EXPECT_EQ(Wire.size(), static_cast<size_t>(Row.Size));
    }
    if (Row.Exactly) {
      EXPECT_EQ(Text, Row.Exactly);
    }
    EXPECT_TRUE(EndsWith(Text, Row.Ends)) << Text;
    for (const char* Run : Row.Contains) EXPECT_NE(Text.find(Run), std::string::npos) << Run;
    if (Row.Numbers) {
      std::vector<int32_t> Numbers;
      pbReadMessage(Wire.data(), static_cast<int32_t>(Wire.size()), CollectNumber, Numbers);
      EXPECT_EQ(Joined(Numbers), Row.Numbers);
    }
  }
}

// The request comes to 4,000,056 bytes. The data gives up its empty image's one length byte from
// 48, then adds a four-byte length varint and the 4,000,000 bytes, giving 4,000,051. The request
// wraps that in one tag byte and another four-byte length.
TEST(KrollApiRequestBytes, ARequestOverTheEncodeLimitIsRefused) {
  TCreateScriptImageRequest Request;
  Request.RequestData = std::make_unique<TCreateScriptImageRequestData>();
  Request.RequestData->ScriptImage.assign(4000000, 0);
  try {
    Request.Encode();
    // Reached only if Encode returned; FAIL ends the test here, so the catch never runs in that
    // case.
    FAIL() << "encoded";
  } catch (const std::runtime_error& Error) {
    // Only std::runtime_error is caught, and its text must match exactly, both sizes included.
    EXPECT_STREQ(Error.what(), "Encoded message size 4000056 exceeds buffer size 4000000");
  }
}

}  // namespace orv
