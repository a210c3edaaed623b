/*
 * Checks pushed setting values and puts a parsed bundle plan into effect. Each row of the
 * PushableSettings table pairs a lower-case "section.key" name with a parsing rule, a getter that
 * renders the running value as text, and a setter. CheckValue turns raw text into a TChecked.
 * ApplyPushedSetting either stops after that check or also sets the running value and writes the
 * canonical text to the config file. ApplyBundlePlan installs the classifier, then all prompts in
 * one store batch, then the settings in plan order, and stops at the first failure;
 * ApplyResultsJson then joins the plan with the collected items by key.
 */
#include "controlplane/BundleApply.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "core/InferenceSettings.h"
#include "core/IniUtils.h"
#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "recognition/ImageMagickPreprocessor.h"
#include "recognition/LlamaServerManager.h"
#include "recognition/PharmacyOverrides.h"
#include "recognition/PromptSync.h"
#include "recognition/RxClassifier.h"
#include "recognition/TavikClient.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// ---- Value rules ----

bool ParseYesNo(const std::string& Value, bool& Yes) {
  // Trimming and lowering come first, so " YES " and "On" both parse. Any word outside the eight
  // listed leaves Yes untouched and returns false.
  const std::string Word = LowerAscii(TrimBlanks(Value));
  if (Word == "yes" || Word == "true" || Word == "on" || Word == "1") {
    Yes = true;
    return true;
  }
  if (Word == "no" || Word == "false" || Word == "off" || Word == "0") {
    Yes = false;
    return true;
  }
  return false;
}

// This is the canonical form stored in the file, so "true", "on" and "1" are all written as "yes".
std::string YesNoText(bool Yes) { return Yes ? "yes" : "no"; }

bool ParseFraction(const std::string& Value, double& Number) {
  const std::string_view Text = TrimBlanks(Value);
  // Blank text is refused here rather than read as zero.
  if (Text.empty()) return false;
  const char* End = Text.data() + Text.size();
  // from_chars must consume the whole trimmed text, so "0.5x" stops at 'x' and is refused. A value
  // too large for a double, such as "1e400", comes back as an error code and is refused too.
  const auto [Stop, Code] = std::from_chars(Text.data(), End, Number, std::chars_format::general);
  // NaN and infinity, which from_chars accepts as text, are refused here; only finite numbers go
  // on.
  if (Code != std::errc() || Stop != End || !std::isfinite(Number)) return false;
  // A finite value outside the range is clamped rather than refused: "1.7" becomes 1 and "-3"
  // becomes 0.
  Number = std::clamp(Number, 0.0, 1.0);
  return true;
}

std::string FloatToInvariantText(double Number) {
  char Buffer[32];
  // Fifteen significant digits print 0.1 as "0.1" and not as a longer expansion. The 32-byte
  // buffer holds any %.15g output, including a sign and an exponent.
  std::snprintf(Buffer, sizeof(Buffer), "%.15g", Number);
  return Buffer;
}

bool ParseClampedInt(const std::string& Value, int Low, int High, int& Number) {
  int32_t Read = 0;
  // TryReadInteger reads into a 32-bit value; text it cannot read refuses the setting.
  if (!TryReadInteger(TrimBlanks(Value), Read)) return false;
  // An in-range read is clamped, not refused. For inference.pdf_dpi, "20" becomes 50 and "900"
  // becomes 600.
  Number = std::clamp<int>(Read, Low, High);
  return true;
}

// Each rule selects one case in CheckValue. Low and High matter only for Whole.
enum class TRule { YesNo, Fraction, Whole, OcrMode, ImageMagickParams };

// A value that passed its rule, in every form a setter needs.
struct TChecked {
  bool Yes = false;
  double Number = 0;
  int Whole = 0;
  // As written to the file.
  std::string Text;
};

// Name holds exactly one dot, and the file write splits the name there. Refusal is the error text
// for every rule except ImageMagickParams, which builds its own message, so its Refusal is empty.
struct TPushable {
  const char* Name;
  TRule Rule;
  int Low, High;
  const char* Refusal;
  std::function<std::string()> Current;
  std::function<void(const TChecked&)> Set;
};

