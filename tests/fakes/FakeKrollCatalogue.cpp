/*
 * Builds a fixed in-memory catalogue of patients, prescribers and drugs from JSON and answers the
 * three search request types registered on a TFakeKrollResponder. FromJson validates as it reads
 * and throws std::runtime_error naming the faulty entry. Each list must be an array of objects
 * with a positive id, each present field must have a convertible type, and a non-empty birth date
 * must be a real calendar date. Serve registers one handler per request type over a shared copy of
 * the catalogue. The matching helpers apply each type's search rules, and converters turn entries
 * into response records.
 */
#include "fakes/FakeKrollCatalogue.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"

namespace orv::test {

namespace {

using nlohmann::json;

// Trims spaces and tabs and uppercases ASCII, so matching ignores case and outer blanks: " smith "
// equals "SMITH".
std::string Upper(std::string Text) {
  const auto First = Text.find_first_not_of(" \t");
  const auto Last = Text.find_last_not_of(" \t");
  Text = First == std::string::npos ? std::string() : Text.substr(First, Last - First + 1);
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char Ch) { return static_cast<char>(std::toupper(Ch)); });
  return Text;
}

bool SameName(const std::string& A, const std::string& B) { return Upper(A) == Upper(B); }

// Substring match after Upper on both sides, e.g. "amox" matches "Amoxicillin". An empty or
// all-blank Part never matches.
bool HasPart(const std::string& Text, const std::string& Part) {
  const std::string Wanted = Upper(Part);
  return !Wanted.empty() && Upper(Text).find(Wanted) != std::string::npos;
}

// Kroll's birthday: days since 1970-01-01. NAN when Text is no YYYY-MM-DD date.
double KrollDay(const std::string& Text) {
  int Year = 0;
  unsigned Month = 0, Day = 0;
  // Reads up to four year digits and two each for month and day, ignoring any trailing text, so
  // "2001-02-03T00" still parses. chrono then rejects impossible dates: 2001-02-29 gives NAN.
  if (std::sscanf(Text.c_str(), "%4d-%2u-%2u", &Year, &Month, &Day) != 3) return NAN;
  const std::chrono::year_month_day Date{std::chrono::year(Year), std::chrono::month(Month),
                                         std::chrono::day(Day)};
  if (!Date.ok()) return NAN;
  // sys_days counts from 1970-01-01: "1970-01-02" gives 1.0, and earlier dates are negative.
  return static_cast<double>(std::chrono::sys_days(Date).time_since_epoch().count());
}

template <class T>
T Field(const json& Entry, const char* Name, const char* Kind, T Default) {
  // A missing member gives Default. A present member that cannot convert to T, null included,
  // throws with the entry dumped.
  if (!Entry.contains(Name)) return Default;
  try {
    return Entry.at(Name).get<T>();
  } catch (const json::exception&) {
    throw std::runtime_error(std::string("catalogue: ") + Kind + " field \"" + Name +
                             "\" has the wrong type in " + Entry.dump());
  }
}

// The entries of list Name, each an object with a positive "id".
std::vector<json> Entries(const json& Root, const char* Name) {
  std::vector<json> Found;
  if (!Root.contains(Name)) return Found;
  if (!Root.at(Name).is_array()) {
    throw std::runtime_error(std::string("catalogue: \"") + Name + "\" is not a list");
  }
  for (const json& Entry : Root.at(Name)) {
    // A missing id reads as 0 and is rejected too; an absent list just gives no entries.
    if (!Entry.is_object() || Field<int32_t>(Entry, "id", Name, 0) <= 0) {
      throw std::runtime_error(std::string("catalogue: an entry of \"") + Name +
                               "\" has no positive id: " + Entry.dump());
    }
    Found.push_back(Entry);
  }
  return Found;
}

TPat AsPat(const TCataloguePatient& Patient) {
  TPat Pat;
  Pat.Id = Patient.Id;
  Pat.LastName = Patient.LastName;
  Pat.FirstName = Patient.FirstName;
  // Birthday is set and flagged only for a parseable date; an empty birth date leaves
  // BirthdaySpecified false.
  const double Day = KrollDay(Patient.BirthDate);
  if (!std::isnan(Day)) {
    Pat.Birthday = Day;
    Pat.BirthdaySpecified = true;
  }
  return Pat;
}

