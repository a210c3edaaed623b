/*
 * Extracts a PDF's text from memory while holding PdfiumLock. The page limit is checked before any
 * page is read, then each page's text is appended in page order.
 */
#include "intake/PdfUtils.h"

#include <mutex>

#include "intake/PDFSupport.h"

namespace orv {

std::string ExtractPdfText(const TBytes& Data, int MaxPages) {
  if (Data.empty()) return {};
  std::lock_guard<std::mutex> Guard(PdfiumLock);
  const auto Document = TPdfDocument::OpenBytes(Data);
  CheckPdfPageLimit(Document->PageCount(), MaxPages);
  std::string Text;
  for (int Page = 0; Page < Document->PageCount(); ++Page) Text += Document->PageText(Page);
  return Text;
}

}  // namespace orv
