// The prompt routes on a real store, and the OCR re-run through recognition against the
// fake model server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "api/AdminApi.h"
#include "api/AdminPromptRoutes.h"
#include "api/PromptAccess.h"
#include "core/AsyncHttp.h"
#include "core/DataModel.h"
#include "core/IniUtils.h"
#include "core/StrFormat.h"
#include "fakes/FakeModelServer.h"
#include "intake/Bitmap.h"
#include "recognition/InferenceQueue.h"
#include "recognition/PromptLoader.h"
#include "recognition/TavikBackend.h"
#include "recognition/TavikClassPrompts.h"
#include "recognition/TavikClient.h"
#include "store/DbProxy.h"
#include "store/DbSqlite.h"

namespace orv {
namespace {

using TJson = nlohmann::ordered_json;
using test::TFakeReply;

TJson Parsed(const std::string& Text) { return TJson::parse(Text); }

// A real store, and recognition through ProcessScan and the inference queue with the fake
// model server answering, for a stored document.
class AdminPromptRoutesTest : public ::testing::Test {
 protected:
  // A prompt edited here is expected in the body sent to the fake server, so that server must be
  // running before its URL becomes the backend URL. Unclaimed requests get a well-formed answer by
  // default. The page classifier always returns an empty result, and DOC-1 holds a real JPEG
  // beside the old report.
  void SetUp() override {
    Store = &test::PublishSqliteStore(Dir.File("orvanta.db"), "prompt-route-key");
    Server.Start();
    SetBackendUrl(Server.Url());
    Server.SetDefault(TFakeReply::Completion(kNewAnswer));
    Queue = std::make_shared<TInferenceQueue>(10, 2, nullptr);
    SetInferenceQueue(Queue);
    TTavikBackendSettings Settings;
    Settings.TempDirectory = Dir.Path().string();
    SetTavikBackendSettings(Settings);
    SetPageClassifier([](const std::string&) { return TRxClassifyResult{}; });
    StoreDocument("DOC-1", EncodeJpeg(TBitmap(120, 160), 80), kOldReport);
  }
  // Undoes the process-wide settings of SetUp so that later tests start clean. The wait hook is
  // cleared first, and the queue is unpublished and released before ShutdownAsyncHttp.
  void TearDown() override {
    SetOcrRerunWaitForTest(nullptr);
    Server.Stop();
    SetInferenceQueue(nullptr);
    Queue.reset();
    ShutdownAsyncHttp();
    SetBackendUrl("");
    SetPageClassifier(nullptr);
    SetTavikBackendSettings({});
    SetTavikClientSettings({});
    PublishDatabaseModel(nullptr);
  }

  // Only an empty image goes through InsertDocWithoutImage, which is how a document with no
  // picture is made for the refusal test.
  void StoreDocument(const std::string& Id, const TBytes& Image, const std::string& Report) {
    TFaxInfo Info;
    Info.SetDocumentID(Id);
    Info.SetName("fax-" + Id + ".jpg");
    // The padding is deliberate: the re-run answer reports "page.jpg", so the route trims the
    // stored filename.
    Info.Filename = " page.jpg ";
    Info.Image = Image;
    Info.ScannerReport = Report;
    if (Image.empty())
      Store->InsertDocWithoutImage(Info);
    else
      Store->InsertDoc(Info);
  }
  std::string StoredReport(const std::string& Id) {
    return Store->GetDocByDocumentID(Id)->ScannerReport;
  }

  // The stored din "1" against the model's din "2" gives the drugs[0].din value diff that the
  // re-run tests expect.
  static constexpr const char* kOldReport =
      R"J({"patient": {"patient_lastname": "LEE"}, "drugs": [{"drug_name": "AMOXIL", "din": "1"}]})J";
  // The model writes a Kroll id of its own, which post-processing removes.
  static constexpr const char* kNewAnswer =
      R"J({"patient": {"patient_lastname": "LEE", "patid": "999"}, "drugs": [{"drug_name": "AMOXIL", "din": "2"}]})J";

