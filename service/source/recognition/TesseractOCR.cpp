/*
 * Runs the Tesseract program on one image file as a child process and returns the text it prints,
 * and keeps the [tesseract] settings in a record that callers read as whole copies. RunTesseract
 * checks the settings and the file, starts the program from an argument vector with a deadline and
 * an output cap, turns each way it can fail into an ETesseractError, and cleans the output before
 * returning it.
 */
#include "recognition/TesseractOCR.h"

#include <cstdlib>
#include <filesystem>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/SettingsRecord.h"
#include "core/StrFormat.h"
#include "platform/ProcessRunner.h"
#include "recognition/TavikClient.h"

namespace orv {

namespace {

TSettingsRecord<TTesseractSettings> GSettings;

// Characters, not bytes: UTF-8 continuation bytes are not counted.
size_t CountCharacters(const std::string& Text) {
  // Counts each byte whose top two bits are not 10, that is each lead or single byte: the two
  // bytes 0xC3 0xA9 of "é" count as 1.
  size_t Count = 0;
  for (char C : Text)
    if ((static_cast<unsigned char>(C) & 0xC0) != 0x80) ++Count;
  return Count;
}

}  // namespace

TTesseractSettings GetTesseractSettings() {
  return GSettings.Get();
}

void SetTesseractSettings(const TTesseractSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateTesseractSettings(const std::function<void(TTesseractSettings&)>& Change) {
  GSettings.Update(Change);
}

bool TesseractConfigured() { return !GetTesseractSettings().Path.empty(); }

std::string RunTesseract(const std::string& ImageFile, uint32_t TimeoutMs) {
  // One copy for the whole run, so the path checked here is the one started below even if the
  // settings change meanwhile.
  const TTesseractSettings Settings = GetTesseractSettings();
  if (Settings.Path.empty())
    throw ETesseractError("Tesseract is not configured: set [tesseract] path in orvanta.ini");
  std::error_code Error;
  // The error_code form never throws: a path that cannot be examined is reported as not found.
  if (!std::filesystem::exists(ImageFile, Error))
    throw ETesseractError(Format("Image file not found for Tesseract: %s", ImageFile));

  LogFmt("Running Tesseract on: %s", ImageFile);
  // Only this logged form is quoted; the program itself is started from the argument vector below,
  // so no shell parses the path.
  LogDebugFmt("Tesseract command: %s",
              Format("\"%s\" \"%s\" stdout -l %s", Settings.Path, ImageFile, Settings.Lang));

  TProcessOptions Options;
  Options.Args = {Settings.Path, ImageFile, "stdout", "-l", Settings.Lang};
  Options.TimeoutMs = TimeoutMs;
  Options.MaxOutputBytes = kTesseractMaxOutputBytes;
  // Tesseract's OpenMP threads spin on a busy machine, which can stretch one page past
  // its deadline; one thread per run unless the site chose otherwise.
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr) Options.ExtraEnv = {{"OMP_THREAD_LIMIT", "1"}};
  const TProcessResult Result = RunProcess(Options);
  if (!Result.Started)
    throw ETesseractError(Format("Failed to start Tesseract: %s", Result.ErrorText));
  if (Result.TimedOut)
    throw ETesseractError(Format("Tesseract timed out after %d ms for: %s",
                                 static_cast<int64_t>(TimeoutMs), ImageFile));
  // Raised only when the runner marked the output cut and kept the full cap, so the page printed
  // at least kTesseractMaxOutputBytes.
  if (Result.OutputTruncated && Result.Output.size() >= kTesseractMaxOutputBytes)
    throw ETesseractError(Format("Tesseract output exceeds 16 MiB for: %s", ImageFile));
  if (Result.ExitCode != 0)
    throw ETesseractError(
        Format("Tesseract exited with non-zero code %d for: %s", Result.ExitCode, ImageFile));

  // Invalid sequences are replaced before trimming, so the count below and the returned text work
  // on valid UTF-8.
  const std::string Text(TrimBlanks(ReplaceInvalidUtf8(Result.Output)));
  LogDebugFmt("Tesseract extracted %d characters from: %s",
              static_cast<int64_t>(CountCharacters(Text)), ImageFile);
  return Text;
}

}  // namespace orv
