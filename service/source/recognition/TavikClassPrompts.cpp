/*
 * Assembles the recognition prompts from blocks kept in the store's prompt table, falling back to
 * a built-in text for any block that is missing or empty. A vision prompt is the base rules, then
 * the class's own rules (or the default rules), then the schema and the final checks, joined by CR
 * LF with a blank line between each. Only the base and class rules get {class_id} and {class_name}
 * filled in, and the name comes from the stored class_names list or the built-in table. The
 * structuring prompt puts the OCR text between markers ahead of that vision prompt. GetClassPrompt
 * and SaveClassPrompt accept only the seventeen class prompt keys.
 */
#include "recognition/TavikClassPrompts.h"

#include <charconv>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

// Indexed by class id minus one: DefaultClassName maps ids 1..12 onto it, so class 12 is the last
// entry.
const char* const kClassNames[12] = {
    "OSCAR prescription",
    "PHN / Rx start-date end-date prescription",
    "Labelled prescription with Mitte/phone fields",
    "Prescription form with College ID / Provider ID / item rows",
    "SIG instructions / route prescription",
    "Discharge prescription / MedRec table",
    "Minor Ailments form",
    "Verbal prescription",
    "Additional-instructions prescription",
    "Pharmacy label / renewal-style prescription",
    "Watermark prescription with active drug boxes",
    "Non-prescription admin/cover/refill/worksheet page",
};

// Store keys of the shared blocks; a per-class rules key is kRulesPrefix followed by the decimal
// id, e.g. class_rules_7.
const char* const kBaseRulesKey = "class_base_rules";
const char* const kSchemaKey = "class_schema";
const char* const kFinalChecksKey = "class_final_checks";
const char* const kDefaultKey = "class_default";
const char* const kNamesKey = "class_names";
const char* const kRulesPrefix = "class_rules_";

// The {class_id} and {class_name} tokens here are left for BuildClassVisionPrompt to fill in.
std::string BuiltInBaseRules() {
  return JoinPromptLines({
      "You are extracting structured prescription data from a scanned prescription fax image.",
      "Document class: {class_id} - {class_name}.",
      "",
      "- Answer with valid JSON only: no markdown, no explanations, no extra keys.",
      "- Use null for optional values that are absent; use an empty string only for a required "
      "string that cannot be read.",
      "- Never invent, infer, normalise or copy example data.",
      "- The image wins over assumptions: keep visible text faithful to what is written.",
      "- Handwriting belongs to the nearest medication block it clearly belongs to.",
      "- Set handwritten_override to true only when handwriting explicitly changes, starts, "
      "stops, replaces or overrides printed instructions.",
  });
}

// The schema block goes into the prompt without placeholder filling, so its braces reach the model
// unchanged.
std::string BuiltInSchema() {
  return JoinPromptLines({
      "JSON schema:",
      "{",
      "  \"prescription_date\": \"\",",
      "  \"scan_id\": \"\",",
      "  \"patient\": {",
      "    \"patient_lastname\": \"\",",
      "    \"patient_firstname\": \"\",",
      "    \"patient_dob\": \"\",",
      "    \"patient_healthnum\": null,",
      "    \"patient_address1\": null,",
      "    \"patient_city\": null,",
      "    \"patient_province\": null,",
      "    \"patient_postalcode\": null,",
      "    \"patient_address\": null,",
      "    \"patient_phone\": null",
      "  },",
      "  \"doctor\": {",
      "    \"doctor_firstname\": \"\",",
      "    \"doctor_lastname\": \"\",",
      "    \"doctor_name\": \"\",",
      "    \"doctor_license_nums_cpsid\": \"\",",
      "    \"doctor_phone\": \"\",",
      "    \"doctor_fax\": \"\",",
      "    \"clinic_address1\": null,",
      "    \"clinic_city\": null,",
      "    \"clinic_province\": null,",
      "    \"clinic_postalcode\": null,",
      "    \"doctor_address\": null",
      "  },",
      "  \"drugs\": [",
      "    {",
      "      \"din\": null,",
      "      \"rxnumber\": null,",
      "      \"drug_name\": \"\",",
      "      \"strength\": \"\",",
      "      \"form\": null,",
      "      \"quantity\": \"\",",
      "      \"repeats\": \"\",",
      "      \"dosage_instructions\": \"\",",
      "      \"duration\": \"\",",
      "      \"sig_handwritten\": null,",
      "      \"handwritten_override\": false,",
      "      \"override_notes\": null",
      "    }",
      "  ],",
      "  \"handwritten_summary\": \"\",",
      "  \"ocr_text\": \"\",",
      "  \"confidence\": {",
      "    \"printed_text\": 0.0,",
      "    \"handwritten_text\": 0.0",
      "  }",
      "}",
  });
}

