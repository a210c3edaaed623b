#pragma once
// "/admin/log/tail": the newest lines of the service log for a browser that polls. A
// client sends back the "next_offset" it got as its next "offset" and receives only the
// complete lines written since, without repeats; lines of the HTTP server ("[HTTP]") are
// left out. Reads the file while the log keeps appending; any thread.

#include <cstdint>
#include <string>

namespace orv {

inline constexpr int kTailDefaultLines = 500;
inline constexpr int kTailMaxLines = 5000;
// Bytes per wanted line read back from the end when the tail is asked for.
inline constexpr int64_t kTailBytesPerLine = 256;
// The most bytes one call reads: a client far behind catches up over several calls.
inline constexpr int64_t kTailMaxReadBytes = 2 * 1024 * 1024;

// The route: {"offset", "max_lines"} (both optional) -> {"path", "lines", "next_offset",
// "size", "rotated"} over the open service log.
std::string TailServiceLog(const std::string& Body);

// The same over the file at Path. Offset below 0, or beyond the file's size, asks for the
// tail; MaxLines is limited to 1..kTailMaxLines. Raises when the file exists but cannot
// be read.
std::string TailLogFile(const std::string& Path, int64_t Offset, int MaxLines);

}  // namespace orv
