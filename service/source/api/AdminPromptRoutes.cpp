/*
 * Serves the administration routes for recognition prompts and for re-running OCR on a stored fax.
 * The list route returns a fixed catalogue of prompt keys, the get route returns one prompt or
 * both generic ones, and the set route stores a prompt. HandleOcrRerun loads the document, hands
 * its image to ProcessScan with a callback that fills a shared completion record, and waits on
 * that record's event. It retries when the answer was not valid JSON, then diffs the stored
 * scanner report against the new result. GWaitMs lets tests replace the wait time used by the
 * rerun.
 */
#include "api/AdminPromptRoutes.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/AdminApi.h"
#include "api/AdminBody.h"
#include "api/JsonDiff.h"
#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "platform/Event.h"
#include "recognition/PromptLoader.h"
#include "recognition/PromptSync.h"
#include "recognition/ScanResult.h"
#include "recognition/TavikBackend.h"
#include "recognition/TavikClassPrompts.h"
#include "recognition/TavikClient.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// The total number of ProcessScan attempts. Only an error mentioning "not valid JSON" leads to
// another attempt.
constexpr int kOcrRerunAttempts = 3;
// The diff limit used when "max_diffs" is missing, not positive or above INT_MAX.
constexpr int kDefaultMaxDiffs = 250;

std::mutex GWaitLock;
std::function<int(int)> GWaitMs;

// The hook is copied under the lock and called outside it, so a hook that blocks does not hold
// GWaitLock. Without a hook, the wait is TimeoutMs itself.
int RerunWaitMs(int TimeoutMs) {
  std::function<int(int)> WaitMs;
  {
    std::lock_guard Guard(GWaitLock);
    WaitMs = GWaitMs;
  }
  return WaitMs ? WaitMs(TimeoutMs) : TimeoutMs;
}

std::string Trimmed(const std::string& Text) { return std::string(TrimBlanks(Text)); }

// Case is ignored byte by byte through tolower. The cast to unsigned char keeps bytes above 127
// from being passed as negative values.
bool ContainsNoCase(const std::string& Text, const std::string& Part) {
  const auto Found =
      std::search(Text.begin(), Text.end(), Part.begin(), Part.end(), [](char A, char B) {
        return std::tolower(static_cast<unsigned char>(A)) ==
               std::tolower(static_cast<unsigned char>(B));
      });
  return Found != Text.end();
}

TJson CatalogueEntry(const std::string& Key, const std::string& Label, const std::string& Group,
                     const std::string& FileName) {
  TJson Entry = TJson::object();
  Entry["key"] = Key;
  Entry["label"] = Label;
  Entry["group"] = Group;
  Entry["filename"] = FileName;
  return Entry;
}

std::string PromptText(const std::string& Key) {
  if (Key == "vision") return GetVisionPrompt();
  // The structuring prompt is returned with the literal "{ocr_text}" standing where the OCR text
  // would go.
  if (Key == "structuring") return GetStructuringPrompt("{ocr_text}");
  // Every key other than the two generic ones is taken as a class prompt key.
  return GetClassPrompt(Key);
}

// What recognition delivers to one re-run attempt. Shared by the route and the pending
// recognition, so an answer that comes after the route gave up still finds it alive.
struct TOcrRerunCompletion {
  // Done is signalled by the callback after the texts are written. Lock guards NewText and
  // ErrorMessage between the recognition thread and the waiting route.
  TEvent Done{true};
  std::mutex Lock;
  std::string NewText;
  std::string ErrorMessage;
};

// The member as an integer when it is one that fits; Default otherwise.
int64_t IntegerMember(const TJson& Body, const char* Name, int64_t Default) {
  // A member that is absent or not an integer gives Default. For example, "timeout_ms": "abc"
  // falls back to the default timeout.
  const auto Found = Body.find(Name);
  int64_t Value = 0;
  return Found != Body.end() && ReadIntegerValue(*Found, Value) ? Value : Default;
}

}  // namespace

void SetOcrRerunWaitForTest(std::function<int(int)> WaitMs) {
  std::lock_guard Guard(GWaitLock);
  GWaitMs = std::move(WaitMs);
}