// The forbidden keys page_count, ocr_elapsed_ms and document_class are among those ProcessScan
// itself appends to the result after recognition.
std::string BuiltInFinalChecks() {
  return JoinPromptLines({
      "Final checks before returning JSON:",
      "- The top-level keys are exactly those of the schema.",
      "- No page_count, ocr_elapsed_ms, raw_model_text, document_class or any other extra key.",
      "- sig_handwritten and override_notes are null, not empty strings, when there is nothing "
      "to put in them.",
      "- No drug is taken twice, and none is taken from footer, history, watermark or "
      "signature areas.",
      "- The output parses as one JSON object.",
  });
}

// Used for any class whose class_rules_N block is absent or empty, and always for id 0.
std::string BuiltInDefaultClassRules() {
  return JoinPromptLines({
      "Unknown class rules:",
      "- Extract only clearly visible, active prescription content.",
      "- A clearly administrative page (cover sheet, refill request, worksheet) gives drugs = [] "
      "with its important text in ocr_text.",
      "- Never blank a handwritten prescription form because it is hard to read.",
      "- Return one drugs item per numbered or separated medication line that is at least "
      "partly legible.",
      "- Keep uncertain handwriting raw in sig_handwritten and override_notes; use drug_name "
      "\"unknown\" when the name cannot be read reliably.",
      "- Extract a legible drug name and strength even when the directions are ambiguous; keep "
      "ambiguous directions in sig_handwritten.",
      "- The words inh, inhaler, puff, puffs, qid and prn point to a respiratory inhaler: read "
      "the line as an inhaler.",
      "- Next to inhaler words, read \"Flovent\" rather than \"Flomax\".",
      "- Next to inhaler words, read \"Atrovent\" rather than \"Atenolol\".",
      "- A fully handwritten line always keeps its raw text in sig_handwritten and sets "
      "handwritten_override = true.",
      "- Keep the abbreviations po, bid, tid, qid, qhs, prn, x7d, x10d, x14d and x20d exactly "
      "as written.",
      "- A repeat mark such as Rx4 means four repeats (refills), not a quantity.",
      "- Paired inhaler lines with the same repeat mark get the same repeats count.",
      "- Ambiguous numbers and route words never become quantity, repeats, duration or "
      "strength unless they are labelled.",
      "- Repeat boxes at the bottom of the form are not per-drug values.",
      "- Give an inhaler strength only when it is clearly written next to the name.",
      "- Lower confidence.handwritten_text for ambiguous handwriting, and still return the "
      "partial result.",
      "- Example: \"Amoxil 500mg tid x10d\" handwritten -> drug_name \"Amoxil\", strength "
      "\"500mg\", dosage_instructions \"tid x10d\", duration \"x10d\", sig_handwritten "
      "\"Amoxil 500mg tid x10d\", handwritten_override true.",
      "- Example: \"Ventolin inh 2 puffs qid prn Rx4\" -> drug_name \"Ventolin\", form "
      "\"inhaler\", dosage_instructions \"2 puffs qid prn\", repeats \"4\", quantity \"\".",
  });
}

// RulesKey(3) gives "class_rules_3". There is no zero padding, so "class_rules_03" never matches
// in IsClassPromptKey.
std::string RulesKey(int Id) { return Format("%s%d", kRulesPrefix, Id); }

// The stored text, "" without a published store.
std::string StoredPrompt(const std::string& Key) {
  // With no published store, every block falls back to its built-in default through
  // GetPromptOrDefault.
  TDatabaseModel* Model = DatabaseModel();
  return Model ? Model->GetPrompt(Key) : std::string();
}

std::string Trim(std::string_view Text) { return std::string(TrimBlanks(Text)); }

