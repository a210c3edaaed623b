// The stored script image record.

#include <gtest/gtest.h>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.ScriptImage_Unit.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"
#include "kroll/link/WireTestSupport.h"

namespace orv {

TEST(TScriptImage, ContentAndAnnotationsComeBackByteForByte) {
  // Even an empty record writes both byte fields, each as a tag followed by a zero length.
  const TBytes Empty = TScriptImage().Encode();
  const std::string Hex = test::ToHex(Empty);
  EXPECT_NE(Hex.find("3A 00"), std::string::npos);     // ScriptImageData, 7
  // Field 21 needs a two-byte tag: (21 << 3) | 2 = 170, which is AA 01 as a varint.
  EXPECT_NE(Hex.find("AA 01 00"), std::string::npos);  // Annotations, 21

  TScriptImage Image;
  // The data holds 0x00 and 0xFF bytes, so it must travel as raw bytes, not as text that would
  // stop at a zero.
  Image.ScriptImageData = {'%', 'P', 'D', 'F', 0x00, 0xFF, 0x00, 0x0A};
  Image.Annotations = {0x00};
  Image.ContentMimeType = "application/pdf";
  TScriptImage Read;
  Read.Decode(Image.Encode());
  EXPECT_EQ(Read.ScriptImageData, Image.ScriptImageData);
  EXPECT_EQ(Read.Annotations, Image.Annotations);
  EXPECT_EQ(Read.ContentMimeType, "application/pdf");
}

TEST(TScriptImage, ContentTooLargeForOneMessageFailsToEncode) {
  TScriptImage Image;
  // The data alone fills the encode buffer, so with its tag and length prefix the message cannot
  // fit.
  Image.ScriptImageData.assign(kProtoEncodeBufferSize, 0x25);
  EXPECT_THROW(Image.Encode(), std::runtime_error);
  // With the other fields, the tag and the length prefix still inside the limit.
  Image.ScriptImageData.resize(kProtoEncodeBufferSize - 200);
  EXPECT_NO_THROW(Image.Encode());
}

}  // namespace orv
