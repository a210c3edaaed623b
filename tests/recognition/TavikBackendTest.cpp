/*
 * Drives ProcessScan end to end against a fake model server. The input bytes become page images in
 * the service's temporary folder and each page gets a classifier verdict. The kept pages and the
 * chosen prompt then go out as image data URLs or as Tesseract text, and the handler gets one
 * result or one error. A missing backend URL, empty or unreadable content and too many pages are
 * raised from ProcessScan itself and never reach the handler. SetUp installs the server URL, key,
 * inference queue and temporary folder as global settings; TearDown resets the settings tests
 * change, and the server's request list grows across the scans of one test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ClassifierTestSupport.h"
#include "RecognitionTestSupport.h"
#include "core/AsyncHttp.h"
#include "core/Logging.h"
#include "core/ServiceTempFolder.h"
#include "fakes/FakeModelServer.h"
#include "intake/Bitmap.h"
#include "intake/GeneratedDocuments.h"
#include "intake/JpegPdfWriter.h"
#include "intake/PDFSupport.h"
#include "recognition/ImageMagickPreprocessor.h"
#include "recognition/InferenceQueue.h"
#include "recognition/PromptLoader.h"
#include "recognition/RxClassifier.h"
#include "recognition/TavikBackend.h"
#include "recognition/TavikClassPrompts.h"
#include "recognition/TavikClient.h"
#include "recognition/TesseractOCR.h"
#include "store/DbProxy.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

using namespace std::chrono_literals;
using TJson = nlohmann::ordered_json;
using test::TFakeModelServer;
using test::TFakeReply;
using test::TTempDir;

// The default completion the fake server returns, with one patient, one doctor and one drug, so a
// result built from it is easy to recognize.
const char* const kAnswer =
    R"({"patient":{"patient_lastname":"Doe"},"doctor":{"doctor_lastname":"Who"},"drugs":[{"drug_name":"Amoxil"}]})";

// One call of a handler: the result, or null with an error; Thread tells whether delivery happened
// on the test's own thread.
struct TOutcome {
  std::unique_ptr<TJson> Result;
  std::string Error;
  std::thread::id Thread;
};

// Collects the outcomes a scan's handler receives.
class TOutcomes {
 public:
  // The handler captures this, so the TOutcomes must outlive every delivery; each call appends
  // under the lock and wakes any Wait.
  TScanResultHandler Handler() {
    return [this](std::unique_ptr<TJson> Result, const std::string& Error) {
      std::lock_guard Guard(FLock);
      FItems.push_back({std::move(Result), Error, std::this_thread::get_id()});
      FChanged.notify_all();
    };
  }
  // The first outcome, waiting for it up to 15 s.
  const TOutcome& Wait() {
    // The predicate makes an outcome that arrived before the call count at once and ignores
    // spurious wake-ups; after 15 s it throws rather than hanging the run.
    std::unique_lock Guard(FLock);
    if (!FChanged.wait_for(Guard, 15s, [&] { return !FItems.empty(); }))
      throw std::runtime_error("no outcome");
    return FItems.front();
  }
  // Tests read this after a pause to show the handler ran exactly once.
  size_t Count() {
    std::lock_guard Guard(FLock);
    return FItems.size();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TOutcome> FItems;
};

// A successful verdict; RunnerUp is the second-best confidence that page selection weighs against
// Confidence.
TRxClassifyResult Verdict(int ClassId, double Confidence, double RunnerUp) {
  TRxClassifyResult Result;
  Result.Success = true;
  Result.ClassId = ClassId;
  Result.Description = "class " + std::to_string(ClassId);
  Result.Confidence = Confidence;
  Result.RunnerUpConfidence = RunnerUp;
  return Result;
}

// The last Count keys in order, clamped to the number of keys; asking for 4 of 6 keys gives keys 3
// to 6.
std::vector<std::string> LastKeys(const TJson& Result, size_t Count) {
  std::vector<std::string> Keys;
  for (const auto& Item : Result.items()) Keys.push_back(Item.key());
  return std::vector<std::string>(
      Keys.end() - static_cast<std::ptrdiff_t>(std::min(Count, Keys.size())), Keys.end());
}

// A blank 170 by 220 page at quality 80, used where only the number or type of pages matters.
TBytes WhitePageJpeg() { return EncodeJpeg(TBitmap(170, 220), 80); }

// The type a data URL says it holds, and the type its bytes show.
std::pair<std::string, std::string> LabelAndContent(const std::string& Url) {
  // For "data:image/png;base64,..." the label is the text between the five-character "data:"
  // prefix and the semicolon, here "image/png".
  const std::string Label = Url.substr(5, Url.find(';') - 5);
  TBytes Bytes;
  if (!Base64Decode(Url.substr(Url.find(',') + 1), Bytes)) return {Label, "no base64"};
  // Up to 12 decoded bytes are compared with each format's leading signature; the WebP check also
  // needs bytes 8 to 11 after the RIFF marker.
  const std::string Head(Bytes.begin(), Bytes.begin() + std::min<size_t>(Bytes.size(), 12));
  if (Head.rfind("\xFF\xD8\xFF", 0) == 0) return {Label, "image/jpeg"};
  if (Head.rfind("\x89PNG", 0) == 0) return {Label, "image/png"};
  if (Head.rfind("GIF8", 0) == 0) return {Label, "image/gif"};
  if (Head.rfind("RIFF", 0) == 0 && Head.substr(8) == "WEBP") return {Label, "image/webp"};
  if (Head.rfind("II*", 0) == 0 || Head.rfind("MM", 0) == 0) return {Label, "image/tiff"};
  if (Head.rfind("BM", 0) == 0) return {Label, "image/bmp"};
  return {Label, "unknown"};
}

TBytes BytesOf(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }

// A PDF of Pages blank JPEG pages.
TBytes BlankPdf(int Pages) {
  std::vector<TPdfPage> List;
  for (int Index = 0; Index < Pages; ++Index)
    List.push_back({WhitePageJpeg(), 170, 220, 61.2, 79.2});
  return BuildJpegPdf(List);
}

class TavikBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server starts before its URL is published, and its default reply answers every request
    // that no case pushes a reply for.
    SetLogEcho(false);
    Server.Start();
    SetBackendUrl(Server.Url());
    SetBackendKey("model-key");
    Server.SetDefault(TFakeReply::Completion(kAnswer));
    // The backend gets the queue through SetInferenceQueue, and the test keeps its own pointer to
    // release it in TearDown.
    Queue = std::make_shared<TInferenceQueue>(10, 2, nullptr);
    SetInferenceQueue(Queue);
    TTavikBackendSettings Settings;
    Settings.TempDirectory = Temp.Path().string();
    SetTavikBackendSettings(Settings);
  }
  void TearDown() override {
    // Detaches the queue and shuts asynchronous HTTP down before the server stops, then resets
    // each setting the tests change.
    SetInferenceQueue(nullptr);
    Queue.reset();
    ShutdownAsyncHttp();
    Server.Stop();
    SetBackendUrl("");
    SetBackendKey("");
    SetPageClassifier(nullptr);
    SetClassifierSettings({});
    SetTavikBackendSettings({});
    SetTavikClientSettings({});
    SetTesseractSettings({});
    SetImageMagickSettings({});
    SetLogEcho(true);
  }

  void UseMode(const std::string& Mode) {
    TTavikBackendSettings Settings = GetTavikBackendSettings();
    Settings.OcrMode = Mode;
    SetTavikBackendSettings(Settings);
  }
  void UseTesseract(const std::string& Path) {
    // Selects the Tesseract mode with the given program; an empty Path is the not-configured case.
    UseMode("tesseract_llm");
    TTesseractSettings Settings;
    Settings.Path = Path;
    SetTesseractSettings(Settings);
  }
  // Every page gets the verdicts in turn (the last one repeats).
  void StubClassifier(std::vector<TRxClassifyResult> Verdicts) {
    // The counter lives in a shared_ptr, so every copy of the lambda advances the same count. With
    // verdicts A and B, pages 1, 2 and 3 get A, B and B. Verdicts must not be empty.
    auto Calls = std::make_shared<int>(0);
    SetPageClassifier([Verdicts, Calls](const std::string&) {
      const size_t Index = std::min<size_t>(static_cast<size_t>((*Calls)++), Verdicts.size() - 1);
      return Verdicts[Index];
    });
  }
  // True when no file of a scan is left in the service's temporary folder.
  bool TempFolderEmpty() const { return std::filesystem::is_empty(ServiceTempFolder()); }

  // The prompt text and the image URLs of chat request Index.
  std::string Prompt(size_t Index = 0) const {
    // The first content part of the first message holds the prompt text; the parts after it are
    // the page images.
    return Body(Index)["messages"][0]["content"][0]["text"];
  }
  std::vector<std::string> ImageUrls(size_t Index = 0) const {
    std::vector<std::string> Urls;
    const TJson Content = Body(Index)["messages"][0]["content"];
    for (size_t Part = 1; Part < Content.size(); ++Part)
      Urls.push_back(Content[Part]["image_url"]["url"]);
    return Urls;
  }
  // Requests are numbered across every scan of the test, and at throws when fewer were recorded.
  TJson Body(size_t Index) const { return TJson::parse(Server.Requests().at(Index).Body); }

  // The message ProcessScan raised; "(none)" when it did not.
  // The message ProcessScan raised, "(none)" when it returned; Unreadable, when given,
  // says whether it was an EUnreadableDocument (never worth another attempt).
  std::string RaisedBy(const TBytes& Content, const std::string& FileName, TOutcomes& Outcomes,
                       bool* Unreadable = nullptr) {
    // A raised failure leaves Outcomes empty; the dynamic_cast tells EUnreadableDocument apart
    // from every other exception.
    try {
      ProcessScan(Content, FileName, "DOC-R", Outcomes.Handler());
    } catch (const std::exception& Error) {
      if (Unreadable) *Unreadable = dynamic_cast<const EUnreadableDocument*>(&Error) != nullptr;
      return Error.what();
    }
    return "(none)";
  }

  // Temp is the backend's temporary directory and holds the history database; Tools holds the
  // shell scripts given as the Tesseract program.
  TTempDir Temp;
  TTempDir Tools;
  // The server demands the same key SetUp gives the backend.
  TFakeModelServer Server{"model-key"};
  std::shared_ptr<TInferenceQueue> Queue;
  const TBytes TwoPagePdf = ReadFileBytes(test::ImagingFixture("text2.pdf"));
};

}  // namespace

using TavikBackend = TavikBackendTest;

TEST_F(TavikBackend, VisionModeSendsEveryPageAndDeliversOneResult) {
  TOutcomes Outcomes;
  ProcessScan(TwoPagePdf, "fax.pdf", "DOC-1", Outcomes.Handler());
  const TOutcome& Outcome = Outcomes.Wait();
  ASSERT_TRUE(Outcome.Result) << Outcome.Error;
  EXPECT_EQ(Outcome.Error, "");
  // Delivery is asynchronous: the handler runs on a thread other than the test's.
  EXPECT_NE(Outcome.Thread, std::this_thread::get_id());
  const TJson& Result = *Outcome.Result;
  EXPECT_EQ(LastKeys(Result, 3),
            (std::vector<std::string>{"scan_id", "page_count", "ocr_elapsed_ms"}));
  EXPECT_FALSE(Result.contains("document_class"));  // the classifier had no verdict
  EXPECT_EQ(Result["scan_id"], "DOC-1");
  EXPECT_EQ(Result["page_count"], 2);
  EXPECT_GE(Result["ocr_elapsed_ms"].get<int64_t>(), 0);
  EXPECT_EQ(Result["drugs"][0]["drug_name"], "Amoxil");

  // One request carries both pages as JPEG data URLs under the plain vision prompt.
  ASSERT_EQ(Server.RequestCount(), 1);
  EXPECT_EQ(Prompt(), GetVisionPrompt());
  const std::vector<std::string> Urls = ImageUrls();
  ASSERT_EQ(Urls.size(), 2u);
  for (const std::string& Url : Urls) EXPECT_EQ(Url.rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_TRUE(TempFolderEmpty());
  // The pause gives a second delivery time to appear; the count must stay at one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Outcomes.Count(), 1u);
}

TEST_F(TavikBackend, ClassVerdictChoosesThePromptAndNamesTheClass) {
  // Also looks at the page files while they exist: private to the service's user.
  std::vector<std::pair<int, int>> Modes;
  // Records, while each page file exists, its mode and its folder's mode; the expected 0600 and
  // 0700 limit access to the owner.
  SetPageClassifier([&Modes](const std::string& Page) {
    Modes.emplace_back(test::FileMode(Page),
                       test::FileMode(std::filesystem::path(Page).parent_path().string()));
    return Verdict(3, 0.8, 0.1);
  });
  TOutcomes Outcomes;
  ProcessScan(TwoPagePdf, "fax.pdf", "DOC-2", Outcomes.Handler());
  const TOutcome& Outcome = Outcomes.Wait();
  ASSERT_TRUE(Outcome.Result) << Outcome.Error;
  EXPECT_EQ(
      LastKeys(*Outcome.Result, 4),
      (std::vector<std::string>{"document_class", "scan_id", "page_count", "ocr_elapsed_ms"}));
  EXPECT_EQ((*Outcome.Result)["document_class"]["id"], 3);
  // Class 3 replaces the plain vision prompt with its class prompt and becomes the result's
  // document_class.
  EXPECT_EQ(Prompt(), BuildClassVisionPrompt(3));
  EXPECT_EQ(Modes, (std::vector<std::pair<int, int>>{{0600, 0700}, {0600, 0700}}));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(TavikBackend, InstalledTemplatesClassifyPagesBeforeThePromptIsChosen) {
  // Grid pages are class 6, pages of long rules class 12; a page with only a corner block
  // matches neither well.
  const auto Draw = [](int Kind) {
    // Kind 0 draws seven horizontal and three vertical bars, kind 1 seven horizontal rules, and
    // kind 2 one block in the lower right.
    TBitmap Page(400, 500);
    if (Kind == 0)
      for (int Y = 100; Y < 450; Y += 50) test::FillBlack(Page, 40, Y, 320, 6);
    if (Kind == 0)
      for (int X = 60; X < 360; X += 100) test::FillBlack(Page, X, 80, 6, 380);
    if (Kind == 1)
      for (int Y = 60; Y < 200; Y += 20) test::FillBlack(Page, 60, Y, 300, 8);
    if (Kind == 2) test::FillBlack(Page, 250, 300, 120, 150);
    return Page;
  };
  TTempDir Site;
  const TClassTemplates Templates = {{6, "grid", "Discharge table", ComputeFeature(Draw(0))},
                                     {12, "cover", "Cover page", ComputeFeature(Draw(1))}};
  // The bundle is written and loaded with the same key, and LoadClassifierAtStart must succeed
  // before any scan.
  WritePrivateFile(Site.File("site.rxtpl"), test::MakeBundle(Templates, "site-key"));
  TClassifierSettings Settings;
  Settings.Bundle = Site.File("site.rxtpl");
  Settings.BundleKey = "site-key";
  // A minimum of 0.9 leaves the corner-block page below the threshold.
  Settings.MinConfidence = 0.9;
  SetClassifierSettings(Settings);
  ASSERT_TRUE(LoadClassifierAtStart());

  TOutcomes Grid;
  ProcessScan(EncodePng(Draw(0)), "grid.png", "DOC-G", Grid.Handler());
  ASSERT_TRUE(Grid.Wait().Result) << Grid.Wait().Error;
  EXPECT_EQ((*Grid.Wait().Result)["document_class"]["id"], 6);
  // The grid page matches class 6, whose prompt the first request carries.
  EXPECT_EQ(Prompt(0), BuildClassVisionPrompt(6));

  test::TLogCapture Log;
  TOutcomes Other;
  // The corner-block page is the second request overall; its low confidence leaves no
  // document_class and the plain prompt, and logs both lines once.
  ProcessScan(EncodePng(Draw(2)), "other.png", "DOC-O", Other.Handler());
  ASSERT_TRUE(Other.Wait().Result) << Other.Wait().Error;
  EXPECT_FALSE(Other.Wait().Result->contains("document_class"));
  EXPECT_EQ(Prompt(1), GetVisionPrompt());
  EXPECT_EQ(Log.CountContaining("classification unavailable: Classifier confidence 0."), 1u)
      << Log.Text();
  EXPECT_EQ(Log.CountContaining("is below threshold 0.900; treating as prescription page"), 1u);
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(TavikBackend, TesseractModeStructuresTheTextOfEveryPage) {
  UseTesseract("/usr/bin/tesseract");
  TTavikBackendSettings Settings = GetTavikBackendSettings();
  Settings.PdfDpi = 100;  // large type; keeps Tesseract quick
  SetTavikBackendSettings(Settings);
  // Every page gets class 3, so the structuring prompt is the class 3 one built from the joined
  // text.
  StubClassifier({Verdict(3, 0.8, 0.1)});
  TOutcomes Outcomes;
  ProcessScan(TwoPagePdf, "fax.pdf", "DOC-3", Outcomes.Handler());
  const TOutcome& Outcome = Outcomes.Wait();
  ASSERT_TRUE(Outcome.Result) << Outcome.Error;
  const TJson& Result = *Outcome.Result;
  EXPECT_EQ(LastKeys(Result, 4), (std::vector<std::string>{"document_class", "scan_id",
                                                           "page_count", "ocr_elapsed_ms"}));
  EXPECT_EQ(Result["page_count"], 2);

  ASSERT_EQ(Server.RequestCount(), 1);
  EXPECT_TRUE(ImageUrls().empty());
  const std::string Text = Result["ocr_text"];
  // The pages' texts are joined with CRLF, three dashes and CRLF, page one first.
  const size_t Separator = Text.find("\r\n---\r\n");
  ASSERT_NE(Separator, std::string::npos) << Text;
  EXPECT_NE(Text.substr(0, Separator).find("Orvanta page one"), std::string::npos) << Text;
  EXPECT_NE(Text.substr(Separator).find("Second page"), std::string::npos) << Text;
  EXPECT_EQ(Prompt(), BuildClassStructuringPrompt(3, Text));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(TavikBackend, ModelFailuresReachTheHandlerOnceAndRemoveThePages) {
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    std::string ErrorPart;
  };
  // Each case changes one thing before its scan, and the end of the loop undoes it. An empty
  // ErrorPart matches any message, since find of an empty string returns 0.
  const TCase Cases[] = {
      {"model down", [] { SetBackendUrl(Format("http://127.0.0.1:%d/", test::FreeTcpPort())); },
       ""},
      {"time-out",
       [this] {
         // Changed client settings plus a reply that never comes make the time-out case.
         SetTavikClientSettings({32768, 400});
         Server.Push(TFakeReply::Silent());
       },
       ""},
      {"server error", [this] { Server.Push(TFakeReply::Error(500, "model crashed")); },
       "HTTP status 500"},
      {"answer is no JSON", [this] { Server.Push(TFakeReply::Completion("no json here")); },
       "OCR response is not valid JSON"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Case.Arrange();
    TOutcomes Outcomes;
    ProcessScan(TwoPagePdf, "fax.pdf", "DOC-F", Outcomes.Handler());
    const TOutcome& Outcome = Outcomes.Wait();
    EXPECT_FALSE(Outcome.Result);
    EXPECT_NE(Outcome.Error, "");
    EXPECT_NE(Outcome.Error.find(Case.ErrorPart), std::string::npos) << Outcome.Error;
    // Even after a failure the page files are gone and the handler runs only once.
    EXPECT_TRUE(TempFolderEmpty());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Outcomes.Count(), 1u);
    // Restores the URL and client settings the cases change, so the next case starts from the
    // fixture's state.
    SetBackendUrl(Server.Url());
    SetTavikClientSettings({});
  }
}

TEST_F(TavikBackend, FailuresBeforeTheHandlerIsArmedRaise) {
  struct TCase {
    const char* Name;
    TBytes Content;
    std::string FileName;
    bool Configured;
    std::string Expected;
    bool Unreadable;  // no later attempt could do better
  };
  const TBytes Text2 = TwoPagePdf;
  // Each case must raise from ProcessScan itself, leave the handler uncalled and the temporary
  // folder empty. Unreadable is true only for content no retry could read, not for a missing URL
  // or empty input. The cut-short PDF is the first third of a valid one, and the TIFF strings keep
  // their NUL because the length 16 is passed.
  const TCase Cases[] = {
      {"not configured", TwoPagePdf, "fax.pdf", false,
       "Tavik backend is not configured ([inference].url is empty)", false},
      {"empty content", {}, "fax.pdf", true, "Empty content provided", false},
      {"PDF without pages", ReadFileBytes(test::ImagingFixture("empty.pdf")), "fax.pdf", true,
       "PDF has no pages", true},
      {"damaged PDF", ReadFileBytes(test::ImagingFixture("damaged.pdf")), "fax.pdf", true,
       "PDF cannot be read: file is damaged or not a PDF", true},
      {"PDF cut short", TBytes(Text2.begin(), Text2.begin() + static_cast<long>(Text2.size() / 3)),
       "fax.pdf", true, "PDF cannot be read: file is damaged or not a PDF", true},
      {"encrypted PDF", ReadFileBytes(test::ImagingFixture("encrypted.pdf")), "fax.pdf", true,
       "PDF cannot be read: it is protected by a password", true},
      // Nothing the model could be told the truth about goes out: the converter's reason.
      {"TIFF the converter refuses", BytesOf(std::string("II*\0junkjunkjunk", 16)), "fax.tif", true,
       "GDI+ could not decode the TIFF", true},
      {"refused TIFF named .jpg", BytesOf(std::string("II*\0junkjunkjunk", 16)), "fax.jpg", true,
       "GDI+ could not decode the TIFF", true},
      {"BMP that does not decode", BytesOf("BM and nothing more"), "scan.bmp", true,
       "BMP header is missing", true},
      {"text named .jpg", BytesOf("Dear pharmacist"), "notes.jpg", true,
       "Unsupported image content in notes.jpg: not a PDF, TIFF, BMP, JPEG, PNG, GIF or WebP", true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetBackendUrl(Case.Configured ? Server.Url() : "");
    TOutcomes Outcomes;
    bool Unreadable = false;
    EXPECT_EQ(RaisedBy(Case.Content, Case.FileName, Outcomes, &Unreadable), Case.Expected);
    EXPECT_EQ(Unreadable, Case.Unreadable);
    EXPECT_EQ(Outcomes.Count(), 0u);
    EXPECT_TRUE(TempFolderEmpty());
  }
  // No case sends anything to the model.
  EXPECT_EQ(Server.RequestCount(), 0);
}

TEST_F(TavikBackend, TrustedClass12PagesAreSkippedWithoutARequest) {
  // In both modes, a trusted class 12 on every page ends the scan with the blank form and no
  // request.
  for (const char* Mode : {"llm_vision", "tesseract_llm"}) {
    SCOPED_TRACE(Mode);
    // A Tesseract that must not be run: every page is dropped before it.
    UseTesseract(test::WriteScript(Tools, "tess", "exit 9"));
    UseMode(Mode);
    StubClassifier({Verdict(12, 0.9, 0.1)});
    TOutcomes Outcomes;
    ProcessScan(TwoPagePdf, "fax.pdf", "DOC-12", Outcomes.Handler());
    ASSERT_EQ(Outcomes.Count(), 1u);  // delivered on the calling thread
    const TOutcome& Outcome = Outcomes.Wait();
    EXPECT_EQ(Outcome.Thread, std::this_thread::get_id());
    ASSERT_TRUE(Outcome.Result) << Outcome.Error;
    const TJson& Result = *Outcome.Result;
    EXPECT_EQ(Result["page_count"], 2);
    EXPECT_EQ(Result["scan_id"], "DOC-12");
    EXPECT_EQ(Result["document_class"]["id"], 12);
    EXPECT_EQ(Result["drugs"], TJson::array());
    if (std::string(Mode) == "llm_vision") {
      EXPECT_EQ(Result["ocr_elapsed_ms"], 0);
    }
    EXPECT_TRUE(TempFolderEmpty());
  }
  // Neither mode sent a request.
  EXPECT_EQ(Server.RequestCount(), 0);
}

TEST_F(TavikBackend, PageSelectionKeepsUntrustedClass12AndOtherPages) {
  struct TCase {
    const char* Name;
    std::vector<TRxClassifyResult> Verdicts;
    size_t Images;
    std::string ExpectedPrompt;
  };
  // A margin of 0.02 between confidence and runner-up, or a confidence of 0.6, keeps class 12
  // pages with the default prompt. A trusted cover page is dropped and the next page's class 5
  // picks the prompt. With two kept pages, the first one's class wins.
  const TCase Cases[] = {
      // Margin 0.02 below 0.05: kept, with the default prompt.
      {"runner-up too close", {Verdict(12, 0.9, 0.88)}, 2, GetVisionPrompt()},
      {"confidence below minimum", {Verdict(12, 0.6, 0.0)}, 2, GetVisionPrompt()},
      {"cover page then a class 5 page",
       {Verdict(12, 0.95, 0.0), Verdict(5, 0.7, 0.2)},
       1,
       BuildClassVisionPrompt(5)},
      {"first kept page decides the prompt",
       {Verdict(4, 0.7, 0.1), Verdict(5, 0.9, 0.1)},
       2,
       BuildClassVisionPrompt(4)},
  };
  for (size_t Index = 0; Index < std::size(Cases); ++Index) {
    const TCase& Case = Cases[Index];
    SCOPED_TRACE(Case.Name);
    StubClassifier(Case.Verdicts);
    TOutcomes Outcomes;
    ProcessScan(TwoPagePdf, "fax.pdf", "DOC-S", Outcomes.Handler());
    const TOutcome& Outcome = Outcomes.Wait();
    ASSERT_TRUE(Outcome.Result) << Outcome.Error;
    EXPECT_EQ((*Outcome.Result)["page_count"], 2);
    // Requests accumulate across cases, so case Index reads request Index.
    ASSERT_EQ(static_cast<size_t>(Server.RequestCount()), Index + 1);
    EXPECT_EQ(ImageUrls(Index).size(), Case.Images);
    EXPECT_EQ(Prompt(Index), Case.ExpectedPrompt);
    EXPECT_TRUE(TempFolderEmpty());
  }
}

// The document history tells every page's verdict, in page order, before the class
// decision and what follows it, in every mode and when every page is dropped.
TEST_F(TavikBackend, HistoryTellsThePageVerdictsInOrderBeforeTheDecision) {
  struct TCase {
    const char* Name;
    const char* Mode;
    std::vector<TRxClassifyResult> Verdicts;
    std::vector<std::string> Lines;  // in this order among the history's lines
  };
  const TCase Cases[] = {
      {"cover page dropped, then class 5",
       "llm_vision",
       {Verdict(12, 0.95, 0.0), Verdict(5, 0.7, 0.2)},
       {"Page 1/2 classified: class 12 (conf 0.950) class 12",
        "Page 1/2: class 12 (conf 0.950, runner-up 0.000) dropped as non-prescription (cover/admin)",
        "Page 2/2 classified: class 5 (conf 0.700) class 5",
        "Class decision: class 5 (class 5); OCR 1 of 2 page(s), 1 dropped", "LLM prompt: ",
        "Vision OCR request for 1 page(s)", "Vision OCR completed in ", "LLM JSON answer: "}},
      {"untrusted class 12 kept, Tesseract",
       "tesseract_llm",
       {Verdict(12, 0.6, 0.0), Verdict(4, 0.8, 0.1)},
       {"Page 1/2 classified: class 12 (conf 0.600) class 12",
        "Page 1/2: class 12 not trusted (conf 0.600, runner-up 0.000); kept for OCR with default prompt",
        "Page 2/2 classified: class 4 (conf 0.800) class 4", "Class decision: class 12 (class 12); OCR 2 of 2",
        "Tesseract OCR done; structuring ", "LLM structuring completed in "}},
      {"every page dropped",
       "llm_vision",
       {Verdict(12, 0.9, 0.1)},
       {"Page 1/2 classified: class 12 (conf 0.900) class 12", "Page 1/2: class 12 (conf 0.900",
        "Page 2/2 classified: class 12 (conf 0.900) class 12", "Page 2/2: class 12 (conf 0.900",
        "Class decision: all 2 page(s) are non-prescription/cover (class 12); OCR skipped"}},
  };
  // The document history goes to this SQLite store until PublishDatabaseModel(nullptr) detaches it
  // at the end.
  TSQLiteModel& Store = test::PublishSqliteStore(Temp.File("history.db"), "history-key");
  // The script prints text for every page, so the Tesseract case reaches the structuring request.
  UseTesseract(test::WriteScript(Tools, "tess", "echo page text"));
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    UseMode(Case.Mode);
    StubClassifier(Case.Verdicts);
    // The mode and the number of expected lines make each case's id distinct, so each case reads
    // only its own history.
    const std::string Id = std::string("DOC-H-") + Case.Mode + std::to_string(Case.Lines.size());
    TOutcomes Outcomes;
    ProcessScan(TwoPagePdf, "fax.pdf", Id, Outcomes.Handler());
    ASSERT_TRUE(Outcomes.Wait().Result) << Outcomes.Wait().Error;
    std::vector<std::string> History;
    for (const TDocLogEntry& Entry : Store.GetDocLogs(Id, 0)) History.push_back(Entry.Message);
    size_t At = 0;
    for (const std::string& Line : Case.Lines) {
      while (At < History.size() && History[At].rfind(Line, 0) != 0) ++At;
      ASSERT_LT(At, History.size()) << "missing or out of order: " << Line;
      ++At;
    }
  }
  PublishDatabaseModel(nullptr);
}

TEST_F(TavikBackend, TesseractPageFailuresLoseOnlyThatPage) {
  // Reads "text of page N" from page N, but fails on the second page.
  UseTesseract(test::WriteScript(Tools, "tess",
                                 "case \"$1\" in *002.jpg) echo broken >&2; exit 2;; esac\n"
                                 "n=${1%.jpg}; n=${n##*_}; printf '\\ntext of page %d\\n' \"$n\""));
  TOutcomes Outcomes;
  ProcessScan(BlankPdf(3), "fax.pdf", "DOC-T", Outcomes.Handler());
  const TOutcome& Outcome = Outcomes.Wait();
  ASSERT_TRUE(Outcome.Result) << Outcome.Error;
  EXPECT_EQ((*Outcome.Result)["page_count"], 3);
  // Page 2 is lost and the other two are joined; the blank line each page printed first is not in
  // the text.
  EXPECT_EQ((*Outcome.Result)["ocr_text"], "text of page 1\r\n---\r\ntext of page 3");
  EXPECT_NE(Prompt().find("--- OCR_TEXT_BEGIN ---\r\ntext of page 1\r\n---\r\ntext of page "
                          "3\r\n--- OCR_TEXT_END ---"),
            std::string::npos);
  // With no classifier verdict, the plain structuring prompt wraps the joined text between the
  // begin and end markers.
  EXPECT_EQ(Prompt(), GetStructuringPrompt("text of page 1\r\n---\r\ntext of page 3"));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(TavikBackend, TesseractModeFailuresReachTheHandler) {
  struct TCase {
    const char* Name;
    std::string Program;
    std::string Expected;
  };
  // An empty path, a program that always fails and one that prints only a newline each end the
  // scan through the handler with one message. No structuring request is sent.
  const TCase Cases[] = {
      {"not configured", "",
       "Tesseract OCR is not configured: set [tesseract] path in orvanta.ini"},
      {"every page fails", test::WriteScript(Tools, "fails", "exit 1"),
       "Tesseract produced no text from any page"},
      {"every page is blank", test::WriteScript(Tools, "blank", "echo"),
       "Tesseract produced no text from any page"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    UseTesseract(Case.Program);
    TOutcomes Outcomes;
    ProcessScan(TwoPagePdf, "fax.pdf", "DOC-E", Outcomes.Handler());
    // The count is checked right after ProcessScan returns, so these errors reach the handler
    // before it returns.
    ASSERT_EQ(Outcomes.Count(), 1u);
    EXPECT_FALSE(Outcomes.Wait().Result);
    EXPECT_EQ(Outcomes.Wait().Error, Case.Expected);
    EXPECT_TRUE(TempFolderEmpty());
  }
  EXPECT_EQ(Server.RequestCount(), 0);
}

TEST_F(TavikBackend, ImageInputIsWrittenByItsKind) {
  const TBytes Bmp = ReadFileBytes(test::ImagingFixture("sample.bmp"));
  const TBytes Tiff = ReadFileBytes(test::ImagingFixture("fax_g4.tif"));
  struct TCase {
    const char* Name;
    TBytes Content;
    std::string FileName;
    std::vector<std::string> MimeTypes;
  };
  // The content decides, not the name. PDF and TIFF pages are rendered to JPEG and BMP is
  // re-encoded as JPEG, while PNG and JPEG go out in their own type.
  const TCase Cases[] = {
      {"PDF named .jpg", TwoPagePdf, "scan.jpg", {"image/jpeg", "image/jpeg"}},
      {"PNG", ReadFileBytes(test::ImagingFixture("alpha.png")), "page.PNG", {"image/png"}},
      {"no extension", WhitePageJpeg(), "page", {"image/jpeg"}},
      {"BMP", Bmp, "fax.bmp", {"image/jpeg"}},
      {"BMP bytes named .png", Bmp, "fax.png", {"image/jpeg"}},
      {"PNG named .jpg",
       ReadFileBytes(test::ImagingFixture("alpha.png")),
       "page.jpg",
       {"image/png"}},
      {"JPEG named .tif", WhitePageJpeg(), "page.tif", {"image/jpeg"}},
      {"TIFF", Tiff, "fax.tif", {"image/jpeg", "image/jpeg", "image/jpeg"}},
      {"TIFF named .pdf", Tiff, "fax.pdf", {"image/jpeg", "image/jpeg", "image/jpeg"}},
  };
  for (size_t Index = 0; Index < std::size(Cases); ++Index) {
    const TCase& Case = Cases[Index];
    SCOPED_TRACE(Case.Name);
    TOutcomes Outcomes;
    ProcessScan(Case.Content, Case.FileName, "DOC-I", Outcomes.Handler());
    ASSERT_TRUE(Outcomes.Wait().Result) << Outcomes.Wait().Error;
    const std::vector<std::string> Urls = ImageUrls(Index);
    ASSERT_EQ(Urls.size(), Case.MimeTypes.size());
    for (size_t Page = 0; Page < Urls.size(); ++Page) {
      EXPECT_EQ(Urls[Page].rfind("data:" + Case.MimeTypes[Page] + ";base64,", 0), 0u)
          << Urls[Page].substr(0, 30);
      const auto [Label, Content] = LabelAndContent(Urls[Page]);
      // LabelAndContent sniffs the decoded bytes, so a URL labelled with a type its bytes do not
      // have fails here.
      EXPECT_EQ(Label, Content) << "page " << Page + 1;
    }
    EXPECT_TRUE(TempFolderEmpty());
  }
}

TEST_F(TavikBackend, DocumentsAboveMaxPagesAreRefusedBeforeAnyPageIsRendered) {
  test::TLogCapture Log;
  struct TCase {
    const char* Name;
    TBytes Content;
    std::string FileName;
    int MaxPages;
    std::string Expected;
  };
  // The page or frame count is checked before rendering: 5,000 pages and 51 frames exceed a limit
  // of 50, and the two-page fixture exceeds a limit of 1.
  const TCase Cases[] = {
      {"5,000-page PDF", test::BlankPagesPdf(5000, 612, 792), "fax.pdf", 50,
       "PDF has 5000 pages, above [inference] max_pages 50"},
      {"51-frame TIFF", test::BlankFramesTiff(51), "fax.tif", 50,
       "TIFF has 51 frames, above [inference] max_pages 50"},
      {"limit lowered", TwoPagePdf, "fax.pdf", 1, "PDF has 2 pages, above [inference] max_pages 1"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTavikBackendSettings Settings = GetTavikBackendSettings();
    Settings.MaxPages = Case.MaxPages;
    SetTavikBackendSettings(Settings);
    TOutcomes Outcomes;
    std::string Raised = "(none)";
    try {
      ProcessScan(Case.Content, Case.FileName, "DOC-P", Outcomes.Handler());
    } catch (const EPageLimitError& Error) {
      Raised = Error.what();
    }
    EXPECT_EQ(Raised, Case.Expected);
    EXPECT_EQ(Outcomes.Count(), 0u);
    EXPECT_TRUE(TempFolderEmpty());
  }
  EXPECT_EQ(Server.RequestCount(), 0);
  // No conversion line in the log shows that no page was rendered.
  EXPECT_EQ(Log.CountContaining("converting PDF to JPG pages"), 0u) << Log.Text();

  // At the limit the whole document goes, in one request.
  TTavikBackendSettings Settings = GetTavikBackendSettings();
  Settings.MaxPages = 50;
  SetTavikBackendSettings(Settings);
  TOutcomes Outcomes;
  // Exactly 50 small pages are accepted and all go in one request.
  ProcessScan(test::BlankPagesPdf(50, 36, 36), "fax.pdf", "DOC-50", Outcomes.Handler());
  ASSERT_TRUE(Outcomes.Wait().Result) << Outcomes.Wait().Error;
  EXPECT_EQ(ImageUrls().size(), 50u);
}

TEST_F(TavikBackend, ModeOtherThanTesseractInExactCaseRunsVision) {
  UseMode("Tesseract_LLM");  // Tesseract is not configured: the vision mode does not need it
  TOutcomes Outcomes;
  ProcessScan(TwoPagePdf, "fax.pdf", "DOC-M", Outcomes.Handler());
  ASSERT_TRUE(Outcomes.Wait().Result) << Outcomes.Wait().Error;
  // Both pages went out as images, so the vision path ran.
  EXPECT_EQ(ImageUrls().size(), 2u);
}

TEST_F(TavikBackend, ImageMagickRunsOnEveryPageAndLeavesNothingBehind) {
  TImageMagickSettings Settings;
  Settings.Enabled = true;
  Settings.Path = "/usr/bin/convert";
  // Halving the size lets the test see that each sent page passed through the converter.
  Settings.Params = "-colorspace Gray -resize 50%";
  SetImageMagickSettings(Settings);
  TOutcomes Outcomes;
  ProcessScan(TwoPagePdf, "fax.pdf", "DOC-IM", Outcomes.Handler());
  ASSERT_TRUE(Outcomes.Wait().Result) << Outcomes.Wait().Error;
  // The pages went out at half their rendered width (200 dpi: letter 1700, A4 1654).
  std::vector<int> Widths;
  for (const std::string& Url : ImageUrls()) {
    TBytes Jpeg;
    EXPECT_TRUE(Base64Decode(Url.substr(Url.find(',') + 1), Jpeg));
    Widths.push_back(DecodeJpeg(Jpeg).Width());
  }
  // 1700 / 2 = 850 for the letter page and 1654 / 2 = 827 for the A4 page, in page order.
  EXPECT_EQ(Widths, (std::vector<int>{850, 827}));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(TavikBackend, DocumentIdCannotLeadPageFilesOutOfTheTemporaryFolder) {
  std::vector<std::string> Pages;
  // Records each page path the classifier sees and returns an empty verdict.
  SetPageClassifier([&Pages](const std::string& Page) {
    Pages.push_back(Page);
    return TRxClassifyResult{};
  });
  TOutcomes Outcomes;
  ProcessScan(WhitePageJpeg(), "page.jpg", "../../escape/x", Outcomes.Handler());
  ASSERT_TRUE(Outcomes.Wait().Result) << Outcomes.Wait().Error;
  // The result's scan_id still carries the id exactly as given.
  EXPECT_EQ((*Outcomes.Wait().Result)["scan_id"], "../../escape/x");
  ASSERT_EQ(Pages.size(), 1u);
  // The page file sits directly in the service temporary folder, whose path ends with a slash.
  EXPECT_EQ(std::filesystem::path(Pages[0]).parent_path().string() + "/", ServiceTempFolder());
  // In the file name, each of the six characters of "../../" and the inner slash become
  // underscores: "tavik_", then "______escape_x_".
  EXPECT_EQ(std::filesystem::path(Pages[0]).filename().string().rfind("tavik_______escape_x_", 0),
            0u)
      << Pages[0];
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(TavikBackend, PdfContentTest) {
  // IsPdfContent needs "%PDF-" at offset 0 in exact case: "%PDF" alone is too short, and a leading
  // byte or lowercase fails.
  const std::pair<std::string, bool> Cases[] = {{"%PDF-1.4", true}, {"%PDF-", true},
                                                {"%PDF", false},    {"%pdf-1.4", false},
                                                {"", false},        {"x%PDF-", false}};
  for (const auto& [Text, Expected] : Cases)
    EXPECT_EQ(IsPdfContent(TBytes(Text.begin(), Text.end())), Expected) << Text;
}

}  // namespace orv