// The whole text as a decimal integer; 0 when it is not one.
int ParseId(const std::string& Text) {
  int Value = 0;
  const char* End = Text.data() + Text.size();
  // from_chars accepts a leading '-' and stops at the first non-digit. Requiring Ptr == End
  // rejects "12abc". An out-of-range text such as "99999999999" reports an error, so it also gives
  // 0.
  auto [Ptr, Error] = std::from_chars(Text.data(), End, Value);
  return (Error == std::errc() && Ptr == End) ? Value : 0;
}

// Every occurrence of Pattern (lower case) in any letter case replaced by Value.
std::string ReplaceIgnoringCase(const std::string& Text, const std::string& Pattern,
                                const std::string& Value) {
  // LowerAscii keeps the length, so positions found in Folded point at the same characters of
  // Text. The copied pieces come from Text, so the case around each match is kept.
  const std::string Folded = LowerAscii(Text);
  std::string Out;
  size_t From = 0;
  // The search runs over Folded, built from the original text, so an inserted Value is never
  // searched again and replacements cannot cascade.
  for (size_t At = Folded.find(Pattern); At != std::string::npos; At = Folded.find(Pattern, From)) {
    Out.append(Text, From, At - From);
    Out += Value;
    From = At + Pattern.size();
  }
  Out.append(Text, From, std::string::npos);
  return Out;
}

}  // namespace

std::string DefaultClassName(int Id) {
  // Example: DefaultClassName(0) gives "Class 0" and DefaultClassName(13) gives "Class 13".
  if (Id >= 1 && Id <= 12) return kClassNames[Id - 1];
  return Format("Class %d", Id);
}

std::string DefaultClassNamesText() {
  std::string Text;
  // Produces lines such as "1=OSCAR prescription", in the form ParseClassNameLines reads; this
  // text is the built-in default of the class_names key.
  for (int Id = 1; Id <= 12; ++Id) Text += Format("%d=%s", Id, DefaultClassName(Id)) + "\r\n";
  return Text;
}

std::map<int, std::string> ParseClassNameLines(const std::string& Text) {
  std::map<int, std::string> Names;
  size_t Start = 0;
  // Using <= rather than < lets text without a final newline yield its last line. After a final
  // '\n', Start equals the size and the empty tail line is skipped.
  while (Start <= Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Trim(Text.substr(Start, End - Start));
    Start = End + 1;
    // Blank and comment lines are skipped. A line with no '=' or one starting with it, such as
    // "=Name", has no id and is skipped too.
    if (Line.empty() || Line[0] == '#' || Line[0] == ';') continue;
    const size_t Equals = Line.find('=');
    if (Equals == std::string::npos || Equals == 0) continue;
    const std::string Number = Trim(Line.substr(0, Equals));
    // Digits only: from_chars would take a sign.
    const int Id = !Number.empty() && Number[0] >= '0' && Number[0] <= '9' ? ParseId(Number) : 0;
    const std::string Name = Trim(Line.substr(Equals + 1));
    // Assignment rather than insert lets a later line replace an earlier one for the same id:
    // "3=A" then "3=B" leaves 3 mapped to B.
    if (Id > 0 && !Name.empty()) Names[Id] = Name;
  }
  return Names;
}

void LoadClassNames(std::map<int, std::string>& Dictionary) {
  // The map is replaced, not merged. An absent or empty block leaves it empty, and
  // GetDocumentClassName then uses the built-in names.
  Dictionary = ParseClassNameLines(StoredPrompt(kNamesKey));
}

std::string GetDocumentClassName(int Id) {
  // The whole names block is read and parsed on every call, so each prompt build sees the current
  // edits.
  std::map<int, std::string> Names;
  LoadClassNames(Names);
  const auto Found = Names.find(Id);
  return Found != Names.end() ? Found->second : DefaultClassName(Id);
}

std::string ApplyClassPlaceholders(const std::string& Text, int Id) {
  // Ids are filled first, so a stored class name that itself contains "{class_id}" is inserted
  // literally.
  const std::string WithId = ReplaceIgnoringCase(Text, "{class_id}", std::to_string(Id));
  return ReplaceIgnoringCase(WithId, "{class_name}", GetDocumentClassName(Id));
}

std::string JoinPromptLines(const std::vector<std::string>& Lines) {
  std::string Text;
  for (size_t Index = 0; Index < Lines.size(); ++Index) {
    // The separator goes only between lines: {"a", "", "b"} gives "a\r\n\r\nb". This is how the
    // empty strings passed by the prompt builders become blank lines.
    if (Index > 0) Text += "\r\n";
    Text += Lines[Index];
  }
  return Text;
}