std::string AdminPromptsList(const std::string&) {
  TJson Prompts = TJson::array();
  Prompts.push_back(CatalogueEntry("vision", "Vision (generic)", "General", "prompt_vision.txt"));
  Prompts.push_back(
      CatalogueEntry("structuring", "Structuring (generic)", "General", "prompt_structuring.txt"));
  Prompts.push_back(
      CatalogueEntry("class_base_rules", "Base rules", "Class - shared", "base_rules.txt"));
  Prompts.push_back(CatalogueEntry("class_schema", "JSON schema", "Class - shared", "schema.txt"));
  Prompts.push_back(
      CatalogueEntry("class_final_checks", "Final checks", "Class - shared", "final_checks.txt"));
  Prompts.push_back(
      CatalogueEntry("class_default", "Default class rules", "Class - shared", "default.txt"));
  Prompts.push_back(
      CatalogueEntry("class_names", "Class names", "Class - shared", "class_names.txt"));
  // Adds twelve per-class entries, class_rules_1 to class_rules_12, each labelled with
  // GetDocumentClassName and stored in class1.txt to class12.txt.
  for (int Class = 1; Class <= 12; ++Class) {
    Prompts.push_back(CatalogueEntry(Format("class_rules_%d", Class),
                                     Format("Class %d - %s", Class, GetDocumentClassName(Class)),
                                     "Class - per-class rules", Format("class%d.txt", Class)));
  }
  TJson Answer = TJson::object();
  Answer["prompts"] = std::move(Prompts);
  return ToAsciiJson(Answer);
}

std::string AdminPromptsGet(const std::string& Body) {
  std::string Key;
  // A blank body, a body that is not a JSON object, or an empty key all return both generic
  // prompts instead of one "text".
  if (!Trimmed(Body).empty()) {
    const TJson Request = ParseJsonText(Body);
    if (Request.is_object()) Key = MemberText(Request, "key");
  }
  TJson Answer = TJson::object();
  if (!Key.empty()) {
    Answer["text"] = PromptText(Key);
  } else {
    Answer["vision"] = GetVisionPrompt();
    Answer["structuring"] = GetStructuringPrompt("{ocr_text}");
  }
  return ToAsciiJson(Answer);
}

std::string AdminPromptsSet(const std::string& Body) {
  TJson Request;
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  std::string Key = MemberText(Request, "key");
  // "type" is read only when "key" is missing or empty.
  if (Key.empty()) Key = MemberText(Request, "type");
  const std::string Text = MemberText(Request, "text");
  // Only these two keys go to SavePrompt. Every other key, including an empty one, is handed to
  // SaveClassPrompt.
  if (Key == "vision" || Key == "structuring") {
    SavePrompt(Key, Text);
  } else {
    SaveClassPrompt(Key, Text);
  }
  return "{}";
}

