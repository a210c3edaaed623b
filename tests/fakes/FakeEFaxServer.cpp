/*
 * Serves a fake eFax HTTPS API under /v1 to a test. POST /tokens issues bearer tokens for fixed
 * client credentials, GET /faxes/received lists the faxes the test added, and GET
 * /faxes/<id>/image returns one as Base64 PDF and marks it downloaded. Answer runs on the server's
 * request threads, and FLock guards everything it shares with the test's setters and getters. Each
 * route first hands out any reply the test scripted for it, and the reason for every refusal is
 * kept for the test to read.
 */
#include "fakes/FakeEFaxServer.h"

#include <nlohmann/json.hpp>

#include "core/MiscUtils.h"

namespace orv::test {

namespace {

using TJson = nlohmann::ordered_json;

const std::string kBase = "/v1";

// Decodes %XX; false for a malformed escape.
bool PercentDecode(const std::string& Text, std::string& Out) {
  Out.clear();
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    if (Text[Index] != '%') {
      Out += Text[Index];
      continue;
    }
    if (Index + 2 >= Text.size() || !std::isxdigit(static_cast<unsigned char>(Text[Index + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(Text[Index + 2])))
      return false;
    Out += static_cast<char>(std::stoi(Text.substr(Index + 1, 2), nullptr, 16));
    Index += 2;
  }
  return true;
}

}  // namespace

TFakeEFaxServer::TFakeEFaxServer()
    : FServer(std::make_unique<TFakeHttpsServer>(
          [this](const TFakeHttpRequest& Request) { return Answer(Request); })) {}

// Stopping the server first means no request in flight reaches Answer while the other members are
// being destroyed.
TFakeEFaxServer::~TFakeEFaxServer() { FServer.reset(); }

std::string TFakeEFaxServer::BaseUrl() const { return FServer->BaseUrl() + kBase; }

void TFakeEFaxServer::AddFax(const TFakeEFax& Fax) {
  std::lock_guard Guard(FLock);
  FFaxes.push_back(Fax);
}

void TFakeEFaxServer::SetTokenLife(double Seconds) {
  std::lock_guard Guard(FLock);
  FTokenLife = Seconds;
}

// Replies queue per "Route|FaxId" key and each is used once, oldest first; an empty FaxId queues
// replies for any fax on that route.
void TFakeEFaxServer::Script(const std::string& Route, const std::string& FaxId,
                             const TFakeHttpReply& Reply) {
  std::lock_guard Guard(FLock);
  FScripts[Route + "|" + FaxId].push_back(Reply);
}

// Counts tokens issued, whereas Count("token") counts every request to the token route, including
// refused or scripted ones.
int TFakeEFaxServer::Tokens() const {
  std::lock_guard Guard(FLock);
  return FTokens;
}

int TFakeEFaxServer::Count(const std::string& Route) const {
  std::lock_guard Guard(FLock);
  const auto Found = FCounts.find(Route);
  return Found == FCounts.end() ? 0 : Found->second;
}

std::vector<std::string> TFakeEFaxServer::ImageRequests() const {
  std::lock_guard Guard(FLock);
  return FImages;
}

std::vector<std::string> TFakeEFaxServer::Refusals() const {
  std::lock_guard Guard(FLock);
  return FRefusals;
}

void TFakeEFaxServer::EndSilences() { FServer->EndSilences(); }

TFakeHttpReply TFakeEFaxServer::Answer(const TFakeHttpRequest& Request) {
  std::lock_guard Guard(FLock);
  auto Refuse = [&](int Status, const std::string& Why) {
    FRefusals.push_back(Why);
    return TFakeHttpReply::Json(Status, TJson{{"error", Why}}.dump());
  };
  auto Scripted = [&](const std::string& Route, const std::string& FaxId, TFakeHttpReply& Out) {
    // The fax's own queue wins over the route-wide one. With A scripted for f1 and B for the
    // route, the first f1 request gets A and the next gets B.
    for (const std::string& Key : {Route + "|" + FaxId, Route + "|"}) {
      auto Found = FScripts.find(Key);
      if (Found != FScripts.end() && !Found->second.empty()) {
        Out = Found->second.front();
        Found->second.erase(Found->second.begin());
        return true;
      }
    }
    return false;
  };
  if (Request.Path.rfind(kBase + "/", 0) != 0) return Refuse(404, "unknown path " + Request.Path);
  const std::string Path = Request.Path.substr(kBase.size());
  TFakeHttpReply Reply;

  if (Path == "/tokens") {
    // Counted before any check, so refused and scripted requests count too.
    ++FCounts["token"];
    if (Request.Method != "POST") return Refuse(405, "token: method");
    // A scripted reply skips the credential, header and body checks.
    if (Scripted("token", "", Reply)) return Reply;
    if (Request.BasicCredentials() != std::string(kAppId) + ":" + kApiKey)
      return Refuse(401, "token: client credentials");
    if (Request.Header("Content-Type") != "application/x-www-form-urlencoded;charset=UTF-8")
      return Refuse(400, "token: content type");
    if (Request.Body != "grant_type=client_credentials") return Refuse(400, "token: body");
    const auto Now = std::chrono::steady_clock::now();
    // Expired tokens are dropped only here, when a new one is issued.
    std::erase_if(FValidTokens, [&](const auto& Token) { return Token.second <= Now; });
    const std::string Token = "tok-" + std::to_string(++FTokens);
    // A negative life never expires. A life of 0.5 expires 500 ms after issue. A life of 0 makes
    // the token invalid at once, since validity needs an expiry later than now.
    FValidTokens[Token] =
        FTokenLife < 0 ? std::chrono::steady_clock::time_point::max()
                       : Now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(FTokenLife));
    TJson Body{{"access_token", Token}, {"token_type", "Bearer"}};
    if (FTokenLife >= 0) Body["expires_in"] = FTokenLife;
    return TFakeHttpReply::Json(200, Body.dump());
  }

