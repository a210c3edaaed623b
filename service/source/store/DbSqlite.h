#pragma once
// TSQLiteModel: the store in one SQLite database file encrypted with SQLCipher. One
// connection is opened by InitConnection and kept for the life of the process (key
// derivation is slow); every operation runs on it under FLock (see DbProxy.h).
//
// Files beside the database at path P: "P.encrypted", the copy made while a plain file is
// converted, and "P.bak", the plain file after a conversion, removed again once the
// encrypted file has been opened and holds the same documents.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/DbProxy.h"

namespace orv {

// A store operation's own failure (not one of SQLite's, which raise ESqliteError).
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TSqliteConnection;
class TSqliteStatement;
class TSqliteTransaction;

class TSQLiteModel : public TDatabaseModel {
 public:
  // DatabasePath: [sqlite] database (SqliteDatabase). Key: DatabaseKey(), which is
  // "ORVANTA_DB_KEY" or the built-in default (both core/IniUtils.h). Nothing is opened
  // before InitConnection.
  TSQLiteModel(std::string DatabasePath, std::string Key);
  ~TSQLiteModel() override;

  // Raises as soon as a step fails, leaving the model not connected, so that it may be
  // called again. A lock that another connection holds for longer than a statement waits
  // raises that statement's ESqliteError (IsLockConflict); it is never taken for a plain
  // file to convert. Every other failure to open or read the file leads to the conversion.
  void InitConnection() override;

  int32_t InsertDoc(const TFaxInfo& Info) override;
  void InsertDocWithoutImage(const TFaxInfo& Info) override;
  TFaxInfoList GetDocList(int32_t OffsetStart, int32_t OffsetEnd, const std::string& SortOrder,
                          const std::string& SearchTerm) override;
  int32_t GetDocCount(const std::string& SearchTerm) override;
  std::unique_ptr<TFaxInfo> GetDocByDocumentID(const std::string& DocumentID) override;
  TFaxInfoList GetInProgressDocs() override;
  std::string GetDocStateBySourceFile(const std::string& SourcePath,
                                      const std::string& ImageHash) override;
  std::unique_ptr<TFaxInfo> GetDocBySourceFile(const std::string& SourcePath,
                                               const std::string& ImageHash) override;
  void UpdateDoc(const TFaxInfo& Info) override;
  void SetUplinkInFlight(const std::string& DocumentID) override;
  void SetKrollImageId(const std::string& DocumentID, int32_t ImageId) override;
  void DeleteDoc(const TFaxInfo& Info) override;
  TBytes GetDocImage(const std::string& DocumentID) override;
  TBytes GetDocThumbnail(const std::string& DocumentID) override;
  void SetDocThumbnail(const std::string& DocumentID, const TBytes& Thumbnail) override;
  bool IsDocumentIDStored(const std::string& DocumentID) override;  // DbSqliteViewer.cpp
  bool IsSourceFileStored(TWorkItemSource Source, const std::string& SourceFilename) override;
  std::unique_ptr<TFaxInfo> GetStoredNewFax(TWorkItemSource Source,
                                            const std::string& SourceFilename) override;

  std::string GetPrompt(const std::string& PromptType) override;
  void SavePromptToDB(const std::string& PromptType, const std::string& PromptText) override;
  std::string GetPromptDefaultHash(const std::string& PromptType) override;
  void SetPromptDefaultHash(const std::string& PromptType, const std::string& Hash) override;

  void BeginBatch() override;
  void CommitBatch() override;
  void RollbackBatch() override;

  void InsertDocLog(const std::string& DocumentID, const std::string& Message) override;
  TDocLogList GetDocLogs(const std::string& DocumentID, int32_t AfterId) override;
  void DeleteDocLogs(const std::string& DocumentID) override;
  int32_t GetSeq() override;

