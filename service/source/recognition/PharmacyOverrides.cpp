/*
 * Applies the stored pharmacy override rules in place to a recognition result held as JSON.
 * ApplyPharmacyOverrides reads the rules from the store and hands each to ApplyRule. ApplyRule
 * picks the patient or doctor object, or each entry of the drugs array, by target_type. It reads
 * the value named by match_field through MatchFieldValue and tests it with a TOverrideMatcher. On
 * a match, ApplyReplacement writes the replacement_json keys and records each changed key as a hit
 * in the store. Regular expressions run through PCRE2 under match, depth and heap limits. A rule
 * that throws is logged, and the remaining rules still run.
 */
#include "recognition/PharmacyOverrides.h"

// Selects the 8-bit PCRE2 API; it must be defined before the header is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/StrFormat.h"
#include "recognition/ResultText.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

using namespace resulttext;

// When false, ApplyPharmacyOverrides returns without touching the result.
std::atomic<bool> GEnabled{true};

// Bounds of one regular expression run on fax-derived text: a pattern that backtracks
// catastrophically ends with a limit error within these instead of holding the thread.
constexpr uint32_t kRegexMatchLimit = 200000;
// The heap limit is counted in kibibytes, so 8192 allows 8 MiB of match heap.
constexpr uint32_t kRegexDepthLimit = 2000;
constexpr uint32_t kRegexHeapLimitKiB = 8192;

// Deleters that free each PCRE2 object with its own free function when its unique_ptr goes.
struct TCodeFree {
  void operator()(pcre2_code* Code) const { pcre2_code_free(Code); }
};
struct TMatchDataFree {
  void operator()(pcre2_match_data* Data) const { pcre2_match_data_free(Data); }
};
struct TMatchContextFree {
  void operator()(pcre2_match_context* Context) const { pcre2_match_context_free(Context); }
};

// A pattern compiled once with its match bounds, for every value one rule is tried on. A
// pattern that does not compile matches nothing.
class TOverrideRegex {
 public:
  explicit TOverrideRegex(const std::string& Pattern) {
    int ErrorCode = 0;
    PCRE2_SIZE ErrorOffset = 0;
    // Matching ignores case. Compile errors are discarded and leave FCode null, so every Matches
    // returns false.
    FCode.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(Pattern.data()), Pattern.size(),
                              PCRE2_CASELESS, &ErrorCode, &ErrorOffset, nullptr));
    if (!FCode) return;
    FData.reset(pcre2_match_data_create_from_pattern(FCode.get(), nullptr));
    FContext.reset(pcre2_match_context_create(nullptr));
    // Without a context, Matches never runs the pattern at all, so no match runs without its
    // limits.
    if (!FContext) return;
    pcre2_set_match_limit(FContext.get(), kRegexMatchLimit);
    pcre2_set_depth_limit(FContext.get(), kRegexDepthLimit);
    pcre2_set_heap_limit(FContext.get(), kRegexHeapLimitKiB);
  }

  bool Matches(const std::string& Value, int RuleId) {
    if (!FCode || !FData || !FContext) return false;
    // An unanchored pattern can match anywhere in the value, starting from offset 0.
    const int Result = pcre2_match(FCode.get(), reinterpret_cast<PCRE2_SPTR>(Value.data()),
                                   Value.size(), 0, 0, FData.get(), FContext.get());
    // Hitting a limit is logged with the rule id and counts as no match; other negative results,
    // including a plain no-match, return false without a log line.
    if (Result == PCRE2_ERROR_MATCHLIMIT || Result == PCRE2_ERROR_DEPTHLIMIT ||
        Result == PCRE2_ERROR_HEAPLIMIT) {
      LogFmt("Pharmacy override rule %d: pattern stopped at its match limit; treated as no match",
             RuleId);
    }
    return Result >= 0;
  }

 private:
  std::unique_ptr<pcre2_code, TCodeFree> FCode;
  std::unique_ptr<pcre2_match_data, TMatchDataFree> FData;
  std::unique_ptr<pcre2_match_context, TMatchContextFree> FContext;
};

// One rule's match type and value; a regular expression is compiled on first use and then
// kept for the rest of the run.
class TOverrideMatcher {
 public:
  // The type is compared in lower case, so "Regex" and "REGEX" both select the regular expression.
  TOverrideMatcher(const std::string& MatchType, std::string MatchValue)
      : FType(Lower(MatchType)), FValue(std::move(MatchValue)) {}

