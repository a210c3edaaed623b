/*
 * Talks to the eFax REST API: obtains a client-credentials bearer token, lists received faxes and
 * downloads each one's image as PDF into TFaxInfo records. One token per process is cached in
 * GToken under GTokenLock. Settings and the API base are process globals behind their own locks,
 * copied out at each call. ListEFaxFaxes authenticates when the cached token is missing, was
 * issued for another AppId or is near expiry, then fetches up to kMaxFaxesPerPoll images.
 * StoreRefusedEFax and StoreEFaxAtStop write a fetched fax into the database, and
 * TestEFaxConnection requests its own token without touching the cache.
 */
#include "intake/EFaxSource.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/SettingsRecord.h"
#include "intake/FaxPollingThread.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;
using std::chrono::system_clock;

// IsEFaxTokenValid treats a token as expired this long before its stated end, so a token given
// expires_in 3600 is renewed after 3500 seconds.
constexpr auto kRenewEarly = std::chrono::seconds(100);
// Used when the token reply has no expires_in, or one that is neither a number nor a fully numeric
// string.
constexpr double kDefaultLifeSeconds = 3600;
// No token life beyond this is believed (it also keeps the time arithmetic in range).
constexpr double kMaxLifeSeconds = 366.0 * 24 * 3600;

TSettingsRecord<TEFaxSettings> GSettings;
std::mutex GApiBaseLock;
// Guarded by GApiBaseLock; SetEFaxApiBase replaces it and EFaxApiBase returns a copy.
std::string GApiBase = kEFaxDefaultApiBase;

// The cached token: one per process, replaced on every authentication.
struct TAuthResult {
  std::string Bearer;
  bool Success = false;
  // Defaults to construction time, so a result that never succeeded is also past its expiry.
  TDateTime Expires = system_clock::now();
  std::string AppId;  // the client id it was issued for
};
// Guards both the GToken pointer and its contents; AuthenticateEFax holds it for the whole token
// request, so concurrent validity checks wait until the new result is in place.
std::mutex GTokenLock;
std::unique_ptr<TAuthResult> GToken;

struct TTokenReply {
  int Status = 0;
  THttpJsonReply Reply;
};

// AppId and ApiKey go to HttpPostWithAuth as the credentials; the HTTP status is written into
// Out.Status, and any exception the call raises reaches the caller.
TTokenReply RequestToken(const TEFaxSettings& Settings, const std::string& Base,
                         const THttpAbort& Abort) {
  TTokenReply Out;
  Out.Reply = HttpPostWithAuth(Base + "/tokens", "application/x-www-form-urlencoded;charset=UTF-8",
                               Settings.AppId, Settings.ApiKey, {}, "grant_type=client_credentials",
                               Out.Status, Abort);
  return Out;
}

bool HasToken(const TTokenReply& Token) {
  // Requires HTTP 200, a parsed JSON body and an access_token member; the member's type is not
  // checked here.
  return Token.Status == 200 && Token.Reply && Token.Reply->contains("access_token");
}

// The string form must be consumed completely by strtod: "7200" gives 7200 seconds, while "7200s"
// or "" leaves the 3600 default.
double LifeSeconds(const TJson& Reply) {
  const auto Found = Reply.find("expires_in");
  if (Found == Reply.end()) return kDefaultLifeSeconds;
  double Life = kDefaultLifeSeconds;
  if (Found->is_number()) {
    Life = Found->get<double>();
  } else if (Found->is_string()) {
    const std::string Text = Found->get<std::string>();
    char* End = nullptr;
    const double Read = std::strtod(Text.c_str(), &End);
    if (!Text.empty() && End != nullptr && *End == '\0') Life = Read;
  }
  // Written as a negated range so NaN, for which every comparison is false, also falls back; so
  // does infinity, which strtod returns for "1e999".
  if (!(Life > -kMaxLifeSeconds && Life < kMaxLifeSeconds)) Life = kDefaultLifeSeconds;
  return Life;
}

THttpFields Headers(const std::string& Bearer, const TEFaxSettings& Settings) {
  return {{"Authorization", "Bearer " + Bearer},
          {"user-id", Settings.UserId},
          {"Accept", "application/json"}};
}

// Reads exactly Count decimal digits starting at Start, with no sign; the digits "0" and "7" give
// 7, and a short text or any non-digit raises "Invalid date format".
int DigitsOf(std::string_view Text, size_t Start, size_t Count) {
  if (Start + Count > Text.size()) throw std::runtime_error("Invalid date format");
  int Value = 0;
  for (size_t Index = Start; Index < Start + Count; ++Index) {
    const char C = Text[Index];
    if (C < '0' || C > '9') throw std::runtime_error("Invalid date format");
    Value = Value * 10 + (C - '0');
  }
  return Value;
}

