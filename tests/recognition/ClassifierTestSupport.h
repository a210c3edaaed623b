#pragma once
// Helpers of the page-classifier tests: synthetic page images drawn in code, and a
// template bundle writer mirroring the service's reader (bundles are made elsewhere in
// production; this one exists only for the tests).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "intake/Bitmap.h"
#include "recognition/RxFormClassifier.h"

namespace orv::test {

inline void FillRect(TBitmap& Page, int Left, int Top, int Width, int Height, uint8_t R, uint8_t G,
                     uint8_t B) {
  for (int Y = std::max(Top, 0); Y < std::min(Top + Height, Page.Height()); ++Y)
    for (int X = std::max(Left, 0); X < std::min(Left + Width, Page.Width()); ++X) {
      uint8_t* P = Page.Row(Y) + static_cast<size_t>(X) * 3;
      P[0] = R;
      P[1] = G;
      P[2] = B;
    }
}

inline void FillBlack(TBitmap& Page, int Left, int Top, int Width, int Height) {
  FillRect(Page, Left, Top, Width, Height, 0, 0, 0);
}

// Page written by the format its extension names (.png, .jpg/.jpeg, .bmp); its path.
inline std::string SavePage(const TBitmap& Page, const std::string& Path) {
  const std::string Ext = std::filesystem::path(Path).extension().string();
  TBytes Bytes;
  if (Ext == ".png" || Ext == ".PNG")
    Bytes = EncodePng(Page);
  else if (Ext == ".bmp" || Ext == ".BMP")
    Bytes = EncodeBmp(Page);
  else
    Bytes = EncodeJpeg(Page, 95);
  WritePrivateFile(Path, Bytes);
  return Path;
}

// A two-element template feature whose confidence against any page with a white top-left
// corner is exactly Confidence: such a page's first two feature elements are equal and
// negative, so only the template's angle to (-1, -1) counts.
inline TClassTemplate TemplateAt(int ClassId, double Confidence, const std::string& Name = "t") {
  const double Cos = 2 * Confidence - 1;
  const double Sin = std::sqrt(1 - Cos * Cos);
  return {ClassId,
          Name,
          TemplateClassName(ClassId),
          {(-Cos - Sin) / std::sqrt(2.0), (-Cos + Sin) / std::sqrt(2.0)}};
}

// Little-endian pieces of a bundle payload.
class TBundlePayload {
 public:
  TBundlePayload& I32(int32_t Value) {
    const auto U = static_cast<uint32_t>(Value);
    for (int I = 0; I < 4; ++I) FBytes.push_back(static_cast<uint8_t>(U >> (8 * I)));
    return *this;
  }
  TBundlePayload& String(const std::string& Text) {
    I32(static_cast<int32_t>(Text.size()));
    FBytes.insert(FBytes.end(), Text.begin(), Text.end());
    return *this;
  }
  TBundlePayload& Double(double Value) {
    uint64_t Bits;
    std::memcpy(&Bits, &Value, sizeof Bits);
    for (int I = 0; I < 8; ++I) FBytes.push_back(static_cast<uint8_t>(Bits >> (8 * I)));
    return *this;
  }
  TBundlePayload& Template(const TClassTemplate& Template) {
    I32(Template.ClassId).String(Template.FileName).String(Template.Description);
    I32(static_cast<int32_t>(Template.Feature.size()));
    for (double Value : Template.Feature) Double(Value);
    return *this;
  }
  // The tag, the count and every template.
  static TBundlePayload Of(const TClassTemplates& Templates) {
    TBundlePayload Payload;
    Payload.String("RX_FEATURE_BUNDLE_V1").I32(static_cast<int32_t>(Templates.size()));
    for (const TClassTemplate& Template : Templates) Payload.Template(Template);
    return Payload;
  }
  const TBytes& Bytes() const { return FBytes; }
  TBytes& Bytes() { return FBytes; }

 private:
  TBytes FBytes;
};

// A whole bundle: header, then the payload scrambled with Key and Seed. ChecksumDelta is
// added to the true checksum (to make a damaged one).
inline TBytes WrapBundle(const TBytes& ClearPayload, const std::string& Key,
                         uint32_t Seed = 0x1234ABCD, uint32_t ChecksumDelta = 0) {
  TBytes Bundle = {'R', 'X', 'T', 'P', 'L', '1'};
  const auto Put = [&Bundle](uint32_t Value) {
    for (int I = 0; I < 4; ++I) Bundle.push_back(static_cast<uint8_t>(Value >> (8 * I)));
  };
  TBytes Payload = ClearPayload;
  Put(Seed);
  Put(Fnv1a32(ClearPayload.data(), ClearPayload.size()) + ChecksumDelta);
  Put(static_cast<uint32_t>(Payload.size()));
  ScrambleBundlePayload(Payload, Key, Seed);
  Bundle.insert(Bundle.end(), Payload.begin(), Payload.end());
  return Bundle;
}

inline TBytes MakeBundle(const TClassTemplates& Templates, const std::string& Key) {
  return WrapBundle(TBundlePayload::Of(Templates).Bytes(), Key);
}

}  // namespace orv::test