  // Reconciliations and accuracy statistics (DbSqliteReconcile.cpp).
  int32_t SeedReconciliation(int32_t WindowDays) override;
  int32_t SeedReconciliationForDoc(const std::string& DocumentID) override;
  TReconcileItemList GetPendingReconciliations(int32_t MaxItems) override;
  void MarkReconciliationChecked(int32_t Id) override;
  void MarkReconciliationResolved(int32_t Id, const std::string& ResultXml,
                                  const std::string& ChangesJson) override;
  void MarkReconciliationExpired(int32_t Id) override;
  int32_t DropSupersededReconciliations(const std::string& DocumentID,
                                        const std::string& KeepTodoIds) override;
  TReconcileResultList GetReconciliationsByDoc(const std::string& DocumentID) override;
  std::string GetReconciliationAccuracyJson() override;

  // Override rules, hits and suggestions (DbSqliteOverrides.cpp).
  std::string GetPharmacyOverrideRules(bool IncludeInactive) override;
  std::string GetPharmacyOverrideRule(int32_t Id) override;
  int32_t SavePharmacyOverrideRule(const nlohmann::json& Rule) override;
  void InactivatePharmacyOverrideRule(int32_t Id, const std::string& Reason) override;
  bool DeletePharmacyOverrideRule(int32_t Id) override;
  void InsertPharmacyOverrideHit(const std::string& DocumentID, int32_t RuleId,
                                 const std::string& TargetType, const std::string& RuleText,
                                 const std::string& FieldPath, const std::string& OldValue,
                                 const std::string& NewValue,
                                 const std::string& KrollDisplay) override;
  std::string GetPharmacyOverrideHits(const std::string& DocumentID) override;
  std::string GetPharmacyOverrideSuggestionsJson(int32_t MinEvidence) override;

  // Control-plane history (DbSqliteControlPlane.cpp).
  void AddControlPlaneEvent(const std::string& Node, const std::string& Kind,
                            const std::string& Version, const std::string& Sha256,
                            const std::string& Notes, const std::string& ResultText,
                            const std::string& ErrorText, const std::string& DetailsJson,
                            int64_t Size) override;
  std::string GetControlPlaneHistoryJson(int32_t Limit) override;

 private:
  TSqliteConnection& Connection();
  // Creates and migrates the schema on Db, the connection being made.
  void EnsureSchema(TSqliteConnection& Db);
  // Converts the plain file at the database path; returns the number of faxes rows it
  // held (-1 without a faxes table).
  int64_t MigrateToEncrypted();
  // The backup of a converted plain file is removed once the encrypted file on Db shows
  // the same number of faxes rows.
  void RemoveBackupWhenComplete(TSqliteConnection& Db, int64_t PlainFaxRows);
  void EndBatch(bool Commit);

  const std::string FPath;
  const std::string FKey;
  std::unique_ptr<TSqliteConnection> FConnection;
  std::unique_ptr<TSqliteTransaction> FBatch;
  int32_t FSeq = 0;
};

// Helpers of the document rows, public for the tests and the reconciliation store.

// Reads "yyyy-mm-dd hh:nn:ss" or "yyyy-mm-dd hh:nn:ss.zzz" (local time, also a bare date);
// the zero time when the text fits neither.
TDateTime ParseDbDateTime(std::string_view Text);

// The entries of a document's to-do list (faxes.todoids): split at commas (double quotes
// group as in CSV), trimmed, empty ones left out.
std::vector<std::string> TodoListEntries(std::string_view Text);

// One of "fax_date", "fax_date DESC", "name", "name DESC", "created_date",
// "created_date DESC" (matched ignoring case and surrounding blanks); anything else gives
// "fax_date DESC".
std::string SanitizeSortOrder(std::string_view SortOrder);

// The search condition over the searched columns (with the :search_pattern parameter), or
// "" for a term that is blank.
std::string BuildSearchClause(std::string_view SearchTerm);

// Binds search_pattern to "%" + trimmed term + "%" when the trimmed term is not empty.
void BindSearchPattern(TSqliteStatement& Query, std::string_view SearchTerm);

// Helpers of the suggested override rules. The rule field a suggestion for FieldName
// ("patient", "doctor", "sig", "drug", "refills", "days_supply", "qty" ..., case ignored)
// matches on, and the replacement object it proposes (one string member).
std::string SuggestionMatchField(const std::string& FieldName);
nlohmann::ordered_json SuggestionReplacement(const std::string& FieldName, const std::string& FilledValue,
                                             const std::string& FilledDin, const std::string& FilledMixId);

}  // namespace orv
