#pragma once
// The service worker and the document pipeline.
//
// ServiceWorker brings the service up in a fixed order, publishes the process-wide data
// model and queues, resumes the documents the last run left unfinished, runs the main
// loop over the intake queue and, when the shutdown event is set, stops everything it
// started. The pipeline moves one work item a step at a time: store it, have it
// recognised, hand it to the uplink queue.
//
// Threads: ServiceWorker, ProcessWorkItem, ProcessOCR and EnqueueOCRTask run on the
// service worker thread; HandleScanResult, HandleOcrOutcome and a resulting
// HandOffToUplink run on the thread on which recognition delivers. Exactly one thread
// works on an item at a time; each passes it on as its last act.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/DataModel.h"
#include "platform/Event.h"
#include "recognition/TavikBackend.h"

namespace orv {

class TDatabaseModel;
class TWorkerQueue;

// Runs until ShutdownEvent is set. Called on the service worker thread only.
void ServiceWorker(TEvent& ShutdownEvent);

// Creates, publishes and opens the data model from [sqlite] database; false (and nothing
// made) when no database is configured. Raises what opening the database raises. Opening
// and seeding the prompts wait for a database that another program holds (RunDbStartStep,
// store/DbStartup.h); false when ShutdownEvent is set meanwhile.
bool ConnectDatabase(TEvent* ShutdownEvent = nullptr);

// Queues the documents left in progress by the last run, each in its stored state. Their
// query waits for a database that another program holds, as ConnectDatabase does; when
// ShutdownEvent is set meanwhile nothing is queued.
void ResumeInProgressDocs(TWorkerQueue& Queue, TEvent* ShutdownEvent = nullptr);

// Moves a finished entry-folder file to [image_source] finished, or deletes it. Never
// raises.
void FinishSourceFile(const TFaxInfo& Item);

// ---- Document pipeline ----

// Called with the item when a recognition attempt has ended, successfully or not.
using TOcrResultHandler = std::function<void(TFaxInfo& Item)>;

// One pipeline step on a picked item. Never raises.
void ProcessWorkItem(TFaxInfo& Item) noexcept;
void ProcessOCR(TFaxInfo& Item);
// A document that can never be rendered (EUnreadableDocument: it does not open as a PDF
// or picture, a PDF has no pages, more pages or frames than [inference] max_pages) is not
// retried: the attempt ends at once with the OCR-down report and OcrHandler hands it on.
void EnqueueOCRTask(TFaxInfo& Item, TOcrResultHandler OcrHandler);
// A result that lists more drugs than [inference] max_drugs is not kept: the item gets the
// OCR-down report with the reason and is handed on like any accepted result.
void HandleScanResult(TFaxInfo& Item, const TOcrResultHandler& OcrHandler,
                      std::unique_ptr<nlohmann::ordered_json> Result, const std::string& ErrorMessage);
void HandleOcrOutcome(TFaxInfo& Item);
void HandOffToUplink(TFaxInfo& Item);

// The compact ASCII JSON review report handed on after the last failed attempt. Its
// page_count is the number of pages of the item's PDF or frames of its TIFF where they can
// be counted, else the item's PageCount.
std::string BuildOcrDownReport(const TFaxInfo& Item, const std::string& Reason);

int GetDocumentClassId(const nlohmann::ordered_json* Result);
int DrugCount(const nlohmann::ordered_json* Result);
bool IsAcceptedDocumentClass(int ClassId);

// Where the worker and the pipeline reach other subsystems. The service uses the real
// ones; tests put doubles in their place. An empty member means the real one.
struct TServiceHooks {
  // Recognition of one document (ProcessScan).
  std::function<void(const TBytes& Content, const std::string& FileName, const std::string& DocId,
                     TScanResultHandler Handler)>
      ProcessScan;
  // The uplink queue's Enqueue (not owned); false when there is no queue or it refused.
  std::function<bool(TFaxInfo& Item)> EnqueueUplink;
  // Makes the data model for a database path.
  std::function<std::unique_ptr<TDatabaseModel>(const std::string& DatabasePath)> MakeDataModel;
};
void SetServiceHooks(TServiceHooks Hooks);

}  // namespace orv
