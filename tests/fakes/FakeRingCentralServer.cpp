/*
 * Answers every request from the HTTPS fake through Answer, which holds FLock throughout. A token
 * POST is checked and, when it passes, gets a fresh numbered bearer token. Every other request
 * needs one of the tokens granted so far. A message-store GET becomes a listing page built by
 * ListingPage, a PUT on a message id marks it read, and a GET below an id serves its attachment or
 * the fault set for it. The setters and queries use the same state under FLock, and FChanged wakes
 * the Wait methods when a listing, a mark-read or a slow download arrives.
 */
#include "FakeRingCentralServer.h"

#include <algorithm>
#include <thread>

#include "FakeHttpsServer.h"
#include "core/JsonText.h"
#include "intake/HttpJson.h"
#include "intake/RingCentralSource.h"

namespace orv::test {

namespace {

constexpr const char* kMessageStorePath = "/restapi/v1.0/account/~/extension/~/message-store";

// Undoes form encoding: '+' becomes a space and "%XY" becomes the byte with hex value XY, so
// "a%2Bb+c" gives "a+b c". A '%' with fewer than two characters after it is copied unchanged.
std::string PercentDecode(const std::string& Text) {
  std::string Out;
  for (size_t Pos = 0; Pos < Text.size(); ++Pos) {
    if (Text[Pos] == '+') {
      Out += ' ';
    } else if (Text[Pos] == '%' && Pos + 2 < Text.size()) {
      Out += static_cast<char>(std::stoi(Text.substr(Pos + 1, 2), nullptr, 16));
      Pos += 2;
    } else {
      Out += Text[Pos];
    }
  }
  return Out;
}

// Splits on '&' and cuts each pair at its first '='. Segments without '=' (including empty ones
// from "&&") are dropped, and a repeated name keeps its last value. For example,
// "page=2&perPage=5" gives {page: "2", perPage: "5"}.
std::map<std::string, std::string> ParseQuery(const std::string& Query) {
  std::map<std::string, std::string> Fields;
  size_t Start = 0;
  while (Start < Query.size()) {
    size_t End = Query.find('&', Start);
    if (End == std::string::npos) End = Query.size();
    const std::string Pair = Query.substr(Start, End - Start);
    const size_t Equals = Pair.find('=');
    if (Equals != std::string::npos)
      Fields[PercentDecode(Pair.substr(0, Equals))] = PercentDecode(Pair.substr(Equals + 1));
    // When no '&' was left, End is the size, so Start passes the end and the loop stops.
    Start = End + 1;
  }
  return Fields;
}

}  // namespace

// The handler captures this, so Answer runs on the server's threads against this object's state.
TFakeRingCentralServer::TFakeRingCentralServer()
    : FServer(std::make_unique<TFakeHttpsServer>(
          [this](const TFakeHttpRequest& Request) { return Answer(Request); })) {}

// Resets the server explicitly so it is gone before the message, token and counter members that
// its handler reads are destroyed.
TFakeRingCentralServer::~TFakeRingCentralServer() { FServer.reset(); }

std::string TFakeRingCentralServer::ServerUrl() const { return FServer->BaseUrl(); }

void TFakeRingCentralServer::AddMessage(const TFakeRcMessage& Message) {
  std::lock_guard Lock(FLock);
  FMessages.push_back(Message);
}

void TFakeRingCentralServer::SetPageSize(int Size) {
  std::lock_guard Lock(FLock);
  FPageSize = Size;
}

void TFakeRingCentralServer::SetTokenLife(std::optional<int> Seconds) {
  std::lock_guard Lock(FLock);
  FTokenLife = Seconds;
}

// Every token granted so far then fails BearerValid. FTokenSerial keeps counting, so a later grant
// never reissues a revoked token.
void TFakeRingCentralServer::RevokeTokens() {
  std::lock_guard Lock(FLock);
  FValidTokens.clear();
}

void TFakeRingCentralServer::SetListStatus(int Status) {
  std::lock_guard Lock(FLock);
  FListStatus = Status;
}

void TFakeRingCentralServer::SetListNotJson(bool On) {
  std::lock_guard Lock(FLock);
  FListNotJson = On;
}

void TFakeRingCentralServer::SetNextPageHost(const std::string& Host) {
  std::lock_guard Lock(FLock);
  FNextPageHost = Host;
}

void TFakeRingCentralServer::SetListSilent(bool On) {
  std::lock_guard Lock(FLock);
  FListSilent = On;
}

void TFakeRingCentralServer::SetDownload(const std::string& Id, TFakeRcDownload Mode) {
  std::lock_guard Lock(FLock);
  FDownloadModes[Id] = Mode;
}

void TFakeRingCentralServer::SetStrayRecord(const std::string& JsonText) {
  std::lock_guard Lock(FLock);
  FStrayRecord = JsonText;
}

int TFakeRingCentralServer::TokenRequests() const {
  std::lock_guard Lock(FLock);
  return FTokenRequests;
}

int TFakeRingCentralServer::ListRequests() const {
  std::lock_guard Lock(FLock);
  return static_cast<int>(FListQueries.size());
}

std::vector<std::string> TFakeRingCentralServer::ListQueries() const {
  std::lock_guard Lock(FLock);
  return FListQueries;
}

int TFakeRingCentralServer::Downloads(const std::string& Id) const {
  std::lock_guard Lock(FLock);
  const auto Found = FDownloads.find(Id);
  return Found == FDownloads.end() ? 0 : Found->second;
}

std::vector<std::string> TFakeRingCentralServer::MarkedRead() const {
  std::lock_guard Lock(FLock);
  return FMarkedRead;
}

void TFakeRingCentralServer::HoldMarkReplies() {
  std::lock_guard Lock(FLock);
  FHoldMarkReplies = true;
}

// Not under FLock: the held replies are copies made in Answer and touch none of this object's
// state.
void TFakeRingCentralServer::ReleaseMarks() { FServer->ReleaseHeld(); }

int TFakeRingCentralServer::HeldMarks() const { return FServer->HeldRequests(); }

std::vector<std::string> TFakeRingCentralServer::Refusals() const {
  std::lock_guard Lock(FLock);
  return FRefusals;
}

// wait_for with a predicate returns whether the predicate holds when it ends. It returns true at
// once if Count ids are already marked.
bool TFakeRingCentralServer::WaitForMarkedRead(size_t Count,
                                               std::chrono::milliseconds Timeout) const {
  std::unique_lock Lock(FLock);
  return FChanged.wait_for(Lock, Timeout, [&] { return FMarkedRead.size() >= Count; });
}

bool TFakeRingCentralServer::WaitForListRequests(int Count,
                                                 std::chrono::milliseconds Timeout) const {
  std::unique_lock Lock(FLock);
  return FChanged.wait_for(Lock, Timeout,
                           [&] { return static_cast<int>(FListQueries.size()) >= Count; });
}

bool TFakeRingCentralServer::WaitForSlowDownload(std::chrono::milliseconds Timeout) const {
  std::unique_lock Lock(FLock);
  return FChanged.wait_for(Lock, Timeout, [&] { return FSlowStarted; });
}

// Called from Answer with FLock held. The token is everything after the 7 characters of "Bearer ",
// and it must equal a granted token exactly.
bool TFakeRingCentralServer::BearerValid(const TFakeHttpRequest& Request) const {
  const std::string Auth = Request.Header("Authorization");
  if (Auth.rfind("Bearer ", 0) != 0) return false;
  return std::find(FValidTokens.begin(), FValidTokens.end(), Auth.substr(7)) != FValidTokens.end();
}

// The token path is checked before the bearer check because token requests carry basic
// authentication instead of a bearer token.
TFakeHttpReply TFakeRingCentralServer::Answer(const TFakeHttpRequest& Request) {
  const std::string Store = kMessageStorePath;
  std::lock_guard Lock(FLock);
  if (Request.Method == "POST" && Request.Path == "/restapi/oauth/token") {
    ++FTokenRequests;
    // The body must match this encoding byte for byte, including the order of the two fields.
    const std::string ExpectedBody = EncodeQueryParams(
        {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", kJwt}});
    std::string Why;
    if (Request.BasicCredentials() != std::string(kClientId) + ":" + kClientSecret)
      Why = "token request without the client's basic authentication";
    else if (Request.Header("Content-Type") != "application/x-www-form-urlencoded;charset=UTF-8")
      Why = "token request of content type " + Request.Header("Content-Type");
    else if (Request.Body != ExpectedBody)
      Why = "token request body " + Request.Body;
    // Only the first failing check is recorded, and the client gets the invalid_grant error.
    if (!Why.empty()) {
      FRefusals.push_back(Why);
      return TFakeHttpReply::Json(400, R"({"error":"invalid_grant"})");
    }
    // Tokens are "rc-token-1", "rc-token-2" and so on, one per successful grant.
    const std::string Token = "rc-token-" + std::to_string(++FTokenSerial);
    FValidTokens.push_back(Token);
    nlohmann::ordered_json Body{{"access_token", Token}, {"token_type", "bearer"}};
    // With FTokenLife unset, the reply carries no expires_in member.
    if (FTokenLife) Body["expires_in"] = *FTokenLife;
    return TFakeHttpReply::Json(200, Body.dump());
  }
  // Any request other than a token POST, including one to an unknown path, gets 401 here when its
  // bearer is missing or not granted.
  if (!BearerValid(Request)) return TFakeHttpReply::Json(401, R"({"errorCode":"TokenInvalid"})");
  if (Request.Method == "GET" && Request.Path == Store) {
    // The query is recorded and waiters are woken before any listing fault applies, so silent,
    // failed and non-JSON listings still count in ListRequests.
    FListQueries.push_back(Request.Query);
    FChanged.notify_all();
    if (FListSilent) return TFakeHttpReply::Silent();
    if (FListStatus != 0) return TFakeHttpReply::Json(FListStatus, R"({"errorCode":"Failure"})");
    if (FListNotJson) return TFakeHttpReply::Text(200, "<html>maintenance</html>", "text/html");
    return TFakeHttpReply::Json(200, ListingPage(Request));
  }
  // Cuts the id from the path below the store. ".../message-store/42" gives Id "42" with no slash
  // (mark-read), and ".../message-store/42/content/420" gives Id "42" with a slash (download).
  if (Request.Path.rfind(Store + "/", 0) == 0) {
    const std::string Rest = Request.Path.substr(Store.size() + 1);
    const size_t Slash = Rest.find('/');
    const std::string Id = Rest.substr(0, Slash);
    if (Request.Method == "PUT" && Slash == std::string::npos) {
      const nlohmann::ordered_json Body = ParseJsonText(Request.Body);
      // The body must equal exactly the one-member object {"readStatus":"Read"}, and the content
      // type must be exactly "application/json".
      if (Body.is_discarded() || Body != nlohmann::ordered_json{{"readStatus", "Read"}} ||
          Request.Header("Content-Type") != "application/json") {
        FRefusals.push_back("mark-read body " + Request.Body);
        return TFakeHttpReply::Json(400, "{}");
      }
      const auto Found =
          std::find_if(FMessages.begin(), FMessages.end(),
                       [&](const TFakeRcMessage& Message) { return Message.Id == Id; });
      if (Found == FMessages.end()) return TFakeHttpReply::Json(404, "{}");
      // The message is marked read and recorded before the reply may be held, so the state changes
      // even when the client never gets the reply.
      Found->Read = true;
      FMarkedRead.push_back(Id);
      FChanged.notify_all();
      const TFakeHttpReply Done = TFakeHttpReply::Json(200, R"({"readStatus":"Read"})");
      // The held reply is a copy of Done, released later by the HTTPS fake.
      if (FHoldMarkReplies) return TFakeHttpReply::Held([Done] { return Done; });
      return Done;
    }
    // Any further path segment after the id serves the attachment, whatever that segment says.
    if (Request.Method == "GET" && Slash != std::string::npos) {
      const auto Found =
          std::find_if(FMessages.begin(), FMessages.end(),
                       [&](const TFakeRcMessage& Message) { return Message.Id == Id; });
      if (Found == FMessages.end()) return TFakeHttpReply::Json(404, "{}");
      // The download is counted before any fault applies, so failed, 401 and slow attempts all
      // count. Unknown ids return 404 and are not counted.
      ++FDownloads[Id];
      const auto Mode = FDownloadModes.find(Id);
      if (Mode != FDownloadModes.end() && Mode->second == TFakeRcDownload::Fail500)
        return TFakeHttpReply::Json(500, "{}");
      if (Mode != FDownloadModes.end() && Mode->second == TFakeRcDownload::Unauthorized401Once) {
        // The mode switches to Serve, so the first download of this id gets 401 and the second
        // gets the PDF.
        Mode->second = TFakeRcDownload::Serve;
        return TFakeHttpReply::Json(401, R"({"errorCode":"TokenInvalid"})");
      }
      if (Mode != FDownloadModes.end() && Mode->second == TFakeRcDownload::Slow) {
        FSlowStarted = true;
        FChanged.notify_all();
        // FSlowStarted stays true afterwards, so WaitForSlowDownload returns at once for later
        // callers.
        return TFakeHttpReply::PartialThenSilent("%PDF-1.4\n");
      }
      return TFakeHttpReply::Text(200, Found->Pdf, "application/pdf");
    }
  }
  return TFakeHttpReply::Json(404, "{}");
}

// Runs under FLock from Answer. Filters the messages by readStatus and dateFrom, sorts them newest
// first, cuts one page, and adds a nextPage link while more matches remain.
std::string TFakeRingCentralServer::ListingPage(const TFakeHttpRequest& Request) {
  std::map<std::string, std::string> Query = ParseQuery(Request.Query);
  TDateTime From{};
  // A dateFrom that does not parse disables date filtering.
  const bool HasFrom = Query.count("dateFrom") && TryParseIsoUtcDate(Query["dateFrom"], From);
  const std::string ReadStatus = Query.count("readStatus") ? Query["readStatus"] : "";
  std::vector<const TFakeRcMessage*> Matching;
  for (const TFakeRcMessage& Message : FMessages) {
    if (!ReadStatus.empty() && ReadStatus != (Message.Read ? "Read" : "Unread")) continue;
    TDateTime Created{};
    // Only messages whose CreationTime parses and is earlier than dateFrom are dropped. A message
    // with an empty or unparsable time is kept.
    if (HasFrom && TryParseIsoUtcDate(Message.CreationTime, Created) && Created < From) continue;
    Matching.push_back(&Message);
  }
  // Newest first, as the platform lists them.
  std::stable_sort(Matching.begin(), Matching.end(),
                   [](const TFakeRcMessage* Left, const TFakeRcMessage* Right) {
                     // Compares the time texts as strings, which orders ISO times written in one
                     // format by time. stable_sort keeps the order in which messages were added
                     // when times are equal.
                     return Left->CreationTime > Right->CreationTime;
                   });
  int PerPage = FPageSize;
  // perPage can only lower FPageSize, and never below 1. With FPageSize 100: perPage=5 gives 5,
  // perPage=0 gives 1, and no perPage gives 100.
  if (Query.count("perPage")) PerPage = std::min(PerPage, std::max(1, std::stoi(Query["perPage"])));
  // A missing page is 1, and a page below 1 is raised to 1.
  const int Page = Query.count("page") ? std::max(1, std::stoi(Query["page"])) : 1;
  // For example, page 3 with PerPage 5 gives First 10, so the page lists matches 10 to 14.
  const size_t First = static_cast<size_t>((Page - 1) * PerPage);
  nlohmann::ordered_json Records = nlohmann::ordered_json::array();
  for (size_t Index = First;
       Index < Matching.size() && Index < First + static_cast<size_t>(PerPage); ++Index) {
    const TFakeRcMessage& Message = *Matching[Index];
    // For id "7" the attachment id is "70" and its address is ".../message-store/7/content/70".
    // The download branch in Answer matches that address by the id segment.
    const std::string Uri =
        ServerUrl() + kMessageStorePath + "/" + Message.Id + "/content/" + Message.Id + "0";
    nlohmann::ordered_json Record{
        {"id", Message.Id},
        {"type", "Fax"},
        {"direction", "Inbound"},
        {"readStatus", Message.Read ? "Read" : "Unread"},
        {"from", {{"phoneNumber", Message.From}}},
        {"to", nlohmann::ordered_json::array({{{"phoneNumber", Message.To}}})},
        {"faxPageCount", Message.Pages},
        {"attachments",
         nlohmann::ordered_json::array(
             {{{"id", Message.Id + "0"}, {"uri", Uri}, {"contentType", Message.ContentType}}})}};
    // The creationTime member is left out when the message has no creation time.
    if (!Message.CreationTime.empty()) Record["creationTime"] = Message.CreationTime;
    Records.push_back(Record);
  }
  // The stray record goes at index 1, or at index 0 when the page is empty, and only on page 1. It
  // does not count toward paging.
  if (!FStrayRecord.empty() && Page == 1)
    Records.insert(
        Records.begin() + std::min<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(Records.size())),
        nlohmann::ordered_json::parse(FStrayRecord));
  nlohmann::ordered_json Body{{"records", Records}};
  // The link appears only while matches remain after this page. With 12 matches and PerPage 5,
  // page 2 (First 5) links to page 3, and page 3 (15 ≥ 12) gets no link.
  if (First + static_cast<size_t>(PerPage) < Matching.size()) {
    // The link keeps every other decoded field of the request, re-encoded, with only page
    // replaced.
    Query["page"] = std::to_string(Page + 1);
    THttpFields Fields(Query.begin(), Query.end());
    const std::string Host = FNextPageHost.empty() ? ServerUrl() : "https://" + FNextPageHost;
    Body["navigation"] = {
        {"nextPage", {{"uri", Host + kMessageStorePath + "?" + EncodeQueryParams(Fields)}}}};
  }
  return Body.dump();
}

}  // namespace orv::test
