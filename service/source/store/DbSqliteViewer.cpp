// Store operations that only the viewer's routes need.

#include <mutex>
#include <string>

#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

namespace orv {

bool TSQLiteModel::IsDocumentIDStored(const std::string& DocumentID) {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  TSqliteStatement Query(Connection(),
                         "SELECT 1 FROM faxes WHERE document_id = :document_id LIMIT 1");
  Query.BindText("document_id", DocumentID);
  return Query.Step();
}

}  // namespace orv