const std::vector<TPushable>& PushableSettings() {
  // A function-local static is built once, on the first call, with thread-safe initialisation. The
  // lambdas reach the settings only when they are invoked.
  static const std::vector<TPushable> Table = {
      {"classifier.enabled", TRule::YesNo, 0, 0, "classifier.enabled expects yes or no",
       [] { return YesNoText(GetClassifierSettings().Enabled); },
       [](const TChecked& V) {
         UpdateClassifierSettings([&](auto& S) { S.Enabled = V.Yes; });
       }},
      {"classifier.min_confidence", TRule::Fraction, 0, 0,
       "classifier.min_confidence expects a number between 0 and 1",
       [] { return FloatToInvariantText(GetClassifierSettings().MinConfidence); },
       [](const TChecked& V) {
         UpdateClassifierSettings([&](auto& S) { S.MinConfidence = V.Number; });
       }},
      {"classifier.class12_min_confidence", TRule::Fraction, 0, 0,
       "classifier.class12_min_confidence expects a number between 0 and 1",
       [] { return FloatToInvariantText(GetClassifierSettings().Class12MinConfidence); },
       [](const TChecked& V) {
         UpdateClassifierSettings([&](auto& S) { S.Class12MinConfidence = V.Number; });
       }},
      {"classifier.class12_min_margin", TRule::Fraction, 0, 0,
       "classifier.class12_min_margin expects a number between 0 and 1",
       [] { return FloatToInvariantText(GetClassifierSettings().Class12MinMargin); },
       [](const TChecked& V) {
         UpdateClassifierSettings([&](auto& S) { S.Class12MinMargin = V.Number; });
       }},
      {"classifier.oscar_marker_force_class1", TRule::YesNo, 0, 0,
       "classifier.oscar_marker_force_class1 expects yes or no",
       [] { return YesNoText(GetClassifierSettings().OscarMarkerForceClass1); },
       [](const TChecked& V) {
         UpdateClassifierSettings([&](auto& S) { S.OscarMarkerForceClass1 = V.Yes; });
       }},
      {"inference.ocr_mode", TRule::OcrMode, 0, 0,
       "inference.ocr_mode must be llm_vision or tesseract_llm",
       [] { return GetTavikBackendSettings().OcrMode; },
       [](const TChecked& V) {
         // Only "llm_vision" or "tesseract_llm" reach this setter, because the OcrMode rule
         // compares exactly.
         UpdateTavikBackendSettings([&](auto& S) { S.OcrMode = V.Text; });
       }},
      {"inference.pdf_dpi", TRule::Whole, 50, 600, "inference.pdf_dpi expects a whole number",
       [] { return std::to_string(GetTavikBackendSettings().PdfDpi); },
       [](const TChecked& V) {
         UpdateTavikBackendSettings([&](auto& S) { S.PdfDpi = V.Whole; });
       }},
      {"inference.max_tokens", TRule::Whole, 256, 131072,
       "inference.max_tokens expects a whole number",
       [] { return std::to_string(GetTavikClientSettings().MaxTokens); },
       [](const TChecked& V) {
         UpdateTavikClientSettings([&](auto& S) { S.MaxTokens = V.Whole; });
       }},
      {"inference.context_size", TRule::Whole, 512, 131072,
       "inference.context_size expects a whole number",
       [] { return std::to_string(GetLlamaServerConfig().ContextSize); },
       [](const TChecked& V) {
         UpdateLlamaServerConfig([&](auto& S) { S.ContextSize = V.Whole; });
       }},
      {"inference.timeout", TRule::Whole, 1000, 3600000,
       "inference.timeout expects a whole number of milliseconds",
       [] { return std::to_string(GetTavikClientSettings().TimeoutMs); },
       [](const TChecked& V) {
         UpdateTavikClientSettings([&](auto& S) { S.TimeoutMs = V.Whole; });
       }},
      {"imagemagick.enabled", TRule::YesNo, 0, 0, "imagemagick.enabled expects yes or no",
       [] { return YesNoText(GetImageMagickSettings().Enabled); },
       [](const TChecked& V) {
         UpdateImageMagickSettings([&](auto& S) { S.Enabled = V.Yes; });
       }},
      {"imagemagick.params", TRule::ImageMagickParams, 0, 0, "",
       [] { return GetImageMagickSettings().Params; },
       [](const TChecked& V) {
         UpdateImageMagickSettings([&](auto& S) { S.Params = V.Text; });
       }},
      {"pharmacy_overrides.enabled", TRule::YesNo, 0, 0,
       "pharmacy_overrides.enabled expects yes or no",
       [] { return YesNoText(PharmacyOverridesEnabled()); },
       [](const TChecked& V) { SetPharmacyOverridesEnabled(V.Yes); }},
  };
  return Table;
}