std::string HandleOcrRerun(const std::string& Body) {
  TJson Request;
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  const std::string DocumentID = Request.contains("document_id")
                                     ? MemberText(Request, "document_id")
                                     : MemberText(Request, "DocumentID");
  if (DocumentID.empty()) return AdminErrorJson("document_id is required");

  // The default is the client's timeout plus 60000 ms, so 120000 gives 180000. Any value is then
  // clamped to the range kOcrRerunMinWaitMs to kOcrRerunMaxWaitMs.
  const int64_t DefaultTimeout = static_cast<int64_t>(GetTavikClientSettings().TimeoutMs) + 60000;
  const int TimeoutMs =
      static_cast<int>(std::clamp<int64_t>(IntegerMember(Request, "timeout_ms", DefaultTimeout),
                                           kOcrRerunMinWaitMs, kOcrRerunMaxWaitMs));
  int64_t MaxDiffs = IntegerMember(Request, "max_diffs", kDefaultMaxDiffs);
  // Bounding the value here keeps the int cast passed to DiffJson in range.
  if (MaxDiffs <= 0 || MaxDiffs > INT_MAX) MaxDiffs = kDefaultMaxDiffs;

  TDatabaseModel* Store = DatabaseModel();
  if (Store == nullptr) throw std::runtime_error("The database is not open");
  const std::unique_ptr<TFaxInfo> Doc = Store->GetDocByDocumentID(DocumentID);
  if (!Doc) return AdminErrorJson("Fax not found for DocumentID: " + DocumentID);
  if (Doc->Image.empty()) return AdminErrorJson("Fax image is empty for DocumentID: " + DocumentID);
  if (!BackendConfigured()) return AdminErrorJson("No OCR backend configured");

  std::string FileName;
  // The first non-blank name wins, in this order: Filename, SourceFilename, GetName(). When all
  // are blank, "<id>.pdf" is used, for example "D123.pdf".
  for (const std::string& Candidate : {Doc->Filename, Doc->SourceFilename, Doc->GetName()}) {
    FileName = Trimmed(Candidate);
    if (!FileName.empty()) break;
  }
  if (FileName.empty()) FileName = DocumentID + ".pdf";
  const std::string OldText = Trimmed(Doc->ScannerReport);

  std::string NewText;
  std::string ErrorMessage;
  for (int Attempt = 1;; ++Attempt) {
    // One record per attempt: an answer can only ever reach the attempt that asked.
    auto Completion = std::make_shared<TOcrRerunCompletion>();
    LogFmt("Admin OCR rerun started for doc %s (%s), attempt %d", DocumentID, FileName, Attempt);
    ProcessScan(Doc->Image, FileName, DocumentID,
                [Completion](std::unique_ptr<TJson> Result, const std::string& Error) {
                  {
                    std::lock_guard Guard(Completion->Lock);
                    Completion->ErrorMessage = Error;
                    if (Result) Completion->NewText = ToAsciiJson(*Result);
                  }
                  Completion->Done.Set();
                });
    // A timeout ends the request at once with no further attempt, whatever attempt number this is.
    if (Completion->Done.WaitFor(static_cast<uint32_t>(RerunWaitMs(TimeoutMs))) !=
        TWaitResult::Signaled)
      return AdminErrorJson(Format("OCR rerun timed out after %d ms", TimeoutMs));
    {
      std::lock_guard Guard(Completion->Lock);
      NewText = Completion->NewText;
      ErrorMessage = Completion->ErrorMessage;
    }
    // The third attempt's result is kept even if it is still invalid JSON. Any other error ends
    // the loop immediately.
    if (Attempt < kOcrRerunAttempts && ContainsNoCase(ErrorMessage, "not valid JSON")) {
      LogFmt("Admin OCR rerun retrying doc %s after invalid JSON response", DocumentID);
      continue;
    }
    break;
  }

  TJson Old, New;
  // A side that does not parse is passed to DiffJson as null. The answer then carries that side's
  // raw text instead of parsed JSON.
  const bool OldParsed = ParseJsonForDiff(OldText, Old);
  const bool NewParsed = ParseJsonForDiff(NewText, New);
  TJson Diffs = TJson::array();
  DiffJson(OldParsed ? &Old : nullptr, NewParsed ? &New : nullptr, "", Diffs,
           static_cast<int>(MaxDiffs));

  TJson Answer = TJson::object();
  Answer["document_id"] = DocumentID;
  Answer["name"] = Doc->GetName();
  Answer["filename"] = FileName;
  Answer["error"] = ErrorMessage;
  Answer["old_parse_ok"] = OldParsed;
  Answer["new_parse_ok"] = NewParsed;
  // The count is read before Diffs is moved into the answer. DiffCount keeps the same count for
  // the log line.
  Answer["diff_count"] = Diffs.size();
  const size_t DiffCount = Diffs.size();
  Answer["diffs"] = std::move(Diffs);
  if (OldParsed)
    Answer["old_json"] = std::move(Old);
  else
    Answer["old_raw"] = OldText;
  if (NewParsed)
    Answer["new_json"] = std::move(New);
  else
    Answer["new_raw"] = NewText;
  // The error may quote the model's answer, which can name the patient.
  LogFmt("Admin OCR rerun completed for doc %s: error=\"%s\", diffs=%d", DocumentID,
         WithoutAnswerQuote(ErrorMessage), static_cast<int>(DiffCount));
  return ToAsciiJson(Answer);
}

}  // namespace orv
