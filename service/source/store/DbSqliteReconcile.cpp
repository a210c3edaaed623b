// The store's reconciliations of sent to-dos (one row per document and Kroll to-do, pending
// until the reconcile poller finds it filled or gives up), the accuracy figures drawn from
// their comparisons, and the override suggestions learned from pharmacists' corrections.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "store/DbSqlite.h"
#include "store/ReconcileAccuracy.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;
using TOrderedJson = nlohmann::ordered_json;

// "," followed by each entry and a comma; "," for a list without entries.
std::string BuildKeepList(std::string_view TodoIds) {
  // e.g. 12, "15" becomes ",12,15,"; the commas at both ends let one instr test match whole
  // entries only.
  std::string Keep = ",";
  for (const std::string& Entry : TodoListEntries(TodoIds)) Keep += Entry + ",";
  return Keep;
}

struct TSeedDoc {
  std::string DocumentID;
  std::string TodoIds;
  std::string CreatedDate;
};

// Adds the missing rows of each document, then drops its rows for to-dos it no longer
// lists. Runs under the caller's hold of the lock.
int32_t SeedDocs(TSqliteConnection& Db, TDatabaseModel& Model, const std::vector<TSeedDoc>& Docs) {
  // One seeding time is used for every row added in this call.
  const std::string SeededAt = NowText();
  int32_t Added = 0;
  for (const TSeedDoc& Doc : Docs) {
    for (const std::string& TodoId : TodoListEntries(Doc.TodoIds)) {
      // INSERT OR IGNORE leaves an existing row untouched, so Changes() adds 1 only for a new row
      // and seeding again counts nothing. New rows start pending (state 0) with no checks.
      TSqliteStatement Insert(
          Db,
          "INSERT OR IGNORE INTO rx_reconciliation (document_id, todoid, state, created_date, "
          "fax_date, check_count) VALUES (:document_id, :todoid, 0, :created_date, :fax_date, 0)");
      Insert.BindText("document_id", Doc.DocumentID)
          .BindText("todoid", TodoId)
          .BindText("created_date", SeededAt)
          .BindText("fax_date", Doc.CreatedDate)
          .Execute();
      Added += Db.Changes();
    }
    // Runs after the inserts for that document; the recursive lock lets it take the lock again
    // while the caller already holds it.
    const int32_t Dropped = Model.DropSupersededReconciliations(Doc.DocumentID, Doc.TodoIds);
    if (Dropped > 0) {
      LogFmt("Reconcile: dropped %d superseded ToDo row(s) of doc %s; its current ToDo id(s) are %s",
             Dropped, Doc.DocumentID, Doc.TodoIds);
    }
  }
  return Added;
}

// The members of one comparison entry that the suggestions read.
struct TEvidenceField {
  // Filled in this member order by the brace list in RecordSuggestionEvidence.
  std::string Name, Label, Status, Sent, SentText, SentDin, FilledDin, SentMixId, FilledMixId,
      Filled;
};

// The statuses "changed" and "assigned", in any letter case, count as corrections; "same" or any
// other status does not.
bool IsCorrection(const std::string& Status) {
  const std::string Lower = LowerAscii(Status);
  return Lower == "changed" || Lower == "assigned";
}