// The value by the setting's rule; false with the refusal text.
bool CheckValue(const TPushable& Setting, const std::string& Value, TChecked& Checked,
                std::string& Error) {
  // A rule that fails breaks out to the shared refusal below. A rule that passes fills
  // Checked.Text and returns true.
  switch (Setting.Rule) {
    case TRule::YesNo:
      if (!ParseYesNo(Value, Checked.Yes)) break;
      Checked.Text = YesNoText(Checked.Yes);
      return true;
    case TRule::Fraction:
      if (!ParseFraction(Value, Checked.Number)) break;
      Checked.Text = FloatToInvariantText(Checked.Number);
      return true;
    case TRule::Whole:
      if (!ParseClampedInt(Value, Setting.Low, Setting.High, Checked.Whole)) break;
      Checked.Text = std::to_string(Checked.Whole);
      return true;
    case TRule::OcrMode:
      // This comparison is exact and case-sensitive on the untrimmed value, so " llm_vision" or
      // "LLM_VISION" is refused, unlike the YesNo words.
      if (Value != "llm_vision" && Value != "tesseract_llm") break;
      Checked.Text = Value;
      return true;
    case TRule::ImageMagickParams: {
      std::string Reason;
      // The value is kept verbatim when accepted. On refusal, the Reason from
      // CheckImageMagickParams is folded into the error.
      if (!CheckImageMagickParams(Value, Reason)) {
        Error = Format("imagemagick.params holds an option that is not allowed: %s", Reason);
        return false;
      }
      Checked.Text = Value;
      return true;
    }
  }
  // Reached only through a break from the YesNo, Fraction, Whole or OcrMode case.
  Error = Setting.Refusal;
  return false;
}

void AddApplyResult(std::vector<TApplyResultItem>& Items, const std::string& Kind,
                    const std::string& Key, const std::string& Status,
                    const std::string& ErrorText = "") {
  // The last two fields, the old and new values, stay empty; only setting items fill them.
  Items.push_back({Kind, Key, Status, ErrorText, "", ""});
}

// Every prompt of the plan in one store batch; false (the batch rolled back) with Error.
bool ApplyPrompts(const TBundlePlan& Plan, bool Reapply, std::vector<TApplyResultItem>& Items,
                  std::string& Outcomes, std::string& Error) {
  TDatabaseModel* Model = DatabaseModel();
  // Results collect in Pending and join Items only after the commit. A rollback therefore leaves
  // the single "prompts" failure item, which ApplyResultsJson reads as every prompt having failed.
  std::vector<TApplyResultItem> Pending;
  std::string List;
  bool Begun = false;
  try {
    // A missing store is thrown so it takes the same failure path as any other error. Begun is
    // still false, so no rollback is tried.
    if (!Model) throw std::runtime_error("no prompt store is open");
    Model->BeginBatch();
    Begun = true;
    for (const TPromptItem& Prompt : Plan.Prompts) {
      const std::string Status =
          PromptApplyResultName(InstallPushedPrompt(Prompt.Key, Prompt.Text, Reapply));
      // For prompts vision and structuring, List becomes "vision=<status>,structuring=<status>".
      List += (List.empty() ? "" : ",") + Prompt.Key + "=" + Status;
      AddApplyResult(Pending, Plan.Kind, Prompt.Key, Status);
    }
    // If the commit itself throws, the catch below rolls the batch back.
    Model->CommitBatch();
  } catch (const std::exception& Failure) {
    if (Begun) {
      try {
        // A rollback failure is only logged, and the original failure is the one reported.
        Model->RollbackBatch();
      } catch (const std::exception& RollbackFailure) {
        LogFmt("Control plane: rolling back the prompt batch failed: %s", RollbackFailure.what());
      }
    }
    Error = std::string("applying prompts failed, none were kept: ") + Failure.what();
    AddApplyResult(Items, Plan.Kind, "prompts", "failed", Error);
    return false;
  }
  Items.insert(Items.end(), Pending.begin(), Pending.end());
  // Outcomes is set only on success; on failure the caller's cleared string stays empty.
  Outcomes = List;
  return true;
}

}  // namespace

