/*
 * Finds the service's private temporary folder and empties it when the service starts.
 * TempDirectory reads [inference] temp_directory and, when it is set, creates it with its parents.
 * ServiceTempFolder hands that base, which may be empty, to PrivateTempFolder.
 * ClearServiceTempFolder first makes the folder, and logs and returns if it cannot, and only then
 * empties it.
 */
#include "core/ServiceTempFolder.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "core/InferenceSettings.h"
#include "core/Logging.h"
#include "platform/PrivateFiles.h"

namespace orv {

namespace {

// [inference] temp_directory, made with its missing parents (the default mode) when a site
// names one that is not there yet.
std::string TempDirectory() {
  const std::string Base = GetTavikBackendSettings().TempDirectory;
  if (!Base.empty()) {
    std::error_code Error;
    std::filesystem::create_directories(Base, Error);
    if (Error) throw std::system_error(Error, "Cannot create folder \"" + Base + "\"");
  }
  return Base;
}

}  // namespace

std::string ServiceTempFolder() { return PrivateTempFolder(TempDirectory()); }

void ClearServiceTempFolder() {
  std::string Folder;
  try {
    Folder = ServiceTempFolder();
  } catch (const std::exception& Error) {
    LogFmt("ERROR: the temporary folder cannot be made; every document will fail until it can: %s",
           Error.what());
    return;
  }
  try {
    // This runs only after the folder has been made. A failure here is logged as a warning and the
    // service carries on.
    const int Removed = EmptyPrivateTempFolder(GetTavikBackendSettings().TempDirectory);
    if (Removed > 0)
      LogFmt("Emptied the temporary folder %s: %d item(s) left by the previous run removed",
             Folder, Removed);
  } catch (const std::exception& Error) {
    LogFmt("WARNING: temporary folder could not be emptied: %s", Error.what());
  }
}

}  // namespace orv
