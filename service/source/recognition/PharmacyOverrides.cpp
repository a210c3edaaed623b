#include "recognition/PharmacyOverrides.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/StrFormat.h"
#include "recognition/ResultText.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

using namespace resulttext;

std::atomic<bool> GEnabled{true};

// Bounds of one regular expression run on fax-derived text: a pattern that backtracks
// catastrophically ends with a limit error within these instead of holding the thread.
constexpr uint32_t kRegexMatchLimit = 200000;
constexpr uint32_t kRegexDepthLimit = 2000;
constexpr uint32_t kRegexHeapLimitKiB = 8192;

struct TCodeFree {
  void operator()(pcre2_code* Code) const { pcre2_code_free(Code); }
};
struct TMatchDataFree {
  void operator()(pcre2_match_data* Data) const { pcre2_match_data_free(Data); }
};
struct TMatchContextFree {
  void operator()(pcre2_match_context* Context) const { pcre2_match_context_free(Context); }
};

bool RegexMatches(const std::string& Value, const std::string& Pattern, int RuleId) {
  int ErrorCode = 0;
  PCRE2_SIZE ErrorOffset = 0;
  std::unique_ptr<pcre2_code, TCodeFree> Code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(Pattern.data()), Pattern.size(), PCRE2_CASELESS,
                    &ErrorCode, &ErrorOffset, nullptr));
  if (!Code) return false;
  std::unique_ptr<pcre2_match_data, TMatchDataFree> Data(
      pcre2_match_data_create_from_pattern(Code.get(), nullptr));
  std::unique_ptr<pcre2_match_context, TMatchContextFree> Context(
      pcre2_match_context_create(nullptr));
  if (!Data || !Context) return false;
  pcre2_set_match_limit(Context.get(), kRegexMatchLimit);
  pcre2_set_depth_limit(Context.get(), kRegexDepthLimit);
  pcre2_set_heap_limit(Context.get(), kRegexHeapLimitKiB);
  const int Result = pcre2_match(Code.get(), reinterpret_cast<PCRE2_SPTR>(Value.data()),
                                 Value.size(), 0, 0, Data.get(), Context.get());
  if (Result == PCRE2_ERROR_MATCHLIMIT || Result == PCRE2_ERROR_DEPTHLIMIT ||
      Result == PCRE2_ERROR_HEAPLIMIT) {
    LogFmt("Pharmacy override rule %d: pattern stopped at its match limit; treated as no match",
           RuleId);
  }
  return Result >= 0;
}

int RuleId(const TJson& Rule) {
  const auto Found = Rule.find("id");
  if (Found == Rule.end() || Found->is_null()) return 0;
  if (!Found->is_number()) throw std::runtime_error("rule id is not a number");
  return Found->get<int>();
}

struct TRuleRun {
  const TJson& Rule;
  int Id;
  std::string TargetType;
  std::string RuleText;
  std::string KrollDisplay;
  const std::string& ScanId;
};

// Writes the rule's replacement into Target; true when anything changed.
bool ApplyReplacement(const TRuleRun& Run, TJson& Target, const std::string& Path) {
  const auto Replacement = Run.Rule.find("replacement_json");
  if (Replacement == Run.Rule.end() || !Replacement->is_object()) return false;
  bool Changed = false;
  TDatabaseModel* Store = DatabaseModel();
  for (const auto& Item : Replacement->items()) {
    const std::string& Key = Item.key();
    if (SameIgnoringCase(Key, "kroll_display") || SameIgnoringCase(Key, "reason")) continue;
    const std::string Old = Text(Target, Key);
    const std::string New = ValueText(Item.value());
    if (Old == New) continue;
    SetValue(Target, Key, Item.value());
    if (Store) {
      Store->InsertPharmacyOverrideHit(
          Run.ScanId, Run.Id, Run.TargetType, Run.RuleText, Path + "." + Key, Old,
          Item.value().is_null() ? std::string("null") : New, Run.KrollDisplay);
    }
    Changed = true;
  }
  if (!Changed) return false;
  SetValue(Target, "override_rule_id", Run.Id);
  SetText(Target, "override_rule_text", Run.RuleText);
  const std::string KrollId = Text(Run.Rule, "kroll_id");
  if (!SameIgnoringCase(Run.TargetType, "drug") && !KrollId.empty())
    SetText(Target, "kroll_id", KrollId);
  if (!Run.KrollDisplay.empty()) SetText(Target, "kroll_display", Run.KrollDisplay);
  return true;
}

