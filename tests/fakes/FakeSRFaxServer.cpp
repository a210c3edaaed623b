/*
 * Serves one POST endpoint whose JSON body names an action. Answer holds FLock, refuses a wrong
 * method, path, content type, shape, member list or credential (recorded in FRefusals and answered
 * "Failed"), then returns a queued scripted reply if there is one. Otherwise it gives the normal
 * answer: the unviewed inbox, a fax as Base64, or a mark-viewed. Mark-viewed runs at once, is
 * deferred whole until release (HoldMarks), or runs at once with only its reply held
 * (HoldMarkReplies, which takes precedence).
 */
#include "fakes/FakeSRFaxServer.h"

#include <nlohmann/json.hpp>

#include "core/MiscUtils.h"

namespace orv::test {

namespace {

using TJson = nlohmann::ordered_json;

const char* kPath = "/SRF_SecWebSvc.php";

// Lists the members in their required order. Answer compares them with the request's keys in the
// order an ordered_json keeps them, so any reordering, extra or missing member is refused. An
// unknown action gets an empty list and is refused.
std::vector<std::string> MembersOf(const std::string& Action) {
  if (Action == "Get_Fax_Inbox") return {"access_id", "access_pwd", "action", "sViewedStatus"};
  if (Action == "Retrieve_Fax")
    return {"access_id", "access_pwd", "action", "sDirection", "sFaxFileName", "sFaxFormat"};
  if (Action == "Update_Viewed_Status")
    return {"access_id", "access_pwd", "action", "sDirection", "sFaxFileName", "sMarkasViewed"};
  return {};
}

// Every answer, including a failure, is HTTP 200. Success or failure shows only in "Status".
TFakeHttpReply Reply(const TJson& Body) { return TFakeHttpReply::Json(200, Body.dump()); }

TFakeHttpReply Failed(const std::string& Reason) {
  return Reply(TJson{{"Status", "Failed"}, {"Result", Reason}});
}

}  // namespace

TFakeSRFaxServer::TFakeSRFaxServer()
    : FServer(std::make_unique<TFakeHttpsServer>(
          [this](const TFakeHttpRequest& Request) { return Answer(Request); })) {}

TFakeSRFaxServer::~TFakeSRFaxServer() { FServer.reset(); }

std::string TFakeSRFaxServer::Url() const { return FServer->BaseUrl() + kPath; }

void TFakeSRFaxServer::AddFax(const TFakeSRFax& Fax) {
  std::lock_guard Guard(FLock);
  FFaxes.push_back(Fax);
}

void TFakeSRFaxServer::Script(const std::string& Action, const std::string& FileName,
                              const TFakeHttpReply& Reply) {
  std::lock_guard Guard(FLock);
  FScripts[Action + "|" + FileName].push_back(Reply);
}

std::vector<std::string> TFakeSRFaxServer::MarkedViewed() const {
  std::lock_guard Guard(FLock);
  return FMarked;
}

int TFakeSRFaxServer::Count(const std::string& Action) const {
  std::lock_guard Guard(FLock);
  const auto Found = FCounts.find(Action);
  return Found == FCounts.end() ? 0 : Found->second;
}

std::vector<std::string> TFakeSRFaxServer::Refusals() const {
  std::lock_guard Guard(FLock);
  return FRefusals;
}

void TFakeSRFaxServer::EndSilences() { FServer->EndSilences(); }

void TFakeSRFaxServer::HoldMarks() {
  std::lock_guard Guard(FLock);
  FHoldMarks = true;
}

void TFakeSRFaxServer::HoldMarkReplies() {
  std::lock_guard Guard(FLock);
  FHoldMarkReplies = true;
}

void TFakeSRFaxServer::ReleaseMarks() { FServer->ReleaseHeld(); }

int TFakeSRFaxServer::HeldMarks() const { return FServer->HeldRequests(); }

// Called with FLock held. Marks the first fax with this name and records the name, again on every
// call, even when the fax is already viewed. An unknown name gets "Failed" and is not recorded.
TFakeHttpReply TFakeSRFaxServer::MarkViewed(const std::string& FileName) {
  for (TFakeSRFax& Fax : FFaxes) {
    if (Fax.FileName != FileName) continue;
    Fax.Viewed = true;
    FMarked.push_back(FileName);
    return Reply(TJson{{"Status", "Success"}, {"Result", ""}});
  }
  return Failed("No such fax");
}

TFakeHttpReply TFakeSRFaxServer::Answer(const TFakeHttpRequest& Request) {
  std::lock_guard Guard(FLock);
  auto Refuse = [&](const std::string& Why) {
    FRefusals.push_back(Why);
    return Failed(Why);
  };
  if (Request.Method != "POST" || Request.Path != kPath) return Refuse("wrong method or path");
  if (Request.Header("Content-Type") != "application/json") return Refuse("wrong content type");
  // Parsing with exceptions off turns bad JSON into a value that is not an object, so the next
  // check refuses it.
  const TJson Body = TJson::parse(Request.Body, nullptr, false);
  if (!Body.is_object() || !Body.contains("action") || !Body["action"].is_string())
    return Refuse("request is not an action object");
  const std::string Action = Body["action"];
  // Counted before the member and credential checks, so requests refused later still count.
  ++FCounts[Action];
  const std::vector<std::string> Expected = MembersOf(Action);
  std::vector<std::string> Members;
  for (const auto& Member : Body.items()) Members.push_back(Member.key());
  if (Expected.empty() || Members != Expected) return Refuse(Action + ": wrong members");
  for (const auto& Member : Body.items())
    if (!Member.value().is_string()) return Refuse(Action + ": non-text member " + Member.key());
  if (Body["access_id"] != kAccessId || Body["access_pwd"] != kAccessPwd)
    return Refuse("Invalid Access");

  const std::string FileName = Body.value("sFaxFileName", "");
  // A script for this fax wins over one for the whole action ("Action|"). Each queued reply is
  // used once, in order. Scripts are reached only after all checks pass, so refused requests never
  // use one up.
  for (const std::string& Key : {Action + "|" + FileName, Action + "|"}) {
    auto Found = FScripts.find(Key);
    if (Found != FScripts.end() && !Found->second.empty()) {
      const TFakeHttpReply Scripted = Found->second.front();
      Found->second.erase(Found->second.begin());
      return Scripted;
    }
  }

  if (Action == "Get_Fax_Inbox") {
    if (Body["sViewedStatus"] != "UNREAD") return Refuse("inbox: sViewedStatus");
    TJson Listed = TJson::array();
    for (const TFakeSRFax& Fax : FFaxes) {
      if (Fax.Viewed) continue;
      TJson Entry{{"FileName", Fax.FileName}, {"ReceiveStatus", "Ok"}, {"CallerID", Fax.CallerId}};
      if (Fax.Pages >= 0) Entry["Pages"] = Fax.Pages;
      Listed.push_back(Entry);
    }
    return Reply(TJson{{"Status", "Success"}, {"Result", Listed}});
  }
  // Only Retrieve_Fax and Update_Viewed_Status get here, since the inbox has already returned.
  if (Body["sDirection"] != "IN") return Refuse(Action + ": sDirection");
  if (Action == "Update_Viewed_Status") {
    if (Body["sMarkasViewed"] != "Y") return Refuse("mark: sMarkasViewed");
    if (FHoldMarkReplies) {
      // This is checked before FHoldMarks, so it wins when both are set: the fax is viewed now and
      // only the copied reply waits.
      TFakeHttpReply Done = MarkViewed(FileName);
      return TFakeHttpReply::Held([Done] { return Done; });
    }
    if (!FHoldMarks) return MarkViewed(FileName);
    // The deferred call runs outside Answer's lock, so it takes FLock itself. It captures this, so
    // the fake must outlive the release.
    return TFakeHttpReply::Held([this, FileName] {
      std::lock_guard Later(FLock);
      return MarkViewed(FileName);
    });
  }
  // sFaxFormat is checked only once the fax is found. An unknown file gets "Failed" without a
  // refusal.
  for (TFakeSRFax& Fax : FFaxes) {
    if (Fax.FileName != FileName) continue;
    if (Body["sFaxFormat"] != "PDF") return Refuse("retrieve: sFaxFormat");
    return Reply(TJson{{"Status", "Success"}, {"Result", Base64Encode(Fax.Pdf)}});
  }
  return Failed("No such fax");
}

}  // namespace orv::test
