// The drug lookup: cleaning the name, the searches it sends, strength acceptance and the
// ranking of candidates, against the fake Kroll server over TLS.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kroll/KrollApiUtils.h"
#include "kroll/KrollLookupTestSupport.h"
#include "kroll/KrollResultXml.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgResponse_Unit.h"

namespace orv {
namespace {

using test::TKrollPeer;
using Lines = std::vector<std::string>;

// Each row shows how CleanDrugLookupName trims the faxed name. "METFORMIN 500 MG TABLETS" with
// strength "500 MG" loses both the strength words and "TABLETS", which leaves "METFORMIN". A blank
// strength only drops the trailing form word and collapses the runs of spaces, so "ramipril 10 mg
// capsule" becomes "ramipril 10 mg".
TEST(KrollApiUtils, CleanDrugLookupName) {
  struct TCase {
    const char* Name;
    const char* Strength;
    const char* Expected;
  };
  const TCase Cases[] = {
      {"METFORMIN 500 MG TABLETS", "500 MG", "METFORMIN"},
      // Neither "500 MG" nor its pieces stand in the name as whole words.
      {"METFORMIN 500MG TABLETS", "500 MG", "METFORMIN 500MG"},
      {"Amoxicillin 250mg caps", "250MG", "Amoxicillin"},
      {"Ozempic Pen 1 mg", "1 mg", "Ozempic Pen"},
      {"  ramipril   10 mg capsule ", "", "ramipril 10 mg"},
      {"SALBUTAMOL INH", " ", "SALBUTAMOL INH"},
      // Nothing would be left: the trimmed name itself.
      {" 500 MG TABLETS ", "500 MG", "500 MG TABLETS"},
      {"Tabs", "", "Tabs"},
      {"", "5 MG", ""},
  };
  for (const TCase& Case : Cases) {
    // The name and strength are streamed after the check so that a failing row can be identified
    // in the output.
    EXPECT_EQ(CleanDrugLookupName(Case.Name, Case.Strength), Case.Expected) << Case.Name << " / " << Case.Strength;
  }
}

// Builds a baseline candidate that ties on every ranking criterion, so a case only needs to change
// the fields it is testing. OnHand and NameScore are zeroed explicitly, while the Has flags keep
// their defaults.
TDrugCandidate ActiveCandidate(const std::string& Id) {
  TDrugCandidate Candidate;
  Candidate.Id = Id;
  Candidate.ActivePack = true;
  Candidate.CanFill = true;
  Candidate.OnHand = 0;
  Candidate.NameScore = 0;
  return Candidate;
}

// The cases fix the order of the criteria: active pack, can fill (skipped when the quantity is 0),
// interchangeable priority, auto-dispense, unit price, on-hand, name score, then the caller's
// drug. In each case the deciding side loses every later criterion, which proves that an earlier
// criterion overrides all later ones.
TEST(KrollApiUtils, CompareDrugCandidatesTakesTheFirstCriterionThatDiffers) {
  struct TCase {
    const char* What;
    // Captureless lambdas convert to these function pointers, so the case table stays a plain
    // array of aggregates.
    void (*Candidate)(TDrugCandidate&);
    void (*Best)(TDrugCandidate&);
    double Quantity;
    // Wins is the expected return value. Reason is the expected text, and it is empty whenever the
    // candidate does not win.
    bool Wins;
    const char* Reason;
  };
  const TCase Cases[] = {
      {"active pack beats price and stock", [](TDrugCandidate&) {},
       [](TDrugCandidate& B) { B.ActivePack = false; B.UnitPrice = 0.01; B.OnHand = 500; B.HasOnHand = true; }, 10,
       true, "has active Kroll pack"},
      {"no active pack loses", [](TDrugCandidate& C) { C.ActivePack = false; C.HasPriority = true; C.Priority = 1; },
       [](TDrugCandidate&) {}, 10, false, ""},
      {"can fill", [](TDrugCandidate& C) { C.OnHand = 30; C.HasOnHand = true; },
       [](TDrugCandidate& B) { B.CanFill = false; B.HasPriority = true; B.Priority = 1; }, 30, true,
       "has enough Kroll onhand to fill requested quantity"},
      {"quantity 0 skips can fill", [](TDrugCandidate& C) { C.CanFill = false; C.HasPriority = true; C.Priority = 4; },
       [](TDrugCandidate&) {}, 0, true, "has interchangeable priority"},
      {"lower priority wins though dearer",
       [](TDrugCandidate& C) { C.HasPriority = true; C.Priority = 1; C.UnitPrice = 0.9; },
       [](TDrugCandidate& B) { B.HasPriority = true; B.Priority = 2; B.UnitPrice = 0.1; }, 10, true,
       "lower interchangeable priority"},
      {"higher priority loses though cheaper and stocked",
       [](TDrugCandidate& C) { C.HasPriority = true; C.Priority = 2; C.UnitPrice = 0.1; C.AutoDispense = true; },
       [](TDrugCandidate& B) { B.HasPriority = true; B.Priority = 1; B.UnitPrice = 0.9; }, 10, false, ""},
      {"auto-dispense", [](TDrugCandidate& C) { C.AutoDispense = true; },
       [](TDrugCandidate& B) { B.UnitPrice = 0.01; }, 10, true, "has auto dispense location"},
      {"cheaper", [](TDrugCandidate& C) { C.UnitPrice = 0.12; }, [](TDrugCandidate& B) { B.UnitPrice = 0.2; }, 10, true,
       "lowest active Kroll unit price"},
      {"prices within 0.001 are equal; on-hand decides",
       [](TDrugCandidate& C) { C.UnitPrice = 0.1239; C.OnHand = 5; C.HasOnHand = true; },
       [](TDrugCandidate& B) { B.UnitPrice = 0.1234; }, 0, true, "has Kroll onhand inventory"},
      {"more on-hand", [](TDrugCandidate& C) { C.OnHand = 9; C.HasOnHand = true; },
       [](TDrugCandidate& B) { B.OnHand = 5; B.HasOnHand = true; B.NameScore = 100; }, 0, true,
       "higher Kroll onhand inventory tie-break"},
      {"name score", [](TDrugCandidate& C) { C.NameScore = 100; }, [](TDrugCandidate& B) { B.NameScore = 80; }, 0, true,
       "better Kroll name score"},
      {"the caller's drug", [](TDrugCandidate& C) { C.CallersDrug = true; }, [](TDrugCandidate&) {}, 0, true,
       "original Kroll drug id tie-break"},
      {"all equal keeps the best", [](TDrugCandidate&) {}, [](TDrugCandidate&) {}, 10, false, ""},
  };
  // A fresh pair is built for every case, so the edits made by one case never leak into the next.
  for (const TCase& Case : Cases) {
    TDrugCandidate Candidate = ActiveCandidate("1");
    TDrugCandidate Best = ActiveCandidate("2");
    Case.Candidate(Candidate);
    Case.Best(Best);
    // Reason starts empty, and the losing cases check that it stays empty.
    std::string Reason;
    EXPECT_EQ(CompareDrugCandidates(Candidate, Best, Case.Quantity, Reason), Case.Wins) << Case.What;
    EXPECT_EQ(Reason, Case.Reason) << Case.What;
  }
  // Against the initial best any real candidate wins, at the latest on its on-hand.
  TDrugCandidate Bare;
  Bare.Id = "3";
  // Only Id, OnHand and NameScore are set, while the best it is compared with is entirely
  // default-constructed.
  Bare.OnHand = 0;
  Bare.NameScore = 0;
  std::string Reason;
  EXPECT_TRUE(CompareDrugCandidates(Bare, TDrugCandidate{}, 0, Reason));
  EXPECT_EQ(Reason, "higher Kroll onhand inventory tie-break");
}

// A pack as the tables write it; records themselves are move-only.
struct TStoredPack {
  // This is a copyable mirror of a pack, so packs can be written in brace lists; MakeDrg then
  // turns each one into a TDrgPack.
  bool Active;
  double PackSize;
  double OnHand;
  // AcqCost is the cost of the whole pack. The expected unit price is AcqCost divided by PackSize:
  // 15 / 250 gives 0.06 in the fallback test.
  double AcqCost;
};

TStoredPack MakePack(bool Active, double PackSize, double OnHand, double AcqCost) {
  return {Active, PackSize, OnHand, AcqCost};
}

// Manufacturer and Din are derived from Id ("MFR12" and "012" for drug 12), so the expected result
// and log lines follow from the id alone.
TDrg MakeDrg(int32_t Id, const std::string& Brand, const std::string& Generic, const std::string& Strength,
             std::vector<TStoredPack> Packs, const std::string& Form = "TAB") {
  TDrg Drg;
  Drg.Id = Id;
  Drg.BrandName = Brand;
  Drg.GenericName = Generic;
  Drg.Strength = Strength;
  Drg.Form = Form;
  Drg.Manufacturer = "MFR" + std::to_string(Id);
  Drg.Din = "0" + std::to_string(Id);
  for (const TStoredPack& Stored : Packs) {
    TDrgPack Pack;
    Pack.Active = Stored.Active;
    Pack.PackSize = Stored.PackSize;
    Pack.OnHandQty = Stored.OnHand;
    Pack.AcqCost = Stored.AcqCost;
    Drg.Packs.push_back(std::move(Pack));
  }
  return Drg;
}

// A drug as the tables keep it: its encoding.
struct TDrgBytes {
  // Holding the encoding lets drugs sit in copyable vectors and maps; the responder decodes a new
  // TDrg for every answer.
  TDrgBytes(const TDrg& Drg) : Bytes(Drg.Encode()) {}  // NOLINT: tables convert implicitly
  TBytes Bytes;
};

// Kroll's drug table as the fake knows it: answers by brand or generic name (exact
// match, as the test writes it).
struct TDrugTable {
  // Lookups use std::map::find, so a search criterion must equal a key exactly; no substring
  // matching happens here.
  std::map<std::string, std::vector<TDrgBytes>> ByBrand;
  std::map<std::string, std::vector<TDrgBytes>> ByGeneric;

