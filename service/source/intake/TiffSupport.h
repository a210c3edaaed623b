#pragma once
// TIFF data (scans, uploads, faxes) turned into PDF: every TIFF frame becomes one page
// that shows the frame as a JPEG at the frame's physical size, written by
// JpegPdfWriter. Stateless; safe on any thread (no PDF library involved).

#include <vector>

#include "core/MiscUtils.h"
#include "intake/JpegPdfWriter.h"

namespace orv {

// More than 3 bytes beginning "II" 0x2A 0x00 (little-endian) or "MM" 0x00 0x2A (big-endian).
bool IsTiffData(const TBytes& Data);

// One page per frame, in frame order: the frame as a JPEG at quality 85 (drawn on white,
// so bilevel and transparent frames come out black on white) and its size in points
// from its resolution, where 1 dpi or less counts as 200. Raises EPageLimitError (see
// PDFSupport.h) "TIFF has %d frames, above [inference] max_pages %d" when there are more
// than MaxFrames frames (counted from the directory chain, before any is decoded);
// std::runtime_error "GDI+ could not decode the TIFF" for data the decoder cannot read,
// "TIFF frame has zero dimensions", and "TIFF frame too large: %d x %d" for a frame
// above kMaxBitmapPixels (checked before decoding it) or, for a frame in a layout read
// through libtiff's RGBA reader, with a single strip or tile that decodes to more than
// 128 MiB. A frame is read a band of rows at a time and encoded as it is read, so a
// frame's pixels are never held whole.
std::vector<TPdfPage> DecodeTiffPages(const TBytes& Data, int MaxFrames);

// The number of frames, counted from the directory chain without decoding any; 0 for
// data that does not open as a TIFF. Never raises.
int CountTiffFrames(const TBytes& Data) noexcept;
// The checks DecodeTiffPages makes before it decodes anything (frame count, each frame's
// size), for every frame, raising the same errors; nothing is decoded.
void CheckTiffFrameSizes(const TBytes& Data, int MaxFrames);

// The PDF of DecodeTiffPages' pages; raises what it raises.
TBytes ConvertTiffToPdf(const TBytes& Data, int MaxFrames);

}  // namespace orv
