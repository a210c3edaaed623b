// Registration of the generated messages with the Kroll link's message registry.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "kroll/api_service.wrapper/KrollApiCatalogue.h"
#include "kroll/api_service.wrapper/KrollApiRegistration.h"

namespace orv {

// Every catalogued message whose full name starts with "Kroll.Pharmacy.Api." must be creatable
// both by that full name and by its wire name in lower case, and both objects must report the wire
// name.
TEST(KrollApiRegistration, EveryKrollMessageIsFoundByFullAndShortName) {
  RegisterKrollApiMessages();
  RegisterKrollApiMessages();  // a second call changes nothing
  int Checked = 0;
  for (const TKrollMessageInfo* Info : KrollApiMessageCatalogue()) {
    const std::string FullName = Info->FullName;
    if (FullName.rfind("Kroll.Pharmacy.Api.", 0) != 0) continue;  // test-only messages
    SCOPED_TRACE(FullName);
    auto ByFullName = CreateProtoMessageByName(FullName, "");
    ASSERT_NE(ByFullName, nullptr);
    EXPECT_EQ(ByFullName->NameOfProtoMessage(), Info->WireName);
    std::string Lower = Info->WireName;
    // Lower-casing, e.g. "PatAdd" to "patadd", shows the short-name lookup does not depend on
    // letter case. The unsigned char cast keeps std::tolower defined for bytes above 127.
    for (char& Ch : Lower) Ch = static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
    auto ByShortName = CreateProtoMessageByName(Lower, "");
    ASSERT_NE(ByShortName, nullptr);
    EXPECT_EQ(ByShortName->NameOfProtoMessage(), Info->WireName);
    ++Checked;
  }
  // Stops the test passing when the filter above leaves almost nothing to check.
  EXPECT_GE(Checked, 2);
  // Passing "Kroll.Pharmacy.Api.Data" as the second argument must also resolve the bare record
  // name.
  EXPECT_NE(CreateProtoMessageByName("CentralMaintLink", "Kroll.Pharmacy.Api.Data"), nullptr);
}

TEST(KrollApiRegistration, EnumerationsAndTestProbesRegisterNothing) {
  RegisterKrollApiMessages();
  for (const TKrollEnumInfo& Info : KrollApiEnumCatalogue()) {
    std::string Module = Info.Module;
    // Drops the "_Enum_Unit" suffix, so a Module of "X_Enum_Unit" yields "X", which must not
    // resolve to a message.
    const std::string Type = Module.substr(0, Module.size() - std::string("_Enum_Unit").size());
    EXPECT_EQ(CreateProtoMessageByName(Type, ""), nullptr) << Type;
    EXPECT_EQ(CreateProtoMessageByName(Info.Name, ""), nullptr) << Info.Name;
  }
  EXPECT_EQ(CreateProtoMessageByName("WireProbe", ""), nullptr);
}

}  // namespace orv
