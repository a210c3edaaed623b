#pragma once
// The Tesseract runner and its [tesseract] settings.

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

// [tesseract] path is set.
bool TesseractConfigured();

}  // namespace orv
