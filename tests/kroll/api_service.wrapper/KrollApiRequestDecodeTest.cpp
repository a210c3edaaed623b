// How the request family reads what arrives: the tolerances per kind (varints cut to 32
// bits, fixed values for bool and double, enumerations keeping their low byte), the
// wire types refused, unknown numbers skipped, defaults kept where nothing arrives,
// merging and appending. One table; each row decodes hand-built bytes into a fresh
// message and checks what it holds, or the error and what was kept before it.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchAdtResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgMixRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SubmitAdtResponse_Unit.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"
#include "kroll/link/WireTestSupport.h"

namespace orv {

namespace {

using test::Fresh;
using test::Hex;
using test::TWireBuilder;

// One decode row. Make gives the empty target and Wire the bytes. Check, when set, runs after
// Decode whether or not it threw, so an error row can still assert what was stored from fields
// read before the failure.
struct TDecodeCase {
  const char* Case;
  std::function<std::unique_ptr<TProtoMessage>()> Make;
  TBytes Wire;
  std::function<void(const TProtoMessage&)> Check;
  // Compared with what() of the exception Decode throws; null means Decode must finish without
  // throwing.
  const char* Error = nullptr;  // the decode error's text, when it must fail
};

// Adapts a check written for the concrete type to the row's TProtoMessage callback. The reference
// dynamic_cast throws std::bad_cast if Make built another type, so a mismatched row fails the test
// instead of reading the wrong members.
template <class T>
std::function<void(const TProtoMessage&)> Expect(std::function<void(const T&)> Check) {
  return [Check](const TProtoMessage& Message) { Check(dynamic_cast<const T&>(Message)); };
}

// Raw bits of a float, for sending a value as fixed32. 1.5f is exact in single precision, so
// widening must give exactly 1.5.
uint32_t SingleBits(float Value) { return std::bit_cast<uint32_t>(Value); }

// Passing through uint8_t keeps only the low byte, e.g. 300 gives 44. The int return makes
// EXPECT_EQ compare and print a number rather than a character.
int Byte(uint8_t Value) { return Value; }

}  // namespace

// Every row decodes into a freshly made message, so a member nobody sent shows its default. Worked
// cases from the rows: a varint of (7 << 32) + 5 leaves RxNum at 5, its low 32 bits; fixed32
// 0xFFFFFFFE reads as -2; and a false bool arriving after a true one overwrites it, so the last
// value wins.
TEST(KrollApiRequestDecode, ReadingRulesPerKind) {
  // Each row's field numbers are tied to members by that row's own checks, e.g. 1 to RxNum, 2 to
  // RxNumSpecified and 13 to FillDateStartRange in TRxSearchCriteria. "Invalid wire type" marks a
  // field sent in a wire type its kind refuses. "Invalid buffer" marks wire types 3, 4, 6 and 7,
  // declared number or not, and values running past the end. "Overflow" marks a varint longer than
  // its kind allows: eleven bytes for int32, or more than 32 bits for bool.
  const std::vector<TDecodeCase> Cases = {
      // int32: any varint up to 64 bits keeps its low 32 bits; fixed32 as is
      {"int32 -1 in ten bytes", Fresh<TRxSearchCriteria>(), TWireBuilder().Int64(1, -1).Take(),
       Expect<TRxSearchCriteria>([](const auto& C) { EXPECT_EQ(C.RxNum, -1); })},
      {"int32 -1 in five bytes", Fresh<TRxSearchCriteria>(),
       TWireBuilder().Varint(1, 0xFFFFFFFFu).Take(),
       Expect<TRxSearchCriteria>([](const auto& C) { EXPECT_EQ(C.RxNum, -1); })},
      {"int32 varint above 32 bits", Fresh<TRxSearchCriteria>(),
       TWireBuilder().Varint(1, (uint64_t{7} << 32) + 5).Take(),
       Expect<TRxSearchCriteria>([](const auto& C) { EXPECT_EQ(C.RxNum, 5); })},
      {"int32 as fixed32", Fresh<TRxSearchCriteria>(), TWireBuilder().Fixed32(1, 0xFFFFFFFEu).Take(),
       Expect<TRxSearchCriteria>([](const auto& C) { EXPECT_EQ(C.RxNum, -2); })},
      {"int32 as fixed64", Fresh<TRxSearchCriteria>(), TWireBuilder().Double(1, 1.0).Take(),
       nullptr, "Invalid wire type"},
      {"int32 length-delimited", Fresh<TRxSearchCriteria>(), TWireBuilder().Text(1, "1").Take(),
       nullptr, "Invalid wire type"},
      {"int32 varint of eleven bytes", Fresh<TRxSearchCriteria>(),
       Hex("08 FF FF FF FF FF FF FF FF FF FF 01"), nullptr, "Overflow"},
      // bool: varint up to 32 bits, fixed64 and fixed32, true when not zero
      {"bool varint 2", Fresh<TRxSearchCriteria>(), TWireBuilder().Varint(2, 2).Take(),
       Expect<TRxSearchCriteria>([](const auto& C) { EXPECT_TRUE(C.RxNumSpecified); })},
      {"bool fixed64 1", Fresh<TRxSearchCriteria>(),
       TWireBuilder().Double(2, std::bit_cast<double>(uint64_t{1})).Take(),
       Expect<TRxSearchCriteria>([](const auto& C) { EXPECT_TRUE(C.RxNumSpecified); })},
      {"bool fixed32 7", Fresh<TRxSearchCriteria>(), TWireBuilder().Fixed32(2, 7).Take(),
       Expect<TRxSearchCriteria>([](const auto& C) { EXPECT_TRUE(C.RxNumSpecified); })},
      {"bool fixed64 0 after a true", Fresh<TRxSearchCriteria>(),
       TWireBuilder().Varint(2, 1).Double(2, 0.0).Take(),
       Expect<TRxSearchCriteria>([](const auto& C) { EXPECT_FALSE(C.RxNumSpecified); })},
      {"bool varint above 32 bits", Fresh<TRxSearchCriteria>(),
       TWireBuilder().Varint(2, uint64_t{1} << 35).Take(), nullptr, "Overflow"},
      {"bool length-delimited", Fresh<TRxSearchCriteria>(), TWireBuilder().Text(2, "").Take(),
       nullptr, "Invalid wire type"},
      // double and date: fixed64, or fixed32 as a single widened
      {"date as fixed32 1.5", Fresh<TRxSearchCriteria>(),
       TWireBuilder().Fixed32(13, SingleBits(1.5f)).Take(),
       Expect<TRxSearchCriteria>([](const auto& C) { EXPECT_EQ(C.FillDateStartRange, 1.5); })},
      {"date as fixed64", Fresh<TRxSearchCriteria>(), TWireBuilder().Double(13, 20000.25).Take(),
       Expect<TRxSearchCriteria>([](const auto& C) { EXPECT_EQ(C.FillDateStartRange, 20000.25); })},
      {"double as varint", Fresh<TCreateToDoNewRxRequestData>(), TWireBuilder().Varint(38, 3).Take(),
       nullptr, "Invalid wire type"},
      // string and bytes: length-delimited only
      {"string as varint", Fresh<TRxSearchCriteria>(), TWireBuilder().Varint(25, 0).Take(), nullptr,
       "Invalid wire type"},
      {"bytes as fixed32", Fresh<TCreateScriptImageRequestData>(), TWireBuilder().Fixed32(7, 0).Take(),
       nullptr, "Invalid wire type"},
      // enumerations: an int32 of which the low byte stays
      {"response code 300", Fresh<TCreateToDoNewRxResponseData>(), TWireBuilder().Varint(2, 300).Take(),
       Expect<TCreateToDoNewRxResponseData>([](const auto& D) { EXPECT_EQ(Byte(D.ResponseType), 44); })},
      {"response code 24", Fresh<TCreateToDoNewRxResponseData>(), TWireBuilder().Varint(2, 24).Take(),
       Expect<TCreateToDoNewRxResponseData>([](const auto& D) {
         // 24 fits in the low byte, so the named value arrives unchanged; only values above 255,
         // like 300 in the row before, lose their high bits.
         EXPECT_EQ(D.ResponseType, createtodonewrxresponsetypeCreateToDoNewRxResponseTypeInvalidDaysSupply);
       })},
      {"ADT outcome 17", Fresh<TSubmitAdtResponseData>(), TWireBuilder().Varint(2, 17).Take(),
       Expect<TSubmitAdtResponseData>([](const auto& D) {
         // The same rule for another response enumeration: 17 arrives as is, and the next row's
         // fixed32 0x105 keeps only its low byte 5.
         EXPECT_EQ(D.ResponseType, submitadtresponsetypeSubmitAdtResponseTypeAdtPatTypeNotSupported);
       })},
      {"ADT outcome as fixed32 0x105", Fresh<TSubmitAdtResponseData>(),
       TWireBuilder().Fixed32(2, 0x105).Take(),
       Expect<TSubmitAdtResponseData>([](const auto& D) { EXPECT_EQ(Byte(D.ResponseType), 5); })},
      {"script-image outcome as fixed64", Fresh<TCreateScriptImageResponseData>(),
       TWireBuilder().Double(2, 0.0).Take(), nullptr, "Invalid wire type"},
      {"operator -1 in five bytes", Fresh<TPatSearchCriteria>(),
       TWireBuilder().Varint(6, 0).Varint(6, 0xFFFFFFFFu).Take(),
       Expect<TPatSearchCriteria>([](const auto& C) { EXPECT_EQ(C.LastNameComparisonOperator, -1); })},
      {"operator -1 in ten bytes", Fresh<TPatSearchCriteria>(),
       TWireBuilder().Varint(6, 0).Int64(6, -1).Take(),
       Expect<TPatSearchCriteria>([](const auto& C) { EXPECT_EQ(C.LastNameComparisonOperator, -1); })},
      {"to-do type and origin as varint 255", Fresh<TToDoSearchCriteria>(),
       Hex("18 FF 01 B8 03 FF 01"), Expect<TToDoSearchCriteria>([](const auto& C) {
         // Both enumerations take varint 255 and compare equal to -1, the same result that a five-
         // or ten-byte -1 gives the comparison operator above.
         EXPECT_EQ(C.ToDoType, -1);
         EXPECT_EQ(C.Origin, -1);
       })},
      {"designation 0 over its -1", Fresh<TDocSearchCriteria>(), TWireBuilder().Varint(21, 0).Take(),
       Expect<TDocSearchCriteria>([](const auto& C) { EXPECT_EQ(C.Designation, 0); })},
      // wire types 3, 4, 6 and 7, known number or not, and values past the end
      {"wire type 3", Fresh<TRxSearchCriteria>(), Hex("0B"), nullptr, "Invalid buffer"},
      {"wire type 4", Fresh<TRxSearchCriteria>(), Hex("0C"), nullptr, "Invalid buffer"},
      {"wire type 6", Fresh<TRxSearchCriteria>(), Hex("0E 00"), nullptr, "Invalid buffer"},
      {"wire type 7", Fresh<TRxSearchCriteria>(), Hex("0F 00"), nullptr, "Invalid buffer"},
      {"wire type 3 on an unused number", Fresh<TPatSearchCriteria>(), Hex("08 05 DB 02"),
       Expect<TPatSearchCriteria>([](const auto& C) { EXPECT_EQ(C.Id, 5); }), "Invalid buffer"},
      {"text past the end", Fresh<TRxSearchCriteria>(), Hex("CA 01 05 41"), nullptr,
       "Invalid buffer"},
      {"fixed64 past the end", Fresh<TRxSearchCriteria>(), Hex("69 00 00 00"), nullptr,
       "Invalid buffer"},
      // numbers a message does not declare are stepped over in wire types 0, 1, 2 and 5
      {"prescriber criteria 9 to 20, 37, 38 and 49", Fresh<TDocSearchCriteria>(),
       TWireBuilder().Varint(9, 1).Double(20, 2.0).Text(37, "x").Fixed32(38, 3).Text(3, "C1")
           .Varint(49, 4).Take(),
       Expect<TDocSearchCriteria>([](const auto& C) {
         // The undeclared numbers come before and after field 3 in all four skippable wire types,
         // so each skip must land exactly on the next tag. Code reads "C1", while its operator,
         // never sent, keeps the default -1.
         EXPECT_EQ(C.Code, "C1");
         EXPECT_EQ(C.CodeComparisonOperator, -1);
       })},
      {"patient criteria 43 to 48", Fresh<TPatSearchCriteria>(),
       TWireBuilder().Varint(43, 1).Double(44, 1).Text(45, "x").Fixed32(46, 1).Varint(47, 1)
           .Varint(48, 1).Varint(49, 7).Take(),
       Expect<TPatSearchCriteria>([](const auto& C) { EXPECT_EQ(C.StoreId, 7); })},
      {"mixture criteria 6 and 7", Fresh<TDrgMixSearchCriteria>(),
       TWireBuilder().Text(6, "x").Varint(7, 1).Varint(8, 1).Take(),
       Expect<TDrgMixSearchCriteria>([](const auto& C) { EXPECT_TRUE(C.QuickCodeSpecified); })},
      {"drug criteria 67", Fresh<TDrgSearchCriteria>(), TWireBuilder().Varint(67, 1).Varint(66, 1).Take(),
       Expect<TDrgSearchCriteria>([](const auto& C) { EXPECT_TRUE(C.ExternalDrgReferenceSpecified); })},
      {"to-do response data 3, 8, 9 and 12", Fresh<TCreateToDoNewRxResponseData>(),
       TWireBuilder().Varint(3, 1).Varint(8, 1).Text(9, "x").Fixed32(12, 1).Varint(6, 77)
           .Varint(1, 1).Take(),
       Expect<TCreateToDoNewRxResponseData>([](const auto& D) {
         EXPECT_TRUE(D.IsAccepted);
         EXPECT_EQ(D.ToDoId, 77);
         EXPECT_EQ(D.SharedDBStoreCentralMaintLink, nullptr);
       })},
      {"script-image response data 3 and 6", Fresh<TCreateScriptImageResponseData>(),
       TWireBuilder().Varint(3, 1).Double(6, 1).Varint(4, 12).Take(),
       Expect<TCreateScriptImageResponseData>([](const auto& D) { EXPECT_EQ(D.ScriptImageId, 12); })},
      // repeated int32: one element per field, varint or fixed32, never packed
      {"counts by page, varint, fixed32 and ten-byte", Fresh<TCreateScriptImageRequestData>(),
       TWireBuilder().Varint(14, 3).Fixed32(14, 4).Int64(14, -1).Take(),
       Expect<TCreateScriptImageRequestData>([](const auto& D) {
         // One repeated field sent in three encodings appends three elements in wire order; the
         // ten-byte -1 keeps its low 32 bits.
         EXPECT_EQ(D.ScriptCountByPage, (std::vector<int32_t>{3, 4, -1}));
       })},
      {"counts by page packed", Fresh<TCreateScriptImageRequestData>(),
       TWireBuilder().Varint(14, 9).Bytes(14, {1, 2}).Take(),
       Expect<TCreateScriptImageRequestData>([](const auto& D) {
         // The varint before the packed run is kept, but the length-delimited element itself is
         // refused, so the list holds only 9 when Check runs.
         EXPECT_EQ(D.ScriptCountByPage, std::vector<int32_t>{9});
       }),
       "Invalid wire type"},
      // embedded and repeated messages: length-delimited only, nothing created otherwise
      {"criteria as varint", Fresh<TSearchRxRequest>(), TWireBuilder().Varint(1, 0).Take(),
       Expect<TSearchRxRequest>([](const auto& R) { EXPECT_EQ(R.SearchCriteria, nullptr); }),
       "Invalid wire type"},
      {"result as fixed32", Fresh<TSearchPatResponse>(), TWireBuilder().Fixed32(1, 0).Take(),
       Expect<TSearchPatResponse>([](const auto& R) { EXPECT_TRUE(R.SearchResults.empty()); }),
       "Invalid wire type"},
      // defaults kept where nothing arrives; merging and appending
      {"empty answer", Fresh<TSearchPatResponse>(), {},
       Expect<TSearchPatResponse>([](const auto& R) { EXPECT_TRUE(R.SearchResults.empty()); })},
      {"options from nothing", Fresh<TScriptImageSearchOptions>(), {},
       Expect<TScriptImageSearchOptions>([](const auto& O) { EXPECT_TRUE(O.IncludeScriptImageData); })},
      {"options with field 1 at 0", Fresh<TScriptImageSearchOptions>(), Hex("08 00"),
       Expect<TScriptImageSearchOptions>([](const auto& O) { EXPECT_FALSE(O.IncludeScriptImageData); })},
      {"to-do request data without 7, 8 and 56", Fresh<TCreateToDoNewRxRequestData>(),
       TWireBuilder().Varint(21, 5).Varint(22, 1).Take(),
       Expect<TCreateToDoNewRxRequestData>([](const auto& D) {
         // Only fields 21 and 22 arrive. The checks fix what the message then holds, including
         // RxStatus at its default rxstatusRxStatusFill and SharedDBStoreIdSpecified reading true.
         EXPECT_EQ(D.PatId, 5);
         EXPECT_EQ(D.SharedDBStoreId, 1);
         EXPECT_TRUE(D.SharedDBStoreIdSpecified);
         EXPECT_EQ(D.RxStatus, rxstatusRxStatusFill);
       })},
      {"store link sent twice", Fresh<TCreateToDoNewRxRequestData>(),
       TWireBuilder().Sub(9, TWireBuilder().Varint(1, 3)).Varint(10, 1)
           .Sub(9, TWireBuilder().Varint(2, 4)).Take(),
       Expect<TCreateToDoNewRxRequestData>([](const auto& D) {
         // The embedded link arrives twice, and the second piece merges into the first instead of
         // replacing it: the 3 from the first and the 4 from the second both remain.
         ASSERT_NE(D.SharedDBStoreCentralMaintLink, nullptr);
         EXPECT_EQ(D.SharedDBStoreCentralMaintLink->CentralMaintId, 3);
         EXPECT_EQ(D.SharedDBStoreCentralMaintLink->CentralMaintHostDBId, 4);
         EXPECT_TRUE(D.SharedDBStoreCentralMaintLinkSpecified);
       })},
      {"ADT answer without data", Fresh<TSubmitAdtResponse>(), Hex("10 01"),
       Expect<TSubmitAdtResponse>([](const auto& R) { EXPECT_EQ(R.ResponseData, nullptr); })},
      {"to-do answer without data", Fresh<TCreateToDoNewRxResponse>(), {},
       Expect<TCreateToDoNewRxResponse>([](const auto& R) { EXPECT_EQ(R.ResponseData, nullptr); })},
      {"script-image answer without data", Fresh<TCreateScriptImageResponse>(), {},
       Expect<TCreateScriptImageResponse>([](const auto& R) { EXPECT_EQ(R.ResponseData, nullptr); })},
      {"three ADT records", Fresh<TSearchAdtResponse>(),
       TWireBuilder().Sub(1, TWireBuilder().Varint(1, 30)).Sub(1, TWireBuilder().Varint(1, 10))
           .Sub(1, TWireBuilder()).Take(),
       Expect<TSearchAdtResponse>([](const auto& R) {
         // Each embedded record appends one element in wire order, and an empty one still adds an
         // element whose Id stays 0.
         ASSERT_EQ(R.SearchResults.size(), 3u);
         EXPECT_EQ(R.SearchResults[0].Id, 30);
         EXPECT_EQ(R.SearchResults[1].Id, 10);
         EXPECT_EQ(R.SearchResults[2].Id, 0);
       })},
  };

  // Rows run in table order but share nothing; each makes its own message.
  for (const TDecodeCase& Row : Cases) {
    SCOPED_TRACE(Row.Case);
    auto Message = Row.Make();
    if (Row.Error) {
      // A successful Decode is reported with ADD_FAILURE, which, unlike FAIL, lets the loop go on
      // to Check and the remaining rows.
      try {
        Message->Decode(Row.Wire);
        ADD_FAILURE() << "decoded";
      } catch (const std::exception& Error) {
        // A row whose decode fails with a different text still runs its Check afterwards.
        EXPECT_STREQ(Error.what(), Row.Error);
      }
    } else {
      // Rows without an Error must decode cleanly, empty input included.
      EXPECT_NO_THROW(Message->Decode(Row.Wire));
    }
    // Runs after both paths, which is how "wire type 3 on an unused number" shows that Id 5, read
    // before the bad tag, was kept.
    if (Row.Check) Row.Check(*Message);
  }
}

}  // namespace orv
