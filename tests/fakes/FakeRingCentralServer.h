#pragma once
// A fake RingCentral platform over HTTPS on 127.0.0.1 (TFakeHttpsServer; the client trusts
// the test root through [tls] ca_file, see TTrustTestRoot). It grants tokens for the JWT bearer
// grant (checking the basic authentication, the content type and the form body), lists the fax
// messages of its store page by page (next-page addresses point back at the fake), serves
// their PDF attachments to a valid bearer and records mark-read PUTs. Faults on cue: a 401
// once, a status for the listing, a listing that is not JSON, a next page on another host,
// a failed or slow download, silence. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv::test {

class TFakeHttpsServer;
struct TFakeHttpRequest;
struct TFakeHttpReply;

struct TFakeRcMessage {
  std::string Id;
  std::string CreationTime;  // as the listing writes it
  std::string From = "+15550001111";
  std::string To = "+15550002222";
  int Pages = 1;
  std::string Pdf;  // the attachment's bytes
  std::string ContentType = "application/pdf";
  bool Read = false;
};

// What a download of one message's attachment does.
enum class TFakeRcDownload { Serve, Fail500, Slow, Unauthorized401Once };

class TFakeRingCentralServer {
 public:
  static constexpr const char* kClientId = "rc-client-id";
  static constexpr const char* kClientSecret = "rc-client-secret";
  static constexpr const char* kJwt = "eyJhbGciOi.rc+jwt/token=";

  TFakeRingCentralServer();
  ~TFakeRingCentralServer();
  TFakeRingCentralServer(const TFakeRingCentralServer&) = delete;
  TFakeRingCentralServer& operator=(const TFakeRingCentralServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string ServerUrl() const;

  void AddMessage(const TFakeRcMessage& Message);
  // Records per listing page (the smaller of this and the request's perPage).
  void SetPageSize(int Size);
  // The token's "expires_in" member; none when nullopt.
  void SetTokenLife(std::optional<int> Seconds);
  // The tokens granted so far stop being accepted (the next use gets 401).
  void RevokeTokens();
  // Listing requests answer this status (0: normally).
  void SetListStatus(int Status);
  void SetListNotJson(bool On);
  // Next-page addresses name this host instead of 127.0.0.1 (empty: the fake).
  void SetNextPageHost(const std::string& Host);
  // Listing requests get no answer until the fake stops.
  void SetListSilent(bool On);
  void SetDownload(const std::string& Id, TFakeRcDownload Mode);
  // A JSON value listed second among the records of the first page (empty: none).
  void SetStrayRecord(const std::string& JsonText);

  int TokenRequests() const;
  int ListRequests() const;
  // The query of each listing request, in order.
  std::vector<std::string> ListQueries() const;
  int Downloads(const std::string& Id) const;
  // Ids marked read, in order.
  std::vector<std::string> MarkedRead() const;
  bool WaitForMarkedRead(size_t Count,
                         std::chrono::milliseconds Timeout = std::chrono::seconds(20)) const;
  bool WaitForListRequests(int Count,
                           std::chrono::milliseconds Timeout = std::chrono::seconds(20)) const;
  // Waits until a slow download has been asked for (its reply then stays silent after the
  // first bytes until the fake stops).
  bool WaitForSlowDownload(std::chrono::milliseconds Timeout = std::chrono::seconds(20)) const;
  // Mark-read requests from now on are carried out when they arrive (the message is read,
  // as RingCentral has it once it got the request) and only their replies wait until
  // ReleaseMarks; then those whose client still waits get them, and later ones at once.
  void HoldMarkReplies();
  void ReleaseMarks();
  // Mark-read replies waiting at the moment.
  int HeldMarks() const;
  // Requests the fake refused as malformed (bad grant, credentials or body).
  std::vector<std::string> Refusals() const;

 private:
  TFakeHttpReply Answer(const TFakeHttpRequest& Request);
  bool BearerValid(const TFakeHttpRequest& Request) const;
  std::string ListingPage(const TFakeHttpRequest& Request);

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<TFakeRcMessage> FMessages;
  std::map<std::string, TFakeRcDownload> FDownloadModes;
  std::map<std::string, int> FDownloads;
  std::vector<std::string> FValidTokens;
  int FTokenSerial = 0;
  int FTokenRequests = 0;
  std::optional<int> FTokenLife = 3600;
  int FPageSize = 100;
  int FListStatus = 0;
  bool FListNotJson = false;
  bool FListSilent = false;
  std::string FNextPageHost;
  std::string FStrayRecord;
  std::vector<std::string> FListQueries;
  std::vector<std::string> FMarkedRead;
  std::vector<std::string> FRefusals;
  bool FSlowStarted = false;
  bool FHoldMarkReplies = false;
  std::unique_ptr<TFakeHttpsServer> FServer;  // last: stopped first
};

}  // namespace orv::test
