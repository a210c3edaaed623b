#pragma once
// The small picture of a document that the viewer lists: at most 160 x 210 pixels,
// never larger than its source, on white, JPEG quality 58; a PDF's first page in grey,
// an image in its colours. Safe on any number of threads at once: at most two thumbnails
// are drawn at a time (the others wait), the PDF step runs under PdfiumLock and every
// call has its own temporary file.

#include <memory>
#include <string>

#include "core/MiscUtils.h"
#include "intake/Bitmap.h"

namespace orv {

// The thumbnail's JPEG bytes, or empty when none could be made; never raises for a bad
// document (the reason goes to the debug log).
TBytes MakeThumbnail(const TBytes& Data, const std::string& DocumentId);

// More than 3 bytes, the first four "%PDF".
bool IsPdfData(const TBytes& Data);

// Page 1 of a PDF rendered at 45 dpi in grey. Raises on failure.
TBytes PdfThumbnail(const TBytes& Data, const std::string& DocumentId);
// A JPEG, PNG or BMP picture, reduced while it is decoded (see DecodeImageReduced).
// Raises on failure.
TBytes ImageThumbnail(const TBytes& Data);

// False when a side is 0 or less; else true with the thumbnail's size in Width, Height.
bool FitThumbnailSize(int SourceWidth, int SourceHeight, int& Width, int& Height);
// Picture stretched onto a white bitmap of the fitted size; nullptr when it does not fit.
std::unique_ptr<TBitmap> MakeScaledThumbnail(const TBitmap& Picture);
TBytes BitmapToJpegBytes(const TBitmap& Bitmap);

}  // namespace orv
