#pragma once
// TDatabaseModel: the one interface through which the service keeps its state (documents
// and their images, per-document histories, prompts, override rules and hits,
// reconciliations, accuracy figures, control-plane history), and the process-wide
// instance every subsystem but the Kroll link reaches it through.
//
// Threads: every operation may be called on any thread. An implementation holds FLock for
// each operation's whole run, so all database work of the process is serialised. FLock is
// re-entrant: a thread inside a batch (BeginBatch .. CommitBatch/RollbackBatch) may call
// any other operation, and every other thread waits until the batch ends. A batch is
// ended on the thread that began it.
//
// Ownership: operations return what they make (std::unique_ptr, vectors, texts); the
// caller owns it. Database errors raise to the caller after the lock is released, and
// nothing partial is returned.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/DataModel.h"
#include "core/MiscUtils.h"
#include "platform/DateTime.h"

namespace orv {

// One pending reconciliation of a sent to-do, as the reconcile poller receives it.
struct TReconcileItem {
  int32_t Id = 0;          // row id in rx_reconciliation
  std::string DocumentID;  // trimmed
  std::string TodoId;      // trimmed
  TDateTime FaxDate{};     // the row's fax_date, else its created_date; zero when neither parses
  int32_t CheckCount = 0;  // checks made so far
  std::string TodoJson;    // the document's stored to-do JSON; empty when the row is gone
};

// One reconciliation row of a document, as the viewer shows it.
struct TReconcileResult {
  std::string TodoId;
  int32_t State = 0;  // 0 pending, 1 resolved, 2 expired
  int32_t CheckCount = 0;
  std::string CheckedDate;   // "yyyy-mm-dd hh:nn:ss" local time, or empty
  std::string ResolvedDate;  // same form, or empty
  std::string ChangesJson;   // the stored comparison JSON, or empty
};

using TDocLogList = std::vector<TDocLogEntry>;
using TReconcileItemList = std::vector<TReconcileItem>;
using TReconcileResultList = std::vector<TReconcileResult>;

class TDatabaseModel {
 public:
  TDatabaseModel() = default;
  virtual ~TDatabaseModel() = default;
  TDatabaseModel(const TDatabaseModel&) = delete;
  TDatabaseModel& operator=(const TDatabaseModel&) = delete;

  // 0: opens the encrypted database (creating it, or first converting a plain one), then
  // creates and migrates the schema. Called once, by the creator, before any other call.
  virtual void InitConnection() = 0;

  // Documents.
  // 1: a new row with image, image hash and creation time; returns its row id.
  virtual int32_t InsertDoc(const TFaxInfo& Info) = 0;
  // 2: a new row without image, hash, creation time, source or source path.
  virtual void InsertDocWithoutImage(const TFaxInfo& Info) = 0;
  // 3: one page of documents not deleted, without images. Paging applies only when
  // 0 <= OffsetStart < OffsetEnd; otherwise every matching row comes back.
  virtual TFaxInfoList GetDocList(int32_t OffsetStart, int32_t OffsetEnd,
                                  const std::string& SortOrder, const std::string& SearchTerm) = 0;
  // 4: the number of documents not deleted that match the search.
  virtual int32_t GetDocCount(const std::string& SearchTerm) = 0;
  // 5: the document with its image; nullptr when there is none (or it is deleted).
  virtual std::unique_ptr<TFaxInfo> GetDocByDocumentID(const std::string& DocumentID) = 0;
  // 6: documents in state Queued, OCR or Uplink, and cloud faxes (SRFax, eFax, RingCentral)
  // in state None (stored by their source and taken no further), with images, oldest first.
  // A dropped file's None row is not among them: the entry-folder monitor resumes it.
  virtual TFaxInfoList GetInProgressDocs() = 0;
  // 7: stored state name of the newest matching document; "" when none.
  virtual std::string GetDocStateBySourceFile(const std::string& SourcePath,
                                              const std::string& ImageHash) = 0;
  // The same newest matching document, whole with its image and row id; nullptr when
  // none.
  virtual std::unique_ptr<TFaxInfo> GetDocBySourceFile(const std::string& SourcePath,
                                                       const std::string& ImageHash) = 0;
  // 8: writes the changeable columns of every row with Info's document id.
  virtual void UpdateDoc(const TFaxInfo& Info) = 0;
  // 9: marks the document deleted and removes its history.
  virtual void DeleteDoc(const TFaxInfo& Info) = 0;
  // 10, 11: stored image or thumbnail; empty when none.
  virtual TBytes GetDocImage(const std::string& DocumentID) = 0;
  virtual TBytes GetDocThumbnail(const std::string& DocumentID) = 0;
  // 12: stores the thumbnail (nothing for an empty document id).
  virtual void SetDocThumbnail(const std::string& DocumentID, const TBytes& Thumbnail) = 0;
  // Sets the document's uplink_inflight mark just before Kroll to-dos are created for it
  // (nothing for an empty document id). UpdateDoc writes the mark from the item, so the
  // uplink queue's finishing write clears it.
  virtual void SetUplinkInFlight(const std::string& DocumentID) = 0;
  // Stores the script image that Kroll accepted for the document at once, so that a later
  // attempt, also after a restart, reuses it (nothing for an empty document id).
  virtual void SetKrollImageId(const std::string& DocumentID, int32_t ImageId) = 0;
  // Whether any row, deleted or not, has this document id.
  virtual bool IsDocumentIDStored(const std::string& DocumentID) = 0;
  // Whether any row, deleted or not, came from Source with exactly this source file name
  // (a cloud fax's id at its service); false for an empty name.
  virtual bool IsSourceFileStored(TWorkItemSource Source, const std::string& SourceFilename) = 0;
  // The newest undeleted document in state None that came from Source with exactly this
  // source file name (a cloud fax stored but taken no further), whole with its image and row
  // id; nullptr when none, or for an empty name.
  virtual std::unique_ptr<TFaxInfo> GetStoredNewFax(TWorkItemSource Source,
                                                    const std::string& SourceFilename) = 0;

