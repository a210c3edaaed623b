#include "store/DocLogger.h"

#include <string>

#include "store/DbProxy.h"

namespace orv {

bool DocLogWanted(std::string_view DocumentID) noexcept {
  return !DocumentID.empty() && DatabaseModel() != nullptr;
}

void DocLogText(std::string_view DocumentID, std::string_view Text) noexcept {
  try {
    TDatabaseModel* Model = DatabaseModel();
    if (DocumentID.empty() || !Model) return;
    Model->InsertDocLog(std::string(DocumentID), std::string(Text));
  } catch (...) {
    // A history line is never worth failing the caller for.
  }
}

}  // namespace orv