TDoc AsDoc(const TCataloguePrescriber& Prescriber) {
  TDoc Doc;
  Doc.Id = Prescriber.Id;
  Doc.LastName = Prescriber.LastName;
  Doc.FirstName = Prescriber.FirstName;
  Doc.License1 = Prescriber.Licence;
  Doc.Active = true;
  return Doc;
}

TDrg AsDrg(const TCatalogueDrug& Drug) {
  TDrg Drg;
  Drg.Id = Drug.Id;
  Drg.BrandName = Drug.BrandName;
  Drg.GenericName = Drug.GenericName;
  Drg.Strength = Drug.Strength;
  Drg.Form = Drug.Form;
  Drg.Din = Drug.Din;
  // Each drug gets exactly one pack, active, with the drug's own id. Its on-hand quantity is
  // always flagged as specified.
  TDrgPack Pack;
  Pack.Id = Drug.Id;
  Pack.DrgId = Drug.Id;
  Pack.Active = true;
  Pack.PackSize = Drug.PackSize;
  Pack.OnHandQty = Drug.OnHand;
  Pack.OnHandQtySpecified = true;
  Drg.Packs.push_back(std::move(Pack));
  return Drg;
}

// An id search ignores every other criterion. Otherwise the last name is required (an empty one
// matches nothing), and the first name filters only when given. The birthday filter compares whole
// days: a criterion of 11000.7 matches a patient on day 11000, and a patient without a valid date
// never matches.
bool PatientFits(const TCataloguePatient& Patient, const TPatSearchCriteria& Criteria) {
  if (Criteria.IdSpecified) return Patient.Id == Criteria.Id;
  if (Criteria.LastName.empty()) return false;
  if (!SameName(Patient.LastName, Criteria.LastName)) return false;
  if (!Criteria.FirstName.empty() && !SameName(Patient.FirstName, Criteria.FirstName)) return false;
  if (Criteria.BirthdaySpecified) {
    const double Day = KrollDay(Patient.BirthDate);
    if (std::isnan(Day) || std::floor(Criteria.Birthday) != Day) return false;
  }
  return true;
}

// Order of precedence: id, then the licence alone, then names. A licence criterion decides by
// itself even when names are also given.
bool PrescriberFits(const TCataloguePrescriber& Prescriber, const TDocSearchCriteria& Criteria) {
  if (Criteria.IdSpecified) return Prescriber.Id == Criteria.Id;
  if (!Criteria.License1.empty()) return SameName(Prescriber.Licence, Criteria.License1);
  if (Criteria.LastName.empty() || !SameName(Prescriber.LastName, Criteria.LastName)) return false;
  return Criteria.FirstName.empty() || SameName(Prescriber.FirstName, Criteria.FirstName);
}

// Brand name wins over generic name when both are given; both match parts case-insensitively, and
// with neither nothing matches.
bool DrugFits(const TCatalogueDrug& Drug, const TDrgSearchCriteria& Criteria) {
  if (Criteria.IdSpecified) return Drug.Id == Criteria.Id;
  if (!Criteria.BrandName.empty()) return HasPart(Drug.BrandName, Criteria.BrandName);
  if (!Criteria.GenericName.empty()) return HasPart(Drug.GenericName, Criteria.GenericName);
  return false;
}

template <class TEntry>
const TEntry* FindById(const std::vector<TEntry>& List, int32_t Id) {
  const auto Found =
      std::find_if(List.begin(), List.end(), [Id](const TEntry& Entry) { return Entry.Id == Id; });
  return Found == List.end() ? nullptr : &*Found;
}

}  // namespace

