#pragma once
// What a file holds, told by its first bytes rather than by its name: the kinds that
// intake can turn into a document. Stateless; safe on any thread.

#include <cstddef>
#include <cstdint>

namespace orv {

enum class TContentKind { Unknown, Pdf, Tiff, Jpeg, Png, Bmp };

// How many leading bytes SniffContentKind looks at; more are ignored.
inline constexpr size_t kContentSniffBytes = 1024;

// "%PDF-" anywhere in the first 1024 bytes (PDF readers accept bytes before the header),
// TIFF "II*\0" or "MM\0*", JPEG FF D8 FF, the 8-byte PNG signature, or "BM" followed by a
// BMP info header of a known size; Unknown for anything else, an empty file included.
TContentKind SniffContentKind(const uint8_t* Data, size_t Size);

}  // namespace orv
