/*
 * Runs ImageMagick as a child process to clean up one page image and puts its output in place of
 * the page, and keeps the [imagemagick] settings as a shared snapshot record. PreprocessImage
 * takes one settings snapshot, creates the temporary output with mode 0600, builds the argument
 * vector with SplitImageMagickParams, runs it through RunProcess and renames the output over the
 * input; each failure path after the output exists removes it again. CheckImageMagickParams splits
 * with the same function, so params that pass it reach the process as exactly the tokens that were
 * checked.
 */
#include "recognition/ImageMagickPreprocessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/Logging.h"
#include "core/SettingsRecord.h"
#include "core/StrFormat.h"
#include "platform/ProcessRunner.h"

namespace orv {

namespace {

// Each PreprocessImage call copies this once, so a change made during a run never mixes two
// settings within it.
TSettingsRecord<TImageMagickSettings> GSettings;

// ImageMagick's console output is not used; only this much of it is held.
constexpr size_t kKeptOutputBytes = 64 * 1024;

void RemoveIfExists(const std::string& Path) {
  std::error_code Error;
  // The error code absorbs every failure, including a path that is already gone, so cleanup on the
  // failure paths never throws.
  std::filesystem::remove(Path, Error);
}

// The output file is made before ImageMagick runs so that it holds page data with
// owner-only access from its first byte (ImageMagick keeps the mode when it overwrites).
bool CreatePrivateOutput(const std::string& Path, std::string& ErrorText) {
  // O_NOFOLLOW makes the open fail when the path is a symbolic link, and O_TRUNC empties a
  // leftover file so the size check after the run sees only what ImageMagick wrote.
  int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The mode given to open is reduced by the umask and is not applied to a file that already
  // existed, so fchmod sets 0600 explicitly.
  if (Fd < 0 || fchmod(Fd, 0600) != 0) {
    ErrorText = std::strerror(errno);
    if (Fd >= 0) close(Fd);
    return false;
  }
  close(Fd);
  return true;
}

}  // namespace

TImageMagickSettings GetImageMagickSettings() {
  return GSettings.Get();
}

void SetImageMagickSettings(const TImageMagickSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateImageMagickSettings(const std::function<void(TImageMagickSettings&)>& Change) {
  GSettings.Update(Change);
}

bool ImageMagickEnabled() { return GetImageMagickSettings().Enabled; }

// Example: '-level "10% 90%" -normalize' gives "-level", "10% 90%" and "-normalize"; blanks inside
// quotes are kept, and quotes inside a word join it, so 'a"b c"d' gives "ab cd".
std::vector<std::string> SplitImageMagickParams(const std::string& Params) {
  std::vector<std::string> Args;
  std::string Current;
  bool InArg = false;
  bool Quoted = false;
  for (char C : Params) {
    // A quote also marks an argument as begun, so a pair of quotes with nothing between them
    // yields one empty argument.
    if (C == '"') {
      Quoted = !Quoted;
      InArg = true;
    } else if (!Quoted && (C == ' ' || C == '\t')) {
      if (InArg) Args.push_back(Current);
      Current.clear();
      InArg = false;
    } else {
      Current += C;
      InArg = true;
    }
  }
  // An unclosed quote keeps the rest of the string in this last argument.
  if (InArg) Args.push_back(Current);
  return Args;
}

namespace {

// What follows an allowed option: nothing, a name, or a number or geometry.
enum class TParamValue { None, Name, Geometry };

struct TAllowedOption {
  const char* Name;
  TParamValue Value;
};

constexpr TAllowedOption kAllowedOptions[] = {
    {"-colorspace", TParamValue::Name},    {"-deskew", TParamValue::Geometry},
    {"-threshold", TParamValue::Geometry}, {"-contrast-stretch", TParamValue::Geometry},
    {"-level", TParamValue::Geometry},     {"-median", TParamValue::Geometry},
    {"-resize", TParamValue::Geometry},    {"-sharpen", TParamValue::Geometry},
    {"-density", TParamValue::Geometry},   {"-blur", TParamValue::Geometry},
    {"-despeckle", TParamValue::None},     {"-normalize", TParamValue::None},
    {"-enhance", TParamValue::None},
};

constexpr size_t kMaxParamValueLength = 32;

// Examples: "Gray" is a Name; "0x12%", "40%" and ".5" are Geometry; "-5" is refused because it
// starts with "-", and any value over 32 characters is refused whatever its kind.
bool IsValueOfKind(const std::string& Value, TParamValue Kind) {
  if (Value.empty() || Value.size() > kMaxParamValueLength) return false;
  if (Kind == TParamValue::Name) {
    if (!std::isalpha(static_cast<unsigned char>(Value.front()))) return false;
    return std::all_of(Value.begin(), Value.end(),
                       [](char Ch) { return std::isalnum(static_cast<unsigned char>(Ch)); });
  }
  if (!std::isdigit(static_cast<unsigned char>(Value.front())) && Value.front() != '.')
    return false;
  return Value.find_first_not_of("0123456789.xX,%+-!<>^") == std::string::npos;
}

// The argument as an error names it: cut short, since it comes from outside.
std::string Quoted(const std::string& Arg) {
  return "\"" + (Arg.size() > 40 ? Arg.substr(0, 40) + "..." : Arg) + "\"";
}

}  // namespace

// Walks the tokens in pairs: each token must be an allowed option, and an option that takes a
// value consumes the next token as that value. Example: "-median 1 -normalize" passes; "-resize"
// alone fails with no ", not" part because there is no next token.
bool CheckImageMagickParams(const std::string& Params, std::string& Error) {
  const std::vector<std::string> Args = SplitImageMagickParams(Params);
  for (size_t Index = 0; Index < Args.size(); ++Index) {
    const std::string& Arg = Args[Index];
    const auto Option =
        std::find_if(std::begin(kAllowedOptions), std::end(kAllowedOptions),
                     [&](const TAllowedOption& Allowed) { return Arg == Allowed.Name; });
    if (Option == std::end(kAllowedOptions)) {
      Error = "ImageMagick option " + Quoted(Arg) + " is not allowed";
      return false;
    }
    if (Option->Value == TParamValue::None) continue;
    if (Index + 1 >= Args.size() || !IsValueOfKind(Args[Index + 1], Option->Value)) {
      Error = std::string("ImageMagick option ") + Option->Name + " needs " +
              (Option->Value == TParamValue::Name ? "a name" : "a number or geometry") +
              (Index + 1 < Args.size() ? ", not " + Quoted(Args[Index + 1]) : "");
      return false;
    }
    // Skips the value just checked so that it is not tested as an option.
    ++Index;
  }
  return true;
}

bool PreprocessImage(const std::string& ImageFile, uint32_t TimeoutMs) {
  const TImageMagickSettings Settings = GetImageMagickSettings();
  // Switched off counts as success, so callers go on with the page untouched.
  if (!Settings.Enabled) return true;
  std::error_code Error;
  if (!std::filesystem::exists(ImageFile, Error)) {
    LogFmt("ImageMagick: input file not found: %s", ImageFile);
    return false;
  }

  // Example: "page.png" gives "page.png.imtmp.png"; keeping the extension lets ImageMagick choose
  // the output format from the file name.
  const std::string TempOutput =
      ImageFile + ".imtmp" + std::filesystem::path(ImageFile).extension().string();
  LogFmt("ImageMagick preprocessing: %s", ImageFile);
  LogDebugFmt("ImageMagick command: %s", Format("\"%s\" \"%s\" %s \"%s\"", Settings.Path, ImageFile,
                                                Settings.Params, TempOutput));

  std::string ErrorText;
  if (!CreatePrivateOutput(TempOutput, ErrorText)) {
    LogFmt("ImageMagick warning: failed to create %s: %s", TempOutput, ErrorText);
    return false;
  }

  TProcessOptions Options;
  Options.Args.push_back(Settings.Path);
  Options.Args.push_back(ImageFile);
  // Each token is its own argument, so blanks or quotes inside a value are never read by a shell.
  for (std::string& Param : SplitImageMagickParams(Settings.Params))
    Options.Args.push_back(std::move(Param));
  Options.Args.push_back(TempOutput);
  Options.TimeoutMs = TimeoutMs;
  Options.MaxOutputBytes = kKeptOutputBytes;
  const TProcessResult Result = RunProcess(Options);

  if (!Result.Started) {
    LogFmt("ImageMagick warning: failed to start process: %s", Result.ErrorText);
    RemoveIfExists(TempOutput);
    return false;
  }
  if (Result.TimedOut) {
    LogFmt("ImageMagick warning: timed out after %d ms, killing process for: %s",
           static_cast<int64_t>(TimeoutMs), ImageFile);
    RemoveIfExists(TempOutput);
    return false;
  }
  if (Result.ExitCode != 0) {
    LogFmt("ImageMagick warning: process exited with code %d for: %s", Result.ExitCode, ImageFile);
    RemoveIfExists(TempOutput);
    return false;
  }
  // The output was made empty beforehand, so an empty file means ImageMagick wrote
  // nothing; moving it over the page would lose the page.
  if (std::filesystem::file_size(TempOutput, Error) == 0 && !Error) {
    LogFmt("ImageMagick warning: failed to replace %s: %s", ImageFile,
           std::string("no output was written"));
    RemoveIfExists(TempOutput);
    return false;
  }
  // When file_size failed, Error is already set and the rename is skipped, so that failure also
  // lands in the branch below; rename replaces the existing page in one step.
  if (!Error) std::filesystem::rename(TempOutput, ImageFile, Error);
  if (Error) {
    LogFmt("ImageMagick warning: failed to replace %s: %s", ImageFile, Error.message());
    RemoveIfExists(TempOutput);
    return false;
  }
  LogDebugFmt("ImageMagick preprocessing complete: %s", ImageFile);
  return true;
}

}  // namespace orv
