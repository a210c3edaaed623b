/*
 * Checks the functions that turn a model's text answer into scan result JSON. ExtractJsonObject
 * and StripThinkSection find the object inside prose. BuildScanResult parses it and raises
 * runtime_error messages that quote up to 500 characters of the answer. It also replaces or
 * appends metadata from the classifier verdict and blanks the extraction for a trusted class 12.
 * WithoutAnswerQuote gives the log form of those messages, and BuildSkippedScanResult gives the
 * blank form for a skipped scan.
 */
#include "recognition/ScanResult.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// Builds a successful verdict with description "class N" and confidence 0.75; UseDefault sets
// UseDefaultPrompt, which the class 12 test uses to keep the model's extraction.
TRxClassifyResult ClassOf(int Id, bool Success = true, bool UseDefault = false) {
  TRxClassifyResult Class;
  Class.Success = Success;
  Class.ClassId = Id;
  Class.Description = "class " + std::to_string(Id);
  Class.Confidence = 0.75;
  Class.UseDefaultPrompt = UseDefault;
  return Class;
}

// Lists keys in insertion order, which ordered_json keeps, so tests can check where
// BuildScanResult puts each field.
std::vector<std::string> KeysOf(const TJson& Object) {
  std::vector<std::string> Keys;
  for (const auto& Item : Object.items()) Keys.push_back(Item.key());
  return Keys;
}

// Runs BuildScanResult with an empty verdict and returns its runtime_error message; an empty
// string means the answer produced a result.
std::string ErrorOf(const std::string& Answer) {
  try {
    BuildScanResult(Answer, TRxClassifyResult{}, 1, 0, "S", "");
  } catch (const std::runtime_error& Error) {
    return Error.what();
  }
  return "";
}

}  // namespace

TEST(ScanResult, ObjectIsFoundInTheModelsAnswer) {
  struct TCase {
    const char* Name;
    std::string Answer;
    std::string Object;
  };
  const TCase Cases[] = {
      {"plain object", R"({"a":1})", R"({"a":1})"},
      {"prose around", "Here is the result:\n{\"a\": 1}\nHope this helps {really}.", R"({"a": 1})"},
      {"think section with its own object, closing tag in capitals",
       "<think>maybe {\"a\":0}</think> draft </THINK>\n{\"a\":2}", R"({"a":2})"},
      {"brace inside a string", R"(x {"s":"a } b { c","n":{"m":1}} y)", R"({"s":"a } b { c","n":{"m":1}})"},
      {"escaped quote inside a string", R"({"s":"say \"}\" now","t":2} tail)",
       R"({"s":"say \"}\" now","t":2})"},
      {"arrays of objects", R"(ok {"drugs":[{"d":"{"},{"e":[1,2]}]} end)", R"({"drugs":[{"d":"{"},{"e":[1,2]}]})"},
      {"cut off: the whole text", R"(lead {"a":{"b":1})", R"(lead {"a":{"b":1})"},
      {"no brace: the whole text", "[1,2]", "[1,2]"},
  };
  // The object runs from the first brace to its matching brace, and braces and escaped quotes
  // inside strings do not count. Only text after the last closing think tag is searched. When
  // there is no brace or no balanced object, the whole text comes back unchanged.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(ExtractJsonObject(Case.Answer), Case.Object);
  }
}

TEST(ScanResult, StripThinkSectionKeepsWhatFollowsTheLastTag) {
  // The closing tag matches in any case and only what follows the last one is kept; without a tag
  // the text is returned as is.
  EXPECT_EQ(StripThinkSection("no tag"), "no tag");
  EXPECT_EQ(StripThinkSection("a</think>b</Think>c"), "c");
  EXPECT_EQ(StripThinkSection("</think>"), "");
}

TEST(ScanResult, AnswersThatYieldNoObjectRaise) {
  const std::string Long = "{\"ocr_text\": \"" + std::string(600, 'x') + "\"";
  // Extraction returns the cut-off object whole, it fails to parse, and the message quotes only
  // its first 500 characters.
  EXPECT_EQ(ErrorOf(Long), "OCR response is not valid JSON: " + Long.substr(0, 500));
  EXPECT_EQ(ErrorOf(""), "OCR response is not valid JSON: ");
  EXPECT_EQ(ErrorOf("no json here"), "OCR response is not valid JSON: no json here");
  // Arrays and bare strings do parse, so they raise the other message, which quotes nothing.
  EXPECT_EQ(ErrorOf("[1, 2]"), "OCR response is not a JSON object");
  EXPECT_EQ(ErrorOf("\"text\""), "OCR response is not a JSON object");
  // The quote is cut at 500 characters, not bytes.
  std::string Wide = "{";
  for (int Index = 0; Index < 600; ++Index) Wide += "\xC3\xA9";
  std::string WideQuote;
  for (int Index = 0; Index < 499; ++Index) WideQuote += "\xC3\xA9";
  // The brace plus 499 two-byte characters is 500 characters but 999 bytes.
  EXPECT_EQ(ErrorOf(Wide), "OCR response is not valid JSON: {" + WideQuote);
}