  const bool IsList = Path == "/faxes/received";
  const std::string ImagePrefix = "/faxes/";
  const std::string ImageSuffix = "/image";
  std::string FaxId;
  // The length test needs a non-empty segment: "/faxes//image" is 13 characters, exactly the
  // prefix and suffix together, so it is no image path.
  const bool IsImage =
      !IsList && Path.rfind(ImagePrefix, 0) == 0 &&
      Path.size() > ImagePrefix.size() + ImageSuffix.size() &&
      Path.compare(Path.size() - ImageSuffix.size(), ImageSuffix.size(), ImageSuffix) == 0;
  if (!IsList && !IsImage) return Refuse(404, "unknown path " + Path);
  const std::string Route = IsList ? "list" : "image";
  ++FCounts[Route];
  if (IsImage) {
    const std::string Segment =
        Path.substr(ImagePrefix.size(), Path.size() - ImagePrefix.size() - ImageSuffix.size());
    // The slash test runs on the raw segment, so an escaped slash still decodes into the id.
    if (Segment.find('/') != std::string::npos || !PercentDecode(Segment, FaxId))
      return Refuse(404, "image: fax id is not one segment: " + Segment);
    FImages.push_back(FaxId);
  }
  if (Scripted(Route, FaxId, Reply)) return Reply;
  if (Request.Method != "GET") return Refuse(405, Route + ": method");
  const std::string Authorization = Request.Header("Authorization");
  // 7 is the length of "Bearer "; any other scheme finds no token.
  const auto Token = Authorization.rfind("Bearer ", 0) == 0
                         ? FValidTokens.find(Authorization.substr(7))
                         : FValidTokens.end();
  // Expiry is checked again because a token past its time stays in the map until the next issue.
  if (Token == FValidTokens.end() || Token->second <= std::chrono::steady_clock::now())
    return Refuse(401, Route + ": bearer token");
  if (Request.Header("user-id") != kUserId) return Refuse(401, Route + ": user-id");
  if (Request.Header("Accept") != "application/json") return Refuse(400, Route + ": accept");

  if (IsList) {
    if (Request.Query != "image_downloaded=false" && Request.Query != "image_downloaded=true")
      return Refuse(400, "list: query " + Request.Query);
    // "true" lists every fax; "false" leaves out those already downloaded.
    const bool All = Request.Query == "image_downloaded=true";
    TJson Faxes = TJson::array();
    for (const TFakeEFax& Fax : FFaxes) {
      if (Fax.Downloaded && !All) continue;
      TJson Entry{{"fax_id", Fax.FaxId}};
      if (!Fax.Caller.empty()) Entry["originating_fax_number"] = Fax.Caller;
      if (!Fax.Completed.empty()) Entry["completed_timestamp"] = Fax.Completed;
      Entry["pages"] = 1;
      Faxes.push_back(Entry);
    }
    return TFakeHttpReply::Json(200, TJson{{"faxes", Faxes}}.dump());
  }
  if (Request.Query != "desired_format=PDF") return Refuse(400, "image: query " + Request.Query);
  // Only the first fax with the id is marked downloaded, so later lists of undownloaded faxes
  // leave it out.
  for (TFakeEFax& Fax : FFaxes) {
    if (Fax.FaxId != FaxId) continue;
    Fax.Downloaded = true;
    return TFakeHttpReply::Json(200,
                                TJson{{"fax_id", FaxId}, {"image", Base64Encode(Fax.Pdf)}}.dump());
  }
  return Refuse(404, "image: no fax " + FaxId);
}

}  // namespace orv::test
