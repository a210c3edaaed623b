// The prescriber, drug and patient records as the catalogue of the data package lists
// them: every one registered under its full name, with its number of fields.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kroll/api_service.wrapper/KrollApiCatalogue.h"
#include "kroll/api_service.wrapper/KrollApiRegistration.h"

namespace orv {

// Passes only if every pair in Records holds in two places at once: the registry reached through
// CreateProtoMessageByName must build the record from its full name, and the catalogue from
// KrollApiMessageCatalogue must list that full name with the same field count.
TEST(KrollApiRegistration, PrescriberDrugAndPatientRecordsWithTheirFieldCounts) {
  // Each pair is a wire name and its field count. The wire name is both the tail of the full name
  // built below and the value NameOfProtoMessage must return, so one edit here changes the lookup
  // key and the expected reported name together.
  const std::vector<std::pair<std::string, int>> Records = {{"Pat", 113},
                                                            {"PatAdd", 15},
                                                            {"PatAlg", 10},
                                                            {"ExternalPatAlgLink", 4},
                                                            {"PatCnd", 10},
                                                            {"ExternalPatCndLink", 4},
                                                            {"PatConsent", 21},
                                                            {"PatCom", 13},
                                                            {"PatDocument", 30},
                                                            {"PatDocumentComment", 9},
                                                            {"PatPln", 26},
                                                            {"PatPhone", 7},
                                                            {"PatRel", 11},
                                                            {"PatGrp", 10},
                                                            {"PatOCM", 6},
                                                            {"ExternalPatLink", 4},
                                                            {"PatCreditCard", 17},
                                                            {"Intervention", 42},
                                                            {"InterventionDetails", 12},
                                                            {"PatMedReview", 52},
                                                            {"PatChart", 18},
                                                            {"PatChartDetail", 6},
                                                            {"PatLoa", 12},
                                                            {"PatLimitedUse", 13},
                                                            {"PatNHOrders", 14},
                                                            {"DrgAlertLink", 13},
                                                            {"Drg", 90},
                                                            {"ExternalDrgLink", 4},
                                                            {"DrgCom", 14},
                                                            {"DrgExcp", 5},
                                                            {"DrgAlert", 9},
                                                            {"DrgFormulary", 9},
                                                            {"DrgGrp", 10},
                                                            {"DrgPicture", 5},
                                                            {"DrgPlan", 20},
                                                            {"DrgPack", 116},
                                                            {"DrgPackUpc", 14},
                                                            {"DrgPackInvHist", 23},
                                                            {"DrgCatPackLink", 6},
                                                            {"Doc", 39},
                                                            {"DocAdd", 14},
                                                            {"DocCom", 12},
                                                            {"DocGrp", 10},
                                                            {"DocPhone", 11},
                                                            {"ExternalDocLink", 4},
                                                            {"DocSignatureImage", 3},
                                                            {"DocLicence", 11}};
  // Registration comes before the lookups. The registration test calls this twice in a row and
  // expects no change, so calling it again in this test is expected to be allowed.
  RegisterKrollApiMessages();
  for (const auto& [WireName, FieldCount] : Records) {
    // All records share the assertions below, so the trace names the record a failure belongs to.
    SCOPED_TRACE(WireName);
    // For example "PatAdd" becomes "Kroll.Pharmacy.Api.Data.PatAdd", the same string the catalogue
    // entry must match exactly.
    const std::string FullName = "Kroll.Pharmacy.Api.Data." + WireName;
    auto Made = CreateProtoMessageByName(FullName, "");
    // ASSERT returns from the whole test body, so the first record that cannot be created ends the
    // run and the records after it go unchecked.
    ASSERT_NE(Made, nullptr);
    // The created message names itself by the short wire name, not by the full name it was looked
    // up with.
    EXPECT_EQ(Made->NameOfProtoMessage(), WireName);
    const TKrollMessageInfo* Found = nullptr;
    // A linear scan with no break: if two catalogue entries shared a full name, the last one would
    // be the one checked.
    for (const TKrollMessageInfo* Info : KrollApiMessageCatalogue()) {
      if (Info->FullName == FullName) Found = Info;
    }
    ASSERT_NE(Found, nullptr);
    // These counts are pinned only here, so a record that gains or loses a field has to be updated
    // in Records.
    EXPECT_EQ(Found->FieldCount, FieldCount);
  }
}

}  // namespace orv
