#pragma once
// Attaching a faxed document to its patient in Kroll as a script image. Kroll refuses
// attachments above kKrollAttachLimit bytes, so a larger PDF is first compacted: every
// page rendered again in grey and packed as JPEG pages (intake/JpegPdfWriter), walking
// down a ladder of resolutions and JPEG qualities until the result fits. A JPEG, PNG or
// BMP document is sent as a one-page PDF made from the picture.
//
// Nothing is written to disk: pages are rendered from the bytes in memory. No state of
// its own; calls may overlap on any threads. The PDF library is entered one page at a
// time under PdfiumLock; the Kroll client serialises its own sends.

#include <cstdint>
#include <string>

#include "core/MiscUtils.h"
#include "intake/JpegPdfWriter.h"
#include "kroll/KrollApiUtils.h"

namespace orv {

class TKrollBox;

// The largest attachment Kroll takes: three million bytes (not 3 MiB).
inline constexpr int32_t kKrollAttachLimit = 3000000;

// One page of a compacted PDF: the JPEG page of the writer.
using TCompactPdfPage = TPdfPage;

// Sends Image (a PDF, or a JPEG, PNG or BMP picture, which goes as a one-page PDF) to
// Kroll as the original-prescription script image of PatientId, and returns the new
// script image's id, or 0 when nothing was attached (no bytes, too large even after
// compaction, above [inference] max_pages pages and too large to send as it is, not a
// readable picture, no patient id, no client, a failed send, no or an empty answer, a
// rejection). Every outcome is one line through Log.
//
// ScanDate is a Kroll day count. PageCount is sent as it is for a PDF and as 1 for a
// picture. Raises, leaving nothing behind: EKroll(300) when Box cannot connect, and the
// PDF library's errors during compaction (not loaded, a damaged PDF); the caller treats
// those as a failed send worth retrying.
int32_t AttachScriptImage(TKrollBox* Box, const TBytes& Image, int32_t PageCount,
                          const std::string& Comment, double ScanDate, int32_t PatientId,
                          const KrollLogProc& Log);

// The ladder: 150, 125, 100, 80, 65, 50 and 40 dpi in turn, each at JPEG quality 70, 60,
// 50, 40 and 30 in turn (35 rungs); every page is rendered again on every rung. The
// first rung whose PDF is at most MaxBytes long: true with Pdf and Info
// ("%d page(s), %d dpi, JPEG quality %d, %d bytes") describing it. False with Info
// "source is not a PDF", "PDF has no pages" or, for more than MaxPages pages, "PDF has
// %d pages, above [inference] max_pages %d" (Pdf empty, nothing rendered), or when no
// rung fits (Pdf and Info then those of the last rung, 40 dpi at quality 30). Raises the
// PDF library's errors (kPdfNotInitialized, a damaged or encrypted PDF).
bool CompactPdf(const TBytes& Source, int64_t MaxBytes, int MaxPages, TBytes& Pdf,
                std::string& Info);

// A JPEG, PNG or BMP picture as a one-page PDF (BuildJpegPdf) showing it at the size its
// resolution gives, 200 dpi when it states none. A three-component JPEG goes in as it
// is; anything else is decoded and encoded as a JPEG at quality 85. Raises EImageError
// for data that is not a readable picture.
TBytes ImageToPdf(const TBytes& Image);

}  // namespace orv
