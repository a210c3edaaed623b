#pragma once
// The [inference] settings of page preparation. Recognition renders pages with them, and
// intake, the worker and the Kroll attachment bound a document's pages and place their
// temporary files by the same snapshot, so it lives here below all of them.

#include <functional>
#include <string>

namespace orv {

// [inference] settings of page preparation, read anew for every scan; read and replaced
// as whole snapshots (thread-safe).
struct TTavikBackendSettings {
  // "llm_vision", or "tesseract_llm" for the Tesseract road (compared exactly).
  std::string OcrMode = "llm_vision";
  // 50..600.
  int PdfDpi = 200;
  // The most pages (PDF) or frames (TIFF) a document may have; a larger one is refused
  // before anything is rendered. At least 1.
  int MaxPages = 50;
  // The most drugs one result may list; a result with more is not sent as to-dos (the
  // document goes on with the OCR-down review report). At least 1.
  int MaxDrugs = 50;
  // Holds the service's temporary folder; empty = the system's temporary folder.
  std::string TempDirectory;
};
TTavikBackendSettings GetTavikBackendSettings();
void SetTavikBackendSettings(const TTavikBackendSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateTavikBackendSettings(const std::function<void(TTavikBackendSettings&)>& Change);

}  // namespace orv
