#pragma once
// DocLog: one formatted line appended to a document's history in the database. Any thread
// may call it. It never raises: an empty document id, a store not yet published, a format
// that does not fit its arguments or a database error all just write nothing, so that a
// history line can never break the work it describes.

#include <string_view>

#include "core/StrFormat.h"

namespace orv {

// Appends Text as it stands; the common tail of DocLog.
void DocLogText(std::string_view DocumentID, std::string_view Text) noexcept;

// True when a history line for DocumentID can be written at all (non-empty id and a
// published store); DocLog checks it before it formats anything.
bool DocLogWanted(std::string_view DocumentID) noexcept;

template <class... A>
void DocLog(std::string_view DocumentID, std::string_view Fmt, const A&... Args) noexcept {
  if (!DocLogWanted(DocumentID)) return;
  try {
    DocLogText(DocumentID, Format(Fmt, Args...));
  } catch (...) {
    // A bad format or a database error writes nothing (see above).
  }
}

}  // namespace orv
