/*
 * Decodes each request wrapper with the registered message classes, looks up the test's answer for
 * its kind in a table guarded by FLock, and encodes either the filled response or an ErrorResponse
 * back into a wrapper that echoes the request's id and version. Every received frame is appended
 * to the record, including those whose name is unknown or whose content fails to decode.
 */
#include "fakes/FakeKrollResponder.h"

#include <algorithm>
#include <stdexcept>

#include "kroll/api_service.wrapper/KrollApiRegistration.h"
#include "kroll/link/ErrorResponse.h"
#include "kroll/link/KrollLinkMessages.h"
#include "kroll/link/MessageWrapper.h"
#include "kroll/link/cProtoBufUtils.h"

namespace orv::test {

namespace {

// Linear search of the static exchange list; the returned pointer stays valid for the life of the
// process, and null means the request is not one the responder answers.
const std::string* ResponseNameOf(const std::string& RequestName) {
  const auto& List = TFakeKrollResponder::Exchanges();
  auto Found = std::find_if(List.begin(), List.end(),
                            [&](const auto& Pair) { return Pair.first == RequestName; });
  return Found == List.end() ? nullptr : &Found->second;
}

// The error carries the request name as the wrapper gave it, not the message's own name.
std::unique_ptr<TProtoMessage> ErrorAnswer(const std::string& RequestName, int32_t Number,
                                           const std::string& Text) {
  auto Error = std::make_unique<TErrorResponse>();
  Error->OriginalMessageName = RequestName;
  Error->ErrorNumber = Number;
  Error->ErrorMessage = Text;
  return Error;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& TFakeKrollResponder::Exchanges() {
  static const std::vector<std::pair<std::string, std::string>> List = {
      {"SearchRxRequest", "SearchRxResponse"},
      {"SearchPatRequest", "SearchPatResponse"},
      {"SearchToDoRequest", "SearchToDoResponse"},
      {"SearchAdtRequest", "SearchAdtResponse"},
      {"SearchDocRequest", "SearchDocResponse"},
      {"SearchDrgRequest", "SearchDrgResponse"},
      {"SearchDrgMixRequest", "SearchDrgMixResponse"},
      {"SearchScriptImageRequest", "SearchScriptImageResponse"},
      {"SubmitAdtRequest", "SubmitAdtResponse"},
      {"CreateToDoNewRxRequest", "CreateToDoNewRxResponse"},
      {"CreateScriptImageRequest", "CreateScriptImageResponse"},
  };
  return List;
}

TFakeKrollResponder::TFakeKrollResponder() {
  RegisterKrollLinkMessages();
  RegisterKrollApiMessages();
}

// Checked before locking; a valid pair replaces whatever entry the kind had, including a failure
// set by FailRequest.
void TFakeKrollResponder::SetAnswer(const std::string& RequestName,
                                    const std::string& ResponseName, TAnswerMaker Maker) {
  const std::string* Expected = ResponseNameOf(RequestName);
  if (!Expected || *Expected != ResponseName) {
    throw std::logic_error("not a Kroll exchange: " + RequestName + " -> " + ResponseName);
  }
  std::lock_guard<std::mutex> Guard(FLock);
  FTable[RequestName] = TEntry{std::move(Maker)};
}

void TFakeKrollResponder::FailRequest(const std::string& RequestName, int32_t ErrorNumber,
                                      const std::string& ErrorMessage) {
  if (!ResponseNameOf(RequestName)) throw std::logic_error("not a Kroll request: " + RequestName);
  std::lock_guard<std::mutex> Guard(FLock);
  FTable[RequestName] = TEntry{{}, true, ErrorNumber, ErrorMessage};
}

void TFakeKrollResponder::ClearAnswer(const std::string& RequestName) {
  std::lock_guard<std::mutex> Guard(FLock);
  FTable.erase(RequestName);
}

TBytes TFakeKrollResponder::Answer(const TBytes& RequestWrapper) {
  TMessageWrapper In;
  In.Decode(RequestWrapper);

  TFakeKrollRequest Record{In.MessageId, In.MessageName, In.MessageContent, nullptr};
  std::unique_ptr<TProtoMessage> Reply;
  // The registry finds the request by its short name in any letter case; the exchange
  // table goes by the name the message gives itself.
  std::unique_ptr<TProtoMessage> Request = CreateProtoMessageByName(In.MessageName, "");
  // A name the registry knows but that is not in Exchanges also gets the unknown-message error.
  const std::string* ResponseName = Request ? ResponseNameOf(Request->NameOfProtoMessage()) : nullptr;
  if (!ResponseName) {
    Reply = ErrorAnswer(In.MessageName, kFakeKrollUnknownMessage, "Unknown message " + In.MessageName);
  } else {
    try {
      Request->Decode(In.MessageContent);
    } catch (const std::exception& Error) {
      Reply = ErrorAnswer(In.MessageName, kFakeKrollMalformedMessage,
                          "Malformed message " + In.MessageName + ": " + Error.what());
    }
  }

  // The entry is copied under the lock so the maker runs after it is released, and a table change
  // during the call does not affect this answer.
  TEntry Entry;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (!Reply) {
      Record.Message = std::shared_ptr<const TProtoMessage>(std::move(Request));
      auto Found = FTable.find(Record.Message->NameOfProtoMessage());
      if (Found != FTable.end()) Entry = Found->second;
    }
    FRequests.push_back(Record);
  }

  // A failing entry wins before any maker runs; for an unknown or malformed request Reply is
  // already set and both branches are skipped.
  if (!Reply && Entry.Fails) {
    Reply = ErrorAnswer(In.MessageName, Entry.ErrorNumber, Entry.ErrorMessage);
  } else if (!Reply) {
    Reply = CreateProtoMessageByName(*ResponseName, "");
    if (!Reply) throw std::logic_error("response not registered: " + *ResponseName);
    if (Entry.Maker) {
      try {
        Entry.Maker(*Record.Message, *Reply);
      } catch (const TFakeKrollErrorAnswer& Error) {
        Reply = ErrorAnswer(In.MessageName, Error.ErrorNumber, Error.ErrorMessage);
      }
    }
  }

  TMessageWrapper Out;
  Out.MessageId = In.MessageId;
  Out.MessageName = Reply->NameOfProtoMessage();
  Out.MessageVersion = In.MessageVersion;
  Out.MessageContent = Reply->Encode();
  Out.IsResponse = true;
  return Out.Encode();
}

std::vector<TFakeKrollRequest> TFakeKrollResponder::Requests() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FRequests;
}

}  // namespace orv::test
