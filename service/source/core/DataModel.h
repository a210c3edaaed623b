#pragma once
// The work item TFaxInfo (one received fax or one picked-up file), its three
// enumerations with their stored names, the history line TDocLogEntry, the list request
// TGetRequest, and their JSON readers and writers.
//
// Ownership: whoever holds a TFaxInfo owns it (std::unique_ptr): the source, then the
// intake queue from a successful EnqueueItem until the worker releases it, or the reader
// of a JSON request.
//
// Threads: one thread works on an item at a time and hands it on (source, worker,
// recognition's completion thread, uplink dispatcher); the public fields belong to that
// thread. The queues read a few fields of items they hold while the working thread
// writes them; those fields are private here and go through accessors that take the
// item's own lock (a leaf lock: nothing else is locked while it is held). The rule that
// an item put back for a later attempt has its Schedule written before its QueueState
// becomes Pickup is kept by Reschedule, which writes both under that lock.
//
// Times are TDateTime (system_clock). A default-constructed TDateTime is the zero time:
// "not set" for FaxDate, Timestamp and Schedule ("due at once").

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/MiscUtils.h"
#include "platform/DateTime.h"

namespace orv {

// Pipeline state. The order is part of the type: the pipeline compares states by it.
enum class TFaxState : uint8_t { None = 0, Queued = 1, OCR = 2, Uplink = 3, Done = 4 };

// Where the item came from.
enum class TWorkItemSource : uint8_t {
  wsUnknown = 0,
  wsSRFax = 1,
  wsEFax = 2,
  wsImageFile = 3,
  wsRingCentral = 4
};

// The item's state inside the intake queue; it has no stored form.
enum class TQueueState : uint8_t { Pickup = 0, Processing = 1, Finished = 2 };

// A JSON value that cannot be converted to the field it is read into.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFaxInfo {
 public:
  // Every text and the image empty, numbers 0, Booleans false, State None, Source
  // wsUnknown, QueueState Pickup, times zero. Counts one live "TFaxInfo" (ObjectStats).
  TFaxInfo();
  ~TFaxInfo();
  TFaxInfo(const TFaxInfo&) = delete;
  TFaxInfo& operator=(const TFaxInfo&) = delete;

  // Fields of the thread that holds the item.
  std::string Notes;           // free remark; the uplink sets "Fax processed" on success
  TBytes Image;                // the document's bytes (PDF, TIFF or image file)
  std::string Filename;        // name handed to recognition with the bytes
  std::string SourceFilename;  // the file name as the source reported it
  std::string ScannerReport;   // recognition result JSON, last error, or OCR-down report
  std::string UplinkMessage;   // result or failure text of the hand-off
  std::string TodoIds;         // ids of the Kroll to-dos made for the document
  std::string TodoJson;        // to-do details written by the uplink
  int32_t KrollImageID = 0;    // id of the script image attached in Kroll
  std::string CallerNumber;    // the sending party's number
  std::string FaxNumber;       // the fax's number field
  TDateTime FaxDate{};         // when the fax was received
  int32_t PageCount = 0;
  std::string PageText;  // text extracted from a PDF's pages
  TFaxState State = TFaxState::None;
  int32_t RowID = 0;  // database row id; below 1 means not stored yet
  bool AllowDuplicateUplink = false;
  // Stored mark: a direct send had begun creating Kroll to-dos and has not finished
  // (the store sets it; the uplink queue's finishing write clears it). Read back with the
  // row, so a document cut off by a crash is not sent again automatically.
  bool UplinkInFlight = false;
  TWorkItemSource Source = TWorkItemSource::wsUnknown;  // set before the item is queued
  std::string SourcePath;  // full path of a picked-up file (entry folder only)

