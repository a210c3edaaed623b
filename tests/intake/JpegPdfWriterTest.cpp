/*
 * Checks that BuildJpegPdf wraps encoded JPEG frames in a PDF laid out as a catalog (object 1), a
 * page tree (object 2), then a page, a content stream and an image XObject for each page, followed
 * by a cross-reference table and a trailer. Golden strings pin the exact bytes and offsets. A
 * three-page case checks every xref entry against the object it points to, and a locale case
 * checks that point sizes keep a decimal point. Rendered output is checked through TPdfDocument
 * under PdfiumLock and by running qpdf --check on a written file.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <mutex>
#include <string>

#include "ImagingTestSupport.h"
#include "TestSupport.h"
#include "intake/Bitmap.h"
#include "intake/JpegPdfWriter.h"
#include "intake/PDFSupport.h"
#include "platform/ProcessRunner.h"

namespace orv {

namespace {

// Copies the bytes into a std::string so whole documents, binary bytes included, can be compared
// and searched with string operations.
std::string AsText(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

TBytes Bytes(std::string_view Text) { return TBytes(Text.begin(), Text.end()); }

// A 1728 x 2200 fax frame at 204 x 196 dpi.
TPdfPage FaxPage(TBytes Jpeg) {
  // Points are pixels * 72 / dpi: 1728 * 72 / 204 = 609.88 and 2200 * 72 / 196 = 808.16 once
  // written with two decimals, the MediaBox and cm values in the golden output.
  return TPdfPage{std::move(Jpeg), 1728, 2200, 1728 * 72.0 / 204, 2200 * 72.0 / 196};
}

}  // namespace

TEST(JpegPdfWriter, OnePageByteForByte) {
  // The contents /Length 37 is the 36 characters of the drawing operators plus the newline before
  // endstream, while the image /Length 4 counts only the four data bytes. startxref 516 is the
  // offset of the "xref" line.
  const std::string Expected =
      "%PDF-1.4\n"
      "%\xE2\xE3\xCF\xD3\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [ 3 0 R ] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 609.88 808.16] /Resources << /XObject "
      "<< /Im0 5 0 R >> >> /Contents 4 0 R >>\nendobj\n"
      "4 0 obj\n<< /Length 37 >>\nstream\nq 609.88 0 0 808.16 0 0 cm /Im0 Do Q\nendstream\nendobj\n"
      "5 0 obj\n<< /Type /XObject /Subtype /Image /Width 1728 /Height 2200 /ColorSpace /DeviceRGB "
      "/BitsPerComponent 8 /Filter /DCTDecode /Length 4 >>\nstream\nJPEG\nendstream\nendobj\n"
      "xref\n0 6\n"
      "0000000000 65535 f \n"
      "0000000015 00000 n \n"
      "0000000064 00000 n \n"
      "0000000123 00000 n \n"
      "0000000259 00000 n \n"
      "0000000345 00000 n \n"
      "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n516\n%EOF\n";
  EXPECT_EQ(AsText(BuildJpegPdf({FaxPage(Bytes("JPEG"))})), Expected);
}

TEST(JpegPdfWriter, ObjectsAndCrossReferenceOfThreePages) {
  // The third page is given no bytes at all, so the output must include a zero-length image
  // stream.
  const std::string Pdf =
      AsText(BuildJpegPdf({FaxPage(Bytes("A")), FaxPage(Bytes("BB")), FaxPage({})}));
  // Each page takes three object numbers starting at 3, so the page objects are 3, 6 and 9, and
  // /Size 12 counts objects 0 through 11.
  EXPECT_NE(Pdf.find("<< /Type /Pages /Kids [ 3 0 R 6 0 R 9 0 R ] /Count 3 >>"), std::string::npos);
  EXPECT_NE(Pdf.find("trailer\n<< /Size 12 /Root 1 0 R >>\n"), std::string::npos);
  EXPECT_NE(Pdf.find("/Length 0 >>\nstream\n\nendstream"), std::string::npos);  // empty JPEG

  const size_t StartXref = Pdf.rfind("startxref\n");
  ASSERT_NE(StartXref, std::string::npos);
  // 10 is the length of "startxref\n"; stoul stops at the following newline, so only the offset is
  // parsed.
  const size_t Xref = std::stoul(Pdf.substr(StartXref + 10));
  ASSERT_EQ(Pdf.compare(Xref, 10, "xref\n0 12\n"), 0);
  // Twelve entries of exactly 20 bytes; each "n" entry points at its object's first byte.
  const size_t Entries = Xref + 10;
  EXPECT_EQ(Pdf.substr(Entries, 20), "0000000000 65535 f \n");
  for (int Object = 1; Object <= 11; ++Object) {
    // Entry k starts 20 * k bytes into the table, after the free entry for object 0.
    const std::string Entry = Pdf.substr(Entries + 20 * static_cast<size_t>(Object), 20);
    ASSERT_EQ(Entry.substr(10), " 00000 n \n") << Entry;
    const size_t Offset = std::stoul(Entry.substr(0, 10));
    const std::string Head = std::to_string(Object) + " 0 obj\n";
    // The offset must land exactly on "N 0 obj\n", not merely somewhere near the object.
    EXPECT_EQ(Pdf.compare(Offset, Head.size(), Head), 0) << "object " << Object;
  }
  // The trailer must follow the twelfth entry directly, with no gap or extra entry.
  EXPECT_EQ(Pdf.compare(Entries + 20 * 12, 8, "trailer\n"), 0);
  EXPECT_EQ(Pdf.substr(Pdf.size() - 5), "%EOF\n");
}

TEST(JpegPdfWriter, PointsKeepTwoDecimalsWhateverTheLocale) {
  // 850 * 72 / 100 = 612 and 1100 * 72 / 100 = 792, so the expected sizes are the exact "612.00"
  // and "792.00".
  const TPdfPage Page{Bytes("x"), 850, 1100, 850 * 72.0 / 100, 1100 * 72.0 / 100};
  // Where a locale with a decimal comma exists, printf would write "612,00" under it.
  const char* Previous = std::setlocale(LC_NUMERIC, nullptr);
  // The string returned by setlocale can be overwritten by the next setlocale call, so the name is
  // copied before any switch.
  const std::string Saved = Previous ? Previous : "C";
  // If neither locale is installed, Comma stays false and the build runs under the saved locale;
  // the test still passes and logs that at the end.
  const bool Comma =
      std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  const std::string Pdf = AsText(BuildJpegPdf({Page}));
  // The locale is restored straight after the build so the rest of the test process is not left
  // with a decimal comma.
  std::setlocale(LC_NUMERIC, Saved.c_str());
  EXPECT_NE(Pdf.find("/MediaBox [0 0 612.00 792.00]"), std::string::npos);
  EXPECT_NE(Pdf.find("stream\nq 612.00 0 0 792.00 0 0 cm /Im0 Do Q\nendstream"), std::string::npos);
  EXPECT_EQ(FormatPdfPoints(808.1632653), "808.16");
  EXPECT_EQ(FormatPdfPoints(0.005), "0.01");
  if (!Comma) GTEST_LOG_(INFO) << "no decimal-comma locale installed; checked under " << Saved;
}

TEST(JpegPdfWriter, RefusesAnEmptyPageList) {
  // Only a std::runtime_error with exactly this message passes; any other exception type
  // propagates and fails the test.
  try {
    BuildJpegPdf({});
    FAIL() << "nothing raised";
  } catch (const std::runtime_error& Error) {
    EXPECT_STREQ(Error.what(), "compact PDF has no pages");
  }
}

TEST(JpegPdfWriter, OutputOpensInPopplerAndPassesQpdfCheck) {
  TBitmap Frame(1728, 2200);
  // Zeroes every byte of rows 200..259 across the full stride, giving a black band across the
  // frame.
  for (int Y = 200; Y < 260; ++Y) std::fill(Frame.Row(Y), Frame.Row(Y) + Frame.Stride(), 0);
  // Quality 85; the same encoded bytes are used for both pages.
  const TBytes Jpeg = EncodeJpeg(Frame, 85);
  const TBytes Pdf = BuildJpegPdf({FaxPage(Jpeg), FaxPage(Jpeg)});

  {
    std::lock_guard<std::mutex> Guard(PdfiumLock);
    const auto Document = TPdfDocument::OpenBytes(Pdf);
    ASSERT_EQ(Document->PageCount(), 2);
    EXPECT_NEAR(Document->PageSize(1).Width, 609.88, 1e-9);
    EXPECT_NEAR(Document->PageSize(1).Height, 808.16, 1e-9);
    // At 72 dpi one pixel is one point, so the page is about 610 x 808 pixels and the band maps to
    // rows 808.16 * 200 / 2200 = 73.5 through 808.16 * 260 / 2200 = 95.5. Row 75 lies inside it
    // and row 400 well below it.
    const auto Page = Document->RenderPage(0, 72, false);
    ASSERT_TRUE(Page);
    // The black band at rows 200..259 of 2200 sits at about 6 to 12 percent of the page.
    EXPECT_LT(Page->Pixel(300, 75)[0], 64);
    EXPECT_GT(Page->Pixel(300, 400)[0], 240);
  }

  // qpdf reads a file, so the PDF is written into a temporary directory first.
  test::TTempDir Dir;
  const std::string File = Dir.File("pages.pdf");
  WritePrivateFile(File, Pdf);
  TProcessOptions Check;
  Check.Args = {"qpdf", "--check", File};
  Check.TimeoutMs = 30000;
  const TProcessResult Result = RunProcess(Check);
  // Started is false when qpdf could not be launched at all; ErrorText says why.
  ASSERT_TRUE(Result.Started) << Result.ErrorText;
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output << Result.ErrorOutput;
  EXPECT_NE(Result.Output.find("No syntax or stream encoding errors"), std::string::npos)
      << Result.Output;
}

// The same document as written out by hand from the layout: catalog, page tree, then page,
// contents and image objects per page, the cross-reference table and the trailer.
TEST(JpegPdfWriter, RealJpegPagesByteForByteOpenInPopplerAndPassQpdfCheck) {
  const std::string Jpeg = AsText(test::ReadFixture("rgb.jpg"));  // 24 x 16, 297 bytes
  // The golden offsets below depend on this exact fixture length.
  ASSERT_EQ(Jpeg.size(), 297u);
  const std::string Head =
      "%PDF-1.4\n"
      "%\xE2\xE3\xCF\xD3\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  // Page text from /Resources onwards, shared by both cases; only the page object prefix before it
  // differs.
  const std::string FirstPage =
      " /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>\nendobj\n"
      "4 0 obj\n<< /Length 35 >>\nstream\nq 18.00 0 0 12.00 0 0 cm /Im0 Do Q\nendstream\nendobj\n"
      "5 0 obj\n<< /Type /XObject /Subtype /Image /Width 24 /Height 16 /ColorSpace /DeviceRGB "
      "/BitsPerComponent 8 /Filter /DCTDecode /Length 297 >>\nstream\n" +
      Jpeg + "\nendstream\nendobj\n";
  const std::string OnePage =
      Head + "2 0 obj\n<< /Type /Pages /Kids [ 3 0 R ] /Count 1 >>\nendobj\n" +
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 18.00 12.00]" + FirstPage +
      "xref\n0 6\n"
      "0000000000 65535 f \n"
      "0000000015 00000 n \n"
      "0000000064 00000 n \n"
      "0000000123 00000 n \n"
      "0000000257 00000 n \n"
      "0000000341 00000 n \n"
      "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n803\n%EOF\n";
  // Object 3 moves from offset 123 to 129 because the Kids array gains the six characters " 6 0
  // R". The second content /Length 34 is 33 operator characters plus the newline.
  const std::string TwoPages =
      Head + "2 0 obj\n<< /Type /Pages /Kids [ 3 0 R 6 0 R ] /Count 2 >>\nendobj\n" +
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 18.00 12.00]" + FirstPage +
      "6 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 11.52 7.68] /Resources << /XObject "
      "<< /Im0 8 0 R >> >> /Contents 7 0 R >>\nendobj\n"
      "7 0 obj\n<< /Length 34 >>\nstream\nq 11.52 0 0 7.68 0 0 cm /Im0 Do Q\nendstream\nendobj\n"
      "8 0 obj\n<< /Type /XObject /Subtype /Image /Width 24 /Height 16 /ColorSpace /DeviceRGB "
      "/BitsPerComponent 8 /Filter /DCTDecode /Length 297 >>\nstream\n" +
      Jpeg +
      "\nendstream\nendobj\n"
      "xref\n0 9\n"
      "0000000000 65535 f \n"
      "0000000015 00000 n \n"
      "0000000064 00000 n \n"
      "0000000129 00000 n \n"
      "0000000263 00000 n \n"
      "0000000347 00000 n \n"
      "0000000809 00000 n \n"
      "0000000942 00000 n \n"
      "0000001025 00000 n \n"
      "trailer\n<< /Size 9 /Root 1 0 R >>\nstartxref\n1487\n%EOF\n";
  // 96 dpi, then 150 dpi.
  const TPdfPage Large{Bytes(Jpeg), 24, 16, 24 * 72.0 / 96, 16 * 72.0 / 96};
  // 24 * 72 / 96 = 18 x 12 points; 24 * 72 / 150 = 11.52 x 7.68 points.
  const TPdfPage Small{Bytes(Jpeg), 24, 16, 24 * 72.0 / 150, 16 * 72.0 / 150};

  test::TTempDir Dir;
  struct TCase {
    std::vector<TPdfPage> Pages;
    std::string Expected;
  };
  for (const TCase& Case : {TCase{{Large}, OnePage}, TCase{{Large, Small}, TwoPages}}) {
    // Labels any failure with the page count of the case.
    SCOPED_TRACE(Case.Pages.size());
    const TBytes Pdf = BuildJpegPdf(Case.Pages);
    ASSERT_EQ(AsText(Pdf), Case.Expected);
    {
      // InitializePDFium is called before the lock is taken, on every iteration.
      ASSERT_TRUE(InitializePDFium());
      std::lock_guard<std::mutex> Guard(PdfiumLock);
      const auto Document = TPdfDocument::OpenBytes(Pdf);
      ASSERT_EQ(Document->PageCount(), static_cast<int>(Case.Pages.size()));
      // The first page is Large in both cases, so it is 18 points wide each time.
      EXPECT_NEAR(Document->PageSize(0).Width, 18.0, 1e-9);
      // 18 points at 96 dpi is 18 * 96 / 72 = 24 pixels, the fixture's own width.
      const auto Page = Document->RenderPage(0, 96, false);
      ASSERT_TRUE(Page);
      ASSERT_EQ(Page->Width(), 24);
      // Rows 3 and 12 of 16 lie in the top and bottom halves of the picture.
      EXPECT_GT(Page->Pixel(12, 3)[0], 200);  // orange above
      EXPECT_LT(Page->Pixel(12, 12)[0], 60);  // navy below
    }
    // Both cases write the same file name, so the second case overwrites the first file.
    const std::string File = Dir.File("golden.pdf");
    WritePrivateFile(File, Pdf);
    TProcessOptions Check;
    Check.Args = {"qpdf", "--check", File};
    Check.TimeoutMs = 30000;
    const TProcessResult Result = RunProcess(Check);
    ASSERT_TRUE(Result.Started) << Result.ErrorText;
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output << Result.ErrorOutput;
  }
}

}  // namespace orv