TEST(ScanResult, LogFormOfAMessageLeavesTheAnswerOut) {
  const struct {
    std::string Message, Logged;
  } Cases[] = {
      {"OCR response is not valid JSON: {\"patient\": {\"patient_lastname\": \"Tremblay\"",
       "OCR response is not valid JSON: (43 characters of the answer, shown with [log] verbose)"},
      {"OCR response is not valid JSON: \xC3\xA9t\xC3\xA9",
       "OCR response is not valid JSON: (3 characters of the answer, shown with [log] verbose)"},
      {"OCR response is not valid JSON: ",
       "OCR response is not valid JSON: (0 characters of the answer, shown with [log] verbose)"},
      {"OCR response is not a JSON object", "OCR response is not a JSON object"},
      {"API error: model not loaded", "API error: model not loaded"},
  };
  // The quote after the not-valid-JSON prefix becomes a character count, so two two-byte
  // characters and one ASCII letter count as 3. Messages without that prefix pass through
  // unchanged.
  for (const auto& Case : Cases) EXPECT_EQ(WithoutAnswerQuote(Case.Message), Case.Logged);
}

TEST(ScanResult, AnswerNestedTooDeepIsNotValidJson) {
  const std::string Arrays = std::string(100000, '[') + std::string(100000, ']');
  // Nesting this deep is refused as invalid rather than parsed.
  EXPECT_EQ(ErrorOf(Arrays), "OCR response is not valid JSON: " + Arrays.substr(0, 500));
  // Inside an object that prose surrounds: the extracted object is refused.
  const std::string Inner = "{\"drugs\":" + std::string(64, '[') + std::string(64, ']') + "}";
  const std::string Prose = "Here it is: " + Inner + " Done.";
  // The object plus 64 arrays is 65 levels and is refused; the quote is the whole answer, prose
  // included, not the extracted object.
  EXPECT_EQ(ErrorOf(Prose), "OCR response is not valid JSON: " + Prose);
  // One level less is an ordinary result.
  const std::string Fits = "{\"drugs\":" + std::string(63, '[') + std::string(63, ']') + "}";
  // The object plus 63 arrays, 64 levels, parses, so ErrorOf returns the empty string.
  EXPECT_EQ(ErrorOf(Fits), "");
}

TEST(ScanResult, MetadataIsReplacedAndAppendedInOrder) {
  const std::string Answer =
      R"({"scan_id":"model","patient":{"patient_lastname":"Roe"},"page_count":9,)"
      R"("document_class":{"id":3},"ocr_elapsed_ms":1,"drugs":[{"drug_name":"X"}]})";
  const TJson Result = BuildScanResult(Answer, ClassOf(4), 2, 1234, "DOC-1", "");
  // The model's scan_id, page_count, document_class and ocr_elapsed_ms leave their places and are
  // appended after the other keys, in this order, with the caller's values. The verdict's
  // document_class carries only id, description and confidence.
  EXPECT_EQ(KeysOf(Result), (std::vector<std::string>{"patient", "drugs", "document_class",
                                                      "scan_id", "page_count", "ocr_elapsed_ms"}));
  EXPECT_EQ(Result["scan_id"], "DOC-1");
  EXPECT_EQ(Result["page_count"], 2);
  EXPECT_EQ(Result["ocr_elapsed_ms"], 1234);
  EXPECT_EQ(Result["document_class"].dump(), R"({"id":4,"description":"class 4","confidence":0.75})");
  EXPECT_EQ(Result["drugs"][0]["drug_name"], "X");
}

TEST(ScanResult, ModelsDocumentClassStaysOnlyWithoutAVerdict) {
  const std::string Answer = R"({"document_class":{"id":3},"a":1})";
  const TJson Kept = BuildScanResult(Answer, ClassOf(0, false), 1, 0, "S", "");
  // A verdict without Success leaves the model's document_class where it was; the three other
  // metadata keys are still appended.
  EXPECT_EQ(Kept["document_class"].dump(), R"({"id":3})");
  EXPECT_EQ(KeysOf(Kept), (std::vector<std::string>{"document_class", "a", "scan_id", "page_count",
                                                    "ocr_elapsed_ms"}));
}

