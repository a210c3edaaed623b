/*
 * Polls a fax service's message store for inbound faxes and hands each PDF attachment on as a
 * TFaxInfo. The settings, the poll cursor and the cached access token are process-wide, and each
 * sits behind its own lock. PullFaxes first makes sure a token is valid. TPull then lists pages
 * from the cursor on, downloads each fax created after it, and notes the earliest one that failed.
 * A 401 on a listing, download or mark-read forces one re-authentication and one retry. Addresses
 * the server returns are followed only when IsRingCentralPeerUrl places them on the configured
 * host or under its parent domain.
 */
#include "intake/RingCentralSource.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/SettingsRecord.h"
#include "core/StrFormat.h"
#include "intake/FaxPollingThread.h"
#include "platform/Event.h"

namespace orv {

namespace {

// Reached only through the Get, Set and Update wrappers below. GetRingCentralSettings returns the
// record by value.
TSettingsRecord<TRingCentralSettings> GSettings;
std::mutex GCursorLock;
// Creation time up to which faxes count as taken. A zero value means no cursor: the listing then
// has no dateFrom and every message qualifies.
TDateTime GCursor{};

// Reads 1 to MaxDigits decimal digits at Pos.
bool ReadNumber(std::string_view Text, size_t& Pos, size_t MaxDigits, int& Value) {
  // Stops after MaxDigits even when more digits follow, and the next Expect then rejects the extra
  // digit. At most four digits always fit an int, so from_chars cannot overflow here.
  const size_t Start = Pos;
  while (Pos < Text.size() && Pos - Start < MaxDigits && Text[Pos] >= '0' && Text[Pos] <= '9')
    ++Pos;
  if (Pos == Start) return false;
  std::from_chars(Text.data() + Start, Text.data() + Pos, Value);
  return true;
}

// Pos advances only on a match, so a failed check leaves Pos where it was.
bool Expect(std::string_view Text, size_t& Pos, char Ch) {
  if (Pos >= Text.size() || Text[Pos] != Ch) return false;
  ++Pos;
  return true;
}

}  // namespace

TRingCentralSettings GetRingCentralSettings() {
  return GSettings.Get();
}

void SetRingCentralSettings(const TRingCentralSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateRingCentralSettings(const std::function<void(TRingCentralSettings&)>& Change) {
  GSettings.Update(Change);
}

// Both addresses are built from ServerUrl alone, so this has to run again whenever ServerUrl
// changes.
void DeriveRingCentralAddresses(TRingCentralSettings& Settings) {
  Settings.TokenUrl = Settings.ServerUrl + "/restapi/oauth/token";
  Settings.MessageStoreUrl =
      Settings.ServerUrl + "/restapi/v1.0/account/~/extension/~/message-store";
}

TDateTime GetRingCentralCursor() {
  std::lock_guard Lock(GCursorLock);
  return GCursor;
}

void SetRingCentralCursor(TDateTime Cursor) {
  std::lock_guard Lock(GCursorLock);
  GCursor = Cursor;
}

// Accepts yyyy-mm-dd, then T or a space, then hh:nn:ss, with an optional fraction and an optional
// trailing Z, read as UTC. Fields may have fewer digits (a month of 3), and range checks are left
// to EncodeDateTime.
bool TryParseIsoUtcDate(std::string_view Text, TDateTime& Value) {
  std::string Work(Text);
  if (!Work.empty() && Work.back() == 'Z') Work.pop_back();
  int Millis = 0;
  // At most three fraction digits are kept and padded on the right: .5 gives 500 ms and .123456
  // gives 123 ms. The text is then cut at the dot, so nothing after the fraction is checked.
  if (const size_t Dot = Work.find('.'); Dot != std::string::npos) {
    std::string Digits;
    for (size_t Pos = Dot + 1;
         Pos < Work.size() && Digits.size() < 3 && Work[Pos] >= '0' && Work[Pos] <= '9'; ++Pos) {
      Digits += Work[Pos];
    }
    Digits.resize(3, '0');
    Millis = std::stoi(Digits);
    Work.resize(Dot);
  }
  if (const size_t T = Work.find('T'); T != std::string::npos) Work[T] = ' ';

  const std::string_view Rest(Work);
  size_t Pos = 0;
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  // Every field must be present and the text must end right after the seconds. An offset such as
  // +01:00 without a fraction therefore fails.
  if (!ReadNumber(Rest, Pos, 4, Year) || !Expect(Rest, Pos, '-') ||
      !ReadNumber(Rest, Pos, 2, Month) || !Expect(Rest, Pos, '-') ||
      !ReadNumber(Rest, Pos, 2, Day) || !Expect(Rest, Pos, ' ') ||
      !ReadNumber(Rest, Pos, 2, Hour) || !Expect(Rest, Pos, ':') ||
      !ReadNumber(Rest, Pos, 2, Minute) || !Expect(Rest, Pos, ':') ||
      !ReadNumber(Rest, Pos, 2, Second) || Pos != Rest.size()) {
    return false;
  }
  const std::optional<TDateTime> Time =
      EncodeDateTime(Year, Month, Day, Hour, Minute, Second, Millis, true);
  if (!Time) return false;
  Value = *Time;
  return true;
}

// Writes whole seconds only; the milliseconds TryParseIsoUtcDate reads are not written back.
std::string FormatIsoUtcDate(TDateTime Value) {
  return FormatDateTime("yyyy-mm-ddThh:nn:ssZ", Value, true);
}

// One hour before the current time.
TDateTime InitialRingCentralCursor() {
  return std::chrono::system_clock::now() - std::chrono::minutes(60);
}

// An unparsable time becomes the current time, which is later than any past cursor, so such a
// message is taken rather than skipped.
TDateTime ParseIsoUtcDateOrNow(std::string_view Text) {
  TDateTime Value{};
  return TryParseIsoUtcDate(Text, Value) ? Value : std::chrono::system_clock::now();
}

// ---- Token cache, listing, download, marking read -------------------------------------

namespace {

using nlohmann::ordered_json;
using std::chrono::system_clock;

// A token is kept at most this long whatever expires_in says. With kTokenMargin, a token is reused
// for at most 270 s after it is issued.
constexpr int kMaxTokenLifeSec = 300;
constexpr auto kTokenMargin = std::chrono::seconds(30);
// Listing pages fetched per poll; a listing with more pages ends the poll as incomplete.
constexpr int kMaxPages = 10;
constexpr int kDownloadReadTimeoutMs = 60000;
constexpr int kPutReadTimeoutMs = 30000;
constexpr const char* kTokenContentType = "application/x-www-form-urlencoded;charset=UTF-8";
constexpr const char* kJwtGrantType = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// Guards GAuth. It is held only to read or replace GAuth, never across an HTTP request.
std::mutex GAuthLock;
// Empty before the first attempt and after ClearRingCentralAuth. A failed attempt stores a result
// with Success false.
std::optional<TRCAuthResult> GAuth;

// Carries only grant_type and assertion, form-encoded; RequestToken sends the client id and secret
// by basic authentication.
std::string TokenRequestBody(const TRingCentralSettings& Settings) {
  return EncodeQueryParams({{"grant_type", kJwtGrantType}, {"assertion", Settings.JwtToken}});
}

// The token request of the JWT bearer grant, with basic authentication by the client.
THttpJsonReply RequestToken(const TRingCentralSettings& Settings, int& Status,
                            const THttpAbort& Abort, std::optional<THttpDeadline> Deadline) {
  THttpRequest Request;
  Request.Method = "POST";
  Request.Url = Settings.TokenUrl;
  Request.ContentType = kTokenContentType;
  Request.Body = TokenRequestBody(Settings);
  Request.UserName = Settings.ClientId;
  Request.Password = Settings.ClientSecret;
  Request.Abort = Abort;
  Request.Deadline = Deadline;
  return HttpJsonRequest(Request, Status);
}

// A member as text: a string as it is, a number in its JSON form, anything else empty
// (unlike JsonMemberText, a Boolean too).
std::string MemberText(const ordered_json& Object, const char* Name) {
  // A numeric id reads as its JSON text, so 12345 sent as a number and "12345" sent as a string
  // give the same member text.
  const auto Found = Object.find(Name);
  if (Found == Object.end()) return "";
  if (Found->is_string()) return Found->get<std::string>();
  if (Found->is_number()) return Found->dump();
  return "";
}

// A member read as a decimal number (a JSON number or a numeric text).
std::optional<double> MemberNumber(const ordered_json& Object, const char* Name) {
  const auto Found = Object.find(Name);
  if (Found == Object.end()) return std::nullopt;
  if (Found->is_number()) return Found->get<double>();
  if (Found->is_string()) {
    const std::string Raw = Found->get<std::string>();
    // Blanks around a numeric text are trimmed, and the whole remainder must parse. "30s" or an
    // all-blank text therefore gives nullopt.
    const std::string_view Text = TrimBlanks(Raw);
    double Value = 0;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    if (Error == std::errc() && End == Text.data() + Text.size() && !Text.empty()) return Value;
  }
  return std::nullopt;
}

std::string PhoneNumberOf(const ordered_json& Party) {
  return Party.is_object() ? MemberText(Party, "phoneNumber") : "";
}

// The host of an https address, lower-cased; empty when Url is not https or its
// authority holds anything but a host and a port (user information, odd characters), so
// that what is checked here is what the HTTP client connects to.
std::string HttpsHostOf(std::string_view Url) {
  constexpr std::string_view Scheme = "https://";
  if (Url.size() <= Scheme.size() || LowerAscii(Url.substr(0, Scheme.size())) != Scheme) return "";
  const std::string_view Rest = Url.substr(Scheme.size());
  // The authority ends at the first /, ? or #, or runs to the end of the address.
  const std::string_view Authority = Rest.substr(0, Rest.find_first_of("/?#"));
  std::string_view Host = Authority;
  if (const size_t Colon = Authority.rfind(':'); Colon != std::string_view::npos) {
    const std::string_view Port = Authority.substr(Colon + 1);
    if (Port.empty() ||
        !std::all_of(Port.begin(), Port.end(), [](char Ch) { return Ch >= '0' && Ch <= '9'; }))
      return "";
    Host = Authority.substr(0, Colon);
  }
  if (Host.empty()) return "";
  for (const char Ch : Host) {
    const bool Plain = (Ch >= 'a' && Ch <= 'z') || (Ch >= 'A' && Ch <= 'Z') ||
                       (Ch >= '0' && Ch <= '9') || Ch == '-' || Ch == '.';
    if (!Plain) return "";
  }
  return LowerAscii(Host);
}

bool IsIpAddress(const std::string& Host) {
  // Digits and dots only, which matches dotted IPv4 addresses; any other host is treated as a
  // name.
  return std::all_of(Host.begin(), Host.end(),
                     [](char Ch) { return (Ch >= '0' && Ch <= '9') || Ch == '.'; });
}

// "media.example.com" for "platform.example.com"; empty when the parent would be a
// top-level domain alone, or for an address.
std::string ParentDomain(const std::string& Host) {
  // Drops the first label: platform.example.com gives example.com. example.com gives empty,
  // because com alone would be left.
  if (IsIpAddress(Host)) return "";
  const size_t Dot = Host.find('.');
  if (Dot == std::string::npos) return "";
  std::string Parent = Host.substr(Dot + 1);
  if (Parent.find('.') == std::string::npos) return "";
  return Parent;
}

// The first-page query of the listing.
THttpFields FirstPageQuery(const TRingCentralSettings& Settings, TDateTime Cursor) {
  // Inbound faxes only, 100 per page. dateFrom is written in whole seconds, so the listing can
  // include faxes at or just before the cursor; HandleMessage skips those.
  THttpFields Query{{"messageType", "Fax"}, {"direction", "Inbound"}};
  if (!Settings.ReadStatus.empty()) Query.emplace_back("readStatus", Settings.ReadStatus);
  if (Cursor > TDateTime{}) Query.emplace_back("dateFrom", FormatIsoUtcDate(Cursor));
  Query.emplace_back("perPage", "100");
  return Query;
}

// A listed message's creation time as the poller reads it: the current time when it is
// absent or does not parse.
TDateTime CreationTimeOf(const ordered_json& Message) {
  const auto Created = Message.find("creationTime");
  if (Created == Message.end()) return system_clock::now();
  // A missing or non-string creationTime reaches ParseIsoUtcDateOrNow as empty text and so becomes
  // the current time.
  return ParseIsoUtcDateOrNow(Created->is_string() ? Created->get<std::string>() : "");
}

// Whether the poller would take the message up with this cursor (no cursor: every one).
bool IsAfterCursor(const ordered_json& Message, TDateTime Cursor) {
  if (!Message.is_object()) return false;
  // Makes the same test as HandleMessage: strictly later than the cursor, so a fax created exactly
  // at the cursor counts as taken.
  return !(Cursor > TDateTime{}) || Cursor < CreationTimeOf(Message);
}

// One listing page; nullopt when none came (every failure logged).
std::optional<ordered_json> FetchPage(const std::string& Url, const THttpFields& Query,
                                      THttpFields& Headers, const THttpAbort& Abort) {
  // Headers is replaced in place after a re-authentication, so the caller's later downloads use
  // the new token.
  int Status = 0;
  try {
    return HttpGetJson(Url, Headers, Query, Status, Abort);
  } catch (const EHttpError& Error) {
    // Only a 401 falls through to the re-authentication below. Any other HTTP error or exception
    // returns nullopt at once, and the retry is made only once.
    if (Error.HttpCode() != 401) {
      LogFmt("RingCentral: list faxes failed (HTTP %d): %s", Error.HttpCode(), Error.what());
      return std::nullopt;
    }
  } catch (const std::exception& Error) {
    LogFmt("RingCentral: list faxes failed: %s (%s)", Error.what(), ExceptionClassName(Error));
    return std::nullopt;
  }
  Log("RingCentral: list returned 401, forcing re-auth and retrying");
  if (!ForceRingCentralReauth(Abort)) {
    Log("RingCentral: re-auth failed, skipping poll");
    return std::nullopt;
  }
  Headers = BuildRingCentralHeaders();
  try {
    return HttpGetJson(Url, Headers, Query, Status, Abort);
  } catch (const EHttpError& Error) {
    LogFmt("RingCentral: list retry failed (HTTP %d): %s", Error.HttpCode(), Error.what());
  } catch (const std::exception& Error) {
    LogFmt("RingCentral: list retry failed: %s (%s)", Error.what(), ExceptionClassName(Error));
  }
  return std::nullopt;
}

// What became of one message of a listing page.
enum class TMessageOutcome { Next, EndPoll };

// State for one poll: the settings and abort it was started with, the cursor read once at
// construction, the current headers, the faxes gathered and the earliest failure. It holds
// references, so it must not outlive the caller's Settings and Abort.
class TPull {
 public:
  TPull(const TRingCentralSettings& ASettings, const THttpAbort& AAbort)
      : FSettings(ASettings), FAbort(AAbort), FCursor(GetRingCentralCursor()) {}

  // Complete is true only when a page arrives without a nextPage. The page cap, a failed fetch, a
  // reply without records, an end asked for by HandleRecords, an off-server next address or an
  // exception all leave it false.
  TFaxInfoList Run(TDateTime& EarliestFailed, bool& Complete) {
    Complete = false;
    try {
      FHeaders = BuildRingCentralHeaders();
      std::string Url = FSettings.MessageStoreUrl;
      THttpFields Query = FirstPageQuery(FSettings, FCursor);
      for (int Page = 1; Page <= kMaxPages; ++Page) {
        const std::optional<ordered_json> Reply = FetchPage(Url, Query, FHeaders, FAbort);
        if (!Reply || !Reply->is_object() || !Reply->contains("records")) break;
        if (!HandleRecords((*Reply)["records"])) break;
        const std::string Next = NextPageUri(*Reply);
        if (Next.empty()) {
          Complete = true;
          break;
        }
        if (!IsRingCentralPeerUrl(Next, FSettings.ServerUrl)) {
          LogFmt("RingCentral: next page address %s is not on the RingCentral server, ending poll",
                 Next);
          break;
        }
        LogDebugFmt("RingCentral: fetching page %d...", Page + 1);
        Url = Next;
        // The next page is fetched from its address as given, with no query fields added.
        Query.clear();
      }
      if (!Complete)
        Log("RingCentral: listing incomplete (page cap or fetch failure); cursor will not advance "
            "this poll");
    } catch (const std::exception& Error) {
      LogFmt("RingCentral: poll failed unexpectedly: %s", Error.what());
      Complete = false;
    }
    // Faxes gathered before an early end are still returned, oldest first. stable_sort keeps
    // listing order among equal dates.
    std::stable_sort(FItems.begin(), FItems.end(), [](const auto& Left, const auto& Right) {
      return Left->FaxDate < Right->FaxDate;
    });
    EarliestFailed = FEarliestFailed;
    return std::move(FItems);
  }

 private:
  // False when the poll is to end after this page.
  bool HandleRecords(const ordered_json& Records) {
    // A record that is not an object raises, and Run catches that as a failed poll. The abort and
    // the per-poll cap are checked after each message, so the message that reaches the cap is
    // kept.
    if (!Records.is_array()) return false;
    for (const ordered_json& Message : Records) {
      if (!Message.is_object()) throw std::runtime_error("a listed record is not an object");
      if (HandleMessage(Message) == TMessageOutcome::EndPoll) return false;
      if (AbortRequested(FAbort)) return false;
      if (FItems.size() >= kMaxFaxesPerPoll) {
        LogFmt("RingCentral: %d faxes fetched; the rest wait for the next poll", FItems.size());
        return false;
      }
    }
    return true;
  }

  TMessageOutcome HandleMessage(const ordered_json& Message) {
    // Date stays zero until creationTime is read, so an exception before that point is not noted
    // as a failure.
    TDateTime Date{};
    try {
      const std::string Id = MemberText(Message, "id");
      // A message without an id or a PDF attachment is skipped without counting as a failure, so
      // it does not move the earliest-failed date.
      if (Id.empty()) return TMessageOutcome::Next;
      std::string Uri, AttachmentId;
      FindPdfAttachment(Message, Uri, AttachmentId);
      if (Uri.empty()) {
        LogFmt("RingCentral: fax %s has no PDF attachment, skipping", Id);
        return TMessageOutcome::Next;
      }
      std::string Receiver;
      if (const auto To = Message.find("to"); To != Message.end() && To->is_array() && !To->empty())
        Receiver = PhoneNumberOf(To->front());
      const auto From = Message.find("from");
      const std::string Caller = From != Message.end() ? PhoneNumberOf(*From) : "";

      Date = CreationTimeOf(Message);
      if (FCursor > TDateTime{} && !(FCursor < Date)) {
        LogDebugFmt("RingCentral: skipping fax %s (creationTime not newer than cursor)", Id);
        return TMessageOutcome::Next;
      }
      // Defaults to 1. A value within int32 range is truncated toward zero (2.9 gives 2); anything
      // else keeps 1.
      int32_t PageCount = 1;
      if (const std::optional<double> Pages = MemberNumber(Message, "faxPageCount");
          Pages && std::isfinite(*Pages) && *Pages >= INT32_MIN && *Pages <= INT32_MAX)
        PageCount = static_cast<int32_t>(*Pages);

      // An attachment address off the server ends the whole poll, not just this fax, and is noted
      // as a failure at this fax's date.
      if (!IsRingCentralPeerUrl(Uri, FSettings.ServerUrl)) {
        LogFmt(
            "RingCentral: attachment address of fax %s is not on the RingCentral server, ending "
            "poll",
            Id);
        NoteFailed(Date);
        return TMessageOutcome::EndPoll;
      }
      int Status = 0;
      // After a re-authentication FHeaders is replaced, so later messages in this poll use the new
      // token too. The download is retried once.
      TBytes Bytes = DownloadRingCentralBinary(Uri, FHeaders, Status, FAbort);
      if (Status == 401) {
        LogFmt("RingCentral: download returned 401 for fax %s, forcing re-auth and retrying", Id);
        if (ForceRingCentralReauth(FAbort)) {
          FHeaders = BuildRingCentralHeaders();
          Bytes = DownloadRingCentralBinary(Uri, FHeaders, Status, FAbort);
        }
      }
      // A failed download skips only this fax. Its date is noted in FEarliestFailed for the
      // caller.
      if (Status != 200 || Bytes.empty()) {
        LogFmt("RingCentral: failed to download fax %s (HTTP %d, %d bytes)", Id, Status,
               static_cast<int>(Bytes.size()));
        NoteFailed(Date);
        return TMessageOutcome::Next;
      }
      auto Item = std::make_unique<TFaxInfo>();
      Item->Image = std::move(Bytes);
      Item->SetName(Id);
      Item->SourceFilename = Id;
      // The message id is also the name, source file name and fax number; the first recipient's
      // number goes into Filename.
      Item->FaxNumber = Id;
      Item->Filename = Receiver;
      Item->CallerNumber = Caller;
      Item->PageCount = PageCount;
      Item->FaxDate = Date;
      Item->State = TFaxState::None;
      FItems.push_back(std::move(Item));
    } catch (const std::exception& Error) {
      LogFmt("RingCentral: error processing message: %s", Error.what());
      NoteFailed(Date);
    }
    return TMessageOutcome::Next;
  }

  void NoteFailed(TDateTime Date) {
    // Keeps the earliest nonzero date; a zero date is ignored.
    if (Date > TDateTime{} && (FEarliestFailed == TDateTime{} || Date < FEarliestFailed))
      FEarliestFailed = Date;
  }

  const TRingCentralSettings& FSettings;
  const THttpAbort& FAbort;
  const TDateTime FCursor;
  THttpFields FHeaders;
  TFaxInfoList FItems;
  TDateTime FEarliestFailed{};
};

}  // namespace

void AuthenticateRingCentral(const THttpAbort& Abort, std::optional<THttpDeadline> Deadline) {
  const TRingCentralSettings Settings = GetRingCentralSettings();
  // Does nothing when the settings are not configured, leaving any cached token in place.
  if (!Settings.Configured()) return;
  // Cleared before the request, so IsRingCentralTokenValid is false while it runs. The lock is
  // taken only afterwards, to store the result.
  ClearRingCentralAuth();
  TRCAuthResult Result;
  try {
    int Status = 0;
    const THttpJsonReply Reply = RequestToken(Settings, Status, Abort, Deadline);
    if (Status == 200 && Reply && Reply->contains("access_token")) {
      Result.AccessToken = MemberText(*Reply, "access_token");
      Result.Success = true;
      // expires_in defaults to 3600, is clamped to 0..300, then truncated. 3600 gives 300 and 12.9
      // gives 12. A non-finite value, even negative infinity, gives 300, and a negative one gives
      // 0.
      double Life = MemberNumber(*Reply, "expires_in").value_or(3600);
      if (!std::isfinite(Life) || Life > kMaxTokenLifeSec) Life = kMaxTokenLifeSec;
      if (Life < 0) Life = 0;
      const int WholeSeconds = static_cast<int>(Life);
      Result.Expires = system_clock::now() + std::chrono::seconds(WholeSeconds);
      LogDebugFmt("RingCentral: authenticated, token valid for %d s (capped)", WholeSeconds);
    } else {
      LogFmt("RingCentral: authentication failed (HTTP %d)", Status);
    }
  } catch (const std::exception& Error) {
    // An exception discards any partial result, so what is stored has Success false.
    Result = TRCAuthResult{};
    LogFmt("RingCentral: authentication exception: %s", Error.what());
  }
  std::lock_guard Lock(GAuthLock);
  GAuth = std::move(Result);
}

bool IsRingCentralTokenValid() {
  std::lock_guard Lock(GAuthLock);
  // A token counts as valid only until 30 s before its expiry time.
  return GAuth && GAuth->Success && system_clock::now() + kTokenMargin < GAuth->Expires;
}

bool EnsureRingCentralAuth(const THttpAbort& Abort, std::optional<THttpDeadline> Deadline) {
  // Authenticates only when no valid token is cached. The answer is read from the cache again, so
  // a failed attempt or a concurrent clear both give false.
  if (!IsRingCentralTokenValid()) AuthenticateRingCentral(Abort, Deadline);
  return IsRingCentralTokenValid();
}

bool ForceRingCentralReauth(const THttpAbort& Abort, std::optional<THttpDeadline> Deadline) {
  // Authenticates even when the cached token still looks valid, as is needed after a 401.
  ClearRingCentralAuth();
  AuthenticateRingCentral(Abort, Deadline);
  return IsRingCentralTokenValid();
}

void ClearRingCentralAuth() {
  std::lock_guard Lock(GAuthLock);
  GAuth.reset();
}

THttpFields BuildRingCentralHeaders() {
  std::string Token;
  {
    std::lock_guard Lock(GAuthLock);
    // With no cached token the header becomes "Bearer " with nothing after it.
    if (GAuth) Token = GAuth->AccessToken;
  }
  return {{"Authorization", "Bearer " + Token}, {"Accept", "application/json"}};
}

// Accepts the server's own host, or any longer host under the server's parent domain. With server
// platform.example.com, media.example.com passes, but example.com and example.com.other.net do
// not. For an IP server only the exact host passes.
bool IsRingCentralPeerUrl(std::string_view Url, std::string_view ServerUrl) {
  const std::string Host = HttpsHostOf(Url);
  const std::string ServerHost = HttpsHostOf(ServerUrl);
  if (Host.empty() || ServerHost.empty()) return false;
  if (Host == ServerHost) return true;
  const std::string Parent = ParentDomain(ServerHost);
  return !Parent.empty() && Host.size() > Parent.size() + 1 && Host.ends_with("." + Parent);
}

TFaxInfoList PullFaxes(TDateTime& EarliestFailed, bool& Complete, const THttpAbort& Abort) {
  // Both outputs are reset first, so a poll skipped for want of a token reports incomplete with no
  // failure.
  EarliestFailed = TDateTime{};
  Complete = false;
  if (!EnsureRingCentralAuth(Abort)) {
    LogDebug("RingCentral: not authenticated, skipping poll");
    return {};
  }
  // Copied here, so the TPull that keeps a reference to it never outlives it.
  const TRingCentralSettings Settings = GetRingCentralSettings();
  return TPull(Settings, Abort).Run(EarliestFailed, Complete);
}

bool MarkRingCentralRead(const std::string& MessageId, const THttpAbort& Abort,
                         std::optional<THttpDeadline> Deadline) {
  // Returns false for an empty id or when no token can be had. The id is path-encoded, and a fixed
  // JSON body sets readStatus to Read.
  if (MessageId.empty() || !EnsureRingCentralAuth(Abort, Deadline)) return false;
  const std::string Url =
      GetRingCentralSettings().MessageStoreUrl + "/" + EncodePathSegment(MessageId);
  const std::string Body = "{\"readStatus\":\"Read\"}";
  int Status = 0;
  bool Done = PutRingCentralJson(Url, BuildRingCentralHeaders(), Body, Status, Abort, Deadline);
  // A 401 leads to one re-authentication and one more PUT.
  if (!Done && Status == 401) {
    LogFmt("RingCentral: mark-read returned 401 for fax %s, forcing re-auth and retrying",
           MessageId);
    if (ForceRingCentralReauth(Abort, Deadline))
      Done = PutRingCentralJson(Url, BuildRingCentralHeaders(), Body, Status, Abort, Deadline);
  }
  if (!Done) LogFmt("RingCentral: mark-read failed for fax %s (HTTP %d)", MessageId, Status);
  return Done;
}

TBytes DownloadRingCentralBinary(const std::string& Url, const THttpFields& Headers, int& Status,
                                 const THttpAbort& Abort) {
  // Status is reset and handed to HttpRequest. Whatever it holds when an exception arrives is what
  // gets logged.
  Status = 0;
  THttpRequest Request;
  Request.Url = Url;
  Request.Headers = Headers;
  Request.ReadTimeoutMs = kDownloadReadTimeoutMs;
  Request.Abort = Abort;
  try {
    THttpResponse Response = HttpRequest(Request, &Status);
    Status = Response.StatusCode;
    // Any reply other than 200 gives empty bytes, which HandleMessage treats as a failed download.
    if (Status != 200) return {};
    return TBytes(Response.Body.begin(), Response.Body.end());
  } catch (const std::exception& Error) {
    LogFmt("RingCentral: download exception (HTTP %d) %s: %s", Status, Url, Error.what());
    return {};
  }
}

bool PutRingCentralJson(const std::string& Url, const THttpFields& Headers, const std::string& Body,
                        int& Status, const THttpAbort& Abort,
                        std::optional<THttpDeadline> Deadline) {
  Status = 0;
  THttpRequest Request;
  Request.Method = "PUT";
  Request.Url = Url;
  Request.ContentType = "application/json";
  Request.Headers = Headers;
  Request.Body = Body;
  Request.ReadTimeoutMs = kPutReadTimeoutMs;
  Request.Abort = Abort;
  Request.Deadline = Deadline;
  try {
    const THttpResponse Response = HttpRequest(Request, &Status);
    Status = Response.StatusCode;
    // Any 2xx counts as success. Status keeps the code so the caller can check for 401.
    return Status >= 200 && Status <= 299;
  } catch (const std::exception& Error) {
    LogFmt("RingCentral: PUT exception (HTTP %d) %s: %s", Status, Url, Error.what());
    return false;
  }
}

void FindPdfAttachment(const ordered_json& Message, std::string& Uri, std::string& Id) {
  Uri.clear();
  Id.clear();
  if (!Message.is_object()) return;
  const auto Attachments = Message.find("attachments");
  if (Attachments == Message.end() || !Attachments->is_array()) return;
  // Only the first attachment whose lower-cased contentType is exactly application/pdf is taken,
  // so a type with parameters does not match. Uri stays empty when that attachment has no uri,
  // which the caller treats as no attachment.
  for (const ordered_json& Attachment : *Attachments) {
    if (!Attachment.is_object()) continue;
    if (LowerAscii(MemberText(Attachment, "contentType")) != "application/pdf") continue;
    Uri = MemberText(Attachment, "uri");
    Id = MemberText(Attachment, "id");
    return;
  }
}

std::string NextPageUri(const ordered_json& Page) {
  if (!Page.is_object()) return "";
  const auto Navigation = Page.find("navigation");
  if (Navigation == Page.end() || !Navigation->is_object()) return "";
  const auto Next = Navigation->find("nextPage");
  if (Next == Navigation->end() || !Next->is_object()) return "";
  // Empty when navigation.nextPage.uri is absent, which Run reads as the last page.
  return MemberText(*Next, "uri");
}

// Requests a token directly and leaves the cached one alone, so a test never replaces the poller's
// token. It uses no abort or deadline.
bool TestRingCentralConnection(int& Pending, std::string& Message) {
  Pending = 0;
  Message.clear();
  const TRingCentralSettings Settings = GetRingCentralSettings();
  if (!Settings.Configured()) {
    Message = "Not configured";
    return false;
  }
  std::string Token;
  try {
    int Status = 0;
    const THttpJsonReply Reply = RequestToken(Settings, Status, {}, std::nullopt);
    if (Status != 200 || !Reply || !Reply->contains("access_token")) {
      Message = "Authentication failed (check client ID / secret / JWT)";
      return false;
    }
    Token = MemberText(*Reply, "access_token");
  } catch (const std::exception& Error) {
    Message = std::string("Auth failed: ") + Error.what();
    return false;
  }
  int Status = 0;
  // Pending counts what the poller would fetch: the listing starts at the cursor, and a
  // fax created at the cursor itself was taken before.
  const TDateTime Cursor = GetRingCentralCursor();
  try {
    const THttpJsonReply Reply =
        HttpGetJson(Settings.MessageStoreUrl,
                    {{"Authorization", "Bearer " + Token}, {"Accept", "application/json"}},
                    FirstPageQuery(Settings, Cursor), Status);
    if (!Reply) {
      Message = Format("No response (HTTP %d)", Status);
      return false;
    }
    // Counts only the first listing page, so at most 100. A reply without records still succeeds,
    // with Pending 0.
    if (const auto Records = Reply->find("records"); Records != Reply->end() && Records->is_array())
      Pending = static_cast<int>(std::count_if(
          Records->begin(), Records->end(),
          [&](const ordered_json& Record) { return IsAfterCursor(Record, Cursor); }));
    return true;
  } catch (const std::exception& Error) {
    Message = Error.what();
    return false;
  }
}

}  // namespace orv
