#pragma once
// The comparison of what the service sent to Kroll for one to-do with what the pharmacist
// filled from it, as the changes JSON stored with a resolved reconciliation:
//
//   {"todoid", "compared", "filled", "filled_rxnum", "resolvedtype", "filled_status",
//    "filled_date", "changed_count", "fields": [eight entries]}
//
// Entries, in order: patient, doctor, drug, qty, authorized_qty, days_supply, refills, sig;
// each {"name", "label", "sent", ["sent_text"], "filled", "status"} with the status
// "unknown" (nothing filled), "assigned" (nothing sent), "same" or "changed". The drug
// entry may add "sent_mixid", "filled_mixid" and "sent_din" before "filled". Numbers are
// equal within 0.001 and read with "." (or ",") as decimal separator whatever the
// process's locale. The text is compact and plain ASCII (core/JsonText.h).
//
// Stateless; safe on any thread.

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace orv {

// TodoJson: the document's to-do summary (its "todos" array holds the per-to-do JSON
// sent); TodoId: the to-do compared; TodoNode: the looked-up "todo" element. Never
// raises: a failure gives {"todoid", "compared": false, "error"}.
std::string CompareSentWithFilled(std::string_view TodoJson, std::string_view TodoId,
                                  const pugi::xml_node& TodoNode);

// A sent value: empty when Object is no object, when Name is missing or null, or when
// Name + "_specified" is false; otherwise the value's text, trimmed, where "0" counts as
// empty unless Name + "_specified" is present.
std::string JsonSpecifiedText(const nlohmann::ordered_json& Object, std::string_view Name);

// Whether two number texts ("," read as ".") both parse and differ by at most 0.001.
bool NumbersEqual(std::string_view A, std::string_view B);

// Letters a-z upper-cased, runs of blanks, tabs and line breaks made one blank, trimmed.
std::string NormalizeSigText(std::string_view Text);

}  // namespace orv
