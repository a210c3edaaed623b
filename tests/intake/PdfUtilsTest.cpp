/*
 * Checks text extraction from PDF bytes: page text comes back in page order with no form-feed
 * separators, empty input and textless pages give empty text, and unreadable or oversized
 * documents raise with exact messages. TextError turns whatever the call raises into a string a
 * test can compare.
 */
#include <gtest/gtest.h>

#include "GeneratedDocuments.h"
#include "ImagingTestSupport.h"
#include "intake/PDFSupport.h"
#include "intake/PdfUtils.h"

namespace orv {

using test::ReadFixture;

namespace {

// [inference] max_pages at its default.
constexpr int kMaxPages = 50;

// Returns the exception text, or "(nothing raised)" when the call returns normally, so one
// equality check covers both outcomes; the extracted text itself is discarded.
std::string TextError(const TBytes& Data, int MaxPages = kMaxPages) {
  try {
    ExtractPdfText(Data, MaxPages);
  } catch (const std::exception& Error) {
    return Error.what();
  }
  return "(nothing raised)";
}

}  // namespace

TEST(PdfUtils, ExtractsEveryPageInOrder) {
  // Works whether or not the library was marked initialised.
  FinalizePDFium();
  const std::string Text = ExtractPdfText(ReadFixture("text2.pdf"), kMaxPages);
  const size_t First = Text.find("Orvanta page one");
  const size_t Drug = Text.find("Amoxicillin 500 mg");
  const size_t Second = Text.find("Second page");
  ASSERT_NE(First, std::string::npos) << Text;
  ASSERT_NE(Drug, std::string::npos) << Text;
  ASSERT_NE(Second, std::string::npos) << Text;
  EXPECT_LT(First, Drug);
  EXPECT_LT(Drug, Second);
  EXPECT_EQ(Text.find('\f'), std::string::npos);  // no page separators of the library's own
  InitializePDFium();
}

TEST(PdfUtils, EmptyInputAndPagesWithoutText) {
  EXPECT_EQ(ExtractPdfText({}, kMaxPages), "");
  EXPECT_EQ(ExtractPdfText(ReadFixture("empty.pdf"), kMaxPages), "");
  EXPECT_EQ(ExtractPdfText(ReadFixture("rotated.pdf"), kMaxPages), "");
}

TEST(PdfUtils, UnreadableDocumentsRaise) {
  EXPECT_EQ(TextError(ReadFixture("damaged.pdf")), kPdfDamaged);
  EXPECT_EQ(TextError(ReadFixture("encrypted.pdf")), kPdfEncrypted);
  const std::string Junk = "not a PDF at all";
  EXPECT_EQ(TextError(TBytes(Junk.begin(), Junk.end())), kPdfDamaged);
}

// The limit is inclusive: 50 pages at a limit of 50 are read, while 5000 at 50 and 2 at 1 raise
// with both the page count and the limit in the message.
TEST(PdfUtils, DocumentsAboveMaxPagesAreNotRead) {
  EXPECT_EQ(TextError(test::BlankPagesPdf(5000, 612, 792)),
            "PDF has 5000 pages, above [inference] max_pages 50");
  EXPECT_EQ(TextError(ReadFixture("text2.pdf"), 1),
            "PDF has 2 pages, above [inference] max_pages 1");
  EXPECT_EQ(TextError(test::BlankPagesPdf(50, 612, 792)), "(nothing raised)");
}

}  // namespace orv
