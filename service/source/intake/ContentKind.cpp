/*
 * Classifies a buffer by its leading bytes alone and keeps no state: fixed signatures at offset 0
 * are tried first, then a PDF marker anywhere in the clipped window.
 */
#include "intake/ContentKind.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace orv {

namespace {

bool StartsWith(const uint8_t* Data, size_t Size, std::initializer_list<uint8_t> Magic) {
  return Size >= Magic.size() && std::equal(Magic.begin(), Magic.end(), Data);
}

// "BM" alone is too weak (a text may begin so): the info header's size field must name one
// of the header versions that exist.
bool IsBmpHeader(const uint8_t* Data, size_t Size) {
  if (Size < 18 || Data[0] != 'B' || Data[1] != 'M') return false;
  // The info header's size is read little-endian from offsets 14 to 17, just after the 14-byte
  // file header; bytes 28 00 00 00 read as 40, a known size.
  const uint32_t HeaderSize = uint32_t{Data[14]} | uint32_t{Data[15]} << 8 |
                              uint32_t{Data[16]} << 16 | uint32_t{Data[17]} << 24;
  for (uint32_t Known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
    if (HeaderSize == Known) return true;
  return false;
}

}  // namespace

TContentKind SniffContentKind(const uint8_t* Data, size_t Size) {
  // Clipping first bounds the PDF search to 1024 bytes however large the file is.
  Size = std::min(Size, kContentSniffBytes);
  if (Size == 0) return TContentKind::Unknown;
  if (StartsWith(Data, Size, {'I', 'I', 0x2A, 0x00}) ||
      StartsWith(Data, Size, {'M', 'M', 0x00, 0x2A}))
    return TContentKind::Tiff;
  if (StartsWith(Data, Size, {0xFF, 0xD8, 0xFF})) return TContentKind::Jpeg;
  if (StartsWith(Data, Size, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}))
    return TContentKind::Png;
  if (IsBmpHeader(Data, Size)) return TContentKind::Bmp;
  // Searched only after every signature check, so an image whose first bytes happen to contain
  // "%PDF-" keeps its own kind.
  const std::string_view Head(reinterpret_cast<const char*>(Data), Size);
  if (Head.find("%PDF-") != std::string_view::npos) return TContentKind::Pdf;
  return TContentKind::Unknown;
}

}  // namespace orv