void StoreEvidence(TSqliteConnection& Db, const TDocumentClass& Class, const TEvidenceField& Field,
                   const std::string& DocumentID, const std::string& TodoId) {
  const std::string Target = SuggestionTargetType(Field.Name);
  // The key joins the class id and nine values with tabs and is lowercased. Corrections that
  // differ only in letter case share one suggestion row; any other difference, such as another
  // class or DIN, starts a new one.
  std::string Key = Class.Id;
  for (const std::string* Part : {&Target, &Field.Name, &Field.Sent, &Field.SentText,
                                  &Field.SentDin, &Field.Filled, &Field.FilledDin,
                                  &Field.SentMixId, &Field.FilledMixId}) {
    Key += '\t';
    Key += *Part;
  }
  Key = LowerAscii(std::move(Key));
  // A new key gets a row with zero evidence and empty lists, and an existing one is left alone, so
  // the update below finds the row and the first correction ends at count 1.
  TSqliteStatement Insert(
      Db,
      "INSERT OR IGNORE INTO pharmacy_override_suggestions (suggestion_key, target_type, "
      "field_name, field_label, class_id, class_description, sent_value, sent_text, sent_din, "
      "filled_din, sent_mixid, filled_mixid, filled_value, evidence_count, documents, todos, "
      "updated_at) VALUES (:key, :target_type, :field_name, :field_label, :class_id, "
      ":class_description, :sent_value, :sent_text, :sent_din, :filled_din, :sent_mixid, "
      ":filled_mixid, :filled_value, 0, '', '', CURRENT_TIMESTAMP)");
  Insert.BindText("key", Key)
      .BindText("target_type", Target)
      .BindText("field_name", Field.Name)
      .BindText("field_label", Field.Label)
      .BindText("class_id", Class.Id)
      .BindText("class_description", Class.Description)
      .BindText("sent_value", Field.Sent)
      .BindText("sent_text", Field.SentText)
      .BindText("sent_din", Field.SentDin)
      .BindText("filled_din", Field.FilledDin)
      .BindText("sent_mixid", Field.SentMixId)
      .BindText("filled_mixid", Field.FilledMixId)
      .BindText("filled_value", Field.Filled)
      .Execute();
  // A list gains an id once: both sides framed with commas for the test.
  TSqliteStatement Update(
      Db,
      "UPDATE pharmacy_override_suggestions SET evidence_count = evidence_count + 1, "
      "documents = CASE WHEN :doc = '' OR instr(',' || COALESCE(documents, '') || ',', ',' || "
      ":doc || ',') > 0 THEN documents WHEN COALESCE(documents, '') = '' THEN :doc "
      "ELSE documents || ',' || :doc END, "
      "todos = CASE WHEN :todo = '' OR instr(',' || COALESCE(todos, '') || ',', ',' || :todo || "
      "',') > 0 THEN todos WHEN COALESCE(todos, '') = '' THEN :todo "
      "ELSE todos || ',' || :todo END, "
      "updated_at = CURRENT_TIMESTAMP WHERE suggestion_key = :key");
  // Ids are trimmed first. e.g. with documents "a,b", doc "b" tests ",a,b," for ",b," and leaves
  // the list as it is, while doc "c" makes "a,b,c"; the evidence count rises on each call either
  // way.
  Update.BindText("doc", std::string(TrimBlanks(DocumentID)))
      .BindText("todo", std::string(TrimBlanks(TodoId)))
      .BindText("key", Key)
      .Execute();
}

// Counts each correction of a sent value in the suggestions. Never raises: a failure is
// logged and ends the recording, and what was recorded stays.
void RecordSuggestionEvidence(TSqliteConnection& Db, const std::string& DocumentID,
                              const std::string& TodoId, const std::string& ScanResult,
                              const std::string& ChangesJson) noexcept {
  // Blank changes mean nothing to record.
  if (TrimBlanks(ChangesJson).empty()) return;
  try {
    const TDocumentClass Class = EvidenceDocumentClass(ScanResult);
    const TOrderedJson Changes = ParseJsonText(ChangesJson);
    if (!Changes.is_object()) return;
    const auto Fields = Changes.find("fields");
    if (Fields == Changes.end() || !Fields->is_array()) return;
    for (const TOrderedJson& Element : *Fields) {
      if (!Element.is_object()) continue;
      const auto Text = [&Element](std::string_view Member) {
        return TrimmedMemberText(Element, Member);
      };
      TEvidenceField Field{Text("name"),       Text("label"),      Text("status"),
                           Text("sent"),       Text("sent_text"),  Text("sent_din"),
                           Text("filled_din"), Text("sent_mixid"), Text("filled_mixid"),
                           Text("filled")};
      // A missing label is taken from AccuracyFieldLabel of the field name.
      if (Field.Label.empty()) Field.Label = AccuracyFieldLabel(Field.Name);
      // Only accuracy fields that a pharmacist changed or assigned, with a filled value and some
      // sent value or sent text, become evidence.
      if (!IsAccuracyField(Field.Name) || !IsCorrection(Field.Status) || Field.Filled.empty() ||
          (Field.Sent.empty() && Field.SentText.empty()))
        continue;
      // Each qualifying field is stored on its own, so a throw partway leaves the earlier fields
      // stored.
      StoreEvidence(Db, Class, Field, DocumentID, TodoId);
    }
  } catch (const std::exception& Error) {
    LogFmt("Override suggestions: could not store evidence for ToDo %s: %s", TodoId, Error.what());
  }
}

}  // namespace

