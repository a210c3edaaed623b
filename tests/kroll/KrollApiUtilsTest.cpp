// The by-id reads of the Kroll lookups (patient, prescriber, drug) against the fake Kroll
// server over TLS.
#include "kroll/KrollApiUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kroll/KrollLookupTestSupport.h"
#include "kroll/KrollResultXml.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"

namespace orv {
namespace {

using test::TKrollPeer;
using Lines = std::vector<std::string>;

// 2024-01-01 in Kroll's day count (days since 1970-01-01).
constexpr double kKrollNewYear2024 = 19723.0;

// Builds a patient with only id, names and day-count birthday set. Plans and other members keep
// their defaults.
TPat MakePat(int32_t Id, const std::string& Last, const std::string& First, double Birthday) {
  TPat Pat;
  Pat.Id = Id;
  Pat.LastName = Last;
  Pat.FirstName = First;
  Pat.Birthday = Birthday;
  return Pat;
}

TEST(KrollApiUtils, PatientByIdWritesItsLinesInOrder) {
  TKrollPeer Peer;
  Peer.Responder().OnRequest<TSearchPatRequest, TSearchPatResponse>(
      [](const TSearchPatRequest&, TSearchPatResponse& Answer) {
        // The answer holds two patients, but the expected lines show only the first (812) is
        // written.
        Answer.SearchResults.push_back(MakePat(812, "Public", "Jane", kKrollNewYear2024));
        Answer.SearchResults.push_back(MakePat(813, "Other", "Ann", 0));
      });
  TNameValueList Result;
  EXPECT_EQ(getpatbasicapi(Peer.Box.get(), "812", Result, kKrollDateDelta, Peer.Log), 1);
  EXPECT_EQ(Result.Lines(),
            (Lines{"id=812", "Lastname=Public", "Firstname=Jane", "Birthday=45292", "DOB=2024-01-01"}));

  const auto Sent = Peer.Responder().RequestsOf<TSearchPatRequest>();
  ASSERT_EQ(Sent.size(), 1u);
  ASSERT_TRUE(Sent[0]->SearchCriteria && Sent[0]->SearchOptions);
  // The by-id read searches by Id alone: IdSpecified set, no name, no birthday, and none of
  // groups, plans or phone asked for.
  EXPECT_EQ(Sent[0]->SearchCriteria->Id, 812);
  EXPECT_TRUE(Sent[0]->SearchCriteria->IdSpecified);
  EXPECT_EQ(Sent[0]->SearchCriteria->LastName, "");
  EXPECT_FALSE(Sent[0]->SearchCriteria->BirthdaySpecified);
  EXPECT_FALSE(Sent[0]->SearchOptions->IncludeGroups);
  EXPECT_FALSE(Sent[0]->SearchOptions->IncludePlans);
  EXPECT_FALSE(Sent[0]->SearchOptions->IncludePhone);
}

// " 5 " is trimmed before parsing. Existing "ID=1" and "lastname=old" are matched regardless of
// case and rewritten in place with the new key spelling. "patid=5" is left alone, and a birthday
// of 0 writes neither Birthday nor DOB.
TEST(KrollApiUtils, PatientByIdWithoutBirthdayReplacesExistingLines) {
  TKrollPeer Peer;
  Peer.Responder().OnRequest<TSearchPatRequest, TSearchPatResponse>(
      [](const TSearchPatRequest&, TSearchPatResponse& Answer) {
        Answer.SearchResults.push_back(MakePat(5, "Lee", "Sam", 0));
      });
  TNameValueList Result(Lines{"patid=5", "ID=1", "lastname=old"});
  EXPECT_EQ(getpatbasicapi(Peer.Box.get(), " 5 ", Result, kKrollDateDelta, Peer.Log), 1);
  EXPECT_EQ(Result.Lines(), (Lines{"patid=5", "id=5", "Lastname=Lee", "Firstname=Sam"}));
}

TEST(KrollApiUtils, PatientByIdWithABirthdayNoCalendarHas) {
  TKrollPeer Peer;
  Peer.Responder().OnRequest<TSearchPatRequest, TSearchPatResponse>(
      [](const TSearchPatRequest&, TSearchPatResponse& Answer) {
        // 1e12 days is far past any date the calendar conversion handles. Birthday is still
        // written (1e12 + 25569), but no DOB line appears.
        Answer.SearchResults.push_back(MakePat(5, "Lee", "Sam", 1e12));
      });
  TNameValueList Result;
  EXPECT_EQ(getpatbasicapi(Peer.Box.get(), "5", Result, kKrollDateDelta, Peer.Log), 1);
  EXPECT_EQ(Result.Lines(), (Lines{"id=5", "Lastname=Lee", "Firstname=Sam", "Birthday=1000000025569"}));
}

// Unlike the patient read, the prescriber read appends its lines after whatever the list holds.
// docaddresslocation picks the address and phone by exact location.
TEST(KrollApiUtils, DoctorByIdAppendsItsLinesForTheListsLocation) {
  TKrollPeer Peer;
  Peer.Responder().OnRequest<TSearchDocRequest, TSearchDocResponse>(
      [](const TSearchDocRequest&, TSearchDocResponse& Answer) {
        TDoc Doc;
        Doc.Id = 77;
        Doc.LastName = "House";
        Doc.FirstName = "Greg";
        Doc.NoPhoneRefills = true;
        for (const char* Location : {"Main", "East", "East"}) {
          TDocAdd Address;
          Address.Location = Location;
          Address.Address1 = std::string(Location) + " St";
          Address.City = "Vancouver";
          Address.Province = "BC";
          // Only Main gets a postal code, so an East address's Fulladdress ends in the space
          // before the empty postal code.
          Address.PostalCode = Location == std::string("Main") ? "V5K 0A1" : "";
          Doc.Address.push_back(std::move(Address));
        }
        // The two East addresses now differ, so the East case can show that the last address with
        // that location wins.
        Doc.Address[2].Address1 = "2 East St";
        for (const char* Description : {"Main", "East"}) {
          TDocPhone Phone;
          Phone.Description = Description;
          Phone.Phone = std::string(Description) + "-555";
          Doc.Phone.push_back(std::move(Phone));
        }
        for (const char* Licence : {"12345", "X9"}) {
          TDocLicence Item;
          Item.Licence = Licence;
          Item.Ref = "CPSBC";
          Doc.Licences.push_back(std::move(Item));
        }
        Answer.SearchResults.push_back(std::move(Doc));
      });

  struct TCase {
    const char* Location;
    Lines Expected;
  };
  // Licences are written as index/Ref/Licence, each followed by ^. With no location, or one the
  // prescriber lacks, the first address and first phone are reported.
  const TCase Cases[] = {
      {"",
       {"id=77", "lastname=House", "firstname=Greg", "address=Main St", "Fulladdress=Main St Vancouver BC V5K 0A1",
        "phone=Main-555", "Licences=0/CPSBC/12345^1/CPSBC/X9^", "NoPhonerefills=True", "NoFaxrefills=False"}},
      // The last address of the location, and its telephone.
      {"East",
       {"id=77", "lastname=House", "firstname=Greg", "address=2 East St", "Fulladdress=2 East St Vancouver BC ",
        "phone=East-555", "Licences=0/CPSBC/12345^1/CPSBC/X9^", "NoPhonerefills=True", "NoFaxrefills=False"}},
      // Exact match only; a location the prescriber lacks reports the first ones.
      {"east",
       {"id=77", "lastname=House", "firstname=Greg", "address=Main St", "Fulladdress=Main St Vancouver BC V5K 0A1",
        "phone=Main-555", "Licences=0/CPSBC/12345^1/CPSBC/X9^", "NoPhonerefills=True", "NoFaxrefills=False"}},
  };
  for (const TCase& Case : Cases) {
    TNameValueList List;
    // The location key is set only when the case has one. Before then counts it, so only the lines
    // the read appends are compared.
    if (*Case.Location != 0) List.SetValue("docaddresslocation", Case.Location);
    const size_t Before = List.Count();
    EXPECT_EQ(GetDoctorDetails(Peer.Box.get(), "77", List, Peer.Log), 1) << Case.Location;
    const Lines Added(List.Lines().begin() + static_cast<long>(Before), List.Lines().end());
    EXPECT_EQ(Added, Case.Expected) << Case.Location;
  }

  const auto Sent = Peer.Responder().RequestsOf<TSearchDocRequest>();
  ASSERT_FALSE(Sent.empty());
  EXPECT_EQ(Sent[0]->SearchCriteria->Id, 77);
  EXPECT_TRUE(Sent[0]->SearchCriteria->IdSpecified);
  EXPECT_TRUE(Sent[0]->SearchOptions->IncludeAddress);
  EXPECT_TRUE(Sent[0]->SearchOptions->IncludePhone);
  EXPECT_TRUE(Sent[0]->SearchOptions->IncludeLicences);
  EXPECT_TRUE(Peer.Logged("searching docid=77"));
  EXPECT_TRUE(Peer.Logged("docs=1"));
  EXPECT_TRUE(Peer.Logged("docaddresses=3"));
}

// Missing addresses, phones and licences still produce their keys with empty values. The existing
// "id=1" stays and "id=3" is appended after it.
TEST(KrollApiUtils, DoctorByIdWithoutAddressPhoneOrLicence) {
  TKrollPeer Peer;
  Peer.Responder().OnRequest<TSearchDocRequest, TSearchDocResponse>(
      [](const TSearchDocRequest&, TSearchDocResponse& Answer) {
        TDoc Doc;
        Doc.Id = 3;
        Doc.LastName = "Bare";
        Doc.NoFaxRefills = true;
        Answer.SearchResults.push_back(std::move(Doc));
      });
  TNameValueList List(Lines{"docaddresslocation=Main", "id=1"});
  EXPECT_EQ(GetDoctorDetails(Peer.Box.get(), "3", List, Peer.Log), 1);
  EXPECT_EQ(List.Lines(), (Lines{"docaddresslocation=Main", "id=1", "id=3", "lastname=Bare", "firstname=",
                                 "address=", "phone=", "Licences=", "NoPhonerefills=False",
                                 "NoFaxrefills=True"}));
}

TEST(KrollApiUtils, DrugByIdAppendsItsLinesInOrder) {
  TKrollPeer Peer;
  Peer.Responder().OnRequest<TSearchDrgRequest, TSearchDrgResponse>(
      [](const TSearchDrgRequest&, TSearchDrgResponse& Answer) {
        TDrg Drg;
        Drg.Id = 4411;
        Drg.BrandName = "GLUCOPHAGE";
        Drg.GenericName = "METFORMIN";
        Drg.Din = "02099233";
        Drg.Strength = "500MG";
        Drg.Schedule = "1";
        Drg.Form = "TAB";
        // The fee-for-service enum is written out as its number.
        Drg.FeeForServiceType = static_cast<TFeeForServiceType>(17);
        Drg.Manufacturer = "SANOFI";
        Drg.Markings1 = "GL";
        Drg.Markings2 = "500";
        Drg.SubstituteDrgId = 12;
        Drg.IsNarcotic = false;
        Drg.IsControlled = true;
        Answer.SearchResults.push_back(std::move(Drg));
      });
  TNameValueList List(Lines{"keep=1"});
  EXPECT_EQ(GetDrugDetails(Peer.Box.get(), "4411", List, Peer.Log), 1);
  // Markings joins Markings1 and Markings2 with nothing between them. The two flags are written as
  // Y or N.
  EXPECT_EQ(List.Lines(),
            (Lines{"keep=1", "id=4411", "Brandname=GLUCOPHAGE", "Genericname=METFORMIN", "Din=02099233",
                   "Strength=500MG", "Schedule=1", "Form=TAB", "Feeforservicetype=17", "Mfr=SANOFI",
                   "Markings=GL500", "Substitute=12", "Narcotic=N", "Controlled=Y"}));
  const auto Sent = Peer.Responder().RequestsOf<TSearchDrgRequest>();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0]->SearchCriteria->Id, 4411);
  EXPECT_TRUE(Sent[0]->SearchCriteria->IdSpecified);
  EXPECT_FALSE(Sent[0]->SearchCriteria->ActiveSpecified);
  EXPECT_FALSE(Sent[0]->SearchOptions->IncludePacks);
  EXPECT_FALSE(Sent[0]->SearchOptions->IncludeFormulary);
  // The drug read logs exactly these five lines, in this order, for a found drug.
  EXPECT_EQ(Peer.Lines, (Lines{"drugid=4411", "after searchcriteria", "response<>nil",
                               "adding to stringlist for drug", "result=1"}));
}

