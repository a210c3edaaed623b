#include "kroll/KrollBackend.h"

#include <gtest/gtest.h>

#include "kroll/KrollBackendHttp.h"
#include "kroll/link/KrollConn.h"

namespace orv {
namespace {

TEST(KrollBackend, ParseUplinkModeTable) {
  struct TCase {
    const char* Text;
    TUplinkMode Expected;
  };
  const TCase Cases[] = {
      {"pellwire", TUplinkMode::Pellwire}, {" PELL_WIRE ", TUplinkMode::Pellwire}, {"Pell-Wire", TUplinkMode::Pellwire},
      {"http", TUplinkMode::Pellwire},     {"HTTPS", TUplinkMode::Pellwire},       {"rest", TUplinkMode::Pellwire},
      {"direct", TUplinkMode::Direct},     {"Kroll", TUplinkMode::Direct},         {"native", TUplinkMode::Direct},
      {"InProcess", TUplinkMode::Direct},  {"in-process", TUplinkMode::Direct},    {"\tauto\t", TUplinkMode::Auto},
      {"", TUplinkMode::Auto},             {"xyz", TUplinkMode::Auto},             {"in process", TUplinkMode::Auto},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(ParseUplinkMode(Case.Text, TUplinkMode::Auto), Case.Expected) << '"' << Case.Text << '"';
  }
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
      {"", 38332, "", TUplinkMode::Auto, TUplinkMode::Direct, "in-process Kroll (host not configured)"},
      {" ", 38332, " https://relay ", TUplinkMode::Auto, TUplinkMode::Pellwire, "Pellwire  https://relay "},
      {"10.0.0.1", 4000, "https://relay", TUplinkMode::Auto, TUplinkMode::Direct, "in-process Kroll 10.0.0.1:4000"},
      {"10.0.0.1:5000", 4000, "", TUplinkMode::Direct, TUplinkMode::Direct, "in-process Kroll 10.0.0.1:5000"},
      {"10.0.0.1", 4000, "", TUplinkMode::Pellwire, TUplinkMode::Direct, "Pellwire (url not configured)"},
  };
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