// ---- Settings ----

bool ApplyPushedSetting(const std::string& Section, const std::string& Key,
                        const std::string& Value, bool CheckOnly, std::string& OldValue,
                        std::string& Error) {
  // Both outputs are cleared so that a refusal leaves OldValue empty.
  OldValue.clear();
  Error.clear();
  // Section " Classifier " and key "Min_Confidence " become "classifier.min_confidence", the form
  // the table holds.
  const std::string Name = LowerAscii(TrimBlanks(Section)) + "." + LowerAscii(TrimBlanks(Key));
  const auto& Table = PushableSettings();
  const auto Found = std::find_if(Table.begin(), Table.end(),
                                  [&](const TPushable& Setting) { return Name == Setting.Name; });
  if (Found == Table.end()) {
    Error = Format("%s is not a setting the control plane may push", Name);
    return false;
  }
  // Any byte below 0x20, including tab, CR and LF, or the byte 0x7F refuses the value before its
  // rule runs. Bytes of 0x80 and above pass because of the unsigned cast.
  if (std::any_of(Value.begin(), Value.end(),
                  [](char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7F; })) {
    Error = Format("%s holds a control character", Name);
    return false;
  }
  TChecked Checked;
  if (!CheckValue(*Found, Value, Checked, Error)) return false;
  // A check-only call returns before Current, Set or the file write, so nothing changes and
  // OldValue stays empty.
  if (CheckOnly) return true;
  // OldValue is read before Set, so it holds the running value in its rule's text form.
  OldValue = Found->Current();
  Found->Set(Checked);
  // The split happens at the table name's dot: "inference.pdf_dpi" writes key "pdf_dpi" under
  // section "inference", with the canonical Checked.Text as the value.
  const size_t Dot = std::string_view(Found->Name).find('.');
  WriteConfigValue(std::string_view(Found->Name).substr(0, Dot),
                   std::string_view(Found->Name).substr(Dot + 1), Checked.Text);
  // The log shows the value as pushed, so "on" may be logged while "yes" is written.
  LogFmt("Control plane: %s changed from \"%s\" to \"%s\"", Name, OldValue, Value);
  return true;
}

bool ApplyAndPersistSetting(const std::string& Section, const std::string& Key,
                            const std::string& Value, std::string& OldValue, std::string& Error) {
  try {
    // An exception raised after Set, such as one from the file write, arrives here with the
    // running value already changed.
    return ApplyPushedSetting(Section, Key, Value, false, OldValue, Error);
  } catch (const std::exception& Failure) {
    Error = Format("%s.%s could not be persisted: %s", Section, Key, Failure.what());
    return false;
  }
}

bool CheckPushedSetting(const std::string& Section, const std::string& Key,
                        const std::string& Value, std::string& Error) {
  std::string OldValue;
  try {
    // CheckOnly is true, so only the rule runs; the discarded OldValue stays empty.
    return ApplyPushedSetting(Section, Key, Value, true, OldValue, Error);
  } catch (const std::exception& Failure) {
    Error = Format("%s.%s could not be checked: %s", Section, Key, Failure.what());
    return false;
  }
}

// ---- The classifier ----

