/*
 * Returns complete log lines from a byte window of a file, together with the offset to resume
 * from. TailServiceLog reads the body leniently and passes the current log path to TailLogFile.
 * TailLogFile either continues at the client's offset or jumps to an estimated tail, caps the
 * read, cuts at the last newline, splits the lines, drops empty and "[HTTP]" lines, and keeps the
 * newest MaxLines.
 */
#include "api/AdminLogTail.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "api/AdminBody.h"
#include "core/JsonText.h"
#include "core/Logging.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// A "\n", a "\r" or a "\r\n" ends a line, so "a\r\nb\rc" gives ["a", "b", "c"]. Blank lines
// between terminators are kept here; the caller drops them.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    if (Text[Index] != '\n' && Text[Index] != '\r') continue;
    Lines.push_back(Text.substr(Start, Index - Start));
    if (Text[Index] == '\r' && Index + 1 < Text.size() && Text[Index + 1] == '\n') ++Index;
    Start = Index + 1;
  }
  if (Start < Text.size()) Lines.push_back(Text.substr(Start));
  return Lines;
}

}  // namespace

std::string TailLogFile(const std::string& Path, int64_t Offset, int MaxLines) {
  MaxLines = std::clamp(MaxLines, 1, kTailMaxLines);
  TJson Answer = {{"path", Path}};
  std::error_code Error;
  // A missing file, or an empty path, gives empty lines and zero offsets rather than an error.
  if (Path.empty() || !std::filesystem::is_regular_file(Path, Error)) {
    Answer["lines"] = TJson::array();
    Answer["next_offset"] = 0;
    Answer["size"] = 0;
    Answer["rotated"] = false;
    return ToAsciiJson(Answer);
  }
  std::ifstream File(Path, std::ios::binary);
  if (!File) throw std::runtime_error("Cannot open the log file " + Path);
  File.seekg(0, std::ios::end);
  const int64_t Size = static_cast<int64_t>(File.tellg());
  if (Size < 0) throw std::runtime_error("Cannot read the log file " + Path);

  const bool WantsTail = Offset < 0 || Offset > Size;
  // For example, Offset -1, Size 1,000,000 and MaxLines 500 start the read at 1,000,000 - 500 *
  // 256 = 872,000.
  const int64_t Start =
      WantsTail ? std::max<int64_t>(0, Size - MaxLines * kTailBytesPerLine) : Offset;
  // Only a positive offset past the end counts as rotation, meaning the file shrank; -1 only asks
  // for the tail.
  const bool Rotated = Offset > 0 && Offset > Size;
  // At most kTailMaxReadBytes are read, so a client far behind receives a NextOffset inside the
  // window and continues from there.
  const int64_t Length = std::min(Size - Start, kTailMaxReadBytes);
  std::string Piece(static_cast<size_t>(Length), '\0');
  File.seekg(Start);
  if (!File.read(Piece.data(), Length))
    throw std::runtime_error("Cannot read the log file " + Path);

  // Only complete lines: an unfinished last one is left for the next call.
  const size_t LastFeed = Piece.rfind('\n');
  // When the piece holds no newline, the text is empty and NextOffset equals Start, so the same
  // bytes are read again on the next call.
  const std::string Text =
      LastFeed == std::string::npos ? std::string() : Piece.substr(0, LastFeed + 1);
  const int64_t NextOffset = Start + static_cast<int64_t>(Text.size());

  std::vector<std::string> Lines = SplitLines(Text);
  // A read that began inside the file may begin inside a line.
  if (Start > 0 && Offset < 0 && !Lines.empty()) Lines.erase(Lines.begin());
  // Strips a UTF-8 byte order mark from the first line of the file.
  if (Start == 0 && !Lines.empty() && Lines.front().rfind("\xEF\xBB\xBF", 0) == 0)
    Lines.front().erase(0, 3);
  std::erase_if(Lines, [](const std::string& Line) {
    return Line.empty() || Line.find("[HTTP]") != std::string::npos;
  });
  // Keeps the newest MaxLines lines.
  if (Lines.size() > static_cast<size_t>(MaxLines))
    Lines.erase(Lines.begin(), Lines.end() - MaxLines);

  Answer["lines"] = Lines;
  Answer["next_offset"] = NextOffset;
  Answer["size"] = Size;
  Answer["rotated"] = Rotated;
  return ToAsciiJson(Answer);
}

std::string TailServiceLog(const std::string& Body) {
  int64_t Offset = -1;
  int MaxLines = kTailDefaultLines;
  // Any body that is no JSON object asks for the defaults.
  if (const TJson Request = ParseJsonText(Body); Request.is_object()) {
    // An unreadable offset falls back to -1, which asks for the tail.
    if (const auto It = Request.find("offset");
        It != Request.end() && !ReadIntegerValue(*It, Offset))
      Offset = -1;
    if (const auto It = Request.find("max_lines"); It != Request.end()) {
      int64_t Wanted = kTailDefaultLines;
      if (!ReadIntegerValue(*It, Wanted)) Wanted = kTailDefaultLines;
      MaxLines = static_cast<int>(std::clamp<int64_t>(Wanted, 1, kTailMaxLines));
    }
  }
  return TailLogFile(CurrentLogFilePath(), Offset, MaxLines);
}

}  // namespace orv
