// The 119 enumerations of the Kroll data records: their width and sign, their value
// names, and the two operations every enumeration module offers.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.AdjHostId_Enum_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.AdtType_Enum_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.DocLicenceType_Enum_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.PatChartDetailReadingUnits_Enum_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.PatChartSpecimenType_Enum_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.ProductSelection_Enum_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxStatus_Enum_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.ScriptImageType_Enum_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Sex_Enum_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.ToDoType_Enum_Unit.h"
#include "kroll/api_service.wrapper/KrollApiCatalogue.h"
#include "kroll/link/WireTestSupport.h"

namespace orv {

namespace {

using test::Hex;
using test::ToHex;

std::string EncodedField(const TKrollEnumInfo& Info, int32_t Value) {
  TBytes Buffer(16);
  const int32_t Size = Info.Encode(Buffer.data(), static_cast<int32_t>(Buffer.size()), 1, Value);
  Buffer.resize(static_cast<size_t>(Size));
  return ToHex(Buffer);
}

// The one field of Bytes as the codec's field loop hands it over.
TpbProtoBufDecodeField FieldOf(const TBytes& Bytes) {
  TpbProtoBufDecodeField Field;
  const uint8_t* Next = pbReadField(Bytes.data(), Bytes.data() + Bytes.size(), Field);
  EXPECT_EQ(Next, Bytes.data() + Bytes.size());
  return Field;
}

const TKrollEnumInfo* FindEnum(const std::string& Name) {
  for (const TKrollEnumInfo& Info : KrollApiEnumCatalogue()) {
    if (Name == Info.Name) return &Info;
  }
  return nullptr;
}

}  // namespace

TEST(KrollApiEnumerations, AllOneHundredNineteenWithTheirWidthAndSign) {
  std::map<std::string, int> Kinds;
  std::set<std::string> Modules;
  for (const TKrollEnumInfo& Info : KrollApiEnumCatalogue()) {
    const std::string Module = Info.Module;
    if (Module.rfind("Kroll.Pharmacy.Api.Data.", 0) != 0) continue;
    EXPECT_TRUE(Modules.insert(Module).second) << Module;
    EXPECT_EQ(Module.substr(Module.size() - 10), "_Enum_Unit") << Module;
    const std::string Kind = std::string(Info.Signed ? "signed " : "unsigned ") +
                             std::to_string(Info.Bits) + (Info.ValueCount ? " named" : "");
    ++Kinds[Kind];
    EXPECT_FALSE(Info.Signed && Info.ValueCount) << Info.Name << ": named types are unsigned";
  }
  EXPECT_EQ(Modules.size(), 119u);
  EXPECT_EQ(
      Kinds,
      (std::map<std::string, int>{
          {"unsigned 8 named", 82}, {"signed 8", 30}, {"unsigned 8", 6}, {"unsigned 16", 1}}));
}

TEST(KrollApiEnumerations, ModuleAndValueNames) {
  struct TCase {
    const char* Type;
    const char* Module;
    int ValueCount;
    bool Signed;
  };
  const TCase Cases[] = {
      {"TSex", "Kroll.Pharmacy.Api.Data.Sex_Enum_Unit", 4, false},
      {"TAdtType", "Kroll.Pharmacy.Api.Data.AdtType_Enum_Unit", 8, false},
      {"TDocLicenceType", "Kroll.Pharmacy.Api.Data.DocLicenceType_Enum_Unit", 223, false},
      {"TFeeForServiceType", "Kroll.Pharmacy.Api.Data.FeeForServiceType_Enum_Unit", 46, false},
      {"TPatChartDetailReadingType", "Kroll.Pharmacy.Api.Data.PatChartDetailReadingType_Enum_Unit",
       98, false},
      {"TPatChartDetailReadingUnit", "Kroll.Pharmacy.Api.Data.PatChartDetailReadingUnits_Enum_Unit",
       75, false},
      {"TPatChartType", "Kroll.Pharmacy.Api.Data.PatChartType_Enum_Unit", 54, false},
      {"TDocumentFormat", "Kroll.Pharmacy.Api.Data.DocumentFormat_Enum_Unit", 43, false},
      {"TPatRelationshipType", "Kroll.Pharmacy.Api.Data.PatRelationshipType_Enum_Unit", 32, false},
      {"TRxAdjState", "Kroll.Pharmacy.Api.Data.RxAdjState_Enum_Unit", 0, false},
      {"TAllergyCodeType", "Kroll.Pharmacy.Api.Data.AllergyCodeType_Enum_Unit", 0, false},
      {"GenericLabelItem", "Kroll.Pharmacy.Api.Data.GenericLabelItem_Enum_Unit", 0, true},
      {"ToDoType", "Kroll.Pharmacy.Api.Data.ToDoType_Enum_Unit", 0, true},
      {"ToDoResolvedType", "Kroll.Pharmacy.Api.Data.ToDoResolvedType_Enum_Unit", 0, true},
      {"TCompressionType", "Kroll.Pharmacy.Api.Data.CompressionType_Enum_Unit", 0, true},
      {"TToDoOrigin", "Kroll.Pharmacy.Api.Data.ToDoOrigin_Enum_Unit", 0, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Type);
    const TKrollEnumInfo* Info = FindEnum(Case.Type);
    ASSERT_NE(Info, nullptr);
    EXPECT_STREQ(Info->Module, Case.Module);
    EXPECT_EQ(Info->ValueCount, Case.ValueCount);
    EXPECT_EQ(Info->Signed, Case.Signed);
  }
  EXPECT_EQ(sexSexUnknown, 0);
  EXPECT_EQ(sexSexUndifferentiated, 3);
  EXPECT_EQ(patchartspecimentypeSpecimenTypeSerum, 2);
  EXPECT_EQ(rxstatusRxStatusFill, 1);
  EXPECT_EQ(rxstatusRxStatusStockTransfer, 8);
  EXPECT_EQ(adttypeAdtTypePatientAdmission, 1);
  EXPECT_EQ(adttypeAdtTypeUpdatePatientInfo, 5);
  EXPECT_EQ(productselectionProductSelectionPharmacistsChoice, 3);
  EXPECT_EQ(scriptimagetypeScriptImageTypeDocOriginalRx, 1);
  EXPECT_EQ(doclicencetypeDocLicenceTypeBCPharmaNet, 222);
  EXPECT_EQ(patchartdetailreadingunitPatChartDetailReadingUnitDegreesFahrenheit, 74);
  static_assert(sizeof(TAdjHostId) == 2 && sizeof(TSex) == 1 && sizeof(ToDoType) == 1);
}

TEST(KrollApiEnumerations, EncodeWidensBySign) {
  for (const TKrollEnumInfo& Info : KrollApiEnumCatalogue()) {
    SCOPED_TRACE(Info.Name);
    EXPECT_EQ(EncodedField(Info, 0), "08 00");
    if (Info.Bits == 16) {
      EXPECT_EQ(EncodedField(Info, 300), "08 AC 02");
      EXPECT_EQ(EncodedField(Info, 65535), "08 FF FF 03");
    } else if (Info.Signed) {
      EXPECT_EQ(EncodedField(Info, -1), "08 FF FF FF FF 0F");
      EXPECT_EQ(EncodedField(Info, 127), "08 7F");
    } else {
      EXPECT_EQ(EncodedField(Info, 255), "08 FF 01");
    }
  }
}

TEST(KrollApiEnumerations, DecodeKeepsTheLowBits) {
  const TBytes MinusOneShort = Hex("08 FF FF FF FF 0F");
  const TBytes MinusOneLong = Hex("08 FF FF FF FF FF FF FF FF FF 01");
  const TBytes ThreeHundred = Hex("08 AC 02");
  const TBytes SeventyThousand = Hex("08 F0 A2 04");
  const TBytes Fixed32 = Hex("0D 09 00 00 00");
  const TBytes AsText = Hex("0A 01 09");
  for (const TKrollEnumInfo& Info : KrollApiEnumCatalogue()) {
    SCOPED_TRACE(Info.Name);
    const int32_t AllOnes = Info.Bits == 16 ? 65535 : Info.Signed ? -1 : 255;
    EXPECT_EQ(Info.Decode(FieldOf(MinusOneShort)), AllOnes);
    EXPECT_EQ(Info.Decode(FieldOf(MinusOneLong)), AllOnes);
    EXPECT_EQ(Info.Decode(FieldOf(ThreeHundred)), Info.Bits == 16 ? 300 : 44);
    EXPECT_EQ(Info.Decode(FieldOf(SeventyThousand)), Info.Bits == 16 ? 4464 : 112);
    EXPECT_EQ(Info.Decode(FieldOf(Fixed32)), 9);
    try {
      Info.Decode(FieldOf(AsText));
      ADD_FAILURE() << "wire type 2 was accepted";
    } catch (const EpbDecodeError& Error) {
      EXPECT_STREQ(Error.what(), "Invalid wire type");
    }
  }
}

}  // namespace orv