  bool Matches(const std::string& Value, int RuleId) {
    // An empty match value never matches, whatever the type.
    if (FValue.empty()) return false;
    // equals trims both sides and ignores case; starts_with below lower-cases both sides without
    // trimming.
    if (FType == "equals") return SameIgnoringCase(Trim(Value), Trim(FValue));
    if (FType == "starts_with") return Lower(Value).starts_with(Lower(FValue));
    // "Amoxicillin 500-MG" and "amoxicillin 500 mg" both normalize to "amoxicillin 500 mg" and so
    // match.
    if (FType == "normalized_equals") return NormalizeForMatch(Value) == NormalizeForMatch(FValue);
    if (FType == "regex") {
      // Compiled once per matcher; a pattern that failed to compile is kept as well and is not
      // retried.
      if (!FRegex) FRegex.emplace(FValue);
      return FRegex->Matches(Value, RuleId);
    }
    // Any other or unknown type falls back to a case-insensitive substring test.
    return Lower(Value).find(Lower(FValue)) != std::string::npos;
  }

 private:
  std::string FType;
  std::string FValue;
  std::optional<TOverrideRegex> FRegex;
};

// A missing or null id counts as 0. A non-numeric id throws, and ApplyPharmacyOverrides logs it as
// a failed rule.
int RuleId(const TJson& Rule) {
  const auto Found = Rule.find("id");
  if (Found == Rule.end() || Found->is_null()) return 0;
  if (!Found->is_number()) throw std::runtime_error("rule id is not a number");
  return Found->get<int>();
}

// Rule and ScanId are held by reference, so a TRuleRun must not outlive ApplyRule's arguments.
struct TRuleRun {
  const TJson& Rule;
  int Id;
  std::string TargetType;
  std::string RuleText;
  std::string KrollDisplay;
  const std::string& ScanId;
  // Built once per rule, so a pattern is compiled once however many drugs it is tried on.
  TOverrideMatcher Matcher;
};

// Writes the rule's replacement into Target; true when anything changed.
bool ApplyReplacement(const TRuleRun& Run, TJson& Target, const std::string& Path) {
  // Without an object under replacement_json, the rule changes nothing even when it matched.
  const auto Replacement = Run.Rule.find("replacement_json");
  if (Replacement == Run.Rule.end() || !Replacement->is_object()) return false;
  bool Changed = false;
  TDatabaseModel* Store = DatabaseModel();
  for (const auto& Item : Replacement->items()) {
    const std::string& Key = Item.key();
    // These two keys describe the rule rather than result fields and are never copied as values;
    // kroll_display is written separately below.
    if (SameIgnoringCase(Key, "kroll_display") || SameIgnoringCase(Key, "reason")) continue;
    const std::string Old = Text(Target, Key);
    // Old and new values are compared in text form; only a change in text writes the value and
    // records a hit.
    const std::string New = ValueText(Item.value());
    if (Old == New) continue;
    SetValue(Target, Key, Item.value());
    if (Store) {
      // Each changed key is recorded with its path, e.g. "drugs[2].dose", its old text, and its
      // new text or "null".
      Store->InsertPharmacyOverrideHit(
          Run.ScanId, Run.Id, Run.TargetType, Run.RuleText, Path + "." + Key, Old,
          Item.value().is_null() ? std::string("null") : New, Run.KrollDisplay);
    }
    Changed = true;
  }
  // Annotations are added only when a value really changed, so a rule that matches values already
  // in place leaves no trace.
  if (!Changed) return false;
  SetValue(Target, "override_rule_id", Run.Id);
  SetText(Target, "override_rule_text", Run.RuleText);
  const std::string KrollId = Text(Run.Rule, "kroll_id");
  // kroll_id is written for every target type except "drug", so a sig rule writes it into the drug
  // entry.
  if (!SameIgnoringCase(Run.TargetType, "drug") && !KrollId.empty())
    SetText(Target, "kroll_id", KrollId);
  if (!Run.KrollDisplay.empty()) SetText(Target, "kroll_display", Run.KrollDisplay);
  return true;
}

bool RuleMatches(TRuleRun& Run, const TJson& Target) {
  const std::string MatchField = Trim(Text(Run.Rule, "match_field"));
  if (MatchField.empty()) return false;
  return Run.Matcher.Matches(MatchFieldValue(Target, MatchField), Run.Id);
}