  test::TTempDir Dir;
  test::TLogCapture Log;
  TSQLiteModel* Store = nullptr;
  test::TFakeModelServer Server;
  std::shared_ptr<TInferenceQueue> Queue;
};

using AdminPromptRoutes = AdminPromptRoutesTest;

// The list holds 19 prompts: seven general or shared prompts at indices 0 to 6, then class_rules_N
// at index 6+N. Class 3 is at index 9 and takes its label from the saved class_names line "3=...".
// Class 12 is at index 18 and falls back to GetDocumentClassName.
TEST_F(AdminPromptRoutes, ListNamesEveryPromptWithTheStoredClassNames) {
  SaveClassPrompt("class_names", "3=Labelled with phone\r\n");
  const TJson Prompts = Parsed(AdminPromptsList(""))["prompts"];
  ASSERT_EQ(Prompts.size(), 19u);
  EXPECT_EQ(Prompts[0],
            Parsed(R"J({"key": "vision", "label": "Vision (generic)", "group": "General",
                                   "filename": "prompt_vision.txt"})J"));
  EXPECT_EQ(Prompts[6],
            Parsed(R"J({"key": "class_names", "label": "Class names", "group": "Class - shared",
                                   "filename": "class_names.txt"})J"));
  EXPECT_EQ(Prompts[9],
            Parsed(R"J({"key": "class_rules_3", "label": "Class 3 - Labelled with phone",
                                   "group": "Class - per-class rules", "filename": "class3.txt"})J"));
  EXPECT_EQ(Prompts[18]["label"], "Class 12 - " + GetDocumentClassName(12));
  EXPECT_EQ(Prompts[18]["key"], "class_rules_12");
}

TEST_F(AdminPromptRoutes, GetAnswersOneKeyOrBothGenericPrompts) {
  ASSERT_EQ(
      AdminPromptsSet(R"J({"key": "structuring", "text": "Read this: {ocr_text} then answer"})J"),
      "{}");
  EXPECT_EQ(Parsed(AdminPromptsGet(R"J({"key": "structuring"})J")),
            Parsed(R"J({"text": "Read this: {ocr_text} then answer"})J"));
  // With no usable key, the get route answers with both generic prompts in one object rather than
  // with a single "text".
  const TJson Both = Parsed(AdminPromptsGet(""));
  EXPECT_EQ(Both["vision"], GetVisionPrompt());
  EXPECT_EQ(Both["structuring"], "Read this: {ocr_text} then answer");
  // A blank body, invalid JSON, a non-object, an empty key and a missing key all fall back to that
  // combined answer.
  for (const char* Body : {"  ", "not json", "[1]", R"J({"key": ""})J", R"J({"other": 1})J"}) {
    SCOPED_TRACE(Body);
    EXPECT_EQ(Parsed(AdminPromptsGet(Body)), Both);
  }
  EXPECT_EQ(Parsed(AdminPromptsGet(R"J({"key": "class_schema"})J"))["text"],
            GetClassPrompt("class_schema"));
  // Per-class rules stop at class 12, so a key for class 13 throws instead of answering.
  EXPECT_THROW(AdminPromptsGet(R"J({"key": "class_rules_13"})J"), std::exception);
}

TEST_F(AdminPromptRoutes, SetStoresByKeyOrType) {
  EXPECT_EQ(AdminPromptsSet(R"J({"type": "vision", "text": "Look at the fax \u00e9"})J"), "{}");
  EXPECT_EQ(GetVisionPrompt(), "Look at the fax \u00e9");
  EXPECT_EQ(
      AdminPromptsSet(R"J({"key": "class_rules_4", "type": "vision", "text": "Rules of four"})J"),
      "{}");
  EXPECT_EQ(GetClassPrompt("class_rules_4"), "Rules of four");
  // When both key and type are given, only the key decides which prompt is written.
  EXPECT_EQ(GetVisionPrompt(), "Look at the fax \u00e9") << "key wins over type";

  // An empty text is stored; reading gives the built-in default again.
  EXPECT_EQ(AdminPromptsSet(R"J({"key": "vision", "text": ""})J"), "{}");
  EXPECT_EQ(GetVisionPrompt(), DefaultVisionPrompt());

  // A body that does not parse is answered with an error object, but a body naming no known prompt
  // throws. A non-object body such as "[]" also throws.
  EXPECT_EQ(Parsed(AdminPromptsSet("{nope")), Parsed(R"J({"error": "Invalid JSON"})J"));
  for (const char* Body : {R"J({"key": "class_rules_13", "text": "x"})J", R"J({"text": "x"})J"}) {
    SCOPED_TRACE(Body);
    try {
      AdminPromptsSet(Body);
      ADD_FAILURE() << "no failure raised";
    } catch (const std::exception& Error) {
      EXPECT_EQ(std::string(Error.what()).rfind("Unknown class prompt key: ", 0), 0u)
          << Error.what();
    }
  }
  EXPECT_THROW(AdminPromptsSet("[]"), std::exception);
}

TEST_F(AdminPromptRoutes, InvalidJsonTwiceThenValidComparesWithTheStoredResult) {
  ASSERT_EQ(AdminPromptsSet(R"J({"key": "vision", "text": "EDITED VISION PROMPT"})J"), "{}");
  // The two queued replies are not JSON, so the first two attempts are retried. The third request
  // gets the default answer, which gives three requests and two retry log lines.
  Server.Push(TFakeReply::Completion("I cannot read this fax"));
  Server.Push(TFakeReply::Completion("still not json {"));
  const TJson Answer = Parsed(HandleOcrRerun(R"J({"DocumentID": "DOC-1"})J"));
  EXPECT_EQ(Server.RequestCount(), 3);
  EXPECT_EQ(Log.CountContaining("Admin OCR rerun retrying doc DOC-1 after invalid JSON response"),
            2u);
  EXPECT_TRUE(Log.Has("Admin OCR rerun started for doc DOC-1 (page.jpg), attempt 3"));
  EXPECT_NE(Server.Requests().at(0).Body.find("EDITED VISION PROMPT"), std::string::npos);

  std::vector<std::string> Keys;
  // The answer's key order is fixed; Keys reads it in insertion order because TJson is an
  // ordered_json.
  for (const auto& Item : Answer.items()) Keys.push_back(Item.key());
  EXPECT_EQ(Keys, (std::vector<std::string>{"document_id", "name", "filename", "error",
                                            "old_parse_ok", "new_parse_ok", "diff_count", "diffs",
                                            "old_json", "new_json"}));
  EXPECT_EQ(Answer["document_id"], "DOC-1");
  EXPECT_EQ(Answer["name"], "fax-DOC-1.jpg");
  EXPECT_EQ(Answer["filename"], "page.jpg");
  EXPECT_EQ(Answer["error"], "");
  EXPECT_TRUE(Answer["old_parse_ok"].get<bool>());
  EXPECT_TRUE(Answer["new_parse_ok"].get<bool>());
  // The model's patid is removed by post-processing before the diff, so it shows up neither in
  // new_json nor as a diff.
  EXPECT_FALSE(Answer["new_json"]["patient"].contains("patid")) << "model-written ids are removed";
  EXPECT_EQ(Answer["diffs"][0], Parsed(R"J({"path": "drugs[0].din", "kind": "value", "old": "\"1\"",
                                           "new": "\"2\""})J"));
  EXPECT_EQ(Answer["diff_count"], Answer["diffs"].size());
  EXPECT_TRUE(Log.Has(Format("Admin OCR rerun completed for doc DOC-1: error=\"\", diffs=%d",
                             Answer["diff_count"].get<int>())));
  // The re-run only compares: the stored report stays as it was.
  EXPECT_EQ(StoredReport("DOC-1"), kOldReport) << "the stored document is not changed";

  // The route also accepts the snake_case key, and max_diffs caps how many diffs come back, so a
  // limit of 1 gives diff_count 1.
  const TJson One = Parsed(HandleOcrRerun(R"J({"document_id": "DOC-1", "max_diffs": 1})J"));
  EXPECT_EQ(One["diff_count"], 1);
}

TEST_F(AdminPromptRoutes, ThreeInvalidAnswersCompareWithNothing) {
  // Every attempt gets prose, so all three fail to parse. There are two retries and no fourth
  // attempt.
  Server.SetDefault(TFakeReply::Completion("Dear pharmacist, ANNA LEE needs AMOXIL"));
  const TJson Answer = Parsed(HandleOcrRerun(R"J({"document_id": "DOC-1", "max_diffs": 0})J"));
  EXPECT_EQ(Server.RequestCount(), 3);
  EXPECT_EQ(Log.CountContaining("after invalid JSON response"), 2u);
  EXPECT_NE(Answer["error"].get<std::string>().find("not valid JSON"), std::string::npos);
  EXPECT_FALSE(Answer["new_parse_ok"].get<bool>());
  EXPECT_EQ(Answer["new_raw"], "");
  // With no new JSON, the comparison is a single presence diff at the root path (""), with
  // "<missing>" on the new side.
  ASSERT_EQ(Answer["diffs"].size(), 1u);
  EXPECT_EQ(Answer["diffs"][0]["path"], "");
  EXPECT_EQ(Answer["diffs"][0]["kind"], "presence");
  EXPECT_EQ(Answer["diffs"][0]["new"], "<missing>");
  // The model's raw text is neither returned in new_raw nor logged.
  EXPECT_EQ(Log.CountContaining("ANNA LEE"), 0u) << "the model's answer is not logged";
}

TEST_F(AdminPromptRoutes, OtherFailuresAreNotRetried) {
  // A 500 reply is not an invalid-JSON answer, so the route makes one request and does not retry.
  Server.SetDefault(TFakeReply::Error(500, "model crashed"));
  // DOC-2 has an empty stored report, so the old side fails to parse too. With neither side
  // parsed, no diffs are reported.
  StoreDocument("DOC-2", EncodeJpeg(TBitmap(120, 160), 80), "");
  const TJson Answer = Parsed(HandleOcrRerun(R"J({"document_id": "DOC-2"})J"));
  EXPECT_EQ(Server.RequestCount(), 1);
  EXPECT_NE(Answer["error"], "");
  EXPECT_FALSE(Answer["old_parse_ok"].get<bool>());
  EXPECT_EQ(Answer["old_raw"], "");
  EXPECT_EQ(Answer["diff_count"], 0) << "nothing on either side";
}

TEST_F(AdminPromptRoutes, WaitIsHeldBetweenTheFloorAndTenMinutes) {
  std::mutex Lock;
  std::vector<int> Asked;
  // The hook records the wait each re-run asks for, under a lock. The error text reports that
  // requested wait and not the hook's return value of 50.
  SetOcrRerunWaitForTest([&](int TimeoutMs) {
    std::lock_guard Guard(Lock);
    Asked.push_back(TimeoutMs);
    return 50;
  });
  TTavikClientSettings Client;
  Client.TimeoutMs = 2000;  // the silent request itself gives up after this
  SetTavikClientSettings(Client);
  Server.SetDefault(TFakeReply::Silent());
  struct TCase {
    const char* Body;
    int Waited;
  } Cases[] = {
      {R"J({"document_id": "DOC-1", "timeout_ms": 1000})J", 30000},
      {R"J({"document_id": "DOC-1", "timeout_ms": 3600000})J", 600000},
      {R"J({"document_id": "DOC-1", "timeout_ms": 45000})J", 45000},
      {R"J({"document_id": "DOC-1"})J", 62000},  // [inference] timeout + 60000
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Body);
    const int Before = static_cast<int>(Asked.size());
    EXPECT_EQ(Parsed(HandleOcrRerun(Case.Body)),
              TJson({{"error", Format("OCR rerun timed out after %d ms", Case.Waited)}}));
    std::lock_guard Guard(Lock);
    // Exactly one wait per re-run shows that a timeout is not retried.
    ASSERT_EQ(static_cast<int>(Asked.size()), Before + 1) << "one attempt only";
    EXPECT_EQ(Asked.back(), Case.Waited);
  }
  // The late answers arrive at records the route has let go of.
  EXPECT_TRUE(test::WaitUntil([&] { return Server.RequestCount() == 4; }));
}

TEST_F(AdminPromptRoutes, RerunRefusals) {
  // DOC-EMPTY is stored without an image, which gives the empty-image refusal.
  StoreDocument("DOC-EMPTY", {}, "{}");
  struct TCase {
    const char* Body;
    const char* Error;
  } Cases[] = {
      {"{oops", "Invalid JSON"},
      {R"J({"document_id": ""})J", "document_id is required"},
      {R"J({"document_id": "", "DocumentID": "DOC-1"})J", "document_id is required"},
      {R"J({"document_id": "DOC-404"})J", "Fax not found for DocumentID: DOC-404"},
      {R"J({"document_id": "DOC-EMPTY"})J", "Fax image is empty for DocumentID: DOC-EMPTY"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Body);
    EXPECT_EQ(Parsed(HandleOcrRerun(Case.Body)), TJson({{"error", Case.Error}}));
  }
  // With no backend URL, the re-run is refused before any request. None of the earlier refusals
  // reached the server either, so the count stays at 0.
  SetBackendUrl("");
  EXPECT_EQ(Parsed(HandleOcrRerun(R"J({"document_id": "DOC-1"})J")),
            TJson({{"error", "No OCR backend configured"}}));
  EXPECT_EQ(Server.RequestCount(), 0);
  EXPECT_THROW(HandleOcrRerun("[]"), std::exception);
}

// Through the dispatcher: an administrator unlocks the prompts with the day's code, edits
// the vision prompt and re-runs recognition of a stored document.
TEST_F(AdminPromptRoutes, ThroughTheDispatcherWithTheDaysCode) {
  // The admin token from login opens the admin routes. The prompt routes also need a second token,
  // got by unlocking with the code for today's date.
  ResetAdminAccess();
  SetAdminPassword("Prompt-Admin-Pass-1");
  const TAdminAnswer Login = HandleAdminRequest(
      "/admin/login", R"J({"password":"Prompt-Admin-Pass-1"})J", "", "", "127.0.0.1");
  const std::string Admin = Parsed(Login.Response).value("token", "");
  ASSERT_EQ(Admin.size(), 36u) << Login.Response;
  const std::string Edit = R"J({"key":"vision","text":"VISION PROMPT EDITED THROUGH THE API"})J";

  // Without the prompt token, setting a prompt is refused with 403 and the vision prompt is left
  // unchanged.
  TAdminAnswer Answer = HandleAdminRequest("/admin/prompts/set", Edit, Admin, "", "127.0.0.1");
  EXPECT_EQ(Answer.Status, 403);
  EXPECT_NE(GetVisionPrompt(), "VISION PROMPT EDITED THROUGH THE API");

  // The code is derived from today's date, taken as a whole day from system_clock.
  const std::string Code = PromptAccessCode(std::chrono::year_month_day(
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())));
  Answer = HandleAdminRequest("/admin/prompts/unlock", R"J({"code":")J" + Code + R"J("})J", Admin,
                              "", "127.0.0.1");
  const std::string Prompt = Parsed(Answer.Response).value("token", "");
  ASSERT_EQ(Prompt.size(), 36u) << Answer.Response;

