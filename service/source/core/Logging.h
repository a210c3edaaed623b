#pragma once
// The service log: one UTF-8 file per start of the service plus, line for line, the
// console. Every line is "<yyyy-mm-dd hh:nn:ss> : <text>" ended by CR LF. Any thread may
// log; lines never interleave. Logging never raises: a line that cannot be written to
// the file or the console is dropped there.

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
