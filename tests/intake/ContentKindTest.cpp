// Telling what a file holds from its first bytes, whatever its name says.

#include <gtest/gtest.h>

#include <string>

#include "intake/ContentKind.h"
#include "intake/ImagingTestSupport.h"

namespace orv {

namespace {

// Both overloads pass a pointer and a length straight to SniffContentKind, so the empty string
// case reaches it as length zero.
TContentKind KindOf(const TBytes& Bytes) { return SniffContentKind(Bytes.data(), Bytes.size()); }

TContentKind KindOf(const std::string& Text) {
  // The cast lets text literals carrying NUL and high bytes such as \xFF be sniffed byte for byte.
  return SniffContentKind(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
}

// Builds 58 bytes: "BM", twelve zero bytes, InfoSize as a 32-bit little-endian value at offset 14,
// then 40 zero bytes; for example, 40 yields 28 00 00 00 at offsets 14 to 17.
std::string BmpHead(uint32_t InfoSize) {
  std::string Head = "BM" + std::string(12, '\0');
  // The shift binds tighter than the mask, so each pass takes the next byte, low byte first.
  for (int Shift = 0; Shift < 32; Shift += 8) Head += static_cast<char>(InfoSize >> Shift & 0xFF);
  return Head + std::string(40, '\0');
}

}  // namespace

TEST(ContentKind, KnowsEachKindByItsRealFiles) {
  const struct {
    const char* Fixture;
    TContentKind Kind;
  } Cases[] = {{"text2.pdf", TContentKind::Pdf},
               {"fax_g4.tif", TContentKind::Tiff},
               {"sample.jpg", TContentKind::Jpeg},
               {"alpha.png", TContentKind::Png},
               {"sample.bmp", TContentKind::Bmp}};
  for (const auto& Case : Cases)
    EXPECT_EQ(KindOf(test::ReadFixture(Case.Fixture)), Case.Kind) << Case.Fixture;
}

// Truncated signatures, "II\0*" with mismatched byte order, a "BM" text and an info size of 41
// show that a prefix alone is not enough.
TEST(ContentKind, TellsHeadersFromLookAlikes) {
  const std::string Pdf = "%PDF-1.4\n";
  const struct {
    std::string Bytes;
    TContentKind Kind;
  } Cases[] = {
      {"", TContentKind::Unknown},
      {"Please refill my prescription.\n", TContentKind::Unknown},
      {std::string("II*\0", 4), TContentKind::Tiff},
      {std::string("MM\0*", 4), TContentKind::Tiff},
      {std::string("II\0*", 4), TContentKind::Unknown},
      {"\xFF\xD8\xFF\xE0", TContentKind::Jpeg},
      {"\xFF\xD8", TContentKind::Unknown},
      {"\x89PNG\r\n\x1A\n", TContentKind::Png},
      {"\x89PNG\r\n", TContentKind::Unknown},
      {BmpHead(40), TContentKind::Bmp},
      {BmpHead(12), TContentKind::Bmp},
      {"BMW service reminder for the pharmacy van", TContentKind::Unknown},
      {BmpHead(41), TContentKind::Unknown},
      {Pdf, TContentKind::Pdf},
      {"%PDF", TContentKind::Unknown},
      // Readers accept bytes before the header within the first kilobyte, not later.
      {std::string(1000, ' ') + Pdf, TContentKind::Pdf},
      {std::string(1024, ' ') + Pdf, TContentKind::Unknown},
  };
  // On failure the input itself is printed, raw bytes included.
  for (const auto& Case : Cases) EXPECT_EQ(KindOf(Case.Bytes), Case.Kind) << Case.Bytes;
}

}  // namespace orv