// What the three reads share: no client, no answer, empty and bad ids, Kroll errors.
using TByIdRead = std::function<int32_t(TKrollBox*, const std::string&, TNameValueList&, const KrollLogProc&)>;

// RequestName is the message name FailRequest needs to make the fake reject that read's request.
struct TByIdCase {
  const char* Name;
  const char* RequestName;
  TByIdRead Read;
};

const std::vector<TByIdCase>& ByIdReads() {
  static const std::vector<TByIdCase> Reads = {
      {"getpatbasicapi", "SearchPatRequest",
       [](TKrollBox* Box, const std::string& Id, TNameValueList& List, const KrollLogProc& Log) {
         return getpatbasicapi(Box, Id, List, kKrollDateDelta, Log);
       }},
      {"GetDoctorDetails", "SearchDocRequest",
       [](TKrollBox* Box, const std::string& Id, TNameValueList& List, const KrollLogProc& Log) {
         return GetDoctorDetails(Box, Id, List, Log);
       }},
      {"GetDrugDetails", "SearchDrgRequest",
       [](TKrollBox* Box, const std::string& Id, TNameValueList& List, const KrollLogProc& Log) {
         return GetDrugDetails(Box, Id, List, Log);
       }},
  };
  return Reads;
}

// A null box, an empty id, an id of only spaces, and an answer with no results all give -1 and
// leave the list alone. Empty ids return before connecting; only the last call reaches the server,
// as one frame.
TEST(KrollApiUtils, ByIdReadsGiveMinusOneForNoClientNoAnswerOrEmptyId) {
  for (const TByIdCase& Read : ByIdReads()) {
    TKrollPeer Peer;
    TNameValueList List(Lines{"keep=1"});
    EXPECT_EQ(Read.Read(nullptr, "12", List, Peer.Log), -1) << Read.Name;
    EXPECT_EQ(Read.Read(Peer.Box.get(), "", List, Peer.Log), -1) << Read.Name;
    EXPECT_EQ(Read.Read(Peer.Box.get(), "  ", List, Peer.Log), -1) << Read.Name;
    EXPECT_EQ(Peer.Server.Connections(), 0) << Read.Name << ": an empty id connects nowhere";
    // The fake answers with no results.
    EXPECT_EQ(Read.Read(Peer.Box.get(), "12", List, Peer.Log), -1) << Read.Name;
    EXPECT_EQ(List.Lines(), Lines{"keep=1"}) << Read.Name;
    EXPECT_EQ(Peer.Server.Frames().size(), 1u) << Read.Name;
  }
}

