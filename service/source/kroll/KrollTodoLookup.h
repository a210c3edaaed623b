#pragma once
// To-do lookups for reconciliation: GetTodoApi searches Kroll's to-dos by id or Rx number
// and flattens each one found into name=value lines; AddResolvedRxComparison adds the
// values of the prescription a pharmacist filled from a to-do ("filled.*" lines).
//
// Lines per to-do, in order: id, rxnum, origrxnum, patid, docid, status, type, resolved,
// resolvedtype, pendingnewrxid, actiontodoid, workorderid, workorderid_specified; then,
// when the to-do carries its pending record, pending.rxnum, pending.patid, pending.docid,
// pending.drgid, pending.mixid, pending.din, pending.drgname. Integers in decimal,
// Booleans "True"/"False", enumerations as their numbers, floating-point values with up
// to 15 significant digits with "." as decimal separator, whatever the process's locale.
//
// Kroll errors and connection failures (EKroll) are not caught here: they reach the
// caller. No state of its own; runs on the caller's thread with the caller's client.

#include <cstdint>
#include <string>

#include "kroll/KrollApiUtils.h"
#include "kroll/KrollResultXml.h"

namespace orv {

class TKrollBox;

// Searches the to-dos whose id is TodoId and/or whose Rx number is RxNum (texts that are
// not integers above 0 are not searched for), open ones only unless IncludeResolved.
// Values (optional) is cleared first, then receives every to-do's lines and, for a to-do
// with an Rx number, that prescription's filled values. 1: at least one to-do found; 0:
// Kroll answered with none; -1: no id and no Rx number, no client, or no answer.
int32_t GetTodoApi(TKrollBox* Box, const std::string& TodoId, const std::string& RxNum,
                   bool IncludeResolved, TNameValueList* Values, const KrollLogProc& Log);

// Searches the prescription RxNum and sets the "filled.*" values of the first one found
// with an id (an empty value removes its line). 1 when found; -1 when RxNum is not an
// integer above 0, there is no client, no answer or no such prescription.
int32_t AddResolvedRxComparison(TKrollBox* Box, const std::string& RxNum, TNameValueList* Values,
                                const KrollLogProc& Log);

}  // namespace orv
