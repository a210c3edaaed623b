#pragma once
// The Kroll new-prescription to-dos of one fax: one CreateToDoNewRx request per drug
// line (or one comment-only to-do for a fax without drug lines), each completed from the
// patient, doctor and drug lists and from lookups of its own, sent over the Kroll link
// and recorded in the drug list and the result list. The to-dos of one fax share one
// Kroll work order.
//
// Runs on the caller's thread; every Kroll exchange blocks it. The caller owns the box
// and the lists, which no other thread may touch during the call.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kroll/KrollApiUtils.h"
#include "kroll/KrollTodoText.h"

namespace orv {

class TKrollBox;

// What a call of InsertNewrx tells besides its lists, however it ended.
struct TNewRxOutcome {
  // A to-do request was handed to the link: Kroll may hold a to-do from this call. While
  // false, no to-do can have been made (a failure before it is safe to repeat).
  bool RequestSent = false;
  // A request went out whose outcome was not learnt: Kroll may hold a to-do for it.
  bool OutcomeUnknown = false;
};

// Creates the to-dos of one fax and records each answered request: a result line in
// Results ("<line>=<status>/<response type>/<to-do id>/<to-do id>") and, for a drug
// line, the line rewritten with InsertStatus, todoid, workorderid and todojson. Patient
// and Doctor may gain the ids and names of a quoted Rx. CreatedImageId (0: none) is the
// script image every to-do points to; ScanId goes into the comment.
//
// Raises what the link raises (EKroll: no connection, a Kroll error answer, a dropped
// link or a time-out) and what the Rx-number and drug lookups pass on; requests answered
// before keep their result lines and rewritten drug lines. A request whose answer did
// not come as a CreateToDoNewRx answer with ResponseData is recorded as "NotAccepted: no
// ResponseData" with to-do id 0 and sets OutcomeUnknown: Kroll may hold a to-do for it.
// Outcome is reset on entry and filled also when the call raises.
//
// BeforeFirstTodo (may be empty) runs once on the calling thread, just before the first
// to-do request is handed to the link: after the connection and every lookup of the first
// line, before the lookups of later lines; never when the call ends before that request.
// What it raises ends the call there with RequestSent false.
void InsertNewrx(TKrollBox* Box, TNameValueList& Patient, TNameValueList& Doctor,
                 TNameValueList& Drugs, TNameValueList& Results, int32_t CreatedImageId,
                 double DateDelta, const std::string& ScanId, const KrollLogProc& Log,
                 TNewRxOutcome& Outcome, const std::function<void()>& BeforeFirstTodo = {});

// The work order Kroll gave to-do TodoId, or 0: none, no box, no such to-do, or a failed
// exchange (logged, never raised). Sends nothing for a TodoId of 0 or less.
int32_t LookupTodoWorkOrder(TNewRxCreation& State, int32_t TodoId);

// The first number in Text ("Qty: 2.5 mL" gives 2.5), "," and "." both read as the
// decimal point ("1,000" gives 1). Default for an empty text, "null", a text without a
// number, or a run that does not convert (then logged as "Invalid numeric value ...").
double ParseNumber(std::string_view Text, double Default, const KrollLogProc& Log = {});

}  // namespace orv