// Fetches the image of one listed fax; nullptr (logged) when there is none.
std::unique_ptr<TFaxInfo> FetchFax(const std::string& Base, const THttpFields& RequestHeaders,
                                   const TJson& Listed, const std::string& FaxId,
                                   const THttpAbort& Abort) {
  // A bad completed_timestamp does not stop the fetch: the fax is dated at the current time
  // instead.
  const std::string Caller = JsonMemberText(Listed, "originating_fax_number");
  TDateTime FaxDate;
  try {
    FaxDate = ParseEFaxTimestamp(JsonMemberText(Listed, "completed_timestamp"));
  } catch (const std::exception& Error) {
    LogFmt("eFax: unparseable completed_timestamp for fax %s (%s); using current time", FaxId,
           Error.what());
    FaxDate = system_clock::now();
  }
  int Status = 0;
  // The fax id is escaped as a path segment, and the PDF format is requested as a query field;
  // exceptions from the request reach ListEFaxFaxes.
  const THttpJsonReply Reply =
      HttpGetJson(Base + "/faxes/" + EncodePathSegment(FaxId) + "/image", RequestHeaders,
                  {{"desired_format", "PDF"}}, Status, Abort);
  if (Status != 200 || !Reply) {
    LogFmt("eFax: image GET failed for fax %s (HTTP %d)", FaxId, Status);
    return nullptr;
  }
  const auto Image = Reply->find("image");
  if (Image == Reply->end()) {
    LogFmt("eFax: image response for fax %s has no \"image\" field", FaxId);
    return nullptr;
  }
  auto Item = std::make_unique<TFaxInfo>();
  // An image that does not decode is still taken in (empty), so the fax shows up as a
  // failed document instead of vanishing: the server counts it as downloaded.
  if (!Image->is_string() || !Base64Decode(Image->get<std::string>(), Item->Image)) {
    Item->Image.clear();
    LogFmt("eFax: image of fax %s is not Base64", FaxId);
  }
  // Name, SourceFilename and FaxNumber all take the fax id, and PageCount starts at 1 without the
  // PDF being examined.
  Item->SetName(FaxId);
  Item->SourceFilename = FaxId;
  Item->FaxNumber = FaxId;
  Item->CallerNumber = Caller;
  Item->PageCount = 1;
  Item->FaxDate = FaxDate;
  // Not yet queued; StoreEFaxAtStop sets Queued before it stores an item.
  Item->State = TFaxState::None;
  return Item;
}

}  // namespace

TEFaxSettings GetEFaxSettings() {
  return GSettings.Get();
}