bool RuleMatches(const TRuleRun& Run, const TJson& Target) {
  const std::string MatchField = Trim(Text(Run.Rule, "match_field"));
  if (MatchField.empty()) return false;
  return MatchOverrideValue(MatchFieldValue(Target, MatchField), Text(Run.Rule, "match_type"),
                            Text(Run.Rule, "match_value"), Run.Id);
}

bool ApplyRule(TJson& Root, const TJson& Rule, const std::string& ScanId) {
  const TRuleRun Run{Rule,
                     RuleId(Rule),
                     Lower(Text(Rule, "target_type")),
                     Format("%s %s \"%s\"", Text(Rule, "match_field"), Text(Rule, "match_type"),
                            Text(Rule, "match_value")),
                     Text(Rule, "kroll_display"),
                     ScanId};
  if (Run.TargetType == "patient" || Run.TargetType == "doctor") {
    TJson* Target = ObjectAt(Root, Run.TargetType);
    return Target && RuleMatches(Run, *Target) && ApplyReplacement(Run, *Target, Run.TargetType);
  }
  if (Run.TargetType != "drug" && Run.TargetType != "sig") return false;
  TJson* Drugs = ArrayAt(Root, "drugs");
  if (!Drugs) return false;
  const auto Stop = Rule.find("stop_processing");
  const bool StopAfterFirst =
      Stop == Rule.end() || Stop->is_null() || Flag(Rule, "stop_processing");
  bool Changed = false;
  for (size_t Index = 0; Index < Drugs->size(); ++Index) {
    TJson& Drug = (*Drugs)[Index];
    if (!Drug.is_object() || !RuleMatches(Run, Drug)) continue;
    if (ApplyReplacement(Run, Drug, Format("drugs[%d]", static_cast<int>(Index)))) {
      Changed = true;
      if (StopAfterFirst) break;
    }
  }
  return Changed;
}

}  // namespace

bool PharmacyOverridesEnabled() { return GEnabled.load(); }
void SetPharmacyOverridesEnabled(bool Enabled) { GEnabled.store(Enabled); }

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
  const auto KeyOf = [](const std::string& Field) {
    const size_t Dot = Field.rfind('.');
    return Dot == std::string::npos ? Field : Field.substr(Dot + 1);
  };
  const std::string Field = Trim(MatchField);
  const std::string Key = KeyOf(Field);
  if (Key.empty()) return {};
  if (std::string Value = Text(Target, Key); !Value.empty()) return Value;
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

bool MatchOverrideValue(const std::string& Value, const std::string& MatchType,
                        const std::string& MatchValue, int RuleId) {
  if (MatchValue.empty()) return false;
  const std::string Type = Lower(MatchType);
  if (Type == "equals") return SameIgnoringCase(Trim(Value), Trim(MatchValue));
  if (Type == "starts_with") return Lower(Value).starts_with(Lower(MatchValue));
  if (Type == "normalized_equals") return NormalizeForMatch(Value) == NormalizeForMatch(MatchValue);
  if (Type == "regex") return RegexMatches(Value, MatchValue, RuleId);
  return Lower(Value).find(Lower(MatchValue)) != std::string::npos;
}

void ApplyPharmacyOverrides(TJson& Root, const std::string& ScanId) {
  if (!PharmacyOverridesEnabled() || !Root.is_object()) return;
  TDatabaseModel* Store = DatabaseModel();
  if (!Store) return;
  const TJson Rules = ParseJsonText(Store->GetPharmacyOverrideRules(false));
  if (!Rules.is_array()) return;
  for (const TJson& Rule : Rules) {
    if (!Rule.is_object()) continue;
    try {
      if (ApplyRule(Root, Rule, ScanId))
        LogFmt("Applied pharmacy override rule %d to %s", RuleId(Rule), ScanId);
    } catch (const std::exception& Error) {
      LogFmt("Pharmacy override rule failed for %s: %s", ScanId, Error.what());
    }
  }
}

}  // namespace orv
