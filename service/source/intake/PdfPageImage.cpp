#include "intake/PdfPageImage.h"

#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Parser.h>
#include <poppler/Stream.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orv {

namespace {

using TMatrix = std::array<double, 6>;

// Offsets off the crop box, in points, still taken as the same edge: far below a pixel
// at any resolution a fax is read at, and above the rounding of writers' decimals.
constexpr double kEdgeTolerance = 0.05;

// The six operands of cm; false unless they are six numbers.
bool ReadMatrix(const std::vector<Object>& Operands, TMatrix& Matrix) {
  if (Operands.size() != 6) return false;
  for (size_t I = 0; I < 6; ++I) {
    if (!Operands[I].isNum()) return false;
    Matrix[I] = Operands[I].getNum();
  }
  return true;
}

// Matrix applied before Current, as cm concatenates.
TMatrix Concat(const TMatrix& M, const TMatrix& C) {
  return {M[0] * C[0] + M[1] * C[2],        M[0] * C[1] + M[1] * C[3],
          M[2] * C[0] + M[3] * C[2],        M[2] * C[1] + M[3] * C[3],
          M[4] * C[0] + M[5] * C[2] + C[4], M[4] * C[1] + M[5] * C[3] + C[5]};
}

bool Near(double A, double B) { return std::fabs(A - B) <= kEdgeTolerance; }

// The name of the one image drawn by the content and the matrix it is drawn with; false
// for any content doing anything else (text, paths, state changes, inline images, a
// second Do) or malformed.
bool FindSoleDo(XRef* Xref, Object& Contents, std::string& Name, TMatrix& Placement) {
  Parser ContentParser(Xref, &Contents, false);
  std::vector<TMatrix> Stack;
  TMatrix Current{1, 0, 0, 1, 0, 0};
  std::vector<Object> Operands;
  bool Found = false;
  for (;;) {
    Object Token = ContentParser.getObj();
    if (Token.isEOF()) break;
    if (Token.isError()) return false;
    if (!Token.isCmd()) {
      if (Operands.size() >= 6) return false;
      Operands.push_back(std::move(Token));
      continue;
    }
    const std::string Op = Token.getCmd();
    if (Op == "q" && Operands.empty()) {
      if (Stack.size() >= 64) return false;
      Stack.push_back(Current);
    } else if (Op == "Q" && Operands.empty()) {
      if (Stack.empty()) return false;
      Current = Stack.back();
      Stack.pop_back();
    } else if (Op == "cm") {
      TMatrix M{};
      if (!ReadMatrix(Operands, M)) return false;
      Current = Concat(M, Current);
    } else if (Op == "Do" && !Found && Operands.size() == 1 && Operands[0].isName()) {
      Found = true;
      Name = Operands[0].getName();
      Placement = Current;
    } else {
      return false;
    }
    Operands.clear();
  }
  return Found && Operands.empty();
}

// What a qualifying image XObject is: its size and how its samples come.
struct TGreyImage {
  int Width = 0;
  int Height = 0;
  int Bits = 0;                      // 1 or 8 per sample
  std::array<uint8_t, 256> Level{};  // decoded sample value to 8-bit grey, 0 black
};

// Reads the image's header; false when the object is not an image this path handles.
bool ReadGreyImage(Object& XObject, TGreyImage& Image) {
  if (!XObject.isStream()) return false;
  Dict* Info = XObject.streamGetDict();
  if (!Info->lookup("Subtype").isName("Image")) return false;
  const Object Mask = Info->lookup("ImageMask");
  if (Mask.isBool() && Mask.getBool()) return false;
  if (!Info->lookup("Mask").isNull() || !Info->lookup("SMask").isNull()) return false;
  if (!Info->lookup("SMaskInData").isNull()) return false;
  const Object Space = Info->lookup("ColorSpace");
  if (!Space.isName("DeviceGray") && !Space.isName("G")) return false;
  const Object WidthObj = Info->lookup("Width");
  const Object HeightObj = Info->lookup("Height");
  const Object BitsObj = Info->lookup("BitsPerComponent");
  if (!WidthObj.isInt() || !HeightObj.isInt() || !BitsObj.isInt()) return false;
  Image.Width = WidthObj.getInt();
  Image.Height = HeightObj.getInt();
  Image.Bits = BitsObj.getInt();
  if (Image.Bits != 1 && Image.Bits != 8) return false;
  if (Image.Width <= 0 || Image.Height <= 0 ||
      static_cast<uint64_t>(Image.Width) * static_cast<uint64_t>(Image.Height) > kMaxBitmapPixels)
    return false;
  bool Inverted = false;
  const Object Decode = Info->lookup("Decode");
  if (!Decode.isNull()) {
    if (!Decode.isArray() || Decode.arrayGetLength() != 2) return false;
    const Object Low = Decode.arrayGet(0);
    const Object High = Decode.arrayGet(1);
    if (!Low.isNum() || !High.isNum()) return false;
    if (Low.getNum() == 1 && High.getNum() == 0)
      Inverted = true;
    else if (Low.getNum() != 0 || High.getNum() != 1)
      return false;
  }
  // Each sample mapped to its grey level once, decoded value in, 8-bit grey out.
  for (int V = 0; V < 256; ++V) {
    const int Grey = Image.Bits == 1 ? (V ? 255 : 0) : V;
    Image.Level[static_cast<size_t>(V)] = static_cast<uint8_t>(Inverted ? 255 - Grey : Grey);
  }
  return true;
}

// The image's rows as grey levels, top to bottom, Image.Width each, into Row. Samples
// are read as the library's image reader reads them: a row's bytes at a time (1-bit
// samples packed eight to a byte, first sample in the high bit), a row cut short by the
// end of the data filled up with 0xFF bytes.
template <class TRow>
void DecodeGreyRows(Object& XObject, const TGreyImage& Image, TRow&& Row) {
  Stream* Samples = XObject.getStream();
  const size_t Width = static_cast<size_t>(Image.Width);
  const size_t RowBytes = Image.Bits == 1 ? (Width + 7) / 8 : Width;
  std::vector<uint8_t> Packed(RowBytes);
  // Eight 1-bit samples of a byte as their eight grey levels.
  std::vector<std::array<uint8_t, 8>> Eight;
  if (Image.Bits == 1) {
    Eight.resize(256);
    for (int Byte = 0; Byte < 256; ++Byte)
      for (int Bit = 0; Bit < 8; ++Bit)
        Eight[static_cast<size_t>(Byte)][static_cast<size_t>(Bit)] =
            Image.Level[static_cast<size_t>((Byte >> (7 - Bit)) & 1)];
  }
  std::vector<uint8_t> Grey(RowBytes * (Image.Bits == 1 ? 8 : 1));
  // Closed however the rows end, a sink that raises included.
  struct TClose {
    Stream* Samples;
    ~TClose() { Samples->close(); }
  };
  Samples->reset();
  const TClose Closing{Samples};
  for (int Y = 0; Y < Image.Height; ++Y) {
    int Read = Samples->doGetChars(static_cast<int>(RowBytes), Packed.data());
    if (Read < 0) Read = 0;
    std::fill(Packed.begin() + Read, Packed.end(), static_cast<uint8_t>(0xFF));
    if (Image.Bits == 1) {
      uint8_t* Target = Grey.data();
      for (size_t I = 0; I < RowBytes; ++I, Target += 8)
        std::memcpy(Target, Eight[Packed[I]].data(), 8);
    } else {
      for (size_t X = 0; X < Width; ++X) Grey[X] = Image.Level[Packed[X]];
    }
    Row(Grey.data());
  }
}

// First source index of each target index's span, Target + 1 entries: a box of source
// samples per target sample when shrinking, the nearest sample when growing.
std::vector<int> Spans(int Source, int Target) {
  std::vector<int> Start(static_cast<size_t>(Target) + 1);
  for (int I = 0; I <= Target; ++I)
    Start[static_cast<size_t>(I)] = static_cast<int>(static_cast<int64_t>(I) * Source / Target);
  return Start;
}

// Upward in both directions by less than four times, the renderer blends neighbouring
// samples rather than repeating them; so do we, sampling at I x Source / Target.
bool Blends(int SourceWidth, int SourceHeight, int Width, int Height) {
  return Width > SourceWidth && Height > SourceHeight && Width / SourceWidth < 4 &&
         Height / SourceHeight < 4;
}

void Blend(const std::vector<uint8_t>& Pixels, int SourceWidth, int SourceHeight, int Width,
           int Height, const TGreyRowSink& Sink) {
  struct TTap {
    int Low, High;
    double Weight;  // of High
  };
  const auto Taps = [](int Source, int Target) {
    std::vector<TTap> Result(static_cast<size_t>(Target));
    const double Step = static_cast<double>(Source) / Target;
    for (int I = 0; I < Target; ++I) {
      const double At = I * Step;
      const int Low = std::min(static_cast<int>(At), Source - 1);
      Result[static_cast<size_t>(I)] = {Low, std::min(Low + 1, Source - 1), At - Low};
    }
    return Result;
  };
  const std::vector<TTap> Columns = Taps(SourceWidth, Width);
  const std::vector<TTap> Rows = Taps(SourceHeight, Height);
  std::vector<uint8_t> Target(static_cast<size_t>(Width));
  for (int Y = 0; Y < Height; ++Y) {
    const TTap& Row = Rows[static_cast<size_t>(Y)];
    const uint8_t* Upper = Pixels.data() + static_cast<size_t>(Row.Low) * SourceWidth;
    const uint8_t* Lower = Pixels.data() + static_cast<size_t>(Row.High) * SourceWidth;
    for (int X = 0; X < Width; ++X) {
      const TTap& Column = Columns[static_cast<size_t>(X)];
      const double Top = Upper[Column.Low] + (Upper[Column.High] - Upper[Column.Low]) * Column.Weight;
      const double Bottom =
          Lower[Column.Low] + (Lower[Column.High] - Lower[Column.Low]) * Column.Weight;
      const double Value = Top + (Bottom - Top) * Row.Weight;
      Target[static_cast<size_t>(X)] = static_cast<uint8_t>(std::lround(Value));
    }
    Sink(Target.data());
  }
}

void Scale(const std::vector<uint8_t>& Pixels, int SourceWidth, int SourceHeight, int Width,
           int Height, const TGreyRowSink& Sink) {
  if (Blends(SourceWidth, SourceHeight, Width, Height))
    return Blend(Pixels, SourceWidth, SourceHeight, Width, Height, Sink);
  const std::vector<int> Columns = Spans(SourceWidth, Width);
  const std::vector<int> Rows = Spans(SourceHeight, Height);
  std::vector<uint32_t> Sums(static_cast<size_t>(SourceWidth));
  std::vector<uint8_t> Target(static_cast<size_t>(Width));
  for (int Y = 0; Y < Height; ++Y) {
    const int Top = Rows[static_cast<size_t>(Y)];
    const int Bottom = std::max(Rows[static_cast<size_t>(Y) + 1], Top + 1);
    std::fill(Sums.begin(), Sums.end(), 0u);
    for (int Row = Top; Row < Bottom; ++Row) {
      const uint8_t* Source =
          Pixels.data() + static_cast<size_t>(Row) * static_cast<size_t>(SourceWidth);
      for (int X = 0; X < SourceWidth; ++X) Sums[static_cast<size_t>(X)] += Source[X];
    }
    for (int X = 0; X < Width; ++X) {
      const int Left = Columns[static_cast<size_t>(X)];
      const int Right = std::max(Columns[static_cast<size_t>(X) + 1], Left + 1);
      uint64_t Sum = 0;
      for (int Column = Left; Column < Right; ++Column) Sum += Sums[static_cast<size_t>(Column)];
      const uint64_t Count = static_cast<uint64_t>(Right - Left) * static_cast<uint64_t>(Bottom - Top);
      Target[static_cast<size_t>(X)] = static_cast<uint8_t>((Sum + Count / 2) / Count);
    }
    Sink(Target.data());
  }
}

}  // namespace