std::string GetPromptOrDefault(const std::string& Key, const std::string& Default) {
  std::string Stored = StoredPrompt(Key);
  // An empty stored text counts as absent, so a block cannot be blanked through the store; it
  // reverts to Default.
  return Stored.empty() ? Default : Stored;
}

std::string BuildClassVisionPrompt(int Id) {
  const std::string BaseRules =
      ApplyClassPlaceholders(GetPromptOrDefault(kBaseRulesKey, BuiltInBaseRules()), Id);
  // Id 0 has no rules key of its own, so it always takes the default rules.
  std::string Rules = Id != 0 ? StoredPrompt(RulesKey(Id)) : std::string();
  // A stored class_default block replaces the built-in default rules for every class that lacks
  // rules of its own.
  if (Rules.empty()) Rules = GetPromptOrDefault(kDefaultKey, BuiltInDefaultClassRules());
  // Placeholders are filled after the fallback, so the shared default rules still get each class's
  // own id and name.
  Rules = ApplyClassPlaceholders(Rules, Id);
  // The schema and final checks are inserted as stored, with no placeholder filling.
  return JoinPromptLines({BaseRules, "", Rules, "", GetPromptOrDefault(kSchemaKey, BuiltInSchema()),
                          "", GetPromptOrDefault(kFinalChecksKey, BuiltInFinalChecks())});
}

std::string BuildClassStructuringPrompt(int Id, const std::string& OcrText) {
  // The OCR text is inserted as it is, so any line breaks it has stay inside the marker pair.
  return JoinPromptLines({
      "You are structuring OCR text extracted from a prescription fax.",
      "Use OCR_TEXT as evidence, but follow the class-specific layout rules and do not invent "
      "missing values.",
      "",
      "--- OCR_TEXT_BEGIN ---",
      OcrText,
      "--- OCR_TEXT_END ---",
      "",
      BuildClassVisionPrompt(Id),
  });
}

// The header's default argument makes DefaultVisionPrompt() the generic id-0 prompt.
std::string DefaultVisionPrompt(int Id) { return BuildClassVisionPrompt(Id); }

std::string DefaultStructuringPrompt(const std::string& OcrText, int Id) {
  return BuildClassStructuringPrompt(Id, OcrText);
}

// Comparison is exact and case-sensitive. Only ids 1..12 form rules keys, so class_rules_0 and
// class_rules_13 are rejected.
bool IsClassPromptKey(const std::string& Key) {
  if (Key == kBaseRulesKey || Key == kSchemaKey || Key == kFinalChecksKey || Key == kDefaultKey ||
      Key == kNamesKey)
    return true;
  for (int Id = 1; Id <= 12; ++Id)
    if (Key == RulesKey(Id)) return true;
  return false;
}

// class_rules_N keys fall through to empty. GetClassPrompt therefore returns "" for a class with
// no stored rules, even though a vision build would use the default rules for it.
std::string GetClassPromptDefault(const std::string& Key) {
  if (Key == kBaseRulesKey) return BuiltInBaseRules();
  if (Key == kSchemaKey) return BuiltInSchema();
  if (Key == kFinalChecksKey) return BuiltInFinalChecks();
  if (Key == kDefaultKey) return BuiltInDefaultClassRules();
  if (Key == kNamesKey) return DefaultClassNamesText();
  return {};
}

std::string GetClassPrompt(const std::string& Key) {
  // Throws before the store is touched.
  if (!IsClassPromptKey(Key)) throw EClassPromptError(Format("Unknown class prompt key: %s", Key));
  return GetPromptOrDefault(Key, GetClassPromptDefault(Key));
}

void SaveClassPrompt(const std::string& Key, const std::string& Text) {
  if (!IsClassPromptKey(Key)) throw EClassPromptError(Format("Unknown class prompt key: %s", Key));
  // The key was already checked, so an unknown key raises its own error even when no store is
  // open.
  TDatabaseModel* Model = DatabaseModel();
  if (!Model) throw EClassPromptError("The database is not open");
  Model->SavePromptToDB(Key, Text);
  LogFmt("Saved class prompt %s to database", Key);
}

}  // namespace orv
