#pragma once
// A small Kroll store of patients, prescribers and drugs, read from JSON, that answers the
// searches the service makes on a TFakeKrollResponder: patients by id or by last and first
// name (with the birth date when the search gives one), prescribers by id, licence or
// name, drugs by id or by a part of their brand or generic name. Names compare without
// regard to case. Every drug is active with one active pack.
//
// The JSON: {"patients": [{"id", "last_name", "first_name", "birth_date": "YYYY-MM-DD"}],
// "prescribers": [{"id", "last_name", "first_name", "licence"}], "drugs": [{"id",
// "brand_name", "generic_name", "strength", "form", "din", "pack_size", "on_hand"}]}.
//
// Serve hands the answer makers a copy: later changes to this object do not reach them.

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/FakeKrollResponder.h"

namespace orv::test {

struct TCataloguePatient {
  int32_t Id = 0;
  std::string LastName;
  std::string FirstName;
  std::string BirthDate;  // YYYY-MM-DD, or empty
};

struct TCataloguePrescriber {
  int32_t Id = 0;
  std::string LastName;
  std::string FirstName;
  std::string Licence;
};

struct TCatalogueDrug {
  int32_t Id = 0;
  std::string BrandName;
  std::string GenericName;
  std::string Strength;
  std::string Form;
  std::string Din;
  double PackSize = 100;
  double OnHand = 1000;
};

struct TFakeKrollCatalogue {
  std::vector<TCataloguePatient> Patients;
  std::vector<TCataloguePrescriber> Prescribers;
  std::vector<TCatalogueDrug> Drugs;

  // Raises std::runtime_error naming the entry that is not as described above.
  static TFakeKrollCatalogue FromJson(const std::string& Text);

  // Takes over Responder's answers to SearchPat, SearchDoc and SearchDrg.
  void Serve(TFakeKrollResponder& Responder) const;

  // The entry with Id; null when there is none.
  const TCataloguePatient* Patient(int32_t Id) const;
  const TCataloguePrescriber* Prescriber(int32_t Id) const;
  const TCatalogueDrug* Drug(int32_t Id) const;
};

}  // namespace orv::test