bool DrawSingleImagePageRows(PDFDoc& Document, int PageIndex, int Width, int Height,
                             const TGreyRowSink& Sink) {
  if (Width <= 0 || Height <= 0) return false;
  Page* ThePage = Document.getPage(PageIndex + 1);
  if (!ThePage || ThePage->getRotate() % 360 != 0) return false;
  const Object Annots = ThePage->getAnnotsObject();
  if (Annots.isArray() ? Annots.arrayGetLength() > 0 : !Annots.isNull()) return false;
  Dict* Resources = ThePage->getResourceDict();
  if (!Resources) return false;

  Object Contents = ThePage->getContents();
  if (!Contents.isStream() && !Contents.isArray()) return false;
  std::string Name;
  TMatrix Placement{};
  if (!FindSoleDo(Document.getXRef(), Contents, Name, Placement)) return false;

  // Upright and over exactly the visible part of the page, first image row at the top.
  const PDFRectangle* Box = ThePage->getCropBox();
  if (Placement[1] != 0 || Placement[2] != 0) return false;
  if (!Near(Placement[0], Box->x2 - Box->x1) || !Near(Placement[3], Box->y2 - Box->y1) ||
      !Near(Placement[4], Box->x1) || !Near(Placement[5], Box->y1))
    return false;

  const Object XObjects = Resources->lookup("XObject");
  if (!XObjects.isDict()) return false;
  Object XObject = XObjects.dictLookup(Name.c_str());
  TGreyImage Image;
  if (!ReadGreyImage(XObject, Image)) return false;
  if (Image.Width == Width && Image.Height == Height) {
    // A fax page drawn at its own resolution: each sample is its pixel, which is what
    // scaling by one would give, so the rows go out as they are decoded.
    DecodeGreyRows(XObject, Image, Sink);
    return true;
  }
  std::vector<uint8_t> Pixels(static_cast<size_t>(Image.Width) * static_cast<size_t>(Image.Height));
  uint8_t* Next = Pixels.data();
  DecodeGreyRows(XObject, Image, [&](const uint8_t* Row) {
    std::memcpy(Next, Row, static_cast<size_t>(Image.Width));
    Next += Image.Width;
  });
  Scale(Pixels, Image.Width, Image.Height, Width, Height, Sink);
  return true;
}

std::unique_ptr<TBitmap> DrawSingleImagePage(PDFDoc& Document, int PageIndex, int Width,
                                             int Height) {
  std::unique_ptr<TBitmap> Result;
  int Y = 0;
  const bool Drawn =
      DrawSingleImagePageRows(Document, PageIndex, Width, Height, [&](const uint8_t* Grey) {
        // Made at the first row: only a page that qualifies costs a picture.
        if (!Result) Result = std::make_unique<TBitmap>(Width, Height);
        uint8_t* Target = Result->Row(Y++);
        for (int X = 0; X < Width; ++X, Target += 3) Target[0] = Target[1] = Target[2] = Grey[X];
      });
  return Drawn ? std::move(Result) : nullptr;
}

}  // namespace orv