void DeleteFileLogged(const std::string& Path) {
  std::error_code Failure;
  // symlink_status also sees a dangling link, so the link is removed. A missing path, or an error
  // while probing, returns quietly.
  if (!std::filesystem::exists(std::filesystem::symlink_status(Path, Failure))) return;
  // remove returning false with no error means nothing was there, which is not logged.
  if (!std::filesystem::remove(Path, Failure) && Failure)
    LogFmt("Control plane: could not remove %s: %s", Path, Failure.message());
}

// The steps run in order: write ".new", test-load it as the live templates, move the installed
// file to ".bak", move ".new" into place, then drop ".bak".
bool InstallClassifierBundle(const std::string& Bytes, std::string& Error) {
  Error.clear();
  if (Bytes.empty()) {
    Error = "the pushed classifier bundle is empty";
    return false;
  }
  const std::string Installed = ClassifierBundlePath();
  if (Installed.empty()) {
    Error = "no classifier bundle path is configured on this site";
    return false;
  }
  // For an installed path "x.rxtpl", the siblings are "x.rxtpl.new" and "x.rxtpl.bak".
  const std::string Incoming = Installed + ".new";
  const std::string Previous = Installed + ".bak";
  try {
    WritePrivateFile(Incoming, Bytes);
  } catch (const std::exception& Failure) {
    // A partly written ".new" is removed so it does not linger.
    DeleteFileLogged(Incoming);
    Error = Format("could not write %s: %s", Incoming, Failure.what());
    return false;
  }
  int Count = 0;
  // Count receives the number of templates loaded. A rejected file is deleted and nothing else is
  // touched.
  if (!ReloadClassifierTemplates(Incoming, Count, Error)) {
    DeleteFileLogged(Incoming);
    LogFmt("Control plane: pushed classifier bundle rejected, keeping current templates: %s",
           Error);
    return false;
  }
  std::error_code Failure;
  // Any ".bak" left by an earlier install is cleared first.
  DeleteFileLogged(Previous);
  // On a site with nothing installed yet, the first rename is skipped and Failure stays clear.
  if (std::filesystem::exists(Installed)) std::filesystem::rename(Installed, Previous, Failure);
  // The new file moves into place only if the old one moved aside without error.
  if (!Failure) std::filesystem::rename(Incoming, Installed, Failure);
  if (Failure) {
    Error = Format("templates loaded but could not be put in place at %s: %s", Installed,
                   Failure.message());
    std::error_code Ignored;
    // The old file is restored only when the installed name is empty and ".bak" exists, which is
    // the case where the first rename succeeded and the second failed.
    if (!std::filesystem::exists(Installed, Ignored) &&
        std::filesystem::exists(Previous, Ignored)) {
      std::error_code Restore;
      std::filesystem::rename(Previous, Installed, Restore);
      if (Restore)
        Error += Format("; restoring the previous bundle also failed: %s", Restore.message());
    }
    DeleteFileLogged(Incoming);
    // The live templates came from the deleted ".new", so they are reloaded from the installed
    // path. On a fresh site with no installed file, this reload fails and is only logged.
    int Reloaded = 0;
    std::string ReloadError;
    if (!ReloadClassifierTemplates(Installed, Reloaded, ReloadError))
      LogFmt("Control plane: could not reload the previous templates after a failed install: %s",
             ReloadError);
    return false;
  }
  // ".bak" is kept only until the new file is in place.
  DeleteFileLogged(Previous);
  LogFmt("Control plane: installed classifier templates (%d templates) at %s", Count, Installed);
  return true;
}

// ---- The plan ----