  // Prompts.
  // 13: stored prompt text, "" when absent. 14: inserts or replaces it.
  virtual std::string GetPrompt(const std::string& PromptType) = 0;
  virtual void SavePromptToDB(const std::string& PromptType, const std::string& PromptText) = 0;
  // 15: stored hash of the shipped default, "" when absent. 16: inserts or replaces it.
  virtual std::string GetPromptDefaultHash(const std::string& PromptType) = 0;
  virtual void SetPromptDefaultHash(const std::string& PromptType, const std::string& Hash) = 0;

  // Batches.
  // 17: takes FLock and starts a transaction (on failure the lock is released again).
  virtual void BeginBatch() = 0;
  // 18, 19: commit or roll back, then release FLock, also when the statement fails.
  virtual void CommitBatch() = 0;
  virtual void RollbackBatch() = 0;

  // Document histories and the change counter.
  // 20: appends one line (nothing for an empty document id). Reached only through DocLog.
  virtual void InsertDocLog(const std::string& DocumentID, const std::string& Message) = 0;
  // 21: the document's lines with an id above AfterId, in id order.
  virtual TDocLogList GetDocLogs(const std::string& DocumentID, int32_t AfterId) = 0;
  // 22: removes the document's history.
  virtual void DeleteDocLogs(const std::string& DocumentID) = 0;
  // 23: the change counter, raised by every write to documents and override rules.
  virtual int32_t GetSeq() = 0;

  // Reconciliations of sent to-dos.
  // 24: pending rows for the to-dos of recent documents; the number added.
  virtual int32_t SeedReconciliation(int32_t WindowDays) = 0;
  // 25: the same for one document.
  virtual int32_t SeedReconciliationForDoc(const std::string& DocumentID) = 0;
  // 26: pending rows, least recently examined first.
  virtual TReconcileItemList GetPendingReconciliations(int32_t MaxItems) = 0;
  // 27: counts one more check.
  virtual void MarkReconciliationChecked(int32_t Id) = 0;
  // 28: resolved with its comparison; feeds the override suggestions.
  virtual void MarkReconciliationResolved(int32_t Id, const std::string& ResultXml,
                                          const std::string& ChangesJson) = 0;
  // 29: expired (never resolved).
  virtual void MarkReconciliationExpired(int32_t Id) = 0;
  // 30: deletes the document's rows whose to-do is not in the comma-separated list; the
  // number deleted.
  virtual int32_t DropSupersededReconciliations(const std::string& DocumentID,
                                                const std::string& KeepTodoIds) = 0;
  // 31: the document's rows in id order.
  virtual TReconcileResultList GetReconciliationsByDoc(const std::string& DocumentID) = 0;
  // 32: field accuracy totals and per-class figures (JSON text).
  virtual std::string GetReconciliationAccuracyJson() = 0;

  // Pharmacy override rules, hits and suggestions.
  // 33: rules as a JSON array text, all or enabled only.
  virtual std::string GetPharmacyOverrideRules(bool IncludeInactive) = 0;
  // 34: one rule as a JSON object text, "{}" when absent.
  virtual std::string GetPharmacyOverrideRule(int32_t Id) = 0;
  // 35: inserts or updates a rule; its id. Raises "Rule JSON is required" for anything but
  // an object.
  virtual int32_t SavePharmacyOverrideRule(const nlohmann::json& Rule) = 0;
  // 36: disables a rule with time and reason.
  virtual void InactivatePharmacyOverrideRule(int32_t Id, const std::string& Reason) = 0;
  // 37: deletes a rule without audit hits; false (nothing deleted) otherwise.
  virtual bool DeletePharmacyOverrideRule(int32_t Id) = 0;
  // 38: records one application of a rule.
  virtual void InsertPharmacyOverrideHit(const std::string& DocumentID, int32_t RuleId,
                                         const std::string& TargetType, const std::string& RuleText,
                                         const std::string& FieldPath, const std::string& OldValue,
                                         const std::string& NewValue,
                                         const std::string& KrollDisplay) = 0;
  // 39: the document's hits in id order (JSON array text).
  virtual std::string GetPharmacyOverrideHits(const std::string& DocumentID) = 0;
  // 40: suggested rules with their evidence (JSON object text); never waits for FLock.
  virtual std::string GetPharmacyOverrideSuggestionsJson(int32_t MinEvidence) = 0;

  // Control-plane history.
  // 41: appends one row and keeps the newest 500.
  virtual void AddControlPlaneEvent(const std::string& Node, const std::string& Kind,
                                    const std::string& Version, const std::string& Sha256,
                                    const std::string& Notes, const std::string& ResultText,
                                    const std::string& ErrorText, const std::string& DetailsJson,
                                    int64_t Size) = 0;
  // 42: the newest rows (JSON object text).
  virtual std::string GetControlPlaneHistoryJson(int32_t Limit) = 0;

 protected:
  std::recursive_mutex FLock;
};

// The process-wide instance: nullptr until the worker's start-up (or the prompt command
// line) publishes one. Any thread may read it.
TDatabaseModel* DatabaseModel() noexcept;

// Publishes Model as the process-wide instance and keeps it until the process ends. The
// service publishes once; a replaced instance (tests only) is freed here, so nothing may
// be using it.
void PublishDatabaseModel(std::unique_ptr<TDatabaseModel> Model);

}  // namespace orv
