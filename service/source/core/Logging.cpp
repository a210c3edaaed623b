#include "core/Logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/MiscUtils.h"
#include "platform/DateTime.h"
#include "platform/PrivateFiles.h"
#include "platform/ProgramData.h"

namespace orv {

namespace {

struct TLogState {
  std::recursive_mutex Lock;
  std::string ConfiguredPath;
  std::string CurrentPath;
  int Fd = -1;
};

TLogState& State() {
  // Never destroyed: threads may still log while the process ends.
  static TLogState* Instance = new TLogState;
  return *Instance;
}

std::atomic<bool> GEcho{true};
std::atomic<bool> GDebug{false};

bool WriteAll(int Fd, const char* Data, size_t Size) {
  while (Size > 0) {
    ssize_t Done = write(Fd, Data, Size);
    if (Done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += Done;
    Size -= static_cast<size_t>(Done);
  }
  return true;
}

// The log names patients at times: a folder made for it is the service user's only (its
// missing parents get the default mode); one that exists keeps its mode.
void CreateFolder(const std::filesystem::path& Folder) {
  try {
    CreatePrivateFolder(Folder.string());
  } catch (const std::exception& Error) {
    throw std::runtime_error("Unable to create directory \"" + Folder.string() + "\": " + Error.what());
  }
}

// Continuation lines of a multi-line entry begin with this, never with a date.
constexpr std::string_view kContinuation = "\r\n  ";

bool IsC1Control(std::string_view Text, size_t Pos) {
  return static_cast<unsigned char>(Text[Pos]) == 0xC2 && Pos + 1 < Text.size() &&
         static_cast<unsigned char>(Text[Pos + 1]) >= 0x80 &&
         static_cast<unsigned char>(Text[Pos + 1]) <= 0x9F;
}

bool IsPlain(std::string_view Text, size_t Pos) {
  const auto Byte = static_cast<unsigned char>(Text[Pos]);
  return Byte >= 0x20 && Byte != 0x7F && !IsC1Control(Text, Pos);
}

}  // namespace

std::string LogEntryText(std::string_view Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.remove_suffix(1);
  std::string Out;
  Out.reserve(std::min(Text.size(), kMaxLogEntryBytes) + 64);
  bool Cut = false;
  // Appends a piece that must stay whole; false (and the entry cut) when it does not fit.
  auto AddWhole = [&](std::string_view Piece) {
    if (Out.size() + Piece.size() > kMaxLogEntryBytes) {
      Cut = true;
      return false;
    }
    Out += Piece;
    return true;
  };
  size_t Pos = 0;
  while (Pos < Text.size() && !Cut) {
    const auto Byte = static_cast<unsigned char>(Text[Pos]);
    if (IsPlain(Text, Pos)) {
      size_t End = Pos + 1;
      while (End < Text.size() && IsPlain(Text, End)) ++End;
      std::string_view Run = Text.substr(Pos, End - Pos);
      if (Out.size() + Run.size() > kMaxLogEntryBytes) {
        size_t Room = kMaxLogEntryBytes - Out.size();
        // Run[Room] is the first byte left out: back off to the start of its character.
        while (Room > 0 && (static_cast<unsigned char>(Run[Room]) & 0xC0) == 0x80) --Room;
        Run = Run.substr(0, Room);
        Cut = true;
      }
      Out += Run;
      Pos = End;
    } else if (Byte == '\n' || (Byte == '\r' && Pos + 1 < Text.size() && Text[Pos + 1] == '\n')) {
      if (AddWhole(kContinuation)) Pos += Byte == '\r' ? 2 : 1;
    } else if (Byte == '\r') {
      if (AddWhole("\\r")) ++Pos;
    } else if (Byte == '\t') {
      if (AddWhole("\\t")) ++Pos;
    } else if (IsC1Control(Text, Pos)) {
      // U+0080..U+009F is C2 80..C2 9F: the second byte is the code point.
      if (AddWhole(Format("\\u%04X", static_cast<unsigned char>(Text[Pos + 1])))) Pos += 2;
    } else {
      if (AddWhole(Format("\\x%02X", static_cast<unsigned>(Byte)))) ++Pos;
    }
  }
  if (Cut) Out += Format(" ... (log entry cut at 64 KiB; %d bytes in all)", Text.size());
  return Out;
}

void SetLogConfiguredPath(const std::string& Path) {
  std::lock_guard Guard(State().Lock);
  State().ConfiguredPath = Path;
}

std::string LogConfiguredPath() {
  std::lock_guard Guard(State().Lock);
  return State().ConfiguredPath;
}

void SetLogEcho(bool On) { GEcho.store(On); }
bool LogEchoOn() { return GEcho.load(); }
void SetLogDebug(bool On) { GDebug.store(On); }
bool LogDebugOn() { return GDebug.load(); }

std::string GetLogFilePath() {
  const std::string Configured = LogConfiguredPath();
  if (!Configured.empty()) {
    std::string Folder(TrimBlanks(std::filesystem::path(Configured).parent_path().string()));
    if (!Folder.empty()) CreateFolder(Folder);
    return Configured;
  }
  const std::string Folder = CommonProgramDataFolder() + "/TAVIK/";
  CreateFolder(Folder);
  return Folder + "service_" + FormatDateTime("yyyymmdd", std::chrono::system_clock::now()) + ".log";
}

void OpenLogFile(const std::string& Path) {
  std::lock_guard Guard(State().Lock);
  if (State().Fd >= 0) return;
  // A log file made here is the service user's only, whatever the umask; one that exists
  // (a site's, or an earlier run's) keeps its mode.
  int Fd = -1;
  for (int Attempt = 0; Attempt < 2 && Fd < 0; ++Attempt) {
    Fd = open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (Fd >= 0) {
      fchmod(Fd, 0600);
    } else if (errno == EEXIST) {
      Fd = open(Path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);  // ENOENT: removed meanwhile
      if (Fd < 0 && errno != ENOENT) break;
    } else {
      break;
    }
  }
  if (Fd < 0) {
    throw std::runtime_error("Cannot open file \"" + Path + "\". " + std::strerror(errno));
  }
  off_t End = lseek(Fd, 0, SEEK_END);
  if (End == 0) {
    static const char Bom[] = "\xEF\xBB\xBF";
    WriteAll(Fd, Bom, 3);
  }
  State().Fd = Fd;
  State().CurrentPath = Path;
}

void CloseLogFile() {
  std::lock_guard Guard(State().Lock);
  if (State().Fd < 0) return;
  close(State().Fd);
  State().Fd = -1;
  State().CurrentPath.clear();
}

std::string CurrentLogFilePath() {
  std::lock_guard Guard(State().Lock);
  return State().CurrentPath;
}

void Log(std::string_view Text) noexcept {
  try {
    std::lock_guard Guard(State().Lock);
    std::string Line = FormatLocalDateTime(std::chrono::system_clock::now());
    Line += " : ";
    Line += LogEntryText(Text);
    Line += "\r\n";
    if (State().Fd >= 0) WriteAll(State().Fd, Line.data(), Line.size());
    if (GEcho.load()) {
      std::fwrite(Line.data(), 1, Line.size(), stdout);
      std::fflush(stdout);
    }
  } catch (...) {
    // Out of memory while building the line: the line is dropped.
  }
}

bool IsLogEntryLine(std::string_view Line) {
  if (Line.substr(0, 3) == "\xEF\xBB\xBF") Line.remove_prefix(3);
  static constexpr std::string_view kShape = "0000-00-00 00:00:00 : ";
  if (Line.size() < kShape.size()) return false;
  for (size_t Index = 0; Index < kShape.size(); ++Index) {
    const char Ch = Line[Index];
    if (kShape[Index] == '0' ? (Ch < '0' || Ch > '9') : Ch != kShape[Index]) return false;
  }
  return true;
}

std::string AbbreviateForLog(std::string_view Text) {
  if (Text.empty()) return {};
  const size_t FirstBreak = Text.find_first_of("\r\n");
  if (FirstBreak == std::string_view::npos) return std::string(Text);
  int Breaks = 0;
  for (size_t Pos = 0; Pos < Text.size(); ++Pos) {
    if (Text[Pos] == '\r') {
      ++Breaks;
      if (Pos + 1 < Text.size() && Text[Pos + 1] == '\n') ++Pos;
    } else if (Text[Pos] == '\n') {
      ++Breaks;
    }
  }
  size_t Chars = 0;
  for (unsigned char Byte : Text) {
    if ((Byte & 0xC0) != 0x80) ++Chars;  // UTF-8 continuation bytes belong to the character before
  }
  return Format("%s ... (%d chars, %d lines hidden)", Text.substr(0, FirstBreak), Chars, Breaks);
}

}  // namespace orv
