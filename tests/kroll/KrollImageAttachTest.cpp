/*
 * Tests how a fax image is attached to Kroll as a script image, using a fake Kroll server that
 * records each request and answers with what a test arranges. PDFs at or under the attach limit go
 * unchanged. Larger PDFs go through CompactPdf, which walks a ladder of resolution and JPEG
 * quality rungs until one fits. Pictures are wrapped as one-page PDFs. Helpers build pattern
 * pages, PDFs of an exact byte size and an independent size for each rung. The fixture starts a
 * fresh server per test and collects every log line that AttachScriptImage reports.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "core/StrFormat.h"
#include "fakes/FakeKrollServer.h"
#include "intake/Bitmap.h"
#include "intake/GeneratedDocuments.h"
#include "intake/ImagingTestSupport.h"
#include "intake/PDFSupport.h"
#include "kroll/KrollImageAttach.h"
#include "kroll/KrollLookupTestSupport.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageResponse_Unit.h"
#include "kroll/link/KrollBox.h"
#include "platform/ProcessRunner.h"

namespace orv {

namespace {

using TCreateRequests = std::vector<std::shared_ptr<const TCreateScriptImageRequest>>;

// [inference] max_pages at its default.
constexpr int kMaxPages = 50;

// Copies the bytes into a string for substring searches and equality checks.
std::string AsText(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

// A grey picture with detail on every scale, so each rung of the ladder gives its own size.
TBitmap PatternBitmap(int Width, int Height, unsigned Seed) {
  // A linear congruential generator seeded by Seed makes the picture repeatable for a given seed.
  // Each pixel is a 7 x 5 checker level (0 or 120) plus noise 0..99 from the state's top byte, so
  // the maximum of 219 fits in uint8_t. All three channels are equal, which makes the picture
  // grey.
  TBitmap Picture(Width, Height);
  unsigned State = Seed;
  for (int Y = 0; Y < Height; ++Y) {
    uint8_t* Row = Picture.Row(Y);
    for (int X = 0; X < Width; ++X) {
      State = State * 1103515245u + 12345u;
      const uint8_t Value = static_cast<uint8_t>(((X / 7 + Y / 5) % 2) * 120 + (State >> 24) % 100);
      Row[X * 3] = Row[X * 3 + 1] = Row[X * 3 + 2] = Value;
    }
  }
  return Picture;
}

// Page size in points is pixels * 72 / Dpi: 400 px at 100 dpi gives 288 pt, four inches.
TPdfPage PatternPage(int WidthPx, int HeightPx, int Dpi, unsigned Seed) {
  return TPdfPage{EncodeJpeg(PatternBitmap(WidthPx, HeightPx, Seed), 80), WidthPx, HeightPx,
                  WidthPx * 72.0 / Dpi, HeightPx * 72.0 / Dpi};
}

// JPEG comment segments that together take exactly Bytes bytes (at least 4).
TBytes CommentPadding(size_t Bytes) {
  // A segment holds at most 65537 bytes: a 2-byte marker plus a length field of at most 65535 that
  // counts itself. For 100000 bytes this gives 2 segments. The first payload is (100000 - 8) / 2 =
  // 49996, which leaves 50000. The second is 50000 - 4 = 49996, for 100000 in total.
  const size_t Segments = (Bytes + 65536) / 65537;  // each at most 4 + 65533 bytes
  TBytes Out;
  size_t Left = Bytes;
  for (size_t Index = 0; Index < Segments; ++Index) {
    const size_t Payload = (Left - 4 * (Segments - Index)) / (Segments - Index);
    const size_t Length = Payload + 2;
    Out.insert(Out.end(), {0xFF, 0xFE, static_cast<uint8_t>(Length >> 8),
                           static_cast<uint8_t>(Length & 0xFF)});
    Out.insert(Out.end(), Payload, ' ');
    Left -= Payload + 4;
  }
  return Out;
}

// A valid PDF of exactly Total bytes: Pages pattern pages of 4 x 5 inches whose first
// JPEG carries comment segments as padding.
TBytes PdfOfSize(int Pages, size_t Total) {
  std::vector<TPdfPage> List;
  for (int Index = 0; Index < Pages; ++Index)
    List.push_back(PatternPage(400, 500, 100, static_cast<unsigned>(Index + 1)));
  // Padding goes right after the first two JPEG bytes (the start-of-image marker), ahead of the
  // rest of the original stream.
  const TBytes Plain = List[0].Jpeg;
  // The first guess is the unpadded shortfall. The size_t subtraction needs Total to be larger
  // than the unpadded PDF.
  size_t Padding = Total - BuildJpegPdf(List).size();
  // Padding changes the width of the numbers written into the PDF, so each round corrects by the
  // remaining difference. After eight misses it throws.
  for (int Round = 0; Round < 8; ++Round) {
    List[0].Jpeg = {Plain[0], Plain[1]};
    const TBytes Pad = CommentPadding(Padding);
    List[0].Jpeg.insert(List[0].Jpeg.end(), Pad.begin(), Pad.end());
    List[0].Jpeg.insert(List[0].Jpeg.end(), Plain.begin() + 2, Plain.end());
    const TBytes Pdf = BuildJpegPdf(List);
    if (Pdf.size() == Total) return Pdf;
    Padding = Padding + Total - Pdf.size();  // the /Length and startxref digits moved
  }
  throw std::runtime_error("no padding gives the size");
}

// PdfiumLock is held for both the open and the query, so these checks never reach PDFium
// concurrently.
int PdfPageCount(const TBytes& Pdf) {
  std::lock_guard<std::mutex> Guard(PdfiumLock);
  return TPdfDocument::OpenBytes(Pdf)->PageCount();
}

TPdfPageSize PdfPageSize(const TBytes& Pdf) {
  std::lock_guard<std::mutex> Guard(PdfiumLock);
  return TPdfDocument::OpenBytes(Pdf)->PageSize(0);
}

// One rung of the ladder as an independent oracle: every page rendered in grey at Dpi,
// encoded at Quality, packed by the JPEG-page writer.
size_t RungSize(const TBytes& Source, int Dpi, int Quality) {
  // Page size in points is computed from the requested Dpi. FreshRung instead uses the resolution
  // actually rendered, which matters only for pages above the pixel bound.
  std::vector<TPdfPage> Pages;
  std::lock_guard<std::mutex> Guard(PdfiumLock);
  const auto Document = TPdfDocument::OpenBytes(Source);
  for (int Index = 0; Index < Document->PageCount(); ++Index) {
    const auto Bitmap = Document->RenderPage(Index, Dpi, true);
    Pages.push_back(TPdfPage{EncodeJpeg(*Bitmap, Quality), Bitmap->Width(), Bitmap->Height(),
                             Bitmap->Width() * 72.0 / Dpi, Bitmap->Height() * 72.0 / Dpi});
  }
  return BuildJpegPdf(Pages).size();
}

// Sets TEMP and TMPDIR to a fresh folder for the object's life.
class TPrivateTemp {
 public:
  // FDir is declared first, so it exists before this body reads its path. A variable that was
  // absent is recorded as nullopt, so the destructor can unset it rather than set it to empty
  // text.
  TPrivateTemp() {
    for (const char* Name : {"TEMP", "TMPDIR"}) {
      const char* Old = getenv(Name);
      FSaved.emplace_back(Name, Old ? std::optional<std::string>(Old) : std::nullopt);
      setenv(Name, FDir.Path().c_str(), 1);
    }
  }
  ~TPrivateTemp() {
    for (const auto& [Name, Value] : FSaved) {
      if (Value)
        setenv(Name.c_str(), Value->c_str(), 1);
      else
        unsetenv(Name.c_str());
    }
  }
  // Lets a test prove that the code under test left no temporary files behind.
  bool Empty() const { return std::filesystem::is_empty(FDir.Path()); }

 private:
  test::TTempDir FDir;
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

}  // namespace

// Named after the module, as every suite is.
class KrollImageAttach : public ::testing::Test {
 protected:
  // BigPdf is one byte over kKrollAttachLimit. It is built once per suite because PdfOfSize
  // encodes pages several times, and the suite teardown deletes it.
  static void SetUpTestSuite() { BigPdf = new TBytes(PdfOfSize(2, kKrollAttachLimit + 1)); }
  static void TearDownTestSuite() { delete BigPdf; }

  // Each test gets a new fake server, so recorded requests and arranged answers never carry over
  // from one test to the next.
  void SetUp() override {
    ASSERT_TRUE(InitializePDFium());
    Server = std::make_unique<test::TFakeKrollServer>(test::LookupCertificates());
    Box = test::MakeLookupBox(Server->Address());
  }

  // Arranges an accepted answer carrying Id. ScriptImageIdSpecified is set as well, alongside the
  // id itself.
  void AcceptWithId(int32_t Id) {
    Server->Responder().OnRequest<TCreateScriptImageRequest, TCreateScriptImageResponse>(
        [Id](const TCreateScriptImageRequest&, TCreateScriptImageResponse& Response) {
          Response.ResponseData = std::make_unique<TCreateScriptImageResponseData>();
          Response.ResponseData->IsAccepted = true;
          Response.ResponseData->ScriptImageId = Id;
          Response.ResponseData->ScriptImageIdSpecified = true;
        });
  }

  // Fixes the comment, the scan date and the callback that collects lines. Client replaces the
  // fixture's Box when a test needs another connection.
  int32_t Attach(const TBytes& Image, int32_t PageCount = 2, int32_t PatientId = 12,
                 TKrollBox* Client = nullptr) {
    return AttachScriptImage(Client ? Client : Box.get(), Image, PageCount, "Fax DOC-7", 20000.5,
                             PatientId, [this](const std::string& Line) { Lines.push_back(Line); });
  }

  TCreateRequests Sent() const {
    return Server->Responder().RequestsOf<TCreateScriptImageRequest>();
  }

  static TBytes* BigPdf;
  std::unique_ptr<test::TFakeKrollServer> Server;
  std::unique_ptr<TKrollBox> Box;
  std::vector<std::string> Lines;
};

TBytes* KrollImageAttach::BigPdf = nullptr;

// Exactly 3000000 bytes is still sent byte for byte. The request carries PatId and PageCount
// marked as specified, DocId and ScriptCount unspecified, and the comment passed in.
TEST_F(KrollImageAttach, PdfAtTheLimitGoesUnchangedWithTheRequestFilledIn) {
  const TBytes Pdf = PdfOfSize(2, 3000000);
  ASSERT_EQ(Pdf.size(), 3000000u);
  AcceptWithId(77);

  EXPECT_EQ(Attach(Pdf), 77);

  const TCreateRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), 1u);
  ASSERT_TRUE(Requests[0]->RequestData);
  const TCreateScriptImageRequestData& Data = *Requests[0]->RequestData;
  EXPECT_TRUE(Data.ScriptImage == Pdf);
  EXPECT_DOUBLE_EQ(Data.ScanDate, 20000.5);
  EXPECT_TRUE(Data.ScanDateSpecified);
  EXPECT_EQ(Data.PatId, 12);
  EXPECT_TRUE(Data.PatIdSpecified);
  EXPECT_EQ(Data.DocId, 0);
  EXPECT_FALSE(Data.DocIdSpecified);
  EXPECT_EQ(Data.PageCount, 2);
  EXPECT_TRUE(Data.PageCountSpecified);
  EXPECT_EQ(Data.ContentMimeType, "application/pdf");
  EXPECT_EQ(Data.ScriptImageType, scriptimagetypeScriptImageTypeDocOriginalRx);
  EXPECT_EQ(static_cast<int>(Data.GenericLabelItem), 0);
  EXPECT_EQ(Data.Comment, "Fax DOC-7");
  EXPECT_EQ(Data.ReferenceNumber, "");
  EXPECT_EQ(Data.Description, "");
  EXPECT_FALSE(Data.ScriptCountSpecified);
  EXPECT_TRUE(Data.ScriptCountByPage.empty());
  EXPECT_EQ(Lines, std::vector<std::string>{"script image accepted id=77 for patient 12 (3000000 "
                                            "bytes, 2 page(s), application/pdf)"});
}

// The compacted PDF starts with "%PDF-1.4" and keeps both pages. The empty private temp folder
// shows that compaction stayed in memory.
TEST_F(KrollImageAttach, PdfOneByteOverIsCompactedUnderTheLimitWithoutTemporaryFiles) {
  AcceptWithId(5);
  TPrivateTemp Temp;

  EXPECT_EQ(Attach(*BigPdf), 5);

  const TCreateRequests Requests = Sent();
  ASSERT_EQ(Requests.size(), 1u);
  const TBytes& Sent = Requests[0]->RequestData->ScriptImage;
  ASSERT_LE(Sent.size(), 3000000u);
  EXPECT_EQ(AsText(TBytes(Sent.begin(), Sent.begin() + 9)), "%PDF-1.4\n");
  EXPECT_EQ(PdfPageCount(Sent), 2);
  // Rendered at 150 dpi, the 4 x 5 inch pages keep their size.
  EXPECT_NEAR(PdfPageSize(Sent).Width, 288.0, 0.01);
  EXPECT_NEAR(PdfPageSize(Sent).Height, 360.0, 0.01);
  ASSERT_EQ(Lines.size(), 2u);
  // The size appears twice: after the arrow, and again inside the info text that CompactPdf
  // returns.
  EXPECT_EQ(Lines[0], Format("script image compacted for Kroll attach: 3000001 bytes -> %d bytes "
                             "(2 page(s), 150 dpi, JPEG quality 70, %d bytes)",
                             Sent.size(), Sent.size()));
  EXPECT_EQ(Lines[1], Format("script image accepted id=5 for patient 12 (%d bytes, 2 page(s), "
                             "application/pdf)",
                             Sent.size()));
  EXPECT_TRUE(Temp.Empty());
}

TEST_F(KrollImageAttach, CompactionWalksTheLadderAndTakesTheFirstRungThatFits) {
  // Seven resolutions by five qualities give 35 rungs, with resolution in the outer loop. This
  // order must match the order CompactPdf uses.
  const std::vector<std::pair<int, int>> Ladder = [] {
    std::vector<std::pair<int, int>> Rungs;
    for (int Dpi : {150, 125, 100, 80, 65, 50, 40})
      for (int Quality : {70, 60, 50, 40, 30}) Rungs.emplace_back(Dpi, Quality);
    return Rungs;
  }();
  // A one-inch page keeps each of the 35 rungs quick.
  const TBytes Source = BuildJpegPdf({PatternPage(200, 200, 200, 9)});
  std::vector<size_t> Sizes;
  for (const auto& [Dpi, Quality] : Ladder) Sizes.push_back(RungSize(Source, Dpi, Quality));

  // Each rung's size is used in turn as the limit. Sizes need not fall monotonically, so the
  // expected rung is the first whose size fits, not the rung that supplied the limit. If rung 3 is
  // smaller than rung 5, a limit of Sizes[5] selects rung 3.
  for (size_t Limit : Sizes) {
    size_t First = 0;
    while (Sizes[First] > Limit) ++First;
    TBytes Pdf;
    std::string Info;
    ASSERT_TRUE(CompactPdf(Source, static_cast<int64_t>(Limit), kMaxPages, Pdf, Info));
    EXPECT_EQ(Info, Format("1 page(s), %d dpi, JPEG quality %d, %d bytes", Ladder[First].first,
                           Ladder[First].second, Sizes[First]));
    EXPECT_EQ(Pdf.size(), Sizes[First]);
  }
}

// An unreachable limit of 100 still yields the last rung's PDF and info, with false as the result.
TEST_F(KrollImageAttach, SourceThatNeverFitsEndsOnTheLastRung) {
  const TBytes Source = BuildJpegPdf({PatternPage(200, 200, 200, 3)});
  TBytes Pdf;
  std::string Info;
  EXPECT_FALSE(CompactPdf(Source, 100, kMaxPages, Pdf, Info));
  EXPECT_EQ(Pdf.size(), RungSize(Source, 40, 30));
  EXPECT_EQ(Info, Format("1 page(s), 40 dpi, JPEG quality 30, %d bytes", Pdf.size()));
  EXPECT_EQ(PdfPageCount(Pdf), 1);
}

// Pdf starts non-empty to show that it is cleared. Three bytes are not a PDF, an empty PDF is
// refused, and a damaged one raises EPdfError instead of returning false.
TEST_F(KrollImageAttach, CompactionRefusesWhatIsNoPdfOrHasNoPages) {
  TBytes Pdf{'x'};
  std::string Info;
  EXPECT_FALSE(CompactPdf(TBytes{'%', 'P', 'D'}, 1000, kMaxPages, Pdf, Info));
  EXPECT_EQ(Info, "source is not a PDF");
  EXPECT_TRUE(Pdf.empty());
  EXPECT_FALSE(CompactPdf(test::ReadFixture("empty.pdf"), 1000, kMaxPages, Pdf, Info));
  EXPECT_EQ(Info, "PDF has no pages");
  EXPECT_THROW(CompactPdf(test::ReadFixture("damaged.pdf"), 1000, kMaxPages, Pdf, Info), EPdfError);
}

// The page count is checked before any rung is rendered. The bound is inclusive: two pages pass
// when max_pages is 2.
TEST_F(KrollImageAttach, CompactionSkipsPdfsAboveMaxPages) {
  TBytes Pdf{'x'};
  std::string Info;
  EXPECT_FALSE(CompactPdf(test::BlankPagesPdf(5000, 612, 792), 1000, kMaxPages, Pdf, Info));
  EXPECT_EQ(Info, "PDF has 5000 pages, above [inference] max_pages 50");
  EXPECT_TRUE(Pdf.empty()) << "no rung was tried";
  EXPECT_FALSE(CompactPdf(BuildJpegPdf({PatternPage(20, 20, 20, 1), PatternPage(20, 20, 20, 2)}),
                          1000000, 1, Pdf, Info));
  EXPECT_EQ(Info, "PDF has 2 pages, above [inference] max_pages 1");
  EXPECT_TRUE(CompactPdf(BuildJpegPdf({PatternPage(20, 20, 20, 1), PatternPage(20, 20, 20, 2)}),
                         1000000, 2, Pdf, Info))
      << Info;
}

TEST_F(KrollImageAttach, ManyPagePdfTooLargeToSendIsNotCompactedNorSent) {
  AcceptWithId(5);
  // Some 75 bytes a page: 3 MB of pages take 40,000 and more.
  const TBytes Many = test::BlankPagesPdf(45000, 612, 792);
  ASSERT_GT(Many.size(), static_cast<size_t>(kKrollAttachLimit));
  // Compaction is refused by the page bound, so the attach returns 0 after a single line and no
  // frame reaches the server.
  EXPECT_EQ(Attach(Many, 45000), 0);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], Format("script image not sent: %d bytes exceeds safe Kroll attach limit "
                             "3000000 bytes and could not be compacted (PDF has 45000 pages, "
                             "above [inference] max_pages 50); ToDo will be created without "
                             "attached fax image",
                             Many.size()));
  EXPECT_TRUE(Server->Frames().empty());
}

TEST_F(KrollImageAttach, HugePageKeepsItsSizeWhenCompacted) {
  // 200 x 200 inches comes out at about 31.6 dpi, within the renderer's 40 megapixels; the
  // compacted page must still say 200 inches, not what 6,324 pixels make at 150 dpi.
  TBytes Pdf;
  std::string Info;
  ASSERT_TRUE(CompactPdf(test::BlankPagesPdf(1, 14400, 14400), 50000000, kMaxPages, Pdf, Info))
      << Info;
  // The info still names the 150 dpi rung requested. Only the rendering is reduced, to 6324 px,
  // about 200 * 31.6.
  EXPECT_EQ(Info.rfind("1 page(s), 150 dpi, JPEG quality 70, ", 0), 0u) << Info;
  // Within the pixel the renderer rounds off (72 / 31.6 points).
  const TPdfPageSize Size = PdfPageSize(Pdf);
  EXPECT_NEAR(Size.Width, 14400, 2.3);
  EXPECT_NEAR(Size.Height, 14400, 2.3);
  const std::string Text(Pdf.begin(), Pdf.end());
  EXPECT_NE(Text.find("/Width 6324 /Height 6324"), std::string::npos);
}

// The PDF of one rung drawn afresh, page sizes in points following the resolution used.
TBytes FreshRung(const TBytes& Source, int Dpi, int Quality) {
  std::vector<TPdfPage> Pages;
  std::lock_guard<std::mutex> Guard(PdfiumLock);
  const auto Document = TPdfDocument::OpenBytes(Source);
  for (int Index = 0; Index < Document->PageCount(); ++Index) {
    double Rendered = 0;
    const auto Bitmap = Document->RenderPage(Index, Dpi, true, &Rendered);
    Pages.push_back(TPdfPage{EncodeJpeg(*Bitmap, Quality), Bitmap->Width(), Bitmap->Height(),
                             Bitmap->Width() * 72.0 / Rendered, Bitmap->Height() * 72.0 / Rendered});
  }
  return BuildJpegPdf(Pages);
}

// The first page is 200 px at 1 dpi, which is 14400 pt. The bound line is expected once per
// CompactPdf call even when every rung is tried, so the capped drawing must be reused. Comparing
// bytes with a fresh drawing shows that the reuse changes nothing.
TEST_F(KrollImageAttach, PageAboveThePixelBoundIsDrawnOncePerCompaction) {
  // A 200-inch page, above the bound at every rung, then a one-inch page.
  const TBytes Source =
      BuildJpegPdf({PatternPage(200, 200, 1, 5), PatternPage(200, 200, 200, 6)});
  const std::string BoundLine = "PDF page 1 of 14400 x 14400 points would be ";
  struct TCase {
    const char* Name;
    int Dpi, Quality;  // the rung that fits
    bool Fits;
  } Cases[] = {
      {"fits at 150 dpi, quality 50", 150, 50, true},
      {"never fits", 40, 30, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TBytes Expected = FreshRung(Source, Case.Dpi, Case.Quality);
    // Using the expected size as the limit makes the 150 dpi, quality 50 rung the first that fits.
    const int64_t Limit = Case.Fits ? static_cast<int64_t>(Expected.size()) : 100;
    test::TLogCapture Log;
    TBytes Pdf;
    std::string Info;
    EXPECT_EQ(CompactPdf(Source, Limit, kMaxPages, Pdf, Info), Case.Fits);
    EXPECT_EQ(Info, Format("2 page(s), %d dpi, JPEG quality %d, %d bytes", Case.Dpi, Case.Quality,
                           Expected.size()));
    EXPECT_TRUE(Pdf == Expected) << "the reused drawing gives the bytes of a fresh one";
    EXPECT_EQ(Log.CountContaining(BoundLine), 1u) << Log.Text();
  }
}

// A patient id of 0 is refused only after compaction has run and logged, and nothing is sent.
TEST_F(KrollImageAttach, PatientIdZeroIsCheckedAfterTheCompaction) {
  AcceptWithId(5);
  EXPECT_EQ(Attach(*BigPdf, 2, 0), 0);
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[0].rfind("script image compacted for Kroll attach: 3000001 bytes -> ", 0), 0u);
  EXPECT_EQ(Lines[1],
            "script image not sent: Kroll requires a patient id and none is known (set [kroll] "
            "unknown_patient_id, or create an \"Unknown, Newrx\" patient)");
  EXPECT_TRUE(Server->Frames().empty());
}

// Each case clears the previous answer first. A rejection prints its response type as a number and
// ignores ScriptImageId, an error answer quotes the server's text, and an empty answer has its own
// line. All three requests still reach the server, as the final count shows.
TEST_F(KrollImageAttach, EveryUnsuccessfulAnswerGivesNoImage) {
  const TBytes Pdf = BuildJpegPdf({PatternPage(100, 100, 100, 1)});
  const std::string Bytes = std::to_string(Pdf.size());
  struct TCase {
    const char* Name;
    std::function<void(test::TFakeKrollResponder&)> Arrange;
    std::string Line;
  };
  const std::vector<TCase> Cases = {
      {"rejection",
       [](test::TFakeKrollResponder& Responder) {
         Responder.OnRequest<TCreateScriptImageRequest, TCreateScriptImageResponse>(
             [](const TCreateScriptImageRequest&, TCreateScriptImageResponse& Response) {
               Response.ResponseData = std::make_unique<TCreateScriptImageResponseData>();
               Response.ResponseData->ResponseType =
                   createscriptimageresponsetypeCreateScriptImageResponseTypePatIdNotFound;
               Response.ResponseData->ScriptImageId = 44;  // ignored without IsAccepted
             });
       },
       "script image REJECTED by Kroll (response type 3, patient 12, " + Bytes +
           " bytes, 1 page(s), application/pdf)"},
      {"error answer",
       [](test::TFakeKrollResponder& Responder) {
         Responder.FailRequest("CreateScriptImageRequest", 1234, "Patient is locked");
       },
       "script image failed: Patient is locked (" + Bytes +
           " bytes, 1 page(s)); ToDo will be created without attached fax image"},
      {"no response data", [](test::TFakeKrollResponder&) {},
       "script image failed: response carried no ResponseData"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Lines.clear();
    Server->Responder().ClearAnswer("CreateScriptImageRequest");
    Case.Arrange(Server->Responder());
    EXPECT_EQ(Attach(Pdf, 1), 0);
    EXPECT_EQ(Lines, std::vector<std::string>{Case.Line});
  }
  EXPECT_EQ(Sent().size(), Cases.size());
}

// A null client, empty bytes and unrecognised bytes each return 0 without contacting the server. A
// null callback only drops the lines.
TEST_F(KrollImageAttach, NothingToSendOrNoClientGivesNoImage) {
  const TBytes Pdf = BuildJpegPdf({PatternPage(100, 100, 100, 1)});
  EXPECT_EQ(AttachScriptImage(nullptr, Pdf, 1, "Fax 1", 1.0, 12,
                              [this](const std::string& Line) { Lines.push_back(Line); }),
            0);
  EXPECT_EQ(Attach({}), 0);
  EXPECT_EQ(Attach(TBytes{'h', 'e', 'l', 'l', 'o'}), 0);
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_EQ(Lines[0], "script image not sent: no Kroll connection");
  EXPECT_EQ(Lines[1], "script image not sent: no image bytes");
  EXPECT_EQ(Lines[2],
            "script image not sent: 5 bytes are neither a PDF nor a readable picture (Unsupported "
            "image format); ToDo will be created without attached fax image");
  EXPECT_TRUE(Server->Frames().empty());
  // No callback: the outcome is still the result.
  EXPECT_EQ(AttachScriptImage(nullptr, Pdf, 1, "Fax 1", 1.0, 12, nullptr), 0);
}

// A free port with nothing listening makes the connect fail. EKroll with kKrollNotConnected
// propagates instead of turning into a 0 result, and no temporary file is left behind.
TEST_F(KrollImageAttach, RefusedConnectionRaisesAndLeavesNoTemporaryFile) {
  TPrivateTemp Temp;
  const auto Refusing = test::MakeLookupBox("127.0.0.1:" + std::to_string(test::FreeTcpPort()));
  try {
    Attach(*BigPdf, 2, 12, Refusing.get());
    FAIL() << "nothing raised";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), kKrollNotConnected);
  }
  ASSERT_EQ(Lines.size(), 1u);  // the compaction ran before the connect
  EXPECT_TRUE(Temp.Empty());
}

TEST_F(KrollImageAttach, PicturesGoAsOnePagePdfs) {
  // A three-component JPEG with a JFIF density of 100 dpi goes in as it is.
  TBytes ColourJpeg = EncodeJpeg(PatternBitmap(850, 1100, 4), 75);
  // Checks that the JFIF header is at its usual offset, so the writes below land on its units and
  // density fields.
  ASSERT_EQ(AsText(TBytes(ColourJpeg.begin() + 6, ColourJpeg.begin() + 11)),
            std::string("JFIF\0", 5));
  ColourJpeg[13] = 1;  // density in dots per inch
  ColourJpeg[14] = 0;
  ColourJpeg[15] = 100;
  ColourJpeg[16] = 0;
  ColourJpeg[17] = 100;

  test::TTempDir Work;
  const std::string PngFile = Work.File("scan.png");
  TProcessOptions Convert;
  // Needs /usr/bin/convert. It makes a 600 x 300 PNG tagged 300 dpi, which is 144 x 72 pt.
  Convert.Args = {"/usr/bin/convert",
                  "-size",
                  "600x300",
                  "xc:white",
                  "-fill",
                  "black",
                  "-draw",
                  "rectangle 10,10 200,100",
                  "-units",
                  "PixelsPerInch",
                  "-density",
                  "300",
                  "PNG24:" + PngFile};
  Convert.TimeoutMs = 30000;
  const TProcessResult Made = RunProcess(Convert);
  ASSERT_EQ(Made.ExitCode, 0) << Made.ErrorText << Made.ErrorOutput;

  struct TCase {
    const char* Name;
    TBytes Image;
    double WidthPt, HeightPt;
    bool AsItIs;
  };
  // 850 x 1100 px at 100 dpi gives 612 x 792 pt. 2835 pixels per metre is about 72 dpi, so the BMP
  // comes out near 30 x 20 pt. Only the colour JPEG is embedded byte for byte; the others are
  // re-encoded.
  const std::vector<TCase> Cases = {
      {"colour JPEG, 100 dpi", ColourJpeg, 612.0, 792.0, true},
      {"PNG, 300 dpi", ReadFileBytes(PngFile), 144.0, 72.0, false},
      {"grey JPEG, no density", test::ReadFixture("sample.jpg"), 36.0, 18.0, false},
      {"BMP, 2835 pixels per metre", EncodeBmp(PatternBitmap(30, 20, 5)), 30 * 72 / (2835 * 0.0254),
       20 * 72 / (2835 * 0.0254), false},
  };
  AcceptWithId(9);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Lines.clear();
    const size_t Before = Sent().size();
    // The page count of 3 passed in is replaced: a wrapped picture always reports 1 page.
    EXPECT_EQ(Attach(Case.Image, 3), 9);
    const TCreateRequests Requests = Sent();
    ASSERT_EQ(Requests.size(), Before + 1);
    const TCreateScriptImageRequestData& Data = *Requests.back()->RequestData;
    EXPECT_EQ(Data.ContentMimeType, "application/pdf");
    EXPECT_EQ(Data.PageCount, 1);
    ASSERT_EQ(PdfPageCount(Data.ScriptImage), 1);
    EXPECT_NEAR(PdfPageSize(Data.ScriptImage).Width, Case.WidthPt, 0.01);
    EXPECT_NEAR(PdfPageSize(Data.ScriptImage).Height, Case.HeightPt, 0.01);
    const std::string Pdf = AsText(Data.ScriptImage);
    EXPECT_EQ(Pdf.find(AsText(Case.Image)) != std::string::npos, Case.AsItIs);
    // Whatever the source, the page's DeviceRGB image is a three-component JPEG.
    const size_t Jpeg = Pdf.find("stream\n\xFF\xD8\xFF");
    ASSERT_NE(Jpeg, std::string::npos);
    EXPECT_EQ(ReadImageInfo(TBytes(Data.ScriptImage.begin() + static_cast<long>(Jpeg) + 7,
                                   Data.ScriptImage.end()))
                  .JpegComponents,
              3);
    ASSERT_EQ(Lines.size(), 2u);
    EXPECT_EQ(Lines[0], Format("script image picture of %d bytes wrapped as a one-page PDF of %d "
                               "bytes",
                               Case.Image.size(), Data.ScriptImage.size()));
    EXPECT_EQ(Lines[1], Format("script image accepted id=9 for patient 12 (%d bytes, 1 page(s), "
                               "application/pdf)",
                               Data.ScriptImage.size()));
  }
}

TEST_F(KrollImageAttach, PictureAboveTheLimitIsNotSent) {
  TBytes Jpeg = EncodeJpeg(PatternBitmap(64, 64, 2), 80);
  // Zero bytes after the end-of-image marker bring the size one byte over the limit. A picture
  // cannot be compacted, so the line names "source is not a PDF" and nothing is sent.
  Jpeg.resize(3000001, 0);  // bytes after the end-of-image marker
  EXPECT_EQ(Attach(Jpeg), 0);
  EXPECT_EQ(Lines, std::vector<std::string>{
                       "script image not sent: 3000001 bytes exceeds safe Kroll attach limit "
                       "3000000 bytes and could not be compacted (source is not a PDF); ToDo will "
                       "be created without attached fax image"});
  EXPECT_TRUE(Server->Frames().empty());
}

}  // namespace orv