// Splits a to-do id list as CSV: commas inside double quotes don't split, a doubled quote inside
// quotes is one quote, and entries are trimmed with blank ones dropped; e.g. a, "b,c" ,,"x""y"
// gives a, b,c and x"y.
std::vector<std::string> TodoListEntries(std::string_view Text) {
  std::vector<std::string> Entries;
  std::string Entry;
  bool Quoted = false;
  auto Flush = [&] {
    const std::string_view Clean = TrimBlanks(Entry);
    if (!Clean.empty()) Entries.emplace_back(Clean);
    Entry.clear();
  };
  for (size_t Pos = 0; Pos < Text.size(); ++Pos) {
    const char Ch = Text[Pos];
    if (Ch == '"') {
      if (Quoted && Pos + 1 < Text.size() && Text[Pos + 1] == '"') {
        Entry += '"';
        ++Pos;
      } else {
        Quoted = !Quoted;
      }
    } else if (Ch == ',' && !Quoted) {
      Flush();
    } else {
      Entry += Ch;
    }
  }
  Flush();
  return Entries;
}

int32_t TSQLiteModel::SeedReconciliation(int32_t WindowDays) {
  TGuard Guard(FLock);
  std::string Sql =
      "SELECT document_id, todoids, created_date FROM faxes WHERE (deleted IS NULL OR deleted = "
      "0)   AND todoids IS NOT NULL AND todoids <> ''   AND document_id IS NOT NULL AND "
      "document_id <> ''";
  // created_date is compared as text against the cutoff written by FormatLocalDateTime.
  if (WindowDays > 0) Sql += " AND created_date >= :cutoff";
  std::vector<TSeedDoc> Docs;
  {
    TSqliteStatement Query(Connection(), Sql);
    if (WindowDays > 0) {
      // A WindowDays of zero or less seeds from every fax; e.g. 7 takes faxes created in the last
      // 168 hours.
      const auto Cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * WindowDays;
      Query.BindText("cutoff", FormatLocalDateTime(Cutoff));
    }
    while (Query.Step()) {
      Docs.push_back(TSeedDoc{TrimmedText(Query, "document_id"), TrimmedText(Query, "todoids"),
                              TrimmedText(Query, "created_date")});
    }
  }
  // The query's statement is closed before seeding starts.
  return SeedDocs(Connection(), *this, Docs);
}

int32_t TSQLiteModel::SeedReconciliationForDoc(const std::string& DocumentID) {
  const std::string Id(TrimBlanks(DocumentID));
  // A blank id seeds nothing.
  if (Id.empty()) return 0;
  TGuard Guard(FLock);
  TSeedDoc Doc{Id, {}, {}};
  {
    TSqliteStatement Query(Connection(),
                           "SELECT todoids, created_date FROM faxes WHERE (deleted IS NULL OR "
                           "deleted = 0)   AND document_id = :document_id LIMIT 1");
    Query.BindText("document_id", Id);
    // A deleted or unknown document seeds nothing.
    if (!Query.Step()) return 0;
    Doc.TodoIds = TrimmedText(Query, "todoids");
    Doc.CreatedDate = TrimmedText(Query, "created_date");
  }
  // A fax without to-do ids adds nothing and drops nothing.
  if (Doc.TodoIds.empty()) return 0;
  return SeedDocs(Connection(), *this, {Doc});
}

TReconcileItemList TSQLiteModel::GetPendingReconciliations(int32_t MaxItems) {
  TGuard Guard(FLock);
  // Only pending rows are read. Rows never checked come first (a null checked_date sorts as ''),
  // then those checked longest ago, so repeated calls move through the whole backlog.
  TSqliteStatement Query(
      Connection(),
      "SELECT r.id, r.document_id, r.todoid, r.fax_date,        r.created_date, r.check_count, "
      "f.todojson FROM rx_reconciliation r LEFT JOIN faxes f ON f.document_id = r.document_id "
      "WHERE r.state = 0 ORDER BY COALESCE(r.checked_date, '') ASC, r.id ASC LIMIT :max_items");
  // A negative MaxItems becomes LIMIT -1, which SQLite takes as no limit; 0 returns no rows.
  Query.BindInt("max_items", MaxItems < 0 ? -1 : MaxItems);
  TReconcileItemList Items;
  while (Query.Step()) {
    TReconcileItem Item;
    Item.Id = static_cast<int32_t>(Query.GetInt("id"));
    Item.DocumentID = TrimmedText(Query, "document_id");
    Item.TodoId = TrimmedText(Query, "todoid");
    Item.TodoJson = TrimmedText(Query, "todojson");
    Item.FaxDate = ParseDbDateTime(Query.GetText("fax_date"));
    // A fax date that parses to the default value or earlier falls back to the row's seeding time.
    if (Item.FaxDate <= TDateTime{}) Item.FaxDate = ParseDbDateTime(Query.GetText("created_date"));
    Item.CheckCount = static_cast<int32_t>(Query.GetInt("check_count"));
    Items.push_back(std::move(Item));
  }
  return Items;
}