TEST(ScanResult, OcrTextOfTheTesseractModeReplacesTheModels) {
  const TJson Result =
      BuildScanResult(R"({"ocr_text":"model","a":1})", TRxClassifyResult{}, 1, 5, "S", "page text");
  EXPECT_EQ(Result["ocr_text"], "page text");
  // A non-empty OCR text replaces the model's and moves ocr_text to the end, so "a" becomes the
  // first key; an empty one keeps the model's.
  EXPECT_EQ(KeysOf(Result)[0], "a");
  const TJson Vision = BuildScanResult(R"({"ocr_text":"model"})", TRxClassifyResult{}, 1, 5, "S", "");
  EXPECT_EQ(Vision["ocr_text"], "model");
}

TEST(ScanResult, TrustedClass12BlanksTheExtraction) {
  const std::string Answer = R"({"patient":{"patient_lastname":"Roe"},"drugs":[{"drug_name":"X"}]})";
  const TJson Blanked = BuildScanResult(Answer, ClassOf(12), 1, 0, "S", "");
  // A successful class 12 verdict replaces patient and drugs with the blank form, whose name
  // fields are empty strings and whose contact fields are null.
  EXPECT_EQ(Blanked["patient"]["patient_lastname"], "");
  EXPECT_TRUE(Blanked["patient"]["patient_phone"].is_null());
  EXPECT_EQ(Blanked["drugs"], TJson::array());
  // The blanked "prescriptions" array is the older answer shape, which post-processing
  // folds into "drugs".
  EXPECT_FALSE(Blanked.contains("prescriptions"));
  EXPECT_EQ(Blanked["prescription_date"], "");
  EXPECT_EQ(Blanked["document_class"]["id"], 12);

  // With UseDefaultPrompt set, the same class 12 verdict keeps the model's extraction.
  const TJson Kept = BuildScanResult(Answer, ClassOf(12, true, true), 1, 0, "S", "");
  EXPECT_EQ(Kept["patient"]["patient_lastname"], "Roe");
  EXPECT_EQ(Kept["drugs"].size(), 1u);
}

TEST(ScanResult, InvalidUtf8InTheAnswerIsReplaced) {
  const TJson Result = BuildScanResult("{\"a\":\"caf\xE9 \xC3\xA9\"}", TRxClassifyResult{}, 1, 0, "S", "");
  // The lone byte that starts no valid sequence becomes the replacement character while the valid
  // two-byte character is kept. As a result dump, which by default throws on invalid UTF-8,
  // succeeds.
  EXPECT_EQ(Result["a"], "caf\xEF\xBF\xBD \xC3\xA9");
  EXPECT_NO_THROW(Result.dump());
}

TEST(ScanResult, SkippedScanHasTheBlankFormInOrder) {
  TRxClassifyResult Cover = ClassOf(12);
  Cover.Description = "Fax cover";
  Cover.Confidence = 0.5;
  const TJson Result = BuildSkippedScanResult(Cover, 2, 0, "DOC-9");
  // The blank form starts with scan_id and carries both drugs and prescriptions as empty arrays.
  // It ends with document_class from the verdict, then page_count and ocr_elapsed_ms from the
  // arguments.
  EXPECT_EQ(
      Result.dump(),
      R"({"scan_id":"DOC-9","handwritten_summary":"","ocr_text":"",)"
      R"("confidence":{"printed_text":1,"handwritten_text":0},"prescription_date":"",)"
      R"("patient":{"patient_lastname":"","patient_firstname":"","patient_dob":"","patient_healthnum":"",)"
      R"("patient_address1":null,"patient_city":null,"patient_province":null,"patient_postalcode":null,)"
      R"("patient_address":null,"patient_phone":null},)"
      R"("doctor":{"doctor_firstname":"","doctor_lastname":"","doctor_name":"","doctor_license_nums_cpsid":"",)"
      R"("doctor_phone":"","doctor_fax":"","clinic_address1":null,"clinic_city":null,"clinic_province":null,)"
      R"("clinic_postalcode":null,"doctor_address":null},"drugs":[],"prescriptions":[],)"
      R"("document_class":{"id":12,"description":"Fax cover","confidence":0.5},"page_count":2,"ocr_elapsed_ms":0})");
}

}  // namespace orv
