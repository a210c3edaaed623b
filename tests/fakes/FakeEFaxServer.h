#pragma once
// A fake eFax REST API over HTTPS on 127.0.0.1 (the shared test certificates), under
// BaseUrl(): "POST /tokens" (client-credentials grant with Basic client id and secret),
// "GET /faxes/received" (with the bearer token and "user-id"), and "GET
// /faxes/<fax_id>/image" (the id as one percent-encoded path segment) answering the PDF
// as Base64 and marking the fax's image downloaded. As the real service does, every token
// given stays good until its "expires_in" has passed (for good when that is left out),
// however many were given since. Requests with a wrong credential, token (unknown or
// expired), header or body are refused with 401 or 400 and recorded. A test can script the
// next reply of a route (for one fax, or any): a 401, a 500, a 404, a body that is not
// JSON, or silence. Thread-safe.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/FakeHttpsServer.h"

namespace orv::test {

struct TFakeEFax {
  std::string FaxId;
  std::string Caller;     // empty: the member is left out
  std::string Completed;  // "completed_timestamp"; empty: left out
  std::string Pdf;
  bool Downloaded = false;
};

class TFakeEFaxServer {
 public:
  TFakeEFaxServer();
  ~TFakeEFaxServer();
  TFakeEFaxServer(const TFakeEFaxServer&) = delete;
  TFakeEFaxServer& operator=(const TFakeEFaxServer&) = delete;

  static constexpr const char* kUserId = "fake-user";
  static constexpr const char* kAppId = "fake-app";
  static constexpr const char* kApiKey = "fake-key";

  // "https://127.0.0.1:<port>/v1"
  std::string BaseUrl() const;

  void AddFax(const TFakeEFax& Fax);
  // "expires_in" of the tokens given from now on; below 0: left out.
  void SetTokenLife(double Seconds);
  // Route is "token", "list" or "image"; for "image" FaxId picks one fax (empty: any).
  void Script(const std::string& Route, const std::string& FaxId, const TFakeHttpReply& Reply);

  int Tokens() const;  // tokens given
  int Count(const std::string& Route) const;
  // The fax ids (decoded) of the image requests, in order.
  std::vector<std::string> ImageRequests() const;
  std::vector<std::string> Refusals() const;
  void EndSilences();

 private:
  TFakeHttpReply Answer(const TFakeHttpRequest& Request);

  mutable std::mutex FLock;
  std::vector<TFakeEFax> FFaxes;
  double FTokenLife = 3600;
  int FTokens = 0;
  // Every token given, with the time it ends.
  std::map<std::string, std::chrono::steady_clock::time_point> FValidTokens;
  std::map<std::string, std::vector<TFakeHttpReply>> FScripts;
  std::map<std::string, int> FCounts;
  std::vector<std::string> FImages;
  std::vector<std::string> FRefusals;
  std::unique_ptr<TFakeHttpsServer> FServer;
};

}  // namespace orv::test