bool ApplyRule(TJson& Root, const TJson& Rule, const std::string& ScanId) {
  // The rule text serves logs and hits: field "name", type "equals" and value "Smith" give name
  // equals "Smith". RuleId may throw here, before anything changes.
  TRuleRun Run{Rule,
               RuleId(Rule),
               Lower(Text(Rule, "target_type")),
               Format("%s %s \"%s\"", Text(Rule, "match_field"), Text(Rule, "match_type"),
                      Text(Rule, "match_value")),
               Text(Rule, "kroll_display"),
               ScanId,
               TOverrideMatcher(Text(Rule, "match_type"), Text(Rule, "match_value"))};
  // Patient and doctor rules touch only the object of that name; if that object is missing,
  // nothing changes.
  if (Run.TargetType == "patient" || Run.TargetType == "doctor") {
    TJson* Target = ObjectAt(Root, Run.TargetType);
    return Target && RuleMatches(Run, *Target) && ApplyReplacement(Run, *Target, Run.TargetType);
  }
  if (Run.TargetType != "drug" && Run.TargetType != "sig") return false;
  TJson* Drugs = ArrayAt(Root, "drugs");
  if (!Drugs) return false;
  const auto Stop = Rule.find("stop_processing");
  // With stop_processing absent or null, the rule stops after the first drug it changed; an
  // explicit value is read through Flag.
  const bool StopAfterFirst =
      Stop == Rule.end() || Stop->is_null() || Flag(Rule, "stop_processing");
  bool Changed = false;
  for (size_t Index = 0; Index < Drugs->size(); ++Index) {
    TJson& Drug = (*Drugs)[Index];
    // Entries that are not objects are skipped, and the match is tested drug by drug.
    if (!Drug.is_object() || !RuleMatches(Run, Drug)) continue;
    if (ApplyReplacement(Run, Drug, Format("drugs[%d]", static_cast<int>(Index)))) {
      Changed = true;
      // Only a drug that actually changed can stop the loop; a matching drug whose values already
      // agree does not.
      if (StopAfterFirst) break;
    }
  }
  return Changed;
}

}  // namespace

bool PharmacyOverridesEnabled() { return GEnabled.load(); }
void SetPharmacyOverridesEnabled(bool Enabled) { GEnabled.store(Enabled); }

// Lower-cases, keeps letters and digits, and turns each run of other characters between them into
// one space, dropping leading and trailing runs: "  Tab. 5-mg!" gives "tab 5 mg".
std::string NormalizeForMatch(const std::string& S) {
  std::string Out;
  bool PendingBlank = false;
  for (char Ch : S) {
    const char Lowered = LowerChar(Ch);
    if (IsAlnumChar(Lowered)) {
      if (PendingBlank) Out += ' ';
      PendingBlank = false;
      Out += Lowered;
    } else if (!Out.empty()) {
      PendingBlank = true;
    }
  }
  return Out;
}

std::string MatchFieldValue(const TJson& Target, const std::string& MatchField) {
  // Only the part after the last dot names the key: "drug.name" reads "name".
  const auto KeyOf = [](const std::string& Field) {
    const size_t Dot = Field.rfind('.');
    return Dot == std::string::npos ? Field : Field.substr(Dot + 1);
  };
  const std::string Field = Trim(MatchField);
  const std::string Key = KeyOf(Field);
  if (Key.empty()) return {};
  // A field whose whole key has text wins outright.
  if (std::string Value = Text(Target, Key); !Value.empty()) return Value;
  // Otherwise the field is read as keys joined by '+', ',', '&' or blanks, and their non-empty
  // texts are joined with single spaces: "first+last" gives "Ann Lee" when both are set.
  std::string Spaced = Field;
  for (char& Ch : Spaced) {
    if (Ch == '+' || Ch == ',' || Ch == '&') Ch = ' ';
  }
  std::string Value;
  for (const std::string& Piece : SplitBlanks(Spaced)) {
    const std::string PieceText = Text(Target, KeyOf(Trim(Piece)));
    if (PieceText.empty()) continue;
    Value = Trim(Value.empty() ? PieceText : Value + " " + PieceText);
  }
  return Value;
}

// Builds a new matcher on each call, so a regular expression is compiled again every time.
bool MatchOverrideValue(const std::string& Value, const std::string& MatchType,
                        const std::string& MatchValue, int RuleId) {
  return TOverrideMatcher(MatchType, MatchValue).Matches(Value, RuleId);
}

void ApplyPharmacyOverrides(TJson& Root, const std::string& ScanId) {
  if (!PharmacyOverridesEnabled() || !Root.is_object()) return;
  TDatabaseModel* Store = DatabaseModel();
  if (!Store) return;
  // Rules are read anew on each call; a reply that is not an array means no rules are applied.
  const TJson Rules = ParseJsonText(Store->GetPharmacyOverrideRules(false));
  if (!Rules.is_array()) return;
  for (const TJson& Rule : Rules) {
    if (!Rule.is_object()) continue;
    try {
      // Rules run in the order the store returns them, and each later rule sees the changes made
      // by earlier ones.
      if (ApplyRule(Root, Rule, ScanId))
        LogFmt("Applied pharmacy override rule %d to %s", RuleId(Rule), ScanId);
    } catch (const std::exception& Error) {
      LogFmt("Pharmacy override rule failed for %s: %s", ScanId, Error.what());
    }
  }
}

}  // namespace orv