TFakeKrollCatalogue TFakeKrollCatalogue::FromJson(const std::string& Text) {
  json Root;
  try {
    // Parse errors are rethrown as runtime_error, so every load failure has one type and the
    // "catalogue:" prefix.
    Root = json::parse(Text);
  } catch (const json::exception& Error) {
    throw std::runtime_error(std::string("catalogue: not JSON: ") + Error.what());
  }
  if (!Root.is_object()) throw std::runtime_error("catalogue: not a JSON object");
  TFakeKrollCatalogue Catalogue;
  for (const json& Entry : Entries(Root, "patients")) {
    TCataloguePatient Patient;
    Patient.Id = Field<int32_t>(Entry, "id", "patient", 0);
    Patient.LastName = Field<std::string>(Entry, "last_name", "patient", "");
    Patient.FirstName = Field<std::string>(Entry, "first_name", "patient", "");
    Patient.BirthDate = Field<std::string>(Entry, "birth_date", "patient", "");
    if (!Patient.BirthDate.empty() && std::isnan(KrollDay(Patient.BirthDate))) {
      throw std::runtime_error("catalogue: patient birth_date is no YYYY-MM-DD date: " +
                               Entry.dump());
    }
    Catalogue.Patients.push_back(std::move(Patient));
  }
  for (const json& Entry : Entries(Root, "prescribers")) {
    TCataloguePrescriber Prescriber;
    Prescriber.Id = Field<int32_t>(Entry, "id", "prescriber", 0);
    Prescriber.LastName = Field<std::string>(Entry, "last_name", "prescriber", "");
    Prescriber.FirstName = Field<std::string>(Entry, "first_name", "prescriber", "");
    Prescriber.Licence = Field<std::string>(Entry, "licence", "prescriber", "");
    Catalogue.Prescribers.push_back(std::move(Prescriber));
  }
  for (const json& Entry : Entries(Root, "drugs")) {
    TCatalogueDrug Drug;
    Drug.Id = Field<int32_t>(Entry, "id", "drug", 0);
    Drug.BrandName = Field<std::string>(Entry, "brand_name", "drug", "");
    Drug.GenericName = Field<std::string>(Entry, "generic_name", "drug", "");
    Drug.Strength = Field<std::string>(Entry, "strength", "drug", "");
    Drug.Form = Field<std::string>(Entry, "form", "drug", "");
    Drug.Din = Field<std::string>(Entry, "din", "drug", "");
    // The struct's initial values are the defaults, so an omitted pack size or on-hand quantity
    // keeps them.
    Drug.PackSize = Field<double>(Entry, "pack_size", "drug", Drug.PackSize);
    Drug.OnHand = Field<double>(Entry, "on_hand", "drug", Drug.OnHand);
    Catalogue.Drugs.push_back(std::move(Drug));
  }
  return Catalogue;
}

void TFakeKrollCatalogue::Serve(TFakeKrollResponder& Responder) const {
  // The handlers share this copy through shared_ptr, so they keep answering with the data as it
  // was here, even after this catalogue changes or is destroyed.
  const auto Held = std::make_shared<const TFakeKrollCatalogue>(*this);
  Responder.OnRequest<TSearchPatRequest, TSearchPatResponse>(
      [Held](const TSearchPatRequest& Request, TSearchPatResponse& Response) {
        // A request without criteria leaves the response unchanged, with no results added.
        if (!Request.SearchCriteria) return;
        for (const TCataloguePatient& Patient : Held->Patients)
          if (PatientFits(Patient, *Request.SearchCriteria))
            Response.SearchResults.push_back(AsPat(Patient));
      });
  Responder.OnRequest<TSearchDocRequest, TSearchDocResponse>(
      [Held](const TSearchDocRequest& Request, TSearchDocResponse& Response) {
        if (!Request.SearchCriteria) return;
        for (const TCataloguePrescriber& Prescriber : Held->Prescribers)
          if (PrescriberFits(Prescriber, *Request.SearchCriteria))
            Response.SearchResults.push_back(AsDoc(Prescriber));
      });
  Responder.OnRequest<TSearchDrgRequest, TSearchDrgResponse>(
      [Held](const TSearchDrgRequest& Request, TSearchDrgResponse& Response) {
        if (!Request.SearchCriteria) return;
        for (const TCatalogueDrug& Drug : Held->Drugs)
          if (DrugFits(Drug, *Request.SearchCriteria))
            Response.SearchResults.push_back(AsDrg(Drug));
      });
}

const TCataloguePatient* TFakeKrollCatalogue::Patient(int32_t Id) const {
  return FindById(Patients, Id);
}

const TCataloguePrescriber* TFakeKrollCatalogue::Prescriber(int32_t Id) const {
  return FindById(Prescribers, Id);
}

const TCatalogueDrug* TFakeKrollCatalogue::Drug(int32_t Id) const { return FindById(Drugs, Id); }

}  // namespace orv::test