void TSQLiteModel::MarkReconciliationChecked(int32_t Id) {
  TGuard Guard(FLock);
  TSqliteStatement Update(Connection(),
                          "UPDATE rx_reconciliation SET checked_date = :checked_date, "
                          "check_count = check_count + 1 WHERE id = :id");
  // Each check stamps the time and counts one more check; the state stays pending.
  Update.BindText("checked_date", NowText()).BindInt("id", Id).Execute();
}

void TSQLiteModel::MarkReconciliationExpired(int32_t Id) {
  TGuard Guard(FLock);
  // State 2 ends the row, and it still counts as a check.
  TSqliteStatement Update(Connection(),
                          "UPDATE rx_reconciliation SET state = 2, checked_date = :checked_date, "
                          "check_count = check_count + 1 WHERE id = :id");
  Update.BindText("checked_date", NowText()).BindInt("id", Id).Execute();
}

void TSQLiteModel::MarkReconciliationResolved(int32_t Id, const std::string& ResultXml,
                                              const std::string& ChangesJson) {
  TGuard Guard(FLock);
  const std::string Now = NowText();
  // State 1 marks the row resolved; the result and changes are stored before the evidence is read
  // back.
  TSqliteStatement Update(
      Connection(),
      "UPDATE rx_reconciliation SET state = 1, resolved_date = :resolved_date, result_xml = "
      ":result_xml, changes_json = :changes_json, checked_date = :checked_date, check_count = "
      "check_count + 1 WHERE id = :id");
  Update.BindText("resolved_date", Now)
      .BindText("result_xml", ResultXml)
      .BindText("changes_json", ChangesJson)
      .BindText("checked_date", Now)
      .BindInt("id", Id)
      .Execute();
  std::string DocumentID, TodoId, ScanResult;
  {
    // The document and to-do are read back by row id, with the fax's scanner message for the
    // class; a row without a fax gives an empty message.
    TSqliteStatement Query(Connection(),
                           "SELECT r.document_id, r.todoid, f.scanner_message FROM "
                           "rx_reconciliation r LEFT JOIN faxes f ON f.document_id = "
                           "r.document_id WHERE r.id = :id");
    Query.BindInt("id", Id);
    if (Query.Step()) {
      DocumentID = Query.GetText("document_id");
      TodoId = Query.GetText("todoid");
      ScanResult = Query.GetText("scanner_message");
    }
  }
  // RecordSuggestionEvidence is noexcept and logs its own failures, so it cannot undo or fail the
  // resolution stored above.
  RecordSuggestionEvidence(Connection(), DocumentID, TodoId, ScanResult, ChangesJson);
}

int32_t TSQLiteModel::DropSupersededReconciliations(const std::string& DocumentID,
                                                    const std::string& KeepTodoIds) {
  const std::string Keep = BuildKeepList(KeepTodoIds);
  // A blank list drops nothing, so a document whose to-do ids read empty keeps all its rows.
  if (Keep == ",") return 0;
  TGuard Guard(FLock);
  // Deletes each row of the document whose to-do id is not a whole entry of the keep list; e.g.
  // keep ",12,15," drops a row for 13 but keeps the row for 12.
  TSqliteStatement Delete(Connection(),
                          "DELETE FROM rx_reconciliation WHERE document_id = :document_id "
                          "  AND instr(:keep, ',' || todoid || ',') = 0");
  Delete.BindText("document_id", DocumentID).BindText("keep", Keep).Execute();
  // Changes() is the number of rows this delete removed.
  return Connection().Changes();
}