// Letters, a fraction and a value beyond the int32 range (2147483647) all raise
// std::invalid_argument before any connection. This happens even with a null box, so the id is
// parsed before the box is checked.
TEST(KrollApiUtils, ByIdReadsRaiseOnIdsThatAreNoNumbers) {
  for (const TByIdCase& Read : ByIdReads()) {
    for (const char* Id : {"12a", "abc", "1.5", "99999999999"}) {
      TKrollPeer Peer;
      TNameValueList List;
      EXPECT_THROW(Read.Read(Peer.Box.get(), Id, List, Peer.Log), std::invalid_argument) << Read.Name << " " << Id;
      EXPECT_THROW(Read.Read(nullptr, Id, List, Peer.Log), std::invalid_argument) << Read.Name << " " << Id;
      EXPECT_EQ(Peer.Server.Connections(), 0) << Read.Name;
      EXPECT_EQ(List.Count(), 0u);
    }
  }
  TKrollPeer Peer;
  TNameValueList List;
  EXPECT_THROW(getpatbasicapi(Peer.Box.get(), "12a", List, kKrollDateDelta, Peer.Log), std::invalid_argument);
  // The patient read also logs the rejected id in its error line before raising.
  EXPECT_TRUE(Peer.Logged("Error in getpatbasicapi '12a' is not a valid integer value"));
}

