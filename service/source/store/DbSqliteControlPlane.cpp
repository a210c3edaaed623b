// The control-plane history: every distinct bundle outcome, kept to the newest rows.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/JsonText.h"
#include "platform/DateTime.h"
#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;
using TOrderedJson = nlohmann::ordered_json;

// Row count that AddControlPlaneEvent trims the table to after each insert;
// GetControlPlaneHistoryJson also uses it as the limit for any request outside 1..500.
constexpr int32_t kHistoryKeep = 500;

// Plain copy of one history row, filled by brace order in GetControlPlaneHistoryJson, so the
// member order (Id, Size, then the texts in column order) must match the values given there.
struct THistoryRow {
  int64_t Id = 0;
  int64_t Size = 0;
  std::string CreatedAt, Node, Kind, Version, Sha256, Notes, Result, Error, DetailsJson;
};

}  // namespace

void TSQLiteModel::AddControlPlaneEvent(const std::string& Node, const std::string& Kind,
                                        const std::string& Version, const std::string& Sha256,
                                        const std::string& Notes, const std::string& ResultText,
                                        const std::string& ErrorText,
                                        const std::string& DetailsJson, int64_t Size) {
  // Held across both statements, so the insert and the trim it triggers run as one step for every
  // other user of the lock.
  TGuard Guard(FLock);
  TSqliteStatement Insert(
      Connection(),
      "INSERT INTO control_plane_history (created_at, node, kind, version, sha256, size, notes, "
      "result, error, details_json) VALUES (:created_at, :node, :kind, :version, :sha256, :size, "
      ":notes, :result, :error, :details_json)");
  Insert.BindText("created_at", NowText())
      .BindText("node", Node)
      .BindText("kind", Kind)
      .BindText("version", Version)
      .BindText("sha256", Sha256)
      .BindInt("size", Size)
      .BindText("notes", Notes)
      .BindText("result", ResultText)
      .BindText("error", ErrorText)
      .BindText("details_json", DetailsJson)
      .Execute();
  // Keeps the 500 highest ids, which are the newest rows because ids grow with each insert; at 501
  // rows the row with the lowest id is deleted.
  TSqliteStatement Trim(Connection(),
                        "DELETE FROM control_plane_history WHERE id NOT IN (SELECT id FROM "
                        "control_plane_history ORDER BY id DESC LIMIT :keep)");
  Trim.BindInt("keep", kHistoryKeep).Execute();
}

std::string TSQLiteModel::GetControlPlaneHistoryJson(int32_t Limit) {
  // A limit of zero, a negative one or one above the cap all read as the cap, e.g. 0 → 500 and 900
  // → 500, while 50 stays 50.
  if (Limit <= 0 || Limit > kHistoryKeep) Limit = kHistoryKeep;
  std::vector<THistoryRow> Rows;
  {
    // Rows are copied out under the lock and the JSON is built after the lock is released, so
    // serialisation does not hold other callers back.
    TGuard Guard(FLock);
    TSqliteStatement Query(
        Connection(),
        "SELECT id, created_at, node, kind, version, sha256, size, notes, result, "
        "error, details_json FROM control_plane_history ORDER BY id DESC LIMIT :limit");
    Query.BindInt("limit", Limit);
    while (Query.Step()) {
      Rows.push_back({Query.GetInt("id"), Query.GetInt("size"), Query.GetText("created_at"),
                      Query.GetText("node"), Query.GetText("kind"), Query.GetText("version"),
                      Query.GetText("sha256"), Query.GetText("notes"), Query.GetText("result"),
                      Query.GetText("error"), Query.GetText("details_json")});
    }
  }
  TOrderedJson Events = TOrderedJson::array();
  for (const THistoryRow& Row : Rows) {
    TOrderedJson Event = TOrderedJson::object();
    Event["id"] = Row.Id;
    Event["created_at"] = Row.CreatedAt;
    Event["node"] = Row.Node;
    Event["kind"] = Row.Kind;
    Event["version"] = Row.Version;
    Event["sha256"] = Row.Sha256;
    Event["size"] = Row.Size;
    Event["notes"] = Row.Notes;
    Event["result"] = Row.Result;
    Event["error"] = Row.Error;
    // Empty details become JSON null, and text the parser discards also becomes null, so one bad
    // row never fails the whole answer.
    TOrderedJson Details =
        Row.DetailsJson.empty() ? TOrderedJson() : ParseJsonText(Row.DetailsJson);
    Event["details"] = Details.is_discarded() ? TOrderedJson() : std::move(Details);
    Events.push_back(std::move(Event));
  }
  TOrderedJson Result = TOrderedJson::object();
  Result["events"] = std::move(Events);
  // The answer is an object with a single "events" array, newest first.
  return ToAsciiJson(Result);
}

}  // namespace orv
