#pragma once
// A scanned page the short way. A fax page is usually one bilevel or grey image filling
// the whole page and nothing else; such a page is drawn by decoding the image once and
// scaling it to the page's pixel size, instead of rasterising and compositing the page.
// Works on poppler's document model; the caller holds PdfiumLock.

#include <cstdint>
#include <functional>
#include <memory>

#include "intake/Bitmap.h"

class PDFDoc;

namespace orv {

// Page PageIndex (0-based) of Document drawn as Width x Height pixels (grey, R = G = B)
// when the page qualifies, nullptr otherwise (the caller then renders it as usual). It
// qualifies when: it is not rotated and has no annotations; its content is nothing but
// q, Q and cm operators around one Do of an image XObject placed upright over exactly
// the crop box; the image is DeviceGray at 1 or 8 bits per component, with no mask or
// soft mask and the default or inverted Decode array.
std::unique_ptr<TBitmap> DrawSingleImagePage(PDFDoc& Document, int PageIndex, int Width,
                                             int Height);

// Receives a drawn page's rows, top to bottom: Width grey levels each, valid for the call.
using TGreyRowSink = std::function<void(const uint8_t* Grey)>;

// The same page as DrawSingleImagePage draws it (each pixel's R = G = B is the level
// here), handed to Sink one row at a time; false, with no row handed, when the page does
// not qualify. A page whose image is exactly Width x Height is never held whole.
bool DrawSingleImagePageRows(PDFDoc& Document, int PageIndex, int Width, int Height,
                             const TGreyRowSink& Sink);

}  // namespace orv