bool ApplyBundlePlan(const TBundlePlan& Plan, bool Reapply, std::vector<TApplyResultItem>& Items,
                     std::string& Outcomes, std::string& Error) {
  // All outputs start empty, so Items holds only what this call records.
  Items.clear();
  Outcomes.clear();
  Error.clear();
  if (Plan.HasClassifier) {
    // ClassifierIsCurrent is set by the parser when the installed file's sha256 matches the
    // reference; no data is carried then.
    if (Plan.ClassifierIsCurrent) {
      AddApplyResult(Items, Plan.Kind, "classifier", "unchanged");
    } else {
      LogFmt("Control plane: installing classifier %s (%d bytes) at %s", Plan.ClassifierName,
             Plan.ClassifierData.size(), ClassifierBundlePath());
      if (!InstallClassifierBundle(Plan.ClassifierData, Error)) {
        AddApplyResult(Items, Plan.Kind, "classifier", "failed", Error);
        return false;
      }
      AddApplyResult(Items, Plan.Kind, "classifier", "applied");
    }
  }
  // A plan without prompts skips the batch entirely. A failed batch ends the plan before any
  // setting is tried.
  if (!Plan.Prompts.empty() && !ApplyPrompts(Plan, Reapply, Items, Outcomes, Error)) return false;
  for (const TSettingItem& Setting : Plan.Settings) {
    std::string OldValue;
    // The name keeps the parser's case and spacing. ApplyResultsJson rebuilds the same string to
    // find this item.
    const std::string Name = Setting.Section + "." + Setting.Key;
    if (!ApplyAndPersistSetting(Setting.Section, Setting.Key, Setting.Value, OldValue, Error)) {
      // A failed item keeps the pushed value; OldValue stays empty.
      Items.push_back({Plan.Kind, Name, "failed", Error, "", Setting.Value});
      return false;
    }
    Items.push_back({Plan.Kind, Name, "applied", "", OldValue, Setting.Value});
  }
  return true;
}

const TApplyResultItem* FindApplyResult(const std::vector<TApplyResultItem>& Items,
                                        const std::string& Key) {
  // This is a linear search returning the first match. Prompt keys, "section.key" names,
  // "classifier" and "prompts" all share the one key space.
  const auto Found = std::find_if(Items.begin(), Items.end(),
                                  [&](const TApplyResultItem& Item) { return Item.Key == Key; });
  return Found == Items.end() ? nullptr : &*Found;
}

std::string ApplyResultsJson(const TBundlePlan& Plan, const std::vector<TApplyResultItem>& Items) {
  TJson Result = TJson::object();
  // A "prompts" item exists only when the batch rolled back, because per-prompt items are added
  // only after a commit.
  const bool BatchFailed = FindApplyResult(Items, "prompts") != nullptr;
  TJson Prompts = TJson::array();
  for (const TPromptItem& Prompt : Plan.Prompts) {
    const TApplyResultItem* Item = FindApplyResult(Items, Prompt.Key);
    // An item's own status comes first. If the batch failed, the prompt counts as failed;
    // otherwise it is "not_reached", as when the classifier failed first.
    Prompts.push_back({{"key", Prompt.Key},
                       {"status", Item          ? Item->Status
                                  : BatchFailed ? std::string("failed")
                                                : std::string("not_reached")}});
  }
  Result["prompts"] = std::move(Prompts);
  TJson Settings = TJson::array();
  for (const TSettingItem& Setting : Plan.Settings) {
    const std::string Name = Setting.Section + "." + Setting.Key;
    // "new" is always present; "old" and any error appear only once the setting was tried.
    TJson Entry = {{"key", Name}, {"new", Setting.Value}};
    if (const TApplyResultItem* Item = FindApplyResult(Items, Name)) {
      Entry["old"] = Item->OldValue;
      Entry["status"] = Item->Status;
      if (!Item->ErrorText.empty()) Entry["error"] = Item->ErrorText;
    } else {
      Entry["status"] = "not_reached";
    }
    Settings.push_back(std::move(Entry));
  }
  Result["settings"] = std::move(Settings);
  if (Plan.HasClassifier) {
    // The size is the byte count carried in the plan, which is 0 when the classifier was already
    // installed and nothing was downloaded.
    TJson Classifier = {{"name", Plan.ClassifierName}, {"size", Plan.ClassifierData.size()}};
    if (const TApplyResultItem* Item = FindApplyResult(Items, "classifier")) {
      Classifier["status"] = Item->Status;
      if (!Item->ErrorText.empty()) Classifier["error"] = Item->ErrorText;
    } else {
      Classifier["status"] = "not_reached";
    }
    Result["classifier"] = std::move(Classifier);
  }
  return ToAsciiJson(Result);
}

}  // namespace orv
