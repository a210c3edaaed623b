#pragma once
// What a new-prescription to-do learns from existing Kroll prescriptions: the Rx number a
// fax quotes (its patient, prescriber and drug taken over when the Rx belongs to the
// fax's patient) and the Rx the to-do may be copied from (the quoted one, or the most
// recently filled active Rx of an equivalent drug on the patient's profile).
//
// getrx works on a box and a list of the caller's; the rest work on the creation state
// of one InsertNewrx call (TNewRxCreation), on its thread, and block it for every Kroll
// exchange. A link failure or a Kroll error passes through every operation here but
// FindProfileCopyFrom, which reports it as "no Rx to copy from".

#include <cstdint>
#include <string>
#include <string_view>

#include "kroll/KrollApiUtils.h"
#include "kroll/KrollResultXml.h"
#include "kroll/KrollTodoText.h"

namespace orv {

class TKrollBox;

// Searches Kroll for the Rx numbered RxNumber (a text that is no integer searches for 0)
// and appends "patid", "docid", "drgid" and "rxnum" for every Rx found, in answer order.
// 1 when it appended any line, -3 otherwise (no box, nothing found). An Rx record with
// id 0 stands for "not found" and is skipped. A failed exchange is logged and raised.
int32_t getrx(TKrollBox* Box, std::string_view RxNumber, TNameValueList& RxList,
              const KrollLogProc& Log);

// The safety rule that keeps another patient's Rx out: the same Kroll patient id, or
// last and first names that agree (possibly swapped) with those of the Rx's patient.
// Adds a comment piece when the names decided.
bool PatientMatchesRx(TNewRxCreation& State, const TNameValueList& RxList,
                      const std::string& RxNumber);

// True when RxNumber (reduced to its digits, which it is rewritten to) names an Rx of
// the fax's patient that the to-do may be copied from.
bool ValidateCopyFromRx(TNewRxCreation& State, std::string& RxNumber);

// The Rx number of the most recently filled, active, not copied-on Rx on the patient's
// profile whose drug is DrugId or an equivalent (same DIN, or same generic name and
// strength). False and RxNumber empty when there is none or a lookup failed.
bool FindProfileCopyFrom(TNewRxCreation& State, std::string_view DrugId, std::string& RxNumber);

// Looks the drug row's Rx number up and, when the Rx belongs to the fax's patient, takes
// its patient, prescriber and drug (ids and names) into the lists.
void LookupRxNumber(TNewRxCreation& State);

}  // namespace orv