// A Kroll error is raised as EKroll keeping the server's code and message. The list is left as it
// was.
TEST(KrollApiUtils, ByIdReadsPassKrollErrorsOn) {
  for (const TByIdCase& Read : ByIdReads()) {
    TKrollPeer Peer;
    Peer.Responder().FailRequest(Read.RequestName, 42, "Store is offline");
    TNameValueList List(Lines{"keep=1"});
    try {
      Read.Read(Peer.Box.get(), "12", List, Peer.Log);
      ADD_FAILURE() << Read.Name << " did not raise";
    } catch (const EKroll& Error) {
      EXPECT_EQ(Error.Code(), 42) << Read.Name;
      EXPECT_NE(std::string(Error.what()).find("Store is offline"), std::string::npos) << Read.Name;
    }
    EXPECT_EQ(List.Lines(), Lines{"keep=1"}) << Read.Name;
  }
}

// One unused port serves all three reads. A failed connect raises EKroll with kKrollNotConnected
// instead of returning -1.
TEST(KrollApiUtils, ByIdReadsPassAFailedConnectOn) {
  const int ClosedPort = test::FreeTcpPort();
  for (const TByIdCase& Read : ByIdReads()) {
    auto Box = test::MakeLookupBox("127.0.0.1:" + std::to_string(ClosedPort));
    std::vector<std::string> Logged;
    TNameValueList List;
    try {
      Read.Read(Box.get(), "12", List, [&](const std::string& Line) { Logged.push_back(Line); });
      ADD_FAILURE() << Read.Name << " did not raise";
    } catch (const EKroll& Error) {
      EXPECT_EQ(Error.Code(), kKrollNotConnected) << Read.Name;
    }
  }
}

TEST(KrollApiUtils, ByIdReadsLogKrollErrorsAsThePartsSay) {
  TKrollPeer Peer;
  Peer.Responder().FailRequest("SearchPatRequest", 42, "Store is offline");
  Peer.Responder().FailRequest("SearchDrgRequest", 43, "Drug table locked");
  TNameValueList List;
  EXPECT_THROW(getpatbasicapi(Peer.Box.get(), "1", List, kKrollDateDelta, Peer.Log), EKroll);
  EXPECT_THROW(GetDrugDetails(Peer.Box.get(), "1", List, Peer.Log), EKroll);
  // Four lines in all: the patient read's error comes first, and the drug read's last line begins
  // with "exception" and carries its message.
  ASSERT_EQ(Peer.Lines.size(), 4u);
  EXPECT_EQ(Peer.Lines[0].rfind("Error in getpatbasicapi ", 0), 0u) << Peer.Lines[0];
  EXPECT_NE(Peer.Lines[0].find("Store is offline"), std::string::npos);
  EXPECT_EQ(Peer.Lines[3].rfind("exception", 0), 0u) << Peer.Lines[3];
  EXPECT_NE(Peer.Lines[3].find("Drug table locked"), std::string::npos);
}

}  // namespace
}  // namespace orv
