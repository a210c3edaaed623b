#pragma once
// The Tesseract runner and its [tesseract] settings. Tesseract runs as a child process
// from an argument vector; RunTesseract blocks the calling thread until it ends or its
// deadline passes. Several scans may run it at once on different files: nothing is shared
// but the settings snapshot.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace orv {

// Read and replaced as whole snapshots (thread-safe).
struct TTesseractSettings {
  // The Tesseract executable; empty = not configured.
  std::string Path;
  std::string Lang = "eng";
};
TTesseractSettings GetTesseractSettings();
void SetTesseractSettings(const TTesseractSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateTesseractSettings(const std::function<void(TTesseractSettings&)>& Change);

// [tesseract] path is set.
bool TesseractConfigured();

class ETesseractError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr uint32_t kTesseractTimeoutMs = 120000;
// Output past this is never kept: a page that prints more fails.
inline constexpr size_t kTesseractMaxOutputBytes = 16u * 1024 * 1024;

// The text Tesseract reads from ImageFile ("<path> <image> stdout -l <lang>", with
// OMP_THREAD_LIMIT=1 in its environment unless the service's own sets it), decoded as
// UTF-8 (invalid sequences replaced) and trimmed of white space and control characters at
// both ends; empty for a page without text. Raises ETesseractError when not configured,
// when the image is missing, when the program does not start, runs past TimeoutMs (it is
// killed), exits with a code other than 0 or prints more than kTesseractMaxOutputBytes.
std::string RunTesseract(const std::string& ImageFile, uint32_t TimeoutMs = kTesseractTimeoutMs);

}  // namespace orv