  Answer = HandleAdminRequest("/admin/prompts/set", Edit, Admin, Prompt, "127.0.0.1");
  EXPECT_EQ(Answer.Status, 200);
  EXPECT_EQ(Answer.Response, "{}");
  Answer =
      HandleAdminRequest("/admin/prompts/get", R"J({"key":"vision"})J", Admin, Prompt, "127.0.0.1");
  EXPECT_EQ(Parsed(Answer.Response)["text"], "VISION PROMPT EDITED THROUGH THE API");
  Answer = HandleAdminRequest("/admin/prompts/list", "", Admin, Prompt, "127.0.0.1");
  EXPECT_EQ(Parsed(Answer.Response)["prompts"].size(), 19u);
  Answer = HandleAdminRequest("/admin/prompts/set", R"J({"key":"class_rules_13","text":"x"})J",
                              Admin, Prompt, "127.0.0.1");
  // Through the dispatcher, the thrown unknown-key error becomes a 500 whose body carries the
  // exception text.
  EXPECT_EQ(Answer.Status, 500);
  EXPECT_EQ(Answer.Response, R"J({"error":"Unknown class prompt key: class_rules_13"})J");

  // The re-run needs no prompt token.
  Answer = HandleAdminRequest("/admin/ocr/rerun", R"J({"document_id":"DOC-1"})J", Admin, "",
                              "127.0.0.1");
  EXPECT_EQ(Answer.Status, 200);
  const TJson Rerun = Parsed(Answer.Response);
  EXPECT_EQ(Rerun["error"], "");
  EXPECT_EQ(Rerun["diffs"][0]["path"], "drugs[0].din");
  ASSERT_EQ(Server.RequestCount(), 1);
  EXPECT_NE(Server.Requests()[0].Body.find("VISION PROMPT EDITED THROUGH THE API"),
            std::string::npos);
  Answer = HandleAdminRequest("/admin/ocr/rerun", R"J({"document_id":"DOC-9"})J", Admin, "",
                              "127.0.0.1");
  // Unlike the prompt error above, a re-run refusal comes back as status 200 with the error in the
  // body.
  EXPECT_EQ(Answer.Status, 200) << "a refusal is answered in the body";
  EXPECT_EQ(Answer.Response, R"J({"error":"Fax not found for DocumentID: DOC-9"})J");
  // Resets admin access and sets the password back, so later tests do not inherit this login.
  ResetAdminAccess();
  SetAdminPassword("orvan");
}

}  // namespace
}  // namespace orv
