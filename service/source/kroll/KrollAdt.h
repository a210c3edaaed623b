#pragma once
// Registering a patient whom Kroll does not know as a pending ADT (admission, discharge,
// transfer) request, so that the fax's to-dos can go to a placeholder patient meanwhile.
// addtoadt cleans the recognised name, picks the external reference that identifies the
// request (a plausible health number, else the fallback reference, else one made from
// the clock), looks for an ADT already holding that reference (SearchADT) and otherwise
// submits one (insertadt).
//
// Every call blocks on the Kroll link on the caller's thread (the direct send's); all
// state is local to the call. The client serialises its own sends.

#include <cstdint>
#include <string>
#include <string_view>

#include "kroll/KrollApiUtils.h"
#include "kroll/KrollResultXml.h"

namespace orv {

class TAdtPat;
class TKrollBox;

// The patient name without recognition's clutter: leading "PATIENT " and "NAME " words
// dropped, then everything from the first date-of-birth or health-number marker (" DOB",
// " PHN", " HIN" ...) on; letter case as given, trimmed. "PATIENT NAME Smith DOB: 1980"
// -> "Smith".
std::string CleanPatientName(std::string_view Raw);

// The Id of the last ADT whose external patient reference is ExternalReference, or -1
// when Kroll has none or Box is null. Raises EKroll (a failed connect, an error answer).
int32_t SearchADT(TKrollBox* Box, const std::string& ExternalReference, const KrollLogProc& Log);

// Submits an ADT for Patient (an admission for an externally identified patient, an
// update for a Kroll one), described by List's "Description" or "ADT Request". With an
// answer that carries response data, appends "IsAccepted=", "ADTid=", "EADTIdSpecified="
// and "Responsetype=" lines to List. Returns 1 when Kroll accepted it; -1 without a
// client, an answer or response data; else minus the response type (-1 for type 0).
// DateDelta turns the local clock into Kroll's day count. Raises EKroll.
int32_t insertadt(TKrollBox* Box, TAdtPat Patient, TNameValueList& List, double DateDelta,
                  const KrollLogProc& Log);

// How Kroll answered an ADT submission that it refused.
struct TAdtRejection {
  bool Rejected = false;     // Kroll answered the submission with IsAccepted false
  int32_t ResponseType = 0;  // its TSubmitAdtResponseType, as a number
};

// Registers the patient unless an ADT with the chosen reference exists. Returns
// PlaceholderId (when 1 or more; else -3) once an ADT exists or was accepted, with AdtId
// set to its id; -4 for a blank cleaned last or first name (nothing sent); -2 when
// anything raised (a failed connect, an error answer: swallowed, not logged); otherwise
// insertadt's result. Rejection tells a refusal by Kroll apart from those results, which
// can share its number (type 3 gives -3, type 4 gives -4).
//
// HealthNumber comes back as given when it was used as the reference; a health number
// that equals the telephone's digits or cannot be one (LooksLikeNonHealthNumber) is
// dropped, and the argument then returns the fallback or generated reference.
int32_t addtoadt(TKrollBox* Box, std::string& HealthNumber, const std::string& LastName,
                 const std::string& FirstName, const std::string& BirthDate,
                 const std::string& Address, const std::string& City, const std::string& Province,
                 const std::string& PostalCode, const std::string& Phone,
                 const std::string& FallbackReference, double DateDelta, int32_t PlaceholderId,
                 std::string& AdtId, TAdtRejection& Rejection, const KrollLogProc& Log);

}  // namespace orv
