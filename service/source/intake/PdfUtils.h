#pragma once
// Text of a PDF held in memory, for the document pipeline and the viewer's upload.
// Safe on any thread: the work runs under PdfiumLock.

#include <string>

#include "core/MiscUtils.h"

namespace orv {

// The text of every page, in page order, joined with nothing between them (UTF-8).
// Empty input gives the empty text without touching the library. A document that
// cannot be opened raises EPdfError (damaged, or protected by a password); one of more
// than MaxPages pages raises EPageLimitError before any page is read.
std::string ExtractPdfText(const TBytes& Data, int MaxPages);

}  // namespace orv
