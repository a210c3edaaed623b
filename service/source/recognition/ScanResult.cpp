/*
 * Turns the model's text answer into the result object: the part after the last "</think>" is
 * searched for its first balanced object, which is parsed and then overlaid with the OCR text,
 * blank extraction fields, post-processing, the class verdict and the metadata, in that order. The
 * skipped result is built from the class verdict alone. Every overlay goes through ReplaceKey, so
 * the order of the calls is the order of the keys at the document's end.
 */
#include "recognition/ScanResult.h"

#include <cstring>
#include <stdexcept>

#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "recognition/TavikClient.h"
#include "recognition/TavikPostProcess.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// Counted in code points by FirstChars, not in bytes.
constexpr size_t kQuotedAnswerChars = 500;
// Both the raised message and WithoutAnswerQuote's prefix test use this text, so the two change
// together.
constexpr const char* kNotValidJson = "OCR response is not valid JSON: ";

// Removes Key's pair and appends Key with Value at the end of the object.
void ReplaceKey(TJson& Object, const std::string& Key, TJson Value) {
  // Erasing first matters: assigning to a key an ordered_json already holds keeps its old place,
  // while a fresh key goes to the end. Erasing a missing key does nothing.
  Object.erase(Key);
  Object[Key] = std::move(Value);
}

// A UTF-8 continuation byte has the bit pattern 10xxxxxx; every other byte starts a code point.
bool IsContinuationByte(char C) { return (static_cast<unsigned char>(C) & 0xC0) == 0x80; }

size_t CountChars(const std::string& Text, size_t Bytes) {
  size_t Chars = 0;
  for (size_t Pos = 0; Pos < Bytes && Pos < Text.size(); ++Pos)
    if (!IsContinuationByte(Text[Pos])) ++Chars;
  return Chars;
}

// The first Count characters (code points) of a UTF-8 text.
std::string FirstChars(const std::string& Text, size_t Count) {
  size_t Pos = 0;
  // Stops on the lead byte of code point number Count (counting from 0), so no character is split:
  // "aéb" with Count 2 stops at byte 3 and gives "aé". Count 0 gives an empty text; a shorter text
  // comes back whole.
  for (size_t Seen = 0; Pos < Text.size(); ++Pos) {
    if (!IsContinuationByte(Text[Pos]) && Seen++ == Count) break;
  }
  return Text.substr(0, Pos);
}

TJson BlankPatient() {
  TJson Patient;
  for (const char* Key : {"patient_lastname", "patient_firstname", "patient_dob", "patient_healthnum"})
    Patient[Key] = "";
  for (const char* Key : {"patient_address1", "patient_city", "patient_province",
                          "patient_postalcode", "patient_address", "patient_phone"})
    Patient[Key] = nullptr;
  return Patient;
}

TJson BlankDoctor() {
  TJson Doctor;
  for (const char* Key : {"doctor_firstname", "doctor_lastname", "doctor_name",
                          "doctor_license_nums_cpsid", "doctor_phone", "doctor_fax"})
    Doctor[Key] = "";
  for (const char* Key :
       {"clinic_address1", "clinic_city", "clinic_province", "clinic_postalcode", "doctor_address"})
    Doctor[Key] = nullptr;
  return Doctor;
}

void AppendMetadata(TJson& Result, const std::string& ScanId, int PageCount, int64_t ElapsedMs) {
  ReplaceKey(Result, "scan_id", ScanId);
  ReplaceKey(Result, "page_count", PageCount);
  ReplaceKey(Result, "ocr_elapsed_ms", ElapsedMs);
}

}  // namespace

std::string StripThinkSection(const std::string& Text) {
  static const std::string Tag = "</think>";
  if (Text.size() < Tag.size()) return Text;
  // Start begins one past the last place the tag fits and is decremented before each test, so
  // places are tried from the end backwards and the last tag wins: in "a</THINK>{}" the tag
  // matches at 1 and "{}" is returned.
  for (size_t Start = Text.size() - Tag.size() + 1; Start-- > 0;) {
    bool Match = true;
    for (size_t Index = 0; Match && Index < Tag.size(); ++Index)
      Match = LowerAsciiChar(Text[Start + Index]) == Tag[Index];
    if (!Match) continue;
    const size_t Cut = Start + Tag.size();
    LogDebugFmt("Stripped <think> section (%d chars) from LLM response",
                static_cast<long long>(CountChars(Text, Cut)));
    return Text.substr(Cut);
  }
  return Text;
}