TReconcileResultList TSQLiteModel::GetReconciliationsByDoc(const std::string& DocumentID) {
  TGuard Guard(FLock);
  // Rows come back in seeding order.
  TSqliteStatement Query(Connection(),
                         "SELECT todoid, state, check_count, checked_date,        resolved_date, "
                         "changes_json FROM rx_reconciliation WHERE document_id = :document_id "
                         "ORDER BY id");
  Query.BindText("document_id", DocumentID);
  TReconcileResultList Results;
  while (Query.Step()) {
    TReconcileResult Result;
    Result.TodoId = TrimmedText(Query, "todoid");
    Result.State = static_cast<int32_t>(Query.GetInt("state"));
    Result.CheckCount = static_cast<int32_t>(Query.GetInt("check_count"));
    Result.CheckedDate = TrimmedText(Query, "checked_date");
    Result.ResolvedDate = TrimmedText(Query, "resolved_date");
    Result.ChangesJson = TrimmedText(Query, "changes_json");
    Results.push_back(std::move(Result));
  }
  return Results;
}

std::string TSQLiteModel::GetReconciliationAccuracyJson() {
  TGuard Guard(FLock);
  // Reads only resolved rows that have changes and whose fax is not deleted; the inner join drops
  // rows without a fax.
  TSqliteStatement Query(
      Connection(),
      "SELECT r.document_id, r.todoid, r.changes_json, f.scanner_message FROM rx_reconciliation r "
      "JOIN faxes f ON f.document_id = r.document_id WHERE r.state = 1   AND "
      "COALESCE(r.changes_json, '') <> ''   AND COALESCE(f.deleted, 0) = 0 ORDER BY "
      "r.resolved_date DESC, r.id DESC");
  std::vector<std::unique_ptr<TAccuracyClassStats>> Classes;
  std::set<std::string> Documents;
  int32_t Todos = 0;
  while (Query.Step()) {
    const TDocumentClass Class = ReadDocumentClass(Query.GetText("scanner_message"));
    TAccuracyClassStats* Stats = nullptr;
    // Classes are found by a linear scan in first-seen order, which is also the order of the
    // output list.
    for (const auto& Known : Classes) {
      if (Known->ClassId == Class.Id) Stats = Known.get();
    }
    if (Stats == nullptr) {
      Classes.push_back(std::make_unique<TAccuracyClassStats>(Class.Id, Class.Description));
      Stats = Classes.back().get();
    } else if (Stats->ClassDescription.empty() ||
               LowerAscii(Stats->ClassDescription) == LowerAscii("Class " + Stats->ClassId)) {
      Stats->ClassDescription = Class.Description;
    }
    const std::string DocumentID = TrimmedText(Query, "document_id");
    Stats->AddDocument(DocumentID);
    // Documents are counted once each across all classes; a blank id goes to its class but not to
    // the totals.
    if (!DocumentID.empty()) Documents.insert(DocumentID);
    ++Stats->TodoCount;
    ++Todos;
    // Changes that don't parse still count the to-do but add no field statuses.
    const TOrderedJson Changes = ParseJsonText(Query.GetText("changes_json"));
    if (!Changes.is_object()) continue;
    const auto Fields = Changes.find("fields");
    if (Fields == Changes.end() || !Fields->is_array()) continue;
    for (const TOrderedJson& Element : *Fields) {
      if (Element.is_object())
        Stats->AddFieldStatus(TrimmedMemberText(Element, "name"),
                              TrimmedMemberText(Element, "status"));
    }
  }
  TOrderedJson Totals = TOrderedJson::object();
  Totals["documents"] = Documents.size();
  Totals["todos"] = Todos;
  int64_t Same = 0, Changed = 0, Assigned = 0, Unknown = 0;
  TOrderedJson ClassList = TOrderedJson::array();
  for (const auto& Stats : Classes) {
    Same += Stats->Same();
    Changed += Stats->Changed();
    Assigned += Stats->Assigned();
    Unknown += Stats->Unknown();
    ClassList.push_back(Stats->ToJson());
  }
  // The totals are the sums of every class's counts.
  AddAccuracyCounts(Totals, Same, Changed, Assigned, Unknown);
  TOrderedJson Answer = TOrderedJson::object();
  Answer["Totals"] = std::move(Totals);
  Answer["Classes"] = std::move(ClassList);
  // Class descriptions come out as UTF-8, not \u escapes; a stray byte becomes U+FFFD.
  return Answer.dump(-1, ' ', false, TOrderedJson::error_handler_t::replace);
}

}  // namespace orv
