#pragma once
// The recognition result (the JSON text kept in TFaxInfo.ScannerReport) turned into the
// three name=value lists the direct uplink works on: the patient, the prescriber, and one
// line per prescribed drug (each line the comma text of that drug's own list). Each key
// is read from an ordered list of synonyms, the first with a value winning; a value that
// is JSON null, an object, an array or the text "null" counts as empty.
//
// A Kroll id in the result (patient, prescriber, mixture, work order) is kept only on an
// object that a pharmacy override rule tagged (it carries "override_rule_id"): an id the
// fax or the model wrote would otherwise skip every lookup and check.
//
// Stateless and safe on any thread.

#include <string>
#include <string_view>

#include "kroll/KrollResultXml.h"

namespace orv {

// Fills Patient, Prescriber and Drugs, which the caller passes in empty, and sets ScanId.
// Patient always opens with "drfjson=<Report>". A report that is not a JSON object gives
// only that line, an empty prescriber list, one placeholder drug line and a scan id made
// from the local time; a result that names no drug gets the placeholder line too. Never
// raises for bad input.
void MapOcrReplyToKrollLists(std::string_view Report, TNameValueList& Patient, TNameValueList& Prescriber,
                             TNameValueList& Drugs, std::string& ScanId);

// The placeholder drug line that still lets a pharmacist's to-do be made: no DIN, drug
// "Unknown", quantity and refills 0, a Sig saying whether recognition was down
// (StatusText "ocr_down", any case), and the document class when ClassId is not empty.
std::string OcrDownDrugRow(std::string_view ClassId, std::string_view StatusText);

}  // namespace orv
