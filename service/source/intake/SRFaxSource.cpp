/*
 * Lists the SRFax inbox's unread faxes and retrieves each as a PDF work item, marks a fax viewed,
 * and tests the connection, all through JSON POSTs that share one body carrying the credentials
 * and an action name. Each operation reads the settings once as a snapshot, so every request of
 * one listing uses the same values. ListSRFaxInbox posts the inbox request, then calls RetrieveFax
 * for each listed entry until kMaxFaxesPerPoll items are held. An entry that fails is skipped, and
 * only an abort ends the loop early. SRFaxFileNameDate reads a fax's date from the head of its
 * file name through DigitsAt.
 */
#include "intake/SRFaxSource.h"

#include <chrono>
#include <exception>

#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/SettingsRecord.h"
#include "intake/FaxPollingThread.h"

namespace orv {

namespace {
// The one process-wide [srfax] record behind the Get, Set and Update functions below.
TSettingsRecord<TSRFaxSettings> GSettings;

// A reply quoted in the log is cut here: a refusal is a short text, and nothing from
// outside may flood the log.
constexpr size_t kMaxLoggedReply = 2000;

using TJson = nlohmann::ordered_json;

// The body every action starts from; callers add the members their action needs.
TJson Request(const TSRFaxSettings& Settings, const char* Action) {
  TJson Body;
  Body["access_id"] = Settings.AccessId;
  Body["access_pwd"] = Settings.AccessPwd;
  Body["action"] = Action;
  return Body;
}

TJson InboxRequest(const TSRFaxSettings& Settings) {
  TJson Body = Request(Settings, "Get_Fax_Inbox");
  Body["sViewedStatus"] = "UNREAD";
  return Body;
}

// True only for a parsed reply whose "Status" member reads "Success"; a null reply or any other
// status gives false.
bool Succeeded(const THttpJsonReply& Reply) {
  return Reply && JsonMemberText(*Reply, "Status") == "Success";
}

// Example: a 5000-character reply comes back as its first 2000 characters followed by "...".
std::string Clipped(std::string Text) {
  if (Text.size() > kMaxLoggedReply) Text = Text.substr(0, kMaxLoggedReply) + "...";
  return Text;
}

// Reads Count characters from Start, or fewer at the end of the text, as an integer. Gives 0 when
// Start is past the end or TryReadInteger rejects the text. Example: for a 10-character name, the
// seconds at Start 12 read as 0.
int32_t DigitsAt(const std::string& Text, size_t Start, size_t Count) {
  int32_t Value = 0;
  if (Start >= Text.size() || !TryReadInteger(Text.substr(Start, Count), Value)) return 0;
  return Value;
}

// Retrieves one listed fax as a work item; nullptr (logged) when it cannot be taken in
// now. Raises for transport failures, which the caller logs.
std::unique_ptr<TFaxInfo> RetrieveFax(const TSRFaxSettings& Settings, const TJson& Listed,
                                      const std::string& FileName, const THttpAbort& Abort) {
  TJson Body = Request(Settings, "Retrieve_Fax");
  Body["sDirection"] = "IN";
  Body["sFaxFileName"] = FileName;
  Body["sFaxFormat"] = "PDF";
  int Status = 0;
  const THttpJsonReply Reply = HttpPostJson(Settings.Url, {}, Body, Status, Abort);
  // A non-200 status or an unparsed reply gives nullptr without its own log line.
  if (Status != 200 || !Reply) return nullptr;
  // A fax whose content did not come is not taken in: queued empty and marked viewed it
  // would be lost, while left unread it is retrieved again on the next poll.
  const std::string FaxStatus = JsonMemberText(*Reply, "Status");
  if (FaxStatus != "Success") {
    LogFmt("SRFax: retrieving fax %s answered status \"%s\"; left unread for the next poll",
           FileName, Clipped(FaxStatus));
    return nullptr;
  }
  auto Item = std::make_unique<TFaxInfo>();
  // Only a string "Result" that decodes to at least one byte counts; an empty PDF is treated like
  // a missing one.
  const auto Result = Reply->find("Result");
  if (Result == Reply->end() || !Result->is_string() ||
      !Base64Decode(Result->get<std::string>(), Item->Image) || Item->Image.empty()) {
    LogFmt("SRFax: retrieving fax %s gave no readable PDF; left unread for the next poll",
           FileName);
    return nullptr;
  }
  Item->SetName(FileName);
  Item->SourceFilename = FileName;
  Item->FaxNumber = FileName;
  Item->CallerNumber = JsonMemberText(Listed, "CallerID");
  Item->PageCount = JsonMemberInt(Listed, "Pages", 1);
  // Falls back to the current time when the name holds no valid date.
  Item->FaxDate = SRFaxFileNameDate(FileName);
  Item->State = TFaxState::None;
  return Item;
}

}  // namespace

TSRFaxSettings GetSRFaxSettings() {
  return GSettings.Get();
}

void SetSRFaxSettings(const TSRFaxSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateSRFaxSettings(const std::function<void(TSRFaxSettings&)>& Change) {
  GSettings.Update(Change);
}

TDateTime SRFaxFileNameDate(const std::string& FileName) {
  const int32_t Year = DigitsAt(FileName, 0, 4);
  const int32_t Month = DigitsAt(FileName, 4, 2);
  const int32_t Day = DigitsAt(FileName, 6, 2);
  const int32_t Hour = DigitsAt(FileName, 8, 2);
  const int32_t Minute = DigitsAt(FileName, 10, 2);
  const int32_t Second = DigitsAt(FileName, 12, 2);
  // Year 0 means the first four characters are missing or not a number. An invalid part, such as
  // month 13, makes EncodeDateTime fail, and the current time is used instead.
  if (Year >= 1) {
    if (const auto Date = EncodeDateTime(Year, Month, Day, Hour, Minute, Second)) return *Date;
  }
  return std::chrono::system_clock::now();
}

TFaxInfoList ListSRFaxInbox(const THttpAbort& Abort) {
  TFaxInfoList Result;
  const TSRFaxSettings Settings = GetSRFaxSettings();
  THttpJsonReply Reply;
  try {
    int Status = 0;
    // The HTTP status is not checked here; Succeeded alone decides whether the reply is used.
    Reply = HttpPostJson(Settings.Url, {}, InboxRequest(Settings), Status, Abort);
  } catch (const std::exception& Error) {
    LogFmt("SRFax: list faxes failed: %s", Error.what());
    return Result;
  }
  if (!Succeeded(Reply)) {
    Log("Problem in SRFax description. See the next log entry.");
    Log(Reply ? Clipped(ToAsciiJson(*Reply)) : std::string());
    return Result;
  }
  const auto Faxes = Reply->find("Result");
  if (Faxes == Reply->end() || !Faxes->is_array()) {
    LogDebug("SRFax: no faxes in Result payload");
    return Result;
  }
  for (const TJson& Listed : *Faxes) {
    // The cap counts retrieved items, not listed entries, so skipped or failed entries do not use
    // it up.
    if (Result.size() >= kMaxFaxesPerPoll) {
      LogFmt("SRFax: %d faxes fetched; the rest wait for the next poll", Result.size());
      break;
    }
    std::string FileName;
    try {
      LogDebug(ToAsciiJson(Listed));
      FileName = JsonMemberText(Listed, "FileName");
      if (FileName.empty()) {
        Log("SRFax: fax without FileName, skipping");
        continue;
      }
      // A null result was already logged in RetrieveFax and is simply left out.
      if (auto Item = RetrieveFax(Settings, Listed, FileName, Abort))
        Result.push_back(std::move(Item));
    } catch (const EHttpAborted&) {
      // Stopping: what was retrieved so far is handed on, the rest waits unread.
      break;
    } catch (const std::exception& Error) {
      LogFmt("SRFax: error processing fax %s: %s", FileName, Error.what());
    }
  }
  return Result;
}

bool MarkSRFaxViewed(const std::string& FileName, const THttpAbort& Abort,
                     std::optional<THttpDeadline> Deadline) {
  if (FileName.empty()) return false;
  bool Marked = false;
  try {
    const TSRFaxSettings Settings = GetSRFaxSettings();
    TJson Body = Request(Settings, "Update_Viewed_Status");
    Body["sDirection"] = "IN";
    Body["sFaxFileName"] = FileName;
    Body["sMarkasViewed"] = "Y";
    // Built as a full request rather than through HttpPostJson so that Deadline can be passed on.
    THttpRequest Mark;
    Mark.Method = "POST";
    Mark.Url = Settings.Url;
    Mark.ContentType = "application/json";
    Mark.Body = ToAsciiJson(Body);
    Mark.Abort = Abort;
    Mark.Deadline = Deadline;
    int Status = 0;
    const THttpJsonReply Reply = HttpJsonRequest(Mark, Status);
    // Both status 200 and a "Success" status are required to count as marked.
    Marked = Status == 200 && Succeeded(Reply);
  } catch (const std::exception& Error) {
    LogFmt("SRFax: mark-viewed exception for fax %s: %s", FileName, Error.what());
  }
  // Also logged after an exception, so every unmarked fax leaves this line.
  if (!Marked) LogFmt("SRFax: mark-viewed failed for fax %s", FileName);
  return Marked;
}

bool TestSRFaxConnection(int32_t& Pending, std::string& Message) {
  Pending = 0;
  Message.clear();
  const TSRFaxSettings Settings = GetSRFaxSettings();
  if (!Settings.Configured()) {
    Message = "Not configured";
    return false;
  }
  THttpJsonReply Reply;
  int Status = 0;
  try {
    // No Abort is passed, so this request runs until it answers or the transport fails.
    Reply = HttpPostJson(Settings.Url, {}, InboxRequest(Settings), Status);
  } catch (const std::exception& Error) {
    Message = Error.what();
    return false;
  }
  if (!Reply) {
    Message = "No response (HTTP " + std::to_string(Status) + ")";
    return false;
  }
  if (Succeeded(Reply)) {
    const auto Faxes = Reply->find("Result");
    // Pending counts every listed entry; without a "Result" array the test still succeeds with 0.
    if (Faxes != Reply->end() && Faxes->is_array()) Pending = static_cast<int32_t>(Faxes->size());
    return true;
  }
  // The refusal text in "Result" is preferred; when it is empty, the status text is reported
  // instead.
  Message = Clipped(JsonMemberText(*Reply, "Result"));
  if (Message.empty())
    Message = "SRFax returned status: " + Clipped(JsonMemberText(*Reply, "Status"));
  return false;
}

}  // namespace orv
