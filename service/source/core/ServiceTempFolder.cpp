#include "core/ServiceTempFolder.h"

#include <exception>

#include "core/InferenceSettings.h"
#include "core/Logging.h"
#include "platform/PrivateFiles.h"

namespace orv {

std::string ServiceTempFolder() {
  return PrivateTempFolder(GetTavikBackendSettings().TempDirectory);
}

void ClearServiceTempFolder() {
  try {
    const int Removed = EmptyPrivateTempFolder(GetTavikBackendSettings().TempDirectory);
    if (Removed > 0)
      LogFmt("Emptied the temporary folder %s: %d item(s) left by the previous run removed",
             ServiceTempFolder(), Removed);
  } catch (const std::exception& Error) {
    LogFmt("WARNING: temporary folder could not be emptied: %s", Error.what());
  }
}

}  // namespace orv
