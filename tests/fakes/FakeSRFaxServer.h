#pragma once
// A fake SRFax web service over HTTPS on 127.0.0.1 (the shared test certificates): one
// address taking JSON POSTs that name an "action". It checks the credentials and that
// each request object has exactly the members, in order, that the action needs; lists
// the faxes not yet viewed, serves their PDFs as Base64, and records every mark-viewed
// call. A test can script the next reply of an action (for one fax, or any): a 401, a
// 500, a "Status" other than "Success", a body that is not JSON, or silence; and it can
// hold mark-viewed requests unhandled until it releases them (a request whose client gave
// up meanwhile is never handled), or carry them out at once and hold only their replies.
// Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/FakeHttpsServer.h"

namespace orv::test {

struct TFakeSRFax {
  std::string FileName;
  std::string CallerId;
  int Pages = 1;  // below 0: the member is left out of the listing
  std::string Pdf;
  bool Viewed = false;
};

class TFakeSRFaxServer {
 public:
  TFakeSRFaxServer();
  ~TFakeSRFaxServer();
  TFakeSRFaxServer(const TFakeSRFaxServer&) = delete;
  TFakeSRFaxServer& operator=(const TFakeSRFaxServer&) = delete;

  static constexpr const char* kAccessId = "20480";
  static constexpr const char* kAccessPwd = "fake-srfax-pw";

  // "https://127.0.0.1:<port>/SRF_SecWebSvc.php"
  std::string Url() const;

  void AddFax(const TFakeSRFax& Fax);
  // The next reply to Action (for the fax FileName when it is not empty) is Reply
  // instead of the normal one; scripts of one key are used in order.
  void Script(const std::string& Action, const std::string& FileName, const TFakeHttpReply& Reply);

  // The files of every mark-viewed request that was answered "Success", in order.
  std::vector<std::string> MarkedViewed() const;
  // How many requests named Action.
  int Count(const std::string& Action) const;
  // Requests refused for a wrong credential or a malformed request object, with why.
  std::vector<std::string> Refusals() const;
  // Ends scripted silences.
  void EndSilences();
  // Mark-viewed requests from now on wait, unhandled, until ReleaseMarks; then those whose
  // client still waits are handled as usual. Later ones are handled at once.
  void HoldMarks();
  // Mark-viewed requests from now on are carried out when they arrive (the fax is viewed,
  // as SRFax has it once it got the request) and only their replies wait until ReleaseMarks.
  void HoldMarkReplies();
  void ReleaseMarks();
  // Mark-viewed requests (or replies) waiting at the moment.
  int HeldMarks() const;

 private:
  TFakeHttpReply Answer(const TFakeHttpRequest& Request);
  // Under FLock.
  TFakeHttpReply MarkViewed(const std::string& FileName);

  mutable std::mutex FLock;
  std::vector<TFakeSRFax> FFaxes;
  std::map<std::string, std::vector<TFakeHttpReply>> FScripts;
  std::vector<std::string> FMarked;
  std::map<std::string, int> FCounts;
  std::vector<std::string> FRefusals;
  bool FHoldMarks = false;
  bool FHoldMarkReplies = false;
  std::unique_ptr<TFakeHttpsServer> FServer;
};

}  // namespace orv::test
