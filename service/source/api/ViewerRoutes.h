#pragma once
// The viewer's JSON POST routes ("/data", "/getdetail", "/insert", ...): each takes the
// request body as a JSON object and answers a JSON object; a failure raises with an English
// message, which the server answers with 503 and {"Error": message}.
//
// Threads: the routes run on the server's connection threads, several at once. They keep no
// state of their own: they work on the published store (DatabaseModel), the intake queue
// (GetIntakeQueue) and the uplink queue (GetUplinkQueue), each of which locks itself. Every
// route raises "Database is not available" while no store is published. An item handed to
// a queue belongs to the queue.
//
// Keys of a request are matched with case. A missing or null key reads as empty text, 0 or
// false; a value of the wrong kind raises.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace orv {

// The largest file "/upload" takes (after Base64 decoding): the bound on a file dropped in
// the entry folder.
inline constexpr int64_t kMaxUploadBytes = int64_t{64} * 1024 * 1024;

// The length of the Base64 text of Limit bytes (padding included).
size_t Base64TextLimit(int64_t Limit);

// True when Path (compared exactly) is one of the viewer's POST routes.
bool IsViewerRoute(const std::string& Path);

// Runs the viewer route Path on Request. Raises on failure: "Path not found" for a path that
// is not a route, "Request body must be a JSON object" when Request is not an object, and
// the route's own failures.
nlohmann::ordered_json RunViewerRoute(const std::string& Path,
                                      const nlohmann::ordered_json& Request);

// The routes one by one (RunViewerRoute's targets). Request is a JSON object.

// "/data": {"Data": list rows, "Total": n} of the page Offset, Length (0: all), SortOrder,
// Search.
nlohmann::ordered_json OnGetData(const nlohmann::ordered_json& Request);
// "/getdetail": the stored document (without its image) with "OverrideHits".
nlohmann::ordered_json OnGetDetail(const nlohmann::ordered_json& Request);
// "/insert": stores a work item given in its JSON form; {}. Its DocumentID is required,
// must match ^[0-9A-Za-z_-]{1,64}$ and must not be stored yet (deleted documents included).
nlohmann::ordered_json OnInsertData(const nlohmann::ordered_json& Request);
// "/update", "/delete": the store's UpdateDoc or DeleteDoc of the work item; {}.
nlohmann::ordered_json OnUpdateData(const nlohmann::ordered_json& Request);
nlohmann::ordered_json OnDeleteData(const nlohmann::ordered_json& Request);
// "/getimage", "/getthumbnail": {"Image": Base64}, "" when there is none. A thumbnail is
// rendered from the image once and kept in the store.
nlohmann::ordered_json OnGetFaxImage(const nlohmann::ordered_json& Request);
nlohmann::ordered_json OnGetThumbnail(const nlohmann::ordered_json& Request);
// "/upload": Filename, Notes, FileContent (Base64) become a new stored document (a TIFF as
// the PDF made from it), queued for recognition when the intake queue takes it;
// {"Status": "OK", "DocumentID": id}. Refused before anything is stored: an unsupported file
// type, content that is not PDF, TIFF, JPEG, PNG or BMP, more than kMaxUploadBytes, and a
// picture the imaging layer would refuse (too many pixels, TIFF frames or pages). Stored
// but failed (with the document id, for a Restart): a full intake queue, and no intake
// queue within a few seconds (the service still starting, or stopping).
nlohmann::ordered_json OnUploadFax(const nlohmann::ordered_json& Request);
// "/restart": the document reset and queued for recognition again; "/resend": queued for
// the uplink again. A document already in either queue is left as it is (answer with
// "Message": "Already queued for processing").
nlohmann::ordered_json OnRestartData(const nlohmann::ordered_json& Request);
nlohmann::ordered_json OnResendUplink(const nlohmann::ordered_json& Request);
// "/getlog": {"Lines": [{"Id", "Ts", "Message"}], "LastId": n} after AfterId.
nlohmann::ordered_json OnGetLog(const nlohmann::ordered_json& Request);
// "/getreconcile": {"Rows": [...]}, the document's reconciliation rows (seeded first).
nlohmann::ordered_json OnGetReconcile(const nlohmann::ordered_json& Request);
// "/getreconcileaccuracy": the store's accuracy object, or {"Totals": {}, "Classes": []}.
nlohmann::ordered_json OnGetReconcileAccuracy(const nlohmann::ordered_json& Request);

}  // namespace orv
