/*
 * Checks each small helper by calling it with chosen inputs and comparing the result with a fixed
 * expected value. The helpers cover GUID text, SHA-256 hex of bytes, text and files, MIME type by
 * file name, data URIs, byte round trips through streams and files, Base64, exception class names,
 * ASCII trimming and case, digit filtering, integer parsing and owner-only file writes. Tests that
 * touch the disk make a test::TTempDir and build every path with its File method.
 */
#include "core/MiscUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "TestSupport.h"

namespace orv {

// Makes 100 GUIDs. Each must be 36 characters of uppercase hex in 8-4-4-4-12 groups. The set
// catches any repeat, because its size must reach 100.
TEST(MiscUtils, NewGuidStringHasTheRegistryFormWithoutBraces) {
  std::set<std::string> Seen;
  for (int I = 0; I < 100; ++I) {
    const std::string Guid = NewGuidString();
    // ASSERT stops the test at the first wrong length, before the regex message is printed.
    ASSERT_EQ(Guid.size(), 36u);
    EXPECT_TRUE(std::regex_match(Guid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << Guid;
    Seen.insert(Guid);
  }
  EXPECT_EQ(Seen.size(), 100u);
}

// The three bytes a, b, c must give the well-known SHA-256 test digest in lowercase hex.
TEST(MiscUtils, BytesSha256Hex) {
  EXPECT_EQ(BytesSha256Hex(TBytes{'a', 'b', 'c'}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(BytesSha256Hex(TBytes{}), "");
}

TEST(MiscUtils, Sha256HexOfTextAndOfAFileAgree) {
  const std::string Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(Sha256Hex("abc"), Abc);
  // Unlike BytesSha256Hex, empty input has its digest too.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  test::TTempDir Dir;
  {
    std::ofstream(Dir.File("abc.bin"), std::ios::binary) << "abc";
    // Larger than one read of the file hash, so the pieces must add up.
    std::ofstream(Dir.File("big.bin"), std::ios::binary) << std::string(200000, 'x');
  }
  EXPECT_EQ(FileSha256Hex(Dir.File("abc.bin")), Abc);
  // The big file is compared with the text hash of the same 200000 bytes, so the file reader must
  // feed every chunk, in order.
  EXPECT_EQ(FileSha256Hex(Dir.File("big.bin")), Sha256Hex(std::string(200000, 'x')));
  // A file that cannot be opened gives an empty string rather than an exception.
  EXPECT_EQ(FileSha256Hex(Dir.File("missing.bin")), "");
}

TEST(MiscUtils, MimeTypeFromFileName) {
  struct {
    const char* Name;
    const char* Mime;
  } Cases[] = {
      {"PAGE1.PNG", "image/png"}, {"a.jpg", "image/jpeg"},   {"a.JPEG", "image/jpeg"},
      {"x.gif", "image/gif"},     {"x.webp", "image/webp"},  {"x.Bmp", "image/bmp"},
      {"scan.tif", "image/jpeg"}, {"noextension", "image/jpeg"}, {"dir.png/file", "image/jpeg"},
  };
  // Only the extension of the final name part decides, and its case is ignored. Unknown
  // extensions, no extension and a dot inside a folder name all fall back to image/jpeg.
  for (const auto& Case : Cases) EXPECT_EQ(MimeTypeFromFileName(Case.Name), Case.Mime) << Case.Name;
}

TEST(MiscUtils, ImageFileToDataUri) {
  test::TTempDir Dir;
  const std::string Png = Dir.File("p.png");
  test::WriteTextFile(Png, "abc");
  // The MIME part comes from the .png name, and the payload is the Base64 of the file's three
  // bytes.
  EXPECT_EQ(ImageFileToDataUri(Png), "data:image/png;base64,YWJj");
  const std::string Missing = Dir.File("missing.jpg");
  // A missing file must throw, and the message must hold the full path.
  try {
    ImageFileToDataUri(Missing);
    FAIL() << "no error for a missing file";
  } catch (const std::exception& Error) {
    EXPECT_EQ(std::string(Error.what()), "Image file not found: " + Missing);
  }
}

TEST(MiscUtils, StreamsAndFilesRoundTrip) {
  const TBytes Bytes{0, 1, 2, 255, 'x'};
  auto Stream = BytesToStream(Bytes);
  // The read position is moved to 3 first, yet all five bytes come back, so StreamToBytes reads
  // from the start and not from the current position.
  Stream->seekg(3);
  EXPECT_EQ(StreamToBytes(*Stream), Bytes);
  std::stringstream Empty;
  EXPECT_TRUE(StreamToBytes(Empty).empty());

  test::TTempDir Dir;
  // Bytes that include NUL must come back whole, so the read is binary and does not stop at a zero
  // byte.
  test::WriteTextFile(Dir.File("f.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(ReadFileBytes(Dir.File("f.bin")), (TBytes{0, 1, 2}));
  // Unlike FileSha256Hex, a missing file makes ReadFileBytes throw EFileError.
  EXPECT_THROW(ReadFileBytes(Dir.File("nope")), EFileError);
}

TEST(MiscUtils, Base64RoundTripAndRejectsGarbage) {
  // Lengths 0 to 6 reach length mod 3 equal to 0, 1 and 2, each at least twice, so every padding
  // case is round-tripped.
  for (std::string Text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    TBytes Out;
    ASSERT_TRUE(Base64Decode(Base64Encode(Text), Out)) << Text;
    EXPECT_EQ(std::string(Out.begin(), Out.end()), Text);
  }
  TBytes Out;
  // Three characters are not a whole four-character group, and ! is outside the alphabet, so both
  // inputs must fail.
  EXPECT_FALSE(Base64Decode("abc", Out));
  EXPECT_FALSE(Base64Decode("ab!d", Out));
}

TEST(MiscUtils, ExceptionClassNameDropsOurNamespace) {
  // Classes in this program's namespace lose the namespace prefix, while std:: names keep theirs.
  EXPECT_EQ(ExceptionClassName(EFileError("x")), "EFileError");
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "std::runtime_error");
}

TEST(MiscUtils, TrimBlanksDropsControlCharactersAndBlanksAtTheEndsOnly) {
  // Space, tab, CR, LF and the control byte 0x01 are cut from both ends, but the inner space
  // stays.
  EXPECT_EQ(TrimBlanks(" \t\r\n a b \x01"), "a b");
  EXPECT_EQ(TrimBlanks("   "), "");
  EXPECT_EQ(TrimBlanks("\xC3\xA9 "), "\xC3\xA9");  // UTF-8 bytes are never blanks
}

TEST(MiscUtils, LowerAsciiChangesOnlyTheLettersAToZ) {
  struct TCase {
    std::string_view Text;
    std::string_view Expected;
  } const Cases[] = {
      {"", ""},
      {"ABC xyz 09", "abc xyz 09"},
      {"@[`{", "@[`{"},  // the bytes either side of A-Z and a-z
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // UTF-8 bytes stay as they are
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  // Every case goes through both LowerAscii and SameTextIgnoringCase, so the two must agree on
  // what counts as a letter.
  for (const TCase& Case : Cases) {
    EXPECT_EQ(LowerAscii(Case.Text), Case.Expected) << Case.Text;
    EXPECT_TRUE(SameTextIgnoringCase(Case.Text, Case.Expected)) << Case.Text;
  }
  EXPECT_EQ(UpperAscii("abc XYZ 09 \xC3\xA9`{@["), "ABC XYZ 09 \xC3\xA9`{@[");
  // A byte above 0x7F comes back unchanged, even though it may be negative as a char.
  EXPECT_EQ(LowerAsciiChar('\xC9'), '\xC9');
  // The two texts differ only in a byte outside A-Z and a-z, so they do not match even when case
  // is ignored.
  EXPECT_FALSE(SameTextIgnoringCase("\xC3\x89", "\xC3\xA9"));
  // Different lengths never match, even when one text is a prefix of the other.
  EXPECT_FALSE(SameTextIgnoringCase("ab", "abc"));
}

TEST(MiscUtils, DigitsOnlyKeepsTheDigitsInOrder) {
  EXPECT_EQ(DigitsOnly("(604) 555-1234 ext 9"), "60455512349");
  EXPECT_EQ(DigitsOnly("none \xD9\xA3"), "");  // other scripts' digits are not 0-9
}

// Leading and trailing spaces and one sign are accepted. Two signs, trailing letters or an inner
// space fail. 2147483648 fits int64, but twenty nines do not.
TEST(MiscUtils, TryReadIntegerTakesOneWholeSignedNumber) {
  struct TCase {
    const char* Text;
    bool Ok;
    int64_t Expected;
  } const Cases[] = {
      {"42", true, 42},       {" +7 ", true, 7},   {"-7", true, -7},
      {"", false, 0},         {"+", false, 0},     {"+-5", false, 0},
      {"--5", false, 0},      {"5x", false, 0},    {"1 2", false, 0},
      {"2147483648", true, 2147483648},            {"99999999999999999999", false, 0},
  };
  for (const TCase& Case : Cases) {
    // Wide starts at -1, so the check shows that a failed read leaves the target untouched.
    int64_t Wide = -1;
    EXPECT_EQ(TryReadInteger(Case.Text, Wide), Case.Ok) << Case.Text;
    EXPECT_EQ(Wide, Case.Ok ? Case.Expected : -1) << Case.Text;
  }
  int32_t Narrow = -1;
  // The same text that fits int64 is one past INT32_MAX, so it fails and Narrow keeps -1.
  EXPECT_FALSE(TryReadInteger("2147483648", Narrow));
  EXPECT_EQ(Narrow, -1);
  // The int32 minimum is still accepted, though its magnitude is one more than INT32_MAX.
  EXPECT_TRUE(TryReadInteger("-2147483648", Narrow));
  EXPECT_EQ(Narrow, INT32_MIN);
}

TEST(MiscUtils, WritePrivateFileReplacesWithOwnerOnlyMode) {
  test::TTempDir Dir;
  const std::string File = Dir.File("data.bin");
  test::WriteTextFile(File, "a much longer old content");
  ::chmod(File.c_str(), 0644);
  // The file was mode 0644 and held longer content. Afterwards it holds only the new bytes, with
  // mode 0600, so no old tail survives and the old mode is not kept.
  WritePrivateFile(File, "new");
  EXPECT_EQ(test::ReadTextFile(File), "new");
  EXPECT_EQ(test::FileMode(File), 0600);
  // A newly created, empty file gets 0600 too.
  WritePrivateFile(Dir.File("fresh.bin"), TBytes{});
  EXPECT_EQ(test::FileMode(Dir.File("fresh.bin")), 0600);
  // A path whose folder does not exist throws EFileError.
  EXPECT_THROW(WritePrivateFile(Dir.File("missing/x.bin"), "x"), EFileError);
}

// A link planted at a page file's name (in a shared temporary folder) must not redirect the
// write to the file it points to.
TEST(MiscUtils, WritePrivateFileNeverWritesThroughALink) {
  test::TTempDir Dir;
  const std::string Victim = Dir.File("victim.txt"), Page = Dir.File("tavik_x.jpg");
  test::WriteTextFile(Victim, "keep me");
  // Page starts as a symlink to Victim.
  std::filesystem::create_symlink(Victim, Page);
  WritePrivateFile(Page, TBytes{'p', 'a', 'g', 'e'});
  EXPECT_EQ(test::ReadTextFile(Victim), "keep me");
  // Afterwards Page is a separate regular file with the new bytes, while Victim keeps its text.
  EXPECT_FALSE(std::filesystem::is_symlink(Page));
  EXPECT_EQ(test::ReadTextFile(Page), "page");
  EXPECT_EQ(test::FileMode(Page), 0600);
}

}  // namespace orv
