#pragma once
// Documents made in memory by the tests that need more pages or frames, or larger pages,
// than a committed fixture should hold: a few bytes a page, generated at run time.

#include <cstdint>
#include <string>

#include "core/MiscUtils.h"
#include "core/StrFormat.h"

namespace orv::test {

// A PDF of Pages empty pages of WidthPt x HeightPt points, some 60 bytes a page.
inline TBytes BlankPagesPdf(int Pages, double WidthPt, double HeightPt) {
  std::string Out = "%PDF-1.4\n";
  std::string Xref;
  auto Object = [&](int Number, const std::string& Body) {
    Xref += Format("%010d 00000 n \n", Out.size());
    Out += Format("%d 0 obj\n%s\nendobj\n", Number, Body);
  };
  std::string Kids;
  for (int Page = 0; Page < Pages; ++Page) Kids += Format("%d 0 R ", Page + 3);
  Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  Object(2, Format("<< /Type /Pages /Kids [ %s] /Count %d >>", Kids, Pages));
  const std::string Page =
      Format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.0f %.0f] >>", WidthPt, HeightPt);
  for (int Index = 0; Index < Pages; ++Index) Object(Index + 3, Page);
  const size_t XrefAt = Out.size();
  Out += Format("xref\n0 %d\n0000000000 65535 f \n", Pages + 3) + Xref;
  Out += Format("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", Pages + 3, XrefAt);
  return TBytes(Out.begin(), Out.end());
}

// A little-endian TIFF of Frames frames, each one white bilevel pixel; 114 bytes a frame.
inline TBytes BlankFramesTiff(int Frames) {
  TBytes Out;
  auto Put16 = [&Out](uint32_t Value) {
    Out.insert(Out.end(), {uint8_t(Value), uint8_t(Value >> 8)});
  };
  auto Put32 = [&](uint32_t Value) {
    Put16(Value & 0xFFFF);
    Put16(Value >> 16);
  };
  constexpr uint32_t kPixelAt = 8;
  constexpr uint32_t kFirstFrameAt = 10;
  constexpr uint32_t kFrameSize = 2 + 9 * 12 + 4;
  Out.insert(Out.end(), {'I', 'I'});
  Put16(42);
  Put32(kFirstFrameAt);
  Out.insert(Out.end(), {0x00, 0x00});  // the pixel (white when 0 is white) and a pad byte
  for (int Frame = 0; Frame < Frames; ++Frame) {
    Put16(9);
    auto Short = [&](uint16_t Tag, uint16_t Value) {
      Put16(Tag);
      Put16(3);
      Put32(1);
      Put16(Value);
      Put16(0);
    };
    Short(256, 1);  // width
    Short(257, 1);  // height
    Short(258, 1);  // bits per sample
    Short(259, 1);  // no compression
    Short(262, 0);  // 0 is white
    Put16(273);     // strip offset
    Put16(4);
    Put32(1);
    Put32(kPixelAt);
    Short(277, 1);  // samples per pixel
    Short(278, 1);  // rows per strip
    Short(279, 1);  // strip byte count
    const bool Last = Frame + 1 == Frames;
    Put32(Last ? 0 : kFirstFrameAt + kFrameSize * static_cast<uint32_t>(Frame + 1));
  }
  return Out;
}

}  // namespace orv::test