  // Fields the queues read while the working thread writes them: any thread.
  std::string GetName() const;  // display name (a file name with extension)
  void SetName(std::string Value);
  std::string GetDocumentID() const;  // a 36-character GUID; empty until assigned
  void SetDocumentID(std::string Value);
  TDateTime GetTimestamp() const;  // when the source created and queued the item
  void SetTimestamp(TDateTime Value);
  TDateTime GetSchedule() const;  // not to be picked before this time; zero: at once
  void SetSchedule(TDateTime Value);
  TQueueState GetQueueState() const;
  void SetQueueState(TQueueState Value);
  int32_t GetRetryCount() const;  // attempts of the step in progress
  void SetRetryCount(int32_t Value);
  bool GetScannerStatus() const;  // recognition result accepted
  void SetScannerStatus(bool Value);
  bool GetUplinkStatus() const;  // the hand-off to Kroll succeeded
  void SetUplinkStatus(bool Value);

  // Puts the item back for a later attempt: Schedule := When, then QueueState := Pickup,
  // as one step, so no reader sees Pickup with the old Schedule.
  void Reschedule(TDateTime When);
  // QueueState is Pickup and Schedule is not later than Now (read together).
  bool IsDueForPickup(TDateTime Now) const;

 private:
  mutable std::mutex FLock;
  std::string FName;
  std::string FDocumentID;
  TDateTime FTimestamp{};
  TDateTime FSchedule{};
  TQueueState FQueueState = TQueueState::Pickup;
  int32_t FRetryCount = 0;
  bool FScannerStatus = false;
  bool FUplinkStatus = false;
};

using TFaxInfoList = std::vector<std::unique_ptr<TFaxInfo>>;

// One line of a document's history as the store returns it.
struct TDocLogEntry {
  int32_t Id = 0;
  std::string Ts;
  std::string Message;
};

// The viewer's paging request for the document list.
struct TGetRequest {
  int32_t Offset = 0;
  int32_t Length = 0;
  std::string SortOrder;
  std::string Search;
};

// Stored names: "None", "Queued", "OCR", "Uplink", "Done"; "" for a value outside the
// type. The reader ignores letter case; any other text, "None" included, gives None.
std::string FaxStateToStr(TFaxState State);
TFaxState StrToFaxState(std::string_view Text);

// Stored names: "Unknown", "SRFax", "EFax", "ImageFile", "RingCentral"; "" for a value
// outside the type. The reader ignores letter case; any other text gives wsUnknown.
std::string WorkItemSourceName(TWorkItemSource Source);
TWorkItemSource ParseWorkItemSource(std::string_view Text);

// Standard Base64 of the UTF-8 bytes of Text, on one line; "" for "".
std::string EncodeTextBase64(std::string_view Text);

// The full form: Name, Notes, ScannerStatus, ScannerReport (Base64), UplinkStatus,
// UplinkMessage (Base64), TodoIds, TodoJson, KrollImageID, CallerNumber, FaxNumber,
// FaxDate ("dd-mm-yyyy[ hh:nn:ss]"), DocumentID, PageCount, PageText (Base64), Filename,
// SourceFilename, State, RetryCount, in that order. Call on the thread holding Item.
// Names taken from a file system need not be UTF-8: dump with error_handler_t::replace.
nlohmann::ordered_json FaxInfoToJSON(const TFaxInfo& Item);
// The list-row form: as above without TodoJson and KrollImageID; ScannerReport and
// UplinkMessage only say whether they are set ("MQ==" or ""), PageText is always "".
nlohmann::ordered_json FaxInfoToSummaryJSON(const TFaxInfo& Item);
// One list row per item, in list order.
nlohmann::ordered_json FaxInfoListToJSON(const TFaxInfoList& List);

// A new item from a request object: reads each key of the full form that is present,
// plus "Image" (Base64); absent keys keep the constructor's values. Raises EConvertError
// on the first value that does not convert (and when Obj is not an object); nothing
// partial is returned.
std::unique_ptr<TFaxInfo> FaxInfoFromJSON(const nlohmann::json& Obj);
std::unique_ptr<TFaxInfo> FaxInfoFromJSON(const nlohmann::ordered_json& Obj);

// "Offset", "Length" (integers, default 0), "SortOrder", "Search" (texts, default "");
// a missing or null key takes its default. Raises EConvertError for a value of the
// wrong kind.
TGetRequest GetRequestFromJSON(const nlohmann::json& Value);
TGetRequest GetRequestFromJSON(const nlohmann::ordered_json& Value);

}  // namespace orv
