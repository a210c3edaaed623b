/*
 * Builds a PDF-1.4 file in one byte buffer, with each page a full JPEG image. Numbers are written
 * with printf's %d and std::to_chars, never %f, so the output does not depend on the locale. The
 * byte offset of each object is recorded before it is written, and those offsets form the
 * cross-reference table at the end.
 */
#include "intake/JpegPdfWriter.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace orv {

namespace {

// Integers only: printf's %d never depends on the locale, unlike %f.
template <class... A>
void AppendF(TBytes& Out, const char* Fmt, A... Args) {
  char Buffer[256];
  // Size counts the characters without the terminating null, so the null is not copied into Out.
  const int Size = std::snprintf(Buffer, sizeof Buffer, Fmt, Args...);
  Out.insert(Out.end(), Buffer, Buffer + Size);
}

void AppendText(TBytes& Out, std::string_view Text) {
  Out.insert(Out.end(), Text.begin(), Text.end());
}

}  // namespace

// std::to_chars with a fixed format ignores the locale, so 612 becomes "612.00".
std::string FormatPdfPoints(double Value) {
  char Buffer[512];
  const auto Result =
      std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::fixed, 2);
  return std::string(Buffer, Result.ptr);
}

TBytes BuildJpegPdf(const std::vector<TPdfPage>& Pages) {
  if (Pages.empty()) throw std::runtime_error("compact PDF has no pages");
  const int Count = static_cast<int>(Pages.size());
  // The catalog and page tree, plus three objects per page: two pages make 8 objects.
  const int Objects = 3 * Count + 2;
  size_t Total = 1024;
  for (const TPdfPage& Page : Pages) Total += Page.Jpeg.size() + 512;
  TBytes Out;
  Out.reserve(Total);
  std::vector<size_t> Offsets;
  Offsets.reserve(static_cast<size_t>(Objects));

  AppendText(Out, "%PDF-1.4\n");
  Out.insert(Out.end(), {0x25, 0xE2, 0xE3, 0xCF, 0xD3, 0x0A});

  // The xref lists offsets in the order they were pushed, so objects must be written in ascending
  // number order.
  Offsets.push_back(Out.size());
  AppendText(Out, "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");

  std::string Kids;
  // Page objects are 3, 6, 9 and so on, matching PageObject below.
  for (int Index = 0; Index < Count; ++Index) Kids += std::to_string(3 * Index + 3) + " 0 R ";
  Offsets.push_back(Out.size());
  AppendText(Out, "2 0 obj\n<< /Type /Pages /Kids [ ");
  AppendText(Out, Kids);
  AppendF(Out, "] /Count %d >>\nendobj\n", Count);

  for (int Index = 0; Index < Count; ++Index) {
    const TPdfPage& Page = Pages[static_cast<size_t>(Index)];
    const int PageObject = 3 * Index + 3;
    const std::string Width = FormatPdfPoints(Page.WidthPt);
    const std::string Height = FormatPdfPoints(Page.HeightPt);

    Offsets.push_back(Out.size());
    AppendF(Out, "%d 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ", PageObject);
    AppendText(Out, Width + " " + Height);
    AppendF(Out, "] /Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>\nendobj\n",
            PageObject + 2, PageObject + 1);

    // Scales the image's unit square to the full page size, in points.
    const std::string Content = "q " + Width + " 0 0 " + Height + " 0 0 cm /Im0 Do Q\n";
    Offsets.push_back(Out.size());
    AppendF(Out, "%d 0 obj\n<< /Length %d >>\nstream\n", PageObject + 1,
            static_cast<int>(Content.size()));
    AppendText(Out, Content);
    AppendText(Out, "endstream\nendobj\n");

    Offsets.push_back(Out.size());
    AppendF(
        Out,
        "%d 0 obj\n<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n",
        PageObject + 2, Page.WidthPx, Page.HeightPx, static_cast<int>(Page.Jpeg.size()));
    Out.insert(Out.end(), Page.Jpeg.begin(), Page.Jpeg.end());
    // The newline before endstream lies outside /Length, which counts only the JPEG bytes.
    AppendText(Out, "\nendstream\nendobj\n");
  }

  const size_t Xref = Out.size();
  // Entry 0 is the free head of the list, so two pages give "0 9".
  AppendF(Out, "xref\n0 %d\n", Objects + 1);
  AppendText(Out, "0000000000 65535 f \n");
  // Each entry is ten zero-padded digits and ends in a space and newline, keeping it 20 bytes
  // long.
  for (size_t Offset : Offsets) AppendF(Out, "%.10zu 00000 n \n", Offset);
  AppendF(Out, "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%zu\n%%EOF\n", Objects + 1, Xref);
  return Out;
}

}  // namespace orv
