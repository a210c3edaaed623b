#pragma once
// The small PDF writer for pages that are whole JPEG pictures: TIFF faxes turned into
// PDFs and script images compacted for Kroll both come out of it. The output is fixed
// byte for byte (object numbering, cross-reference entries, number formats), whatever
// the machine's locale. Stateless; safe on any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "core/MiscUtils.h"

namespace orv {

// One page: a complete JPEG file shown at the page's full size.
struct TPdfPage {
  TBytes Jpeg;
  int32_t WidthPx = 0;
  int32_t HeightPx = 0;
  double WidthPt = 0;  // page size in PDF points (1/72 inch)
  double HeightPt = 0;
};

// A PDF-1.4 document with one page per element, in order. Object 1 is the catalog,
// object 2 the page tree; page i (0-based) uses 3i+3 (page), 3i+4 (contents) and 3i+5
// (image). Raises std::runtime_error "compact PDF has no pages" for an empty list.
TBytes BuildJpegPdf(const std::vector<TPdfPage>& Pages);

// Value with two decimals and a point ("%.2f" under the C locale): 609.88.
std::string FormatPdfPoints(double Value);

}  // namespace orv
