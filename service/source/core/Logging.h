#pragma once
// The service log: one UTF-8 file per start of the service plus, line for line, the
// console. Every entry is "<yyyy-mm-dd hh:nn:ss> : <text>" ended by CR LF. Any thread may
// log; entries never interleave. Logging never raises: an entry that cannot be written to
// the file or the console is dropped there.
//
// The text of an entry is written so that nothing in it can pass for another entry or
// fill the disk (LogEntryText):
// - A line break (LF, or CR LF) makes a multi-line entry: it is written as CR LF followed
//   by two blanks, so a continuation line never begins like "<date> : ". Line breaks at
//   the end of the text are left out.
// - Every other control character is escaped: CR as \r, TAB as \t, the other bytes below
//   0x20 and DEL as \xHH, and the UTF-8 C1 controls U+0080..U+009F as \u00HH. A backslash
//   is written as it is.
// - An entry is cut at 64 KiB (kMaxLogEntryBytes, escapes and continuation blanks
//   counted, never inside a character or an escape) and then ends with
//   " ... (log entry cut at 64 KiB; <n> bytes in all)", n being the length of the text.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/StrFormat.h"

namespace orv {

// [log] path; empty for the dated file in the program-data folder.
void SetLogConfiguredPath(const std::string& Path);
std::string LogConfiguredPath();

// Echo of every line to standard output (on at process start).
void SetLogEcho(bool On);
bool LogEchoOn();

// Debug lines ([log] verbose); off at process start.
void SetLogDebug(bool On);
bool LogDebugOn();

// [log] path when set (its folder created); else "<ProgramData>/TAVIK/service_yyyymmdd.log"
// with today's date (the folder created). Raises when a folder cannot be created.
std::string GetLogFilePath();

// Opens or creates the file and appends to it; writes the UTF-8 byte-order mark only
// when the file is empty. Nothing when a file is open already. Raises on failure.
void OpenLogFile(const std::string& Path);
void CloseLogFile();
// Path of the open file; empty while closed.
std::string CurrentLogFilePath();

inline constexpr size_t kMaxLogEntryBytes = 64 * 1024;

// True when Line (a UTF-8 byte-order mark before it allowed) begins as an entry of this
// log does: "yyyy-mm-dd hh:nn:ss : ".
bool IsLogEntryLine(std::string_view Line);

// Text as the log writes it after "<date> : " (rules above), without the final CR LF.
std::string LogEntryText(std::string_view Text);

void Log(std::string_view Text) noexcept;

template <class... A>
void LogFmt(std::string_view Fmt, const A&... Args) noexcept {
  try {
    Log(Format(Fmt, Args...));
  } catch (...) {
    // A bad format writes nothing; logging must not end the calling thread.
  }
}

inline void LogDebug(std::string_view Text) noexcept {
  if (LogDebugOn()) Log(Text);
}

template <class... A>
void LogDebugFmt(std::string_view Fmt, const A&... Args) noexcept {
  if (LogDebugOn()) LogFmt(Fmt, Args...);
}

// The first line of a multi-line text with its length and the number of lines left out:
// "first ... (20 chars, 2 lines hidden)". A one-line text is returned unchanged.
std::string AbbreviateForLog(std::string_view Text);

}  // namespace orv