  // The table is copied into the lambda, so changes made to it after Install do not reach the
  // answers.
  void Install(TKrollPeer& Peer) const {
    Peer.Responder().OnRequest<TSearchDrgRequest, TSearchDrgResponse>(
        [Table = *this](const TSearchDrgRequest& Request, TSearchDrgResponse& Answer) {
          const TDrgSearchCriteria& Criteria = *Request.SearchCriteria;
          // A non-empty brand criterion decides the lookup; the generic map is consulted only when
          // no brand was sent.
          const auto& Map = Criteria.BrandName.empty() ? Table.ByGeneric : Table.ByBrand;
          const std::string& Key = Criteria.BrandName.empty() ? Criteria.GenericName : Criteria.BrandName;
          if (auto Found = Map.find(Key); Found != Map.end()) {
            for (const TDrgBytes& Item : Found->second) {
              TDrg Drg;
              // Decoding on every request gives each answer its own record, and the stored bytes
              // stay untouched.
              Drg.Decode(Item.Bytes);
              Answer.SearchResults.push_back(std::move(Drg));
            }
          }
        });
  }
};

size_t CountStarting(const Lines& Logged, const std::string& Prefix) {
  size_t Count = 0;
  // rfind with position 0 can only match at the start, so this counts the lines that begin with
  // Prefix.
  for (const std::string& Line : Logged) Count += Line.rfind(Prefix, 0) == 0 ? 1 : 0;
  return Count;
}

// Drug 11's generic name "METFORMIN" is the one already searched, so the three requests checked
// below are the brand search, the generic search and "METFORMIN HCL".
TEST(KrollApiUtils, DrugFallbackSearchesBrandGenericThenInterchangeables) {
  TKrollPeer Peer;
  TDrugTable Table;
  // The brand search finds GLUCOPHAGE; the generic search finds it again and a second
  // generic name; the interchangeable search for that name finds the one with stock, and
  // a generic name it brings is not searched.
  Table.ByBrand["METFORMIN"] = {MakeDrg(10, "GLUCOPHAGE METFORMIN", "METFORMIN HCL", "500MG", {MakePack(true, 100, 0, 9)})};
  Table.ByGeneric["METFORMIN"] = {MakeDrg(10, "GLUCOPHAGE METFORMIN", "METFORMIN HCL", "500MG", {MakePack(true, 100, 0, 9)}),
                                  MakeDrg(11, "APO-METFORMIN", "METFORMIN", "500 mg", {MakePack(true, 500, 0, 20)})};
  // Drug 12's inactive pack has more stock at a lower cost, yet the result reports the active pack
  // (250 per pack, 300 on hand, 0.06 per unit). This shows that inactive packs count for neither
  // stock nor price.
  Table.ByGeneric["METFORMIN HCL"] = {MakeDrg(12, "TEVA-METFORMIN", "METFORMIN HYDROCHLORIDE", "500MG",
                                              {MakePack(false, 100, 900, 1), MakePack(true, 250, 300, 15)})};
  Table.Install(Peer);

  std::string DrugId;
  // PackSize starts at -5 so the test proves that the call overwrites it.
  double PackSize = -5;
  // The existing drugname line stays first, and the chosen drug's fields are appended after it.
  TNameValueList Result(Lines{"drugname=METFORMIN 500 MG TABLETS"});
  // At quantity 60 only drug 12 can fill from its 300 on hand, because drugs 10 and 11 hold 0. It
  // therefore beats them on can-fill before price is weighed.
  EXPECT_EQ(FindDrugFallback(Peer.Box.get(), "METFORMIN 500 MG TABLETS", "500 MG", 60, DrugId, PackSize, &Result, Peer.Log,
                             "TABLET"),
            1);
  EXPECT_EQ(DrugId, "12");
  EXPECT_EQ(PackSize, 250);
  EXPECT_EQ(Result.Lines(),
            (Lines{"drugname=METFORMIN 500 MG TABLETS", "drgid=12", "drugid=12", "brandname=TEVA-METFORMIN",
                   "genericname=METFORMIN HYDROCHLORIDE", "mfr=MFR12", "din=012", "form=TAB", "strength=500MG",
                   "packsize=250", "onhand=300", "unitprice=0.06",
                   "reason=has enough Kroll onhand to fill requested quantity"}));

  const auto Sent = Peer.Responder().RequestsOf<TSearchDrgRequest>();
  // ASSERT stops the test here, so Sent[2] below is never read past the end.
  ASSERT_EQ(Sent.size(), 3u);
  for (const auto& Request : Sent) {
    EXPECT_TRUE(Request->SearchCriteria->Active);
    EXPECT_TRUE(Request->SearchCriteria->ActiveSpecified);
    EXPECT_TRUE(Request->SearchOptions->IncludeFormulary);
    EXPECT_TRUE(Request->SearchOptions->IncludePacks);
    EXPECT_FALSE(Request->SearchOptions->IncludeGroups);
  }
  EXPECT_EQ(Sent[0]->SearchCriteria->BrandName, "METFORMIN");
  EXPECT_EQ(static_cast<int>(Sent[0]->SearchCriteria->BrandNameComparisonOperator), 8);
  // The brand search leaves the generic operator at -1, the value these tests expect for an unset
  // criterion.
  EXPECT_EQ(static_cast<int>(Sent[0]->SearchCriteria->GenericNameComparisonOperator), -1);
  EXPECT_EQ(Sent[1]->SearchCriteria->GenericName, "METFORMIN");
  EXPECT_EQ(static_cast<int>(Sent[1]->SearchCriteria->GenericNameComparisonOperator), 8);
  // The generic search sends no brand, which is what makes the fake answer from ByGeneric.
  EXPECT_EQ(Sent[1]->SearchCriteria->BrandName, "");
  EXPECT_EQ(Sent[2]->SearchCriteria->GenericName, "METFORMIN HCL");

  EXPECT_TRUE(Peer.Logged(
      "KROLL DRUG FALLBACK lookup name cleaned original=\"METFORMIN 500 MG TABLETS\" lookup=\"METFORMIN\""));
  EXPECT_TRUE(Peer.Logged("KROLL DRUG FALLBACK search source=brand drugname=METFORMIN strength=500 MG"));
  EXPECT_TRUE(Peer.Logged("KROLL DRUG FALLBACK search source=generic count=2"));
  EXPECT_TRUE(Peer.Logged("KROLL DRUG FALLBACK interchangeable generic candidate search=METFORMIN HCL"));
  EXPECT_TRUE(Peer.Logged("KROLL DRUG FALLBACK interchangeable generic candidate search=METFORMIN HYDROCHLORIDE"));
  // The drug found twice is weighed once.
  EXPECT_EQ(CountStarting(Peer.Lines, "KROLL DRUG FALLBACK candidate source="), 3u);
  EXPECT_TRUE(Peer.Logged(
      "KROLL DRUG FALLBACK candidate source=interchangeable-generic drgid=12 brand=TEVA-METFORMIN "
      "generic=METFORMIN HYDROCHLORIDE mfr=MFR12 din=012 strength=500MG form=TAB activepack=True autodisp=False "
      "priority=999999 onhand=300 requestedqty=60 canfill=True unitprice=0.06 namescore=100"));
  // Drug 10 is weighed first and displaces the empty initial best on its active pack.
  EXPECT_TRUE(Peer.Logged("KROLL DRUG FALLBACK new best drgid=10 reason=has active Kroll pack"));
  EXPECT_TRUE(Peer.Logged("KROLL DRUG FALLBACK selected drgid=12 reason=has enough Kroll onhand to fill requested "
                          "quantity brand=TEVA-METFORMIN mfr=MFR12 onhand=300 unitprice=0.06 packsize=250"));
}

TEST(KrollApiUtils, DrugFallbackRanksCandidatesAsQuoted) {
  struct TCase {
    const char* What;
    // The first drug becomes the best, and the second must displace it for the expected choice to
    // change.
    std::vector<TDrgBytes> Found;  // what the brand search returns
    double Quantity;
    const char* CallersId;
    const char* Chosen;
    const char* Reason;
  };
  // These helpers take the drug by value and return it, so they can wrap MakeDrg calls inline in
  // the table.
  auto Priority = [](TDrg Drg, int32_t Value) {
    Drg.InterchangeablePriority = Value;
    return Drg;
  };
  auto Formulary = [](TDrg Drg, double UnitCost) {
    TDrgFormulary Entry;
    Entry.UnitCost = UnitCost;
    Drg.Formulary.push_back(std::move(Entry));
    return Drg;
  };
  auto AutoDisp = [](TDrg Drg) {
    // The padded location still counts as an auto-dispense location.
    Drg.AutoDispLocation = " A1 ";
    return Drg;
  };
  // Worked prices: drug 1 costs 50/100 = 0.5, and drug 2 has no pack price but a formulary cost of
  // 0.2, so drug 2 wins on price. Likewise 1234/10000 and 1239/10000 differ by less than 0.001, so
  // on-hand (8 against 5) decides.
  const TCase Cases[] = {
      {"lower priority wins even when dearer",
       {Priority(MakeDrg(1, "X", "", "", {MakePack(true, 100, 50, 1)}), 2),
        Priority(MakeDrg(2, "X", "", "", {MakePack(true, 100, 50, 90)}), 1)},
       10, "", "2", "lower interchangeable priority"},
      {"priority 0 counts as none",
       {Priority(MakeDrg(1, "X", "", "", {MakePack(true, 100, 50, 1)}), 0),
        Priority(MakeDrg(2, "X", "", "", {MakePack(true, 100, 50, 1)}), 3)},
       10, "", "2", "has interchangeable priority"},
      {"prices 0.1234 and 0.1239 are equal; on-hand decides",
       {MakeDrg(1, "X", "", "", {MakePack(true, 10000, 5, 1234)}), MakeDrg(2, "X", "", "", {MakePack(true, 10000, 8, 1239)})},
       0, "", "2", "higher Kroll onhand inventory tie-break"},
      {"formulary cost counts as a price",
       {MakeDrg(1, "X", "", "", {MakePack(true, 100, 5, 50)}), Formulary(MakeDrg(2, "X", "", "", {MakePack(true, 0, 5, 0)}), 0.2)},
       0, "", "2", "lowest active Kroll unit price"},
      {"auto-dispense before price",
       {MakeDrg(1, "X", "", "", {MakePack(true, 100, 5, 1)}), AutoDisp(MakeDrg(2, "X", "", "", {MakePack(true, 100, 5, 90)}))},
       0, "", "2", "has auto dispense location"},
      {"only an inactive pack with stock loses",
       {MakeDrg(1, "X", "", "", {MakePack(false, 100, 900, 1)}), MakeDrg(2, "X", "", "", {MakePack(true, 100, 0, 90)})},
       0, "", "2", "has active Kroll pack"},
      {"quantity 0: every candidate can fill",
       {MakeDrg(1, "X", "", "", {MakePack(true, 100, 0, 10)}), MakeDrg(2, "X", "", "", {MakePack(true, 100, 0, 5)})},
       0, "", "2", "lowest active Kroll unit price"},
      {"the caller's drug breaks the last tie",
       {MakeDrg(1, "X", "", "", {MakePack(true, 100, 5, 10)}), MakeDrg(2, "X", "", "", {MakePack(true, 100, 5, 10)})},
       0, " 2 ", "2", "original Kroll drug id tie-break"},
      {"all equal keeps the first",
       {MakeDrg(1, "X", "", "", {MakePack(true, 100, 5, 10)}), MakeDrg(2, "X", "", "", {MakePack(true, 100, 5, 10)})},
       0, "", "1", "has active Kroll pack"},
  };
  // A fresh peer and table per case keep the recorded requests and log lines separate.
  for (const TCase& Case : Cases) {
    TKrollPeer Peer;
    TDrugTable Table;
    Table.ByBrand["X"] = Case.Found;
    Table.Install(Peer);
    // A padded caller's id such as " 2 " still matches drug 2 in the tie-break case.
    std::string DrugId = Case.CallersId;
    double PackSize = 0;
    TNameValueList Result;
    EXPECT_EQ(FindDrugFallback(Peer.Box.get(), "X", "", Case.Quantity, DrugId, PackSize, &Result, Peer.Log, ""), 1)
        << Case.What;
    EXPECT_EQ(DrugId, Case.Chosen) << Case.What;
    EXPECT_EQ(Result.Value("reason"), Case.Reason) << Case.What;
  }
}

// The cases show the rules. A strength matches when it is equal apart from blanks and case, and an
// empty requested strength accepts any drug. A per-millilitre strength is accepted for a PEN, or
// when the fax's dosage form names an injection, even with a different number (2 mg against
// 1.34MG/ML), but only when it is in milligrams. A tablet with a per-millilitre strength is
// rejected.
TEST(KrollApiUtils, DrugFallbackStrengthAcceptance) {
  struct TCase {
    const char* What;
    const char* Requested;
    const char* Strength;
    const char* Form;
    const char* DosageForm;
    bool Accepted;
    bool Relaxed;
  };
  const TCase Cases[] = {
      {"same strength without blanks", "500 mg", "500MG", "TAB", "", true, false},
      {"no requested strength", "", "20MG", "TAB", "", true, false},
      {"different strength", "500 MG", "850MG", "TAB", "", false, false},
      {"pen by concentration", "10 MG", "10 MG/ML", "PEN", "", true, true},
      {"injection named by the fax's form", "2 mg", "1.34MG/ML", "SOLN", "inj", true, true},
      {"tablet by concentration", "10 MG", "10 MG/ML", "TAB", "TABLET", false, false},
      {"pen without milligrams", "10 UNITS", "100 UNIT/ML", "PEN", "", false, false},
  };
  for (const TCase& Case : Cases) {
    TKrollPeer Peer;
    TDrugTable Table;
    // One active pack with 1 on hand covers the quantity of 1, so only the strength decides
    // acceptance.
    TDrg Drg = MakeDrg(7, "OZEMPIC", "", Case.Strength, {MakePack(true, 1, 1, 100)}, Case.Form);
    Table.ByBrand["OZEMPIC"] = {Drg};
    Table.Install(Peer);
    // "old" shows that a rejection leaves the caller's drug id untouched.
    std::string DrugId = "old";
    double PackSize = 0;
    // A null result list is accepted; only the return value, the id and the log are checked.
    EXPECT_EQ(FindDrugFallback(Peer.Box.get(), "OZEMPIC", Case.Requested, 1, DrugId, PackSize, nullptr, Peer.Log,
                               Case.DosageForm),
              Case.Accepted ? 1 : -1)
        << Case.What;
    EXPECT_EQ(DrugId, Case.Accepted ? "7" : "old") << Case.What;
    EXPECT_EQ(Peer.LoggedStart("KROLL DRUG FALLBACK relaxed injectable strength match drgid=7 requested="), Case.Relaxed)
        << Case.What;
    EXPECT_EQ(Peer.LoggedStart("KROLL DRUG FALLBACK candidate rejected strength drgid=7 brand=OZEMPIC strength="),
              !Case.Accepted)
        << Case.What;
  }
}

TEST(KrollApiUtils, DrugFallbackWithoutAnActiveCandidate) {
  TKrollPeer Peer;
  TDrugTable Table;
  // Drug 5 has only an inactive pack and drug 6 has no packs at all, so neither counts as active.
  Table.ByBrand["LIPITOR"] = {MakeDrg(5, "LIPITOR", "", "20MG", {MakePack(false, 90, 900, 1)}), MakeDrg(6, "LIPITOR", "", "20MG", {})};
  Table.Install(Peer);
  std::string DrugId = "44";
  double PackSize = 3;
  TNameValueList Result(Lines{"keep=1"});
  EXPECT_EQ(FindDrugFallback(Peer.Box.get(), "LIPITOR", "20 MG", 30, DrugId, PackSize, &Result, Peer.Log, ""), -1);
  EXPECT_EQ(DrugId, "44");
  // PackSize is reset to 0 even though nothing was selected.
  EXPECT_EQ(PackSize, 0);
  // A failed lookup leaves the existing result lines as they were.
  EXPECT_EQ(Result.Lines(), Lines{"keep=1"});
  EXPECT_TRUE(Peer.Logged("KROLL DRUG FALLBACK no active candidate selected drugname=LIPITOR strength=20 MG"));

  // No client: every search is a no-op.
  std::vector<std::string> Logged;
  PackSize = 3;
  // With no client the call still logs the no-candidate line, and this logger captures exactly
  // that single line.
  EXPECT_EQ(FindDrugFallback(nullptr, "LIPITOR", "20 MG", 30, DrugId, PackSize, &Result,
                             [&](const std::string& Line) { Logged.push_back(Line); }, ""),
            -1);
  EXPECT_EQ(PackSize, 0);
  EXPECT_EQ(Logged, Lines{"KROLL DRUG FALLBACK no active candidate selected drugname=LIPITOR strength=20 MG"});

  // A blank name searches nothing.
  Logged.clear();
  // A name that is blank after trimming returns -1 before any search is sent.
  EXPECT_EQ(FindDrugFallback(Peer.Box.get(), "  ", "20 MG", 30, DrugId, PackSize, &Result,
                             [&](const std::string& Line) { Logged.push_back(Line); }, ""),
            -1);
  EXPECT_EQ(Logged, Lines{"KROLL DRUG FALLBACK skipped blank drug name"});
  EXPECT_EQ(Peer.Responder().RequestsOf<TSearchDrgRequest>().size(), 2u);  // brand and generic; none for the blank
}

TEST(KrollApiUtils, DrugFallbackLetsKrollErrorsThrough) {
  TKrollPeer Peer;
  // Every drug search is answered with Kroll error 77.
  Peer.Responder().FailRequest("SearchDrgRequest", 77, "Drug table locked");
  std::string DrugId = "9";
  double PackSize = 3;
  try {
    FindDrugFallback(Peer.Box.get(), "LIPITOR", "20 MG", 30, DrugId, PackSize, nullptr, Peer.Log, "");
    ADD_FAILURE() << "no exception";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), 77);
  }
  // The caller's drug id survives the failure, but PackSize has already been cleared to 0 when the
  // error escapes.
  EXPECT_EQ(DrugId, "9");
  EXPECT_EQ(PackSize, 0);

  // The box points at a free local port where nothing listens, so connecting fails.
  auto Closed = test::MakeLookupBox("127.0.0.1:" + std::to_string(test::FreeTcpPort()));
  try {
    FindDrugFallback(Closed.get(), "LIPITOR", "20 MG", 30, DrugId, PackSize, nullptr, Peer.Log, "");
    ADD_FAILURE() << "no exception";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), kKrollNotConnected);
  }
}

}  // namespace
}  // namespace orv
