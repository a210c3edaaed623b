// The to-do record with its pending new prescription and its communication entries.

#include <gtest/gtest.h>

#include <algorithm>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.PendingNewRx_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.ToDoOCM_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.ToDo_Unit.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"
#include "kroll/link/WireTestSupport.h"

namespace orv {

namespace {

using test::Hex;
using test::ToHex;
using test::TWireBuilder;

// True when the bytes of HexText appear as one contiguous run anywhere in Bytes; used where a
// field's offset depends on the fields before it.
bool Contains(const TBytes& Bytes, const std::string& HexText) {
  const TBytes Part = Hex(HexText);
  return std::search(Bytes.begin(), Bytes.end(), Part.begin(), Part.end()) != Bytes.end();
}

}  // namespace

TEST(TToDo, NewRecordBytes) {
  const TBytes Wire = TToDo().Encode();
  // The first 21 bytes are field 1 at 0, field 2 at -1 in five bytes, field 3 as an eight-byte
  // zero double (tag 19), field 4 at 0 and field 5 as an empty string.
  EXPECT_EQ(Wire.size(), 228u);
  EXPECT_EQ(ToHex(TBytes(Wire.begin(), Wire.begin() + 21)),
            "08 00 10 FF FF FF FF 0F 19 00 00 00 00 00 00 00 00 20 00 2A 00");
  EXPECT_TRUE(Contains(Wire, "D0 02 FF FF FF FF 0F"));  // Origin, 42
}

TEST(TToDo, HandBuiltBytesDecodeWithThePendingNewRxAndCommunicationEntries) {
  // Field 47 carries 300, which does not fit in a byte, and field 41 is not part of the record;
  // the assertions below show both are handled.
  const TWireBuilder Pending = TWireBuilder()
                                   .Varint(1, 31)
                                   .Varint(3, 1234)
                                   .Varint(5, 900)
                                   .Varint(7, 800)
                                   .Varint(9, 700)
                                   .Varint(11, 0)
                                   .Text(13, "02242963")
                                   .Text(18, "AMOXICILLIN 500MG")
                                   .Varint(47, 300)  // a plain int32, not a byte
                                   .Varint(41, 5);   // not declared
  // A second field 33 follows later in the wire; it adds the patient name and sends field 47 again
  // as a ten-byte int64 of -1.
  const TWireBuilder PendingAgain = TWireBuilder().Text(16, "DOE, JANE").Int64(47, -1);
  // Field 2's 0xFFFFFFFF and field 39's 0x1FF each keep only their low byte, and the two field-57
  // entries are interleaved with other fields.
  const TBytes Wire = TWireBuilder()
                          .Varint(1, 77)
                          .Varint(2, 0xFFFFFFFF)
                          .Varint(9, 1234)
                          .Varint(11, 1200)
                          .Varint(13, 900)
                          .Varint(15, 800)
                          .Varint(29, 3)
                          .Varint(22, 1)
                          .Sub(33, Pending)
                          .Varint(34, 9)
                          .Text(35, "ignored")
                          .Sub(57, TWireBuilder().Varint(1, 1).Varint(2, 77).Text(9, "555-0100"))
                          .Varint(39, 0x1FF)  // low byte FF
                          .Varint(31, 55)
                          .Varint(32, 1)
                          .Sub(57, TWireBuilder().Varint(1, 2).Fixed32(3, 12).Varint(6, 1))
                          .Sub(33, PendingAgain)
                          .Varint(51, 66)
                          .Varint(64, 31)
                          .Text(55, "ignored")
                          .Take();
  TToDo ToDo;
  ToDo.Decode(Wire);
  EXPECT_EQ(ToDo.Id, 77);
  // The int8 view of the low byte FF of 0xFFFFFFFF is -1.
  EXPECT_EQ(static_cast<int8_t>(ToDo.Type), -1);
  EXPECT_EQ(ToDo.RxNum, 1234);
  EXPECT_EQ(ToDo.OrigRxNum, 1200);
  EXPECT_EQ(ToDo.PatId, 900);
  EXPECT_EQ(ToDo.DocId, 800);
  EXPECT_EQ(ToDo.Status, 3);
  EXPECT_TRUE(ToDo.Resolved);
  EXPECT_EQ(static_cast<int8_t>(ToDo.ResolvedType), -1);
  EXPECT_EQ(ToDo.WorkOrderId, 55);
  EXPECT_TRUE(ToDo.WorkOrderIdSpecified);
  EXPECT_EQ(ToDo.ActionToDoId, 66);
  // PendingNewRxId comes from top-level field 64, not from the sub-record.
  EXPECT_EQ(ToDo.PendingNewRxId, 31);
  EXPECT_EQ(static_cast<int8_t>(ToDo.Origin), -1);  // absent: keeps its default

  // Both fields 33 went into one record.
  ASSERT_NE(ToDo.PendingNewRx, nullptr);
  const TPendingNewRx& Rx = *ToDo.PendingNewRx;
  EXPECT_EQ(Rx.Id, 31);
  EXPECT_EQ(Rx.RxNum, 1234);
  EXPECT_EQ(Rx.PatId, 900);
  EXPECT_EQ(Rx.DocId, 800);
  EXPECT_EQ(Rx.DrgId, 700);
  // MixId was sent explicitly as 0 in field 11, so 0 here is the sent value.
  EXPECT_EQ(Rx.MixId, 0);
  EXPECT_EQ(Rx.DIN, "02242963");
  EXPECT_EQ(Rx.DrgName, "AMOXICILLIN 500MG");
  EXPECT_EQ(Rx.PatName, "DOE, JANE");
  // The later field 47 (-1) replaces the 300 from the first part, so the two field-33 parts merge
  // in order into one record.
  EXPECT_EQ(Rx.ProductSelection, -1);
  // Fields the message lacks keep the defaults of a new record.
  EXPECT_EQ(static_cast<int>(Rx.ChargeToAR), 2);
  EXPECT_EQ(static_cast<int>(Rx.AutoRefillRequested), 2);
  EXPECT_EQ(static_cast<int>(Rx.PickupNotificationRequested), 2);
  EXPECT_TRUE(Rx.OrderReceived);

  // The two entries keep arrival order even though fields 39, 31 and 32 came between them.
  ASSERT_EQ(ToDo.ToDoOCM.size(), 2u);
  EXPECT_EQ(ToDo.ToDoOCM[0].Id, 1);
  EXPECT_EQ(ToDo.ToDoOCM[0].ToDoId, 77);
  EXPECT_EQ(ToDo.ToDoOCM[0].ContactNumber, "555-0100");
  EXPECT_EQ(ToDo.ToDoOCM[1].Id, 2);
  // The second entry sent field 3 as fixed32 12, and that value reads back as PatOCMId.
  EXPECT_EQ(ToDo.ToDoOCM[1].PatOCMId, 12);

  // Written again: the sub-records in their places, each entry with its own length.
  const std::vector<int32_t> Numbers = test::FieldNumbers(ToDo);
  // At finds the first occurrence of a number, so a difference of 1 means the number written
  // directly after.
  const auto At = [&](int32_t Num) { return std::find(Numbers.begin(), Numbers.end(), Num); };
  // The pending new prescription is written directly after field 32.
  EXPECT_EQ(At(33) - At(32), 1);
  EXPECT_EQ(std::count(Numbers.begin(), Numbers.end(), 57), 2);
  // The first communication entry follows field 56 directly, with the second entry after it.
  EXPECT_EQ(At(57) - At(56), 1);
}

TEST(TToDoOCM, NewRecordBytes) {
  // Each field is written at its default: varints at 0, field 9 as an empty string (4A 00) and
  // field 10 as an eight-byte zero (tag 51).
  EXPECT_EQ(ToHex(TToDoOCM().Encode()),
            "08 00 10 00 18 00 20 00 38 00 40 00 4A 00 51 00 00 00 00 00 00 00 00 58 00");
}

TEST(TPendingNewRx, NewRecordBytes) {
  const TBytes Wire = TPendingNewRx().Encode();
  EXPECT_EQ(Wire.size(), 381u);
  // Tags C8 03, D0 03 and D8 03 are fields 57, 58 and 59 as varints, each with value 2.
  EXPECT_TRUE(Contains(Wire, "C8 03 02 D0 03 02 D8 03 02"));
  // F0 03 is field 62 as a varint with value 1; a new record writes these non-zero defaults rather
  // than zeros.
  EXPECT_TRUE(Contains(Wire, "F0 03 01"));
}

TEST(TPendingNewRx, ProductSelectionKeepsAnyInt32) {
  // 300 and 70000 exceed a byte, and -1 arrives as a ten-byte int64; all three must come back as
  // the same int32.
  for (int32_t Value : {300, -1, 70000}) {
    TPendingNewRx Rx;
    Rx.Decode(TWireBuilder().Int64(47, Value).Take());
    EXPECT_EQ(Rx.ProductSelection, Value);
  }
}

}  // namespace orv