std::string ExtractJsonObject(const std::string& Text) {
  const std::string Stripped = StripThinkSection(Text);
  const size_t First = Stripped.find('{');
  if (First == std::string::npos) return Stripped;
  int Depth = 0;
  bool InString = false;
  // Braces inside strings are not counted, and a backslash in a string skips the next character so
  // an escaped quote does not end it: from 'Sure: {"a":"}"} done' the result is '{"a":"}"}'.
  for (size_t Pos = First; Pos < Stripped.size(); ++Pos) {
    const char C = Stripped[Pos];
    if (InString) {
      if (C == '\\')
        ++Pos;
      else if (C == '"')
        InString = false;
    } else if (C == '"') {
      InString = true;
    } else if (C == '{') {
      ++Depth;
    } else if (C == '}') {
      if (--Depth == 0) return Stripped.substr(First, Pos - First + 1);
    }
  }
  // An object that never closes gives back the whole text, which the parser then rejects.
  return Stripped;
}

void SetDocumentClass(TJson& Result, const TRxClassifyResult& ClassInfo) {
  // A failed classification leaves whatever document_class the answer already held.
  if (!Result.is_object() || !ClassInfo.Success) return;
  TJson Class;
  Class["id"] = ClassInfo.ClassId;
  Class["description"] = ClassInfo.Description;
  Class["confidence"] = ClassInfo.Confidence;
  ReplaceKey(Result, "document_class", std::move(Class));
}

void BlankExtractionFields(TJson& Result) {
  ReplaceKey(Result, "prescription_date", "");
  ReplaceKey(Result, "patient", BlankPatient());
  ReplaceKey(Result, "doctor", BlankDoctor());
  ReplaceKey(Result, "drugs", TJson::array());
  ReplaceKey(Result, "prescriptions", TJson::array());
}

std::string WithoutAnswerQuote(const std::string& Message) {
  if (Message.rfind(kNotValidJson, 0) != 0) return Message;
  const std::string Quote = Message.substr(std::strlen(kNotValidJson));
  return Format("%s(%d characters of the answer, shown with [log] verbose)", kNotValidJson,
                CountChars(Quote, Quote.size()));
}

TJson BuildScanResult(const std::string& Answer, const TRxClassifyResult& PromptClass, int PageCount,
                      int64_t ElapsedMs, const std::string& ScanId, const std::string& OcrText) {
  // Invalid UTF-8 is replaced so that no later dump of the result can fail.
  const std::string Text = ReplaceInvalidUtf8(Answer);
  // A parse failure comes back as a discarded value, not as an exception.
  TJson Result = ParseJsonText(ExtractJsonObject(Text));
  if (Result.is_discarded())
    throw std::runtime_error(
        Format("%s%s", kNotValidJson, FirstChars(Text, kQuotedAnswerChars)));
  if (!Result.is_object()) throw std::runtime_error("OCR response is not a JSON object");
  if (!OcrText.empty()) ReplaceKey(Result, "ocr_text", ReplaceInvalidUtf8(OcrText));
  // Blanked before post-processing, so that step sees the empty fields rather than what the model
  // wrote.
  if (PromptClass.Success && PromptClass.ClassId == 12 && !PromptClass.UseDefaultPrompt)
    BlankExtractionFields(Result);
  PostProcessOcrJson(Result, PromptClass, ScanId);
  SetDocumentClass(Result, PromptClass);
  AppendMetadata(Result, ScanId, PageCount, ElapsedMs);
  return Result;
}

TJson BuildSkippedScanResult(const TRxClassifyResult& NonRxClass, int PageCount, int64_t ElapsedMs,
                             const std::string& ScanId) {
  // Built from nothing, so scan_id stays first here, unlike in BuildScanResult, and the confidence
  // block is fixed.
  TJson Result;
  Result["scan_id"] = ScanId;
  Result["handwritten_summary"] = "";
  Result["ocr_text"] = "";
  Result["confidence"] = {{"printed_text", 1}, {"handwritten_text", 0}};
  BlankExtractionFields(Result);
  SetDocumentClass(Result, NonRxClass);
  ReplaceKey(Result, "page_count", PageCount);
  ReplaceKey(Result, "ocr_elapsed_ms", ElapsedMs);
  return Result;
}

}  // namespace orv