void SetEFaxSettings(const TEFaxSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateEFaxSettings(const std::function<void(TEFaxSettings&)>& Change) {
  GSettings.Update(Change);
}

void SetEFaxApiBase(const std::string& Base) {
  std::lock_guard Lock(GApiBaseLock);
  GApiBase = Base;
}

std::string EFaxApiBase() {
  std::lock_guard Lock(GApiBaseLock);
  return GApiBase;
}

// Settings are copied before the token lock is taken. The old token is dropped first, so after a
// failure GToken holds an unsuccessful result, which IsEFaxTokenValid rejects.
void AuthenticateEFax(const THttpAbort& Abort) {
  const TEFaxSettings Settings = GetEFaxSettings();
  std::lock_guard Lock(GTokenLock);
  GToken.reset();
  auto Result = std::make_unique<TAuthResult>();
  Result->AppId = Settings.AppId;
  try {
    const TTokenReply Token = RequestToken(Settings, EFaxApiBase(), Abort);
    if (HasToken(Token)) {
      Result->Bearer = JsonMemberText(*Token.Reply, "access_token");
      Result->Success = true;
      // An expires_in of 3600 gives now plus 3600 seconds, the double seconds cast to clock ticks.
      Result->Expires =
          system_clock::now() + std::chrono::duration_cast<system_clock::duration>(
                                    std::chrono::duration<double>(LifeSeconds(*Token.Reply)));
    } else {
      LogFmt("eFax: authentication failed (HTTP %d)", Token.Status);
    }
  } catch (const std::exception& Error) {
    // Rebuilt from scratch so a result left half set by an exception midway, such as Bearer filled
    // in but Success still false, is not kept.
    Result = std::make_unique<TAuthResult>();
    Result->AppId = Settings.AppId;
    LogFmt("eFax: authentication exception: %s", Error.what());
  }
  GToken = std::move(Result);
}

bool IsEFaxTokenValid() {
  // Comparing AppId makes a token issued under earlier settings invalid once the client id
  // changes, which forces a new authentication.
  const std::string AppId = GetEFaxSettings().AppId;
  std::lock_guard Lock(GTokenLock);
  return GToken && GToken->Success && GToken->AppId == AppId &&
         system_clock::now() <= GToken->Expires - kRenewEarly;
}

void ClearEFaxToken() {
  std::lock_guard Lock(GTokenLock);
  GToken.reset();
}

// Expects fixed positions: date digits at 0-3, 5-6 and 8-9, time at 11-12, 14-15 and 17-18,
// milliseconds at 20-22, then a sign at 23 and a colon-less offset at 24-27; the character at 10
// is not checked, and a "Z" at 23 raises "Invalid zone offset". The result is UTC.
TDateTime ParseEFaxTimestamp(std::string_view Text) {
  if (Text.size() < 23 || Text[4] != '-' || Text[7] != '-' || Text[13] != ':' || Text[16] != ':' ||
      Text[19] != '.')
    throw std::runtime_error("Invalid date format");
  const auto Read = EncodeDateTime(DigitsOf(Text, 0, 4), DigitsOf(Text, 5, 2), DigitsOf(Text, 8, 2),
                                   DigitsOf(Text, 11, 2), DigitsOf(Text, 14, 2),
                                   DigitsOf(Text, 17, 2), DigitsOf(Text, 20, 3), true);
  if (!Read) throw std::runtime_error("Invalid date format");
  int OffsetHours = 0;
  int OffsetMinutes = 0;
  try {
    OffsetHours = DigitsOf(Text, 24, 2);
    OffsetMinutes = DigitsOf(Text, 26, 2);
  } catch (const std::exception&) {
    throw std::runtime_error("Invalid zone offset: '" + std::string(Text.substr(23, 6)) + "'");
  }
  auto Offset = std::chrono::hours(OffsetHours) + std::chrono::minutes(OffsetMinutes);
  // Any character at 23 other than '-' counts as a positive offset; a local 10:00 with +0200
  // returns 08:00.
  if (Text[23] == '-') Offset = -Offset;
  return *Read - Offset;
}

TFaxInfoList ListEFaxFaxes(bool DownloadViewed, const THttpAbort& Abort,
                           const TEFaxFetched& Fetched) {
  TFaxInfoList Result;
  // Authentication is tried once per call; if the token is still invalid afterwards, an empty list
  // is returned.
  if (!IsEFaxTokenValid()) {
    AuthenticateEFax(Abort);
    if (!IsEFaxTokenValid()) return Result;
  }
  // The bearer is copied under the lock so the HTTP requests below run without holding GTokenLock.
  std::string Bearer;
  {
    std::lock_guard Lock(GTokenLock);
    if (GToken) Bearer = GToken->Bearer;
  }
  const TEFaxSettings Settings = GetEFaxSettings();
  const std::string Base = EFaxApiBase();
  const THttpFields RequestHeaders = Headers(Bearer, Settings);
  THttpJsonReply Reply;
  int Status = 0;
  try {
    Reply = HttpGetJson(Base + "/faxes/received", RequestHeaders,
                        {{"image_downloaded", DownloadViewed ? "true" : "false"}}, Status, Abort);
  } catch (const std::exception& Error) {
    LogFmt("eFax: list faxes failed: %s", Error.what());
    return Result;
  }
  // A non-200 status or unparsed body returns the empty list without a log line, unlike an
  // exception.
  if (Status != 200 || !Reply) return Result;
  const auto Faxes = Reply->find("faxes");
  if (Faxes == Reply->end() || !Faxes->is_array()) {
    Log("eFax: unexpected list response (no \"faxes\" array)");
    return Result;
  }
  for (const TJson& Listed : *Faxes) {
    // Checked before each fetch, so at most kMaxFaxesPerPoll items are returned and the rest stay
    // listed on the server.
    if (Result.size() >= kMaxFaxesPerPoll) {
      LogFmt("eFax: %d faxes fetched; the rest wait for the next poll", Result.size());
      break;
    }
    // Abort is checked between faxes; an abort during a fetch arrives as EHttpAborted instead.
    if (AbortRequested(Abort)) break;
    LogDebug(ToAsciiJson(Listed));
    const std::string FaxId = JsonMemberText(Listed, "fax_id");
    if (FaxId.empty()) {
      Log("Fax is not recognized; fax_id is empty.");
      continue;
    }
    try {
      if (auto Item = FetchFax(Base, RequestHeaders, Listed, FaxId, Abort)) {
        // When Fetched returns false, the item is not added to Result.
        if (Fetched && !Fetched(Item)) continue;
        Result.push_back(std::move(Item));
      }
    } catch (const EHttpAborted&) {
      // Stopping: what was fetched so far is handed on. eFax may count this one as
      // downloaded already; its id is in the log for a manual download.
      LogFmt("eFax: image fetch of fax %s abandoned at a stop; listed again unless eFax counts "
             "it as downloaded",
             FaxId);
      break;
    } catch (const std::exception& Error) {
      Log(std::string("Exception during the retrieving fax image: ") + Error.what());
    }
  }
  return Result;
}

// Takes ownership; returns true when the fax has a database row afterwards. With no model but an
// existing row, nothing is written and Model is never dereferenced, because the insert is skipped.
bool StoreRefusedEFax(std::unique_ptr<TFaxInfo> Item) {
  if (!Item) return false;
  const std::string Name = Item->GetName();
  TDatabaseModel* Model = DatabaseModel();
  if (Model == nullptr && Item->RowID < 1) {
    LogFmt("EFax worker: queue full and no DB available, DROPPING fax %s", Name);
    return false;
  }
  try {
    // The document id is assigned before the insert so the stored row and the log line name the
    // same document.
    if (Item->GetDocumentID().empty()) Item->SetDocumentID(NewGuidString());
    // Stored by the listing already: kept as it is.
    if (Item->RowID < 1) Item->RowID = Model->InsertDoc(*Item);
    LogFmt("EFax worker: queue full, fax %s saved to DB (doc %s) for manual Restart", Name,
           Item->GetDocumentID());
    return true;
  } catch (const std::exception& Error) {
    LogFmt("EFax worker: queue full and DB save failed, DROPPING fax %s: %s", Name, Error.what());
    return false;
  }
}

// A fax that already has a row is left as it is; otherwise it is stored as Queued. A missing model
// is thrown so that it ends in the same loss message as a failed insert.
bool StoreEFaxAtStop(std::unique_ptr<TFaxInfo> Item) {
  if (!Item) return false;
  const std::string Name = Item->GetName();
  try {
    if (Item->RowID >= 1) {
      LogFmt("EFax worker: fax %s kept in the store (doc %s) at stop, to be resumed at the next "
             "start",
             Name, Item->GetDocumentID());
      return true;
    }
    TDatabaseModel* Model = DatabaseModel();
    if (Model == nullptr) throw std::runtime_error("no data model");
    if (Item->GetDocumentID().empty()) Item->SetDocumentID(NewGuidString());
    Item->State = TFaxState::Queued;
    Item->RowID = Model->InsertDoc(*Item);
    LogFmt("EFax worker: fax %s stored at stop (doc %s), to be resumed at the next start", Name,
           Item->GetDocumentID());
    return true;
  } catch (const std::exception& Error) {
    LogFmt("EFax worker: fax %s was downloaded but could be neither queued nor stored at stop, "
           "and is lost: %s",
           Name, Error.what());
    return false;
  }
}

// Uses a fresh token with no abort, not the cached one; Pending becomes the number of faxes listed
// as not yet downloaded.
bool TestEFaxConnection(int32_t& Pending, std::string& Message) {
  Pending = 0;
  Message.clear();
  const TEFaxSettings Settings = GetEFaxSettings();
  if (!Settings.Configured()) {
    Message = "Not configured";
    return false;
  }
  const std::string Base = EFaxApiBase();
  TTokenReply Token;
  try {
    Token = RequestToken(Settings, Base, {});
  } catch (const std::exception& Error) {
    Message = std::string("Auth failed: ") + Error.what();
    return false;
  }
  if (!HasToken(Token)) {
    Message = "Authentication failed (check App ID / API key)";
    return false;
  }
  int Status = 0;
  THttpJsonReply Reply;
  try {
    Reply = HttpGetJson(Base + "/faxes/received",
                        Headers(JsonMemberText(*Token.Reply, "access_token"), Settings),
                        {{"image_downloaded", "false"}}, Status);
  } catch (const std::exception& Error) {
    Message = Error.what();
    return false;
  }
  // A 200 reply without a "faxes" array still counts as success, with Pending left at 0.
  if (Status == 200 && Reply) {
    const auto Faxes = Reply->find("faxes");
    if (Faxes != Reply->end() && Faxes->is_array()) Pending = static_cast<int32_t>(Faxes->size());
    return true;
  }
  Message = "List request failed (HTTP " + std::to_string(Status) + ")";
  return false;
}

}  // namespace orv
