#pragma once
// The texts of a new-prescription to-do: the state one InsertNewrx call works on, the
// comment put together from "/"-joined pieces, the two request fields filled by the same
// helpers (work order, doctor location), what is recorded for every answered request
// (the result line, the rewritten drug line and the per-to-do JSON), and the patient and
// prescriber names a to-do carries when it cannot name them by Kroll id.
//
// Everything works on one TNewRxCreation, which belongs to the thread of its InsertNewrx
// call; nothing here keeps state of its own. Bad list contents (unreadable numbers,
// missing keys) count as absent and never raise; only AddTodoResultRow talks to Kroll
// (the work-order lookup, which reports failures as 0).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kroll/KrollApiUtils.h"
#include "kroll/KrollResultXml.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.ActionData.CreateToDoNewRxResponseData_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest_Unit.h"
#include "kroll/link/cProtoMessage.h"

namespace orv {

class TKrollBox;

// The creation state of one InsertNewrx call. The lists, the box and the callback belong
// to the caller and outlive the state; the drug row, the request and the last answer
// belong to the state.
struct TNewRxCreation {
  TNewRxCreation(TKrollBox* Box, TNameValueList& Patient, TNameValueList& Doctor,
                 TNameValueList& Drugs, TNameValueList& Results, int32_t CreatedImageId,
                 double DateDelta, std::string ScanId, KrollLogProc LogProc);

  TKrollBox* Box;  // null: every Kroll lookup finds nothing
  TNameValueList& Patient;
  TNameValueList& Doctor;
  TNameValueList& Drugs;    // one comma-text line per drug
  TNameValueList& Results;  // one result line per answered request
  int32_t CreatedImageId;
  double DateDelta;
  std::string ScanId;
  KrollLogProc LogProc;

  TNameValueList DrugRow;                            // the drug line being handled
  std::unique_ptr<TCreateToDoNewRxRequest> Request;  // always carries its RequestData
  std::unique_ptr<TProtoMessage> LastResponse;
  int32_t DocumentWorkOrder = 0;
  // Set once a to-do request was handed to the link: from then on Kroll may hold a to-do.
  bool RequestSent = false;
  // Set when a request went out but its outcome was not learnt (no answer of the right
  // kind, or one without ResponseData): Kroll may hold a to-do nobody recorded.
  bool OutcomeUnknown = false;
  // Run once, just before the first to-do request is handed to the link; emptied when
  // it runs. Empty: nothing to run.
  std::function<void()> BeforeFirstTodo;

  void Log(const std::string& Line) const;
  // The drug lines to-dos are made for: none when the drug list carries the line
  // "Rxnode=Blank" (a fax without drugs), else every line of the list.
  int DrugLineCount() const;
  TCreateToDoNewRxRequestData& Data() { return *Request->RequestData; }
  // A fresh request with its data, at their defaults; the previous one is freed.
  void NewRequest();
};

// ---- Comment pieces ----

// Appends Piece to ToDoComment ("/" between pieces unless the comment already ends in
// "/", a line feed or a carriage return); a piece of blanks adds nothing.
void AddCommentPiece(TNewRxCreation& State, std::string_view Piece);
// Empties the comment, then: the correction note (when "patientdoctorcorrected" is Y),
// "EFAX", the ADT id piece.
void StartTodoComment(TNewRxCreation& State);
// "ADT=<adtid>" when the patient's "adtid" is a positive integer.
void AddAdtIdPiece(TNewRxCreation& State);
// "[<Index+1> of <Count>]", a Count below 1 written as 1.
void AddPositionPiece(TNewRxCreation& State, int Index, int Count);
// "<last 4 of scanid>-<Rx number digits>", or "ScanId=<last 4>" without a usable Rx
// number (none, or 9 or more digits, which is a telephone number).
void AddScanIdPiece(TNewRxCreation& State);
// "cl=<class id>" and, with a readable confidence, " <percent>%" rounded half to even,
// at least two digits.
void AddClassificationPiece(TNewRxCreation& State);
// "FAXAI=<rule>" for the doctor's, the patient's and the drug row's "faxairule", then the
// drug row's "faxaisigrule".
void AddFaxAiPieces(TNewRxCreation& State);

// ---- Request fields ----

// The first positive "workorderid" of a drug row becomes the document work order; from
// then on every request carries it.
void ApplyDocumentWorkOrder(TNewRxCreation& State);
// DocAddressLoc from the doctor's "docaddresslocation" (else "DocAddressLoc").
void ApplyDoctorLocation(TNewRxCreation& State);

// ---- Recording an answer ----

// The per-to-do JSON: the request as sent, the answer and the drug row, 29 members in a
// fixed order, compact, strings escaped with backslashes only.
std::string BuildTodoJson(const TNewRxCreation& State, const TCreateToDoNewRxResponseData& Answer,
                          bool Accepted);
// Escapes one JSON string body: double quote and backslash get a backslash, \b \t \n \f
// \r by name, other control characters become a blank, the rest passes unchanged.
std::string EscapeTodoJsonString(std::string_view Text);
// Records one answered request: takes over the work order Kroll gave the first accepted
// to-do, appends "<RowIndex>=<Status>/<type>/<todoid>/<todoid>" to the results and
// rewrites drug line RowIndex (when there is one) with InsertStatus, todoid, workorderid
// and todojson.
void AddTodoResultRow(TNewRxCreation& State, int RowIndex,
                      const TCreateToDoNewRxResponseData& Answer, bool Accepted,
                      const std::string& Status);

// ---- Names on to-dos ----

// The value of the first line of List whose name is exactly Name (case included).
std::string ExactPatientValue(const TNameValueList& List, std::string_view Name);
// The first of the four that is neither empty nor "null" after trimming, trimmed; else D
// trimmed.
std::string FirstNonNull(std::string_view A, std::string_view B, std::string_view C,
                         std::string_view D);
// The text cut before the first birth-date or health-number marker (" DOB", " PHN", "/" ...).
std::string StripDobPhnTail(std::string_view Text);
// True for a name part that is no name: empty, "null", a month or birth-date word, a
// province code.
bool NamePartIsJunk(std::string_view Text);
// True when a name field holds birth-date or health-number text.
bool ContainsDobPhnText(std::string_view Text);
// The to-do's patient name, "Last,First" in proper case; empty when there is none or the
// patient and prescriber were found in conflict.
std::string PatientNameFromLists(const TNameValueList& Patient);
// True when a patient name field held birth-date or health-number text: the to-do then
// goes out without the patient id.
bool PatientNameContaminated(const TNameValueList& Patient);
// A prescriber name without the "OSCAR RX", "RX", "DR." ... prefixes, in proper case.
std::string CleanDoctorName(std::string_view Text);

}  // namespace orv
